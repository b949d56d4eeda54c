/*
 * Turns a tree of Markdown files into worker classes in the registry. For each file LoadPersonas
 * takes the department from the parent folder, derives the id, and checks that the id is free
 * before it parses the text. Parsing splits the file into front-matter fields and a body; tools,
 * permission mode and servers come from the department and id instead. A problem with one file is
 * collected and the walk goes on, and the log is written once the walk is over.
 */
#include "agents/classes/persona_loader.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "agents/classes/default_mcp_servers.h"
#include "agents/classes/registry.h"
#include "base/utf8.h"

namespace velmar::classes {
namespace {

// Lines of the front-matter reader: at most this many bytes each (the line
// break not counted); a longer line fails the parse of a file with front
// matter and ends the body of a file without.
constexpr size_t kPersonaMaxLine = size_t{1} << 20;

struct PersonaDocument {
  std::map<std::string, std::string> fields;  // name, emoji, description
  std::string body;                           // lines, each with its newline
};

// Splits text into lines as a line scanner does: "\n" ends a line, one "\r"
// before it is dropped, a last line without "\n" still counts.
class PersonaLineReader {
 public:
  explicit PersonaLineReader(std::string_view text) : text_(text) {}
  // The next line, or false at the end or on a too long line (then
  // too_long() is true).
  bool Next(std::string_view& line) {
    // Once a line was too long the reader stays stopped, so nothing after that line is read.
    if (too_long_ || pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    const size_t stop = end == std::string_view::npos ? text_.size() : end;
    // The length is taken before the "\r" is dropped, and a line of exactly kPersonaMaxLine bytes
    // is refused: the longest one accepted has 1048575 bytes.
    if (stop - pos_ >= kPersonaMaxLine) {
      too_long_ = true;
      return false;
    }
    line = text_.substr(pos_, stop - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Text that ends in "\n" yields no extra empty line: "a\n" is one line.
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    return true;
  }
  bool too_long() const { return too_long_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool too_long_ = false;
};

const char* const kPersonaLineTooLong = "line longer than 1 MiB";

// Tells the two file forms apart by the first line, and fails on an empty file or a first line
// that is too long in either form.
base::Result<PersonaDocument> ParsePersonaDocument(std::string_view text) {
  PersonaLineReader reader(text);
  std::string_view line;
  if (!reader.Next(line)) {
    return base::Error::New(reader.too_long() ? kPersonaLineTooLong : "empty file");
  }
  PersonaDocument doc;
  if (base::TrimSpace(line) != "---") {
    // No front matter: the whole file is the body.
    do {
      // Each line gets a plain "\n" back, so "\r\n" breaks come out normalised.
      doc.body.append(line).push_back('\n');
    } while (reader.Next(line));
    // too_long() is not consulted here, so the lines before a too long one are kept as the body.
    return doc;
  }
  bool closed = false;
  // Without a closing "---" this loop reads to the end of the file: the fields are kept and the
  // body stays empty.
  while (reader.Next(line)) {
    if (base::TrimSpace(line) == "---") {
      closed = true;
      break;
    }
    // Only the first colon splits, so "description: a: b" gives the value "a: b".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string key(base::TrimSpace(line.substr(0, colon)));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    // Strips whole runs of either quote character from both ends, so nested quotes go too, while
    // white space inside the quotes stays. A value of quotes alone becomes empty, and the npos + 1
    // below then wraps to 0.
    const size_t first = value.find_first_not_of("\"'");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    value = value.substr(0, value.find_last_not_of("\"'") + 1);
    // A repeated key overwrites the earlier value, even with an empty one.
    if (key == "name" || key == "emoji" || key == "description") doc.fields[key] = std::string(value);
  }
  if (closed) {
    while (reader.Next(line)) doc.body.append(line).push_back('\n');
  }
  // Covers a long line in the header as well as in the body; either one fails the whole file.
  if (reader.too_long()) return base::Error::New(kPersonaLineTooLong);
  return doc;
}

struct PersonaDefaults {
  std::vector<std::string> tools;
  std::string permission_mode;
};

// The department alone decides. The testing personas get the shell tool although their mode is
// "readonly"; a department not named here gets no shell and "workspace-write".
PersonaDefaults PersonaDefaultsOf(std::string_view department) {
  static const std::vector<std::string> kWithShell = {"bash",      "read_file",   "write_file",
                                                      "edit_file", "glob_search", "grep_search"};
  static const std::vector<std::string> kWithoutShell = {"read_file", "write_file", "edit_file", "glob_search",
                                                         "grep_search"};
  if (department == "engineering" || department == "specialized" || department == "game-development" ||
      department == "spatial-computing") {
    return {kWithShell, "danger-full"};
  }
  if (department == "testing") return {kWithShell, "readonly"};
  if (department == "academic" || department == "strategy") return {kWithoutShell, "readonly"};
  return {kWithoutShell, "workspace-write"};
}

std::string_view PersonaBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Gives the last folder only: "lib/design/x.md" yields "design", and a path without a slash yields
// an empty name.
std::string_view PersonaFolderName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : PersonaBaseName(path.substr(0, slash));
}

}  // namespace

std::string PersonaClassID(std::string_view file_name, std::string_view department) {
  std::string id(file_name);
  if (id.size() >= 3 && id.compare(id.size() - 3, 3, ".md") == 0) id.resize(id.size() - 3);
  // The prefix must be cut before dashes become underscores, since departments such as
  // "game-development" contain a dash themselves: "game-development-level-artist.md" becomes
  // "level_artist".
  const std::string prefix = std::string(department) + "-";
  if (id.compare(0, prefix.size(), prefix) == 0) id.erase(0, prefix.size());
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  return id;
}

PersonaLoadResult LoadPersonas(Registry& registry, const base::EmbeddedTree& tree, std::string_view root,
                               std::FILE* log) {
  PersonaLoadResult result;
  base::Error walk_error = tree.Walk(root, [&](const base::EmbeddedFile& file) {
    const std::string_view name = PersonaBaseName(file.path);
    // An empty Error lets the walk continue. The size test comes first because size() - 3 would
    // wrap around on a shorter name.
    if (name.size() < 3 || name.substr(name.size() - 3) != ".md") return base::Error();
    base::Result<std::string_view> data = tree.ReadFile(std::string(file.path));
    if (!data.ok()) {
      result.errors.push_back(fmt::format("{}: read: {}", file.path, data.error().Message()));
      return base::Error();
    }
    const std::string department(PersonaFolderName(file.path));
    const std::string id = PersonaClassID(name, department);
    // Tested before parsing, so a file whose id is taken counts as skipped even if its front
    // matter is malformed.
    if (registry.Lookup(id) != nullptr) {
      ++result.skipped;
      return base::Error();
    }
    base::Result<PersonaDocument> doc = ParsePersonaDocument(*data);
    if (!doc.ok()) {
      result.errors.push_back(fmt::format("{}: frontmatter: {}", file.path, doc.error().Message()));
      return base::Error();
    }
    auto field = [&](const char* key) {
      auto it = doc->fields.find(key);
      return it == doc->fields.end() ? std::string() : it->second;
    };
    CharacterClass c;
    c.id = id;
    // A missing name and an empty one both fall back to the id.
    c.label = field("name").empty() ? id : field("name");
    c.emoji = field("emoji");
    c.description = field("description");
    c.tier = Tier::kWorker;
    c.department = department;
    c.baseline_skills = {"ethos"};
    c.prompt_template = std::string(base::TrimSpace(doc->body));
    PersonaDefaults defaults = PersonaDefaultsOf(department);
    c.default_tools = std::move(defaults.tools);
    c.permission_mode = std::move(defaults.permission_mode);
    // The "no list" result becomes an empty vector, which the class field documents as none.
    c.allowed_mcp_servers = DefaultAllowedMCPServers(department, id).value_or(std::vector<std::string>());
    registry.Register(std::move(c));
    ++result.loaded;
    return base::Error();
  });
  // A walk error ends the walk; it is reported like the others.
  if (walk_error) result.errors.push_back(walk_error.Message());
  // Errors appear in walk order, with a failure of the walk itself last.
  for (const std::string& e : result.errors) std::fprintf(log, "agency: %s\n", e.c_str());
  // If no file was loaded or skipped, as with a missing folder, the summary line is left out.
  if (result.loaded > 0 || result.skipped > 0) {
    std::fprintf(log, "agency: loaded %d classes, skipped %d (id conflict with hand-curated)\n", result.loaded,
                 result.skipped);
  }
  return result;
}

}  // namespace velmar::classes
