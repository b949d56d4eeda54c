// Import handlers: each import statement becomes an edge from the file node
// to the id of the module it names (most such modules are no node; graph
// assembly drops those edges later). JavaScript and TypeScript imports are
// resolved against the importing file's folder and tsconfig.json aliases.
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/syntax_node.h"
#include "weftmap/json_file.h"

namespace velmar::weftmap {
namespace {

using namespace code_names;
namespace fs = std::filesystem;

// Text that ends in the separator gives an empty view, which is why callers test the result before
// making an edge. The view points into the caller's text and must not outlive it.
std::string_view ImportLastSegment(std::string_view text, char separator) {
  size_t at = text.rfind(separator);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// Lexical normalisation: "." dropped, ".." resolved against the part before it.
std::string ImportNormalise(const std::string& path) { return fs::path(path).lexically_normal().generic_string(); }

std::string ImportParentFolder(const std::string& path) { return fs::path(path).parent_path().generic_string(); }

std::string ImportJoin(const std::string& folder, std::string_view rest) {
  // A file in the working folder has an empty parent; the rest is then used unchanged and stays
  // relative.
  if (folder.empty()) return std::string(rest);
  return (fs::path(folder) / fs::path(std::string(rest))).generic_string();
}

void AddImportEdge(base::OrderedJson& edges, const std::string& file_id, const std::string& target,
                   std::string_view relation, const std::string& path, uint32_t line) {
  edges.push_back(code_detail::MakeEdge(file_id, target, relation, path, line));
}

void ImportPython(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
                  const std::string& path) {
  uint32_t line = NodeLine(node);
  if (NodeType(node) == "import_statement") {
    // One statement can name several modules: "import os.path as p, sys" makes two edges, to
    // "os.path" and "sys". The alias is cut off, since the edge goes to the module.
    for (TSNode child : ChildrenOf(node)) {
      std::string_view type = NodeType(child);
      if (type != "dotted_name" && type != "aliased_import") continue;
      std::string text = NodeText(child, source);
      size_t as = text.find(" as ");
      std::string_view module = code_detail::TrimText(std::string_view(text).substr(0, as));
      size_t dots = module.find_first_not_of('.');
      module = dots == std::string_view::npos ? std::string_view() : module.substr(dots);
      AddImportEdge(edges, file_id, MakeCodeId({module}), "imports", path, line);
    }
    return;
  }
  TSNode module_node = FieldOf(node, "module_name");
  if (IsNull(module_node)) return;
  std::string module = NodeText(module_node, source);
  if (!module.empty() && module[0] == '.') {
    size_t dots = module.find_first_not_of('.');
    // A module of dots alone, as in "from .. import x", has no other character to find; this makes
    // the name empty and keeps the dot count right.
    if (dots == std::string::npos) dots = module.size();
    std::string name = module.substr(dots);
    fs::path base = fs::path(path).parent_path();
    // One dot means the file's own folder, so climbing starts with the second. In "pkg/sub/a.py",
    // "from ..util import x" goes from "pkg/sub" up to "pkg" and targets "pkg/util.py". With more
    // dots than folders the base becomes empty and stays so.
    for (size_t up = 1; up < dots; ++up) base = base.parent_path();
    std::string rest;
    if (name.empty()) {
      // A bare run of dots names the package itself, whose code is in its __init__.py.
      rest = "__init__.py";
    } else {
      rest = name;
      // Dots left inside the name separate packages: "a.b" becomes "a/b.py".
      for (char& c : rest) {
        if (c == '.') c = '/';
      }
      rest += ".py";
    }
    std::string target = base.empty() ? rest : (base / rest).generic_string();
    AddImportEdge(edges, file_id, MakeCodeId({target}), "imports_from", path, line);
    return;
  }
  // An absolute import is not resolved to a file; the dotted name itself makes the id.
  AddImportEdge(edges, file_id, MakeCodeId({module}), "imports_from", path, line);
}

// Tries three readings in turn: a path relative to the importing file, a tsconfig alias, and last
// a package name. At most one edge is made per statement.
void ImportJs(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
              const std::string& path) {
  TSNode string_node = FirstChildOfType(node, "string");
  if (IsNull(string_node)) return;
  std::string raw = NodeText(string_node, source);
  std::string text(code_detail::TrimText(raw, "'\"` "));
  if (text.empty()) return;
  uint32_t line = NodeLine(node);
  std::string folder = ImportParentFolder(path);
  if (text[0] == '.') {
    // From "web/a/b.js", "../lib/x" joins to "web/a/../lib/x" and normalises to "web/lib/x".
    // Without this step the ".." would stay in the text that makes the id.
    std::string resolved = ImportNormalise(ImportJoin(folder, text));
    auto ends_with = [&resolved](std::string_view suffix) {
      return resolved.size() >= suffix.size() &&
             resolved.compare(resolved.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // TypeScript code often imports a module under its emitted name, so ".js" is mapped to ".ts"
    // and ".jsx" to ".tsx". The disk is not consulted, and a path without either ending stays as
    // written.
    if (ends_with(".jsx")) {
      resolved.replace(resolved.size() - 4, 4, ".tsx");
    } else if (ends_with(".js")) {
      resolved.replace(resolved.size() - 3, 3, ".ts");
    }
    AddImportEdge(edges, file_id, MakeCodeId({resolved}), "imports_from", path, line);
    return;
  }
  // Aliases are tried in the order tsconfig.json lists them and the first match wins, even if a
  // later prefix is longer.
  for (const auto& [prefix, base] : LoadTsconfigAliases(folder.empty() ? "." : folder)) {
    // The prefix must be the whole text or end at a slash: "@" matches "@/ui/Button" but not
    // "@scope/pkg".
    if (text == prefix ||
        (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == '/')) {
      std::string_view rest = std::string_view(text).substr(prefix.size());
      // The leading slash has to go before joining, because a path that starts with "/" would
      // replace the base instead of extending it. With base "/app/src", "@/ui/Button" becomes
      // "/app/src/ui/Button".
      size_t slashes = rest.find_first_not_of('/');
      rest = slashes == std::string_view::npos ? std::string_view() : rest.substr(slashes);
      std::string target = ImportNormalise(rest.empty() ? base : ImportJoin(base, rest));
      AddImportEdge(edges, file_id, MakeCodeId({target}), "imports_from", path, line);
      return;
    }
  }
  // A package import is known by its last segment: "lodash/fp" targets "fp" and "react" stays
  // "react".
  std::string_view last = ImportLastSegment(text, '/');
  if (last.empty()) return;
  AddImportEdge(edges, file_id, MakeCodeId({last}), "imports_from", path, line);
}

// A Java name read through its scope/name chain, outermost segment first.
std::vector<std::string> JavaSegments(TSNode node, std::string_view source) {
  std::vector<std::string> reversed;
  // The walk starts at the outermost node, whose name is the last segment: "java.util.List" is
  // collected as List, util, java and turned round at the end. The guard bounds the number of
  // steps.
  for (int guard = 0; !IsNull(node) && guard <= kMaxSyntaxTreeDepth; ++guard) {
    if (NodeType(node) == "identifier") {
      reversed.push_back(NodeText(node, source));
      break;
    }
    TSNode name = FieldOf(node, "name");
    if (!IsNull(name)) reversed.push_back(NodeText(name, source));
    node = FieldOf(node, "scope");
  }
  return {reversed.rbegin(), reversed.rend()};
}

void ImportJava(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
                const std::string& path) {
  static constexpr std::string_view kTypes[] = {"scoped_identifier", "identifier"};
  TSNode name = FirstChildOfType(node, kTypes);
  if (IsNull(name)) return;
  std::vector<std::string> segments = JavaSegments(name, source);
  if (segments.empty()) return;
  // A last segment made up only of "*" and "." is empty after trimming; the segment before it then
  // names the target, or the segment itself if it is the only one.
  std::string_view last = code_detail::TrimText(segments.back(), "*.");
  std::string target;
  if (!last.empty()) {
    target = MakeCodeId({last});
  } else {
    target = MakeCodeId({segments.size() > 1 ? segments[segments.size() - 2] : segments.back()});
  }
  AddImportEdge(edges, file_id, target, "imports", path, NodeLine(node));
}

void ImportC(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
             const std::string& path) {
  static constexpr std::string_view kTypes[] = {"string_literal", "system_lib_string", "string"};
  TSNode spec = FirstChildOfType(node, kTypes);
  if (IsNull(spec)) return;
  std::string text = NodeText(spec, source);
  std::string_view name = ImportLastSegment(code_detail::TrimText(text, "\"<> "), '/');
  // Cuts at the first dot, not the last: "lib/util.h" gives "util" and "a.pb.h" gives "a". A
  // header without a dot, such as <vector>, keeps its whole name.
  name = name.substr(0, name.find('.'));
  std::string target = MakeCodeId({name});
  // A spec that ends in a slash or whose file name starts with a dot leaves no name, and so no
  // edge.
  if (name.empty()) return;
  AddImportEdge(edges, file_id, target, "imports", path, NodeLine(node));
}

// Shared by the C#, Kotlin and PHP handlers, which differ in the node they pick and in the
// separator: "System.Collections.Generic" gives "Generic".
void ImportLastDotted(TSNode child, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
                      const std::string& path, uint32_t line, char separator) {
  std::string text = NodeText(child, source);
  std::string_view last = code_detail::TrimText(ImportLastSegment(text, separator));
  if (last.empty()) return;
  AddImportEdge(edges, file_id, MakeCodeId({last}), "imports", path, line);
}

void ImportCSharp(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
                  const std::string& path) {
  static constexpr std::string_view kTypes[] = {"qualified_name", "identifier", "name_equals"};
  TSNode name = FirstChildOfType(node, kTypes);
  if (IsNull(name)) return;
  ImportLastDotted(name, source, file_id, edges, path, NodeLine(node), '.');
}

void ImportKotlin(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
                  const std::string& path) {
  TSNode field = FieldOf(node, "path");
  if (!IsNull(field)) {
    ImportLastDotted(field, source, file_id, edges, path, NodeLine(node), '.');
    return;
  }
  // Used when the node has no path field. Here the identifier's whole text makes the id, with no
  // cut to the last segment.
  TSNode ident = FirstChildOfType(node, "identifier");
  if (IsNull(ident)) return;
  AddImportEdge(edges, file_id, MakeCodeId({NodeText(ident, source)}), "imports", path, NodeLine(node));
}

void ImportScala(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
                 const std::string& path) {
  static constexpr std::string_view kTypes[] = {"stable_id", "identifier"};
  TSNode name = FirstChildOfType(node, kTypes);
  if (IsNull(name)) return;
  std::string text;
  if (NodeType(name) == "stable_id") {
    text = NodeText(name, source);
  } else {
    // The pinned grammar lists the path's identifiers one by one: join the
    // leading run of them, as one stable_id would read.
    bool started = false;
    for (TSNode child : ChildrenOf(node, true)) {
      // Children before the first identifier are skipped, but afterwards the first other kind ends
      // the path. In "a.b.{C, D}" the selector list is no identifier, so the text is "a.b" and the
      // target "b".
      if (NodeType(child) != "identifier") {
        if (started) break;
        continue;
      }
      if (started) text += '.';
      text += NodeText(child, source);
      started = true;
    }
  }
  std::string_view last = code_detail::TrimText(ImportLastSegment(text, '.'), "{} ");
  // "_" is the wildcard and names nothing to link to.
  if (last.empty() || last == "_") return;
  AddImportEdge(edges, file_id, MakeCodeId({last}), "imports", path, NodeLine(node));
}

void ImportPhp(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
               const std::string& path) {
  static constexpr std::string_view kTypes[] = {"qualified_name", "name", "identifier"};
  TSNode name = FirstChildOfType(node, kTypes);
  if (IsNull(name)) return;
  // PHP namespaces are separated by backslashes: "App\Models\User" gives "User".
  ImportLastDotted(name, source, file_id, edges, path, NodeLine(node), '\\');
}

void ImportLua(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
               const std::string& path) {
  // require, optional space, one of ( ' ", optional space, an optional
  // quote, then the module: a run of characters other than quotes, ")" and
  // space. The first place where the whole pattern matches wins.
  std::string text = NodeText(node, source);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string module;
  // An empty module, as from "require()", does not end the search; the next "require" in the text
  // is tried until one yields a name.
  for (size_t at = text.find("require"); at != std::string::npos && module.empty(); at = text.find("require", at + 1)) {
    size_t i = at + 7;
    while (i < text.size() && is_space(text[i])) ++i;
    // Weeds out longer words: in "required" the character after the seven letters is "d", so the
    // search moves on.
    if (i >= text.size() || (text[i] != '(' && text[i] != '\'' && text[i] != '"')) continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    // The quote may be missing, so "require(name)" reads as "name".
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != '\'' && text[i] != '"' && text[i] != ')' && !is_space(text[i])) ++i;
    module = text.substr(start, i - start);
  }
  if (module.empty()) return;
  // "game.player" gives "player". Unlike in the other handlers, the segment is used as the target
  // directly, without MakeCodeId, and the edge is put together by hand.
  std::string target(ImportLastSegment(module, '.'));
  base::OrderedJson edge = base::OrderedJson::object();
  edge["source"] = file_id;
  edge["target"] = target;
  edge["relation"] = "imports";
  edge["confidence"] = "EXTRACTED";
  edge["confidence_score"] = 1.0;
  edge["source_file"] = path;
  edge["source_location"] = NodeLine(node);
  edge["weight"] = 1.0;
  edges.push_back(std::move(edge));
}

void ImportSwift(TSNode node, std::string_view source, const std::string& file_id, base::OrderedJson& edges,
                 const std::string& path) {
  TSNode ident = FirstChildOfType(node, "identifier");
  if (IsNull(ident)) return;
  AddImportEdge(edges, file_id, MakeCodeId({NodeText(ident, source)}), "imports", path, NodeLine(node));
}

std::string StripAliasTail(std::string_view text) {
  size_t end = text.find_last_not_of("/*");
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

}  // namespace

namespace code_detail {

void HandleImport(ImportHandler handler, TSNode node, std::string_view source, const std::string& file_id,
                  base::OrderedJson& edges, const std::string& path) {
  // There is no default branch, so compilers that check switches over enums can point out a
  // handler added without a case.
  switch (handler) {
    case ImportHandler::kNone:
      return;
    case ImportHandler::kPython:
      return ImportPython(node, source, file_id, edges, path);
    case ImportHandler::kJs:
      return ImportJs(node, source, file_id, edges, path);
    case ImportHandler::kJava:
      return ImportJava(node, source, file_id, edges, path);
    case ImportHandler::kC:
      return ImportC(node, source, file_id, edges, path);
    case ImportHandler::kCSharp:
      return ImportCSharp(node, source, file_id, edges, path);
    case ImportHandler::kKotlin:
      return ImportKotlin(node, source, file_id, edges, path);
    case ImportHandler::kScala:
      return ImportScala(node, source, file_id, edges, path);
    case ImportHandler::kPhp:
      return ImportPhp(node, source, file_id, edges, path);
    case ImportHandler::kLua:
      return ImportLua(node, source, file_id, edges, path);
    case ImportHandler::kSwift:
      return ImportSwift(node, source, file_id, edges, path);
  }
}

}  // namespace code_detail

// Climbs from the start folder to the nearest tsconfig.json and returns its aliases as pairs of
// prefix and absolute base. That file ends the search even if it defines no paths; settings from
// folders further up are not merged in.
const std::vector<std::pair<std::string, std::string>>& LoadTsconfigAliases(const std::string& start_folder) {
  using AliasList = std::vector<std::pair<std::string, std::string>>;
  // Lives as long as the process and is keyed by the config file, so start folders below the same
  // tsconfig.json share one entry. A file changed later is not read again.
  static std::map<std::string, AliasList> cache;
  // Static because the function returns references; a local empty list would be gone by the time
  // the caller loops over it.
  static const AliasList kNone;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(start_folder, ec), ec);
  if (ec) return kNone;
  for (;;) {
    fs::path candidate = folder / "tsconfig.json";
    if (fs::is_regular_file(candidate, ec)) {
      // A tsconfig too big to be one reads as unreadable: no aliases.
      bool too_big = fs::file_size(candidate, ec) > static_cast<uintmax_t>(kMaxCodeFileBytes);
      std::string key = candidate.generic_string();
      auto it = cache.find(key);
      if (it != cache.end()) return it->second;
      AliasList aliases;
      std::string text;
      if (!too_big) {
        std::ifstream in(candidate, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // The depth is checked before parsing, and the text is made valid UTF-8 because the parser
      // rejects other bytes. Parsing throws nothing: bad JSON, and the empty text of a file that
      // is too big, come back as discarded and end as a cached empty list.
      nlohmann::ordered_json doc = JsonNestedDeeperThan(text, kMaxJsonDepth)
                                       ? nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded)
                                       : nlohmann::ordered_json::parse(base::ToValidUTF8(text), nullptr, false);
      if (!doc.is_discarded() && doc.is_object()) {
        auto options = doc.find("compilerOptions");
        if (options != doc.end() && options->is_object()) {
          auto paths = options->find("paths");
          if (paths != options->end() && paths->is_object()) {
            for (const auto& [alias, targets] : paths->items()) {
              // Only the first target of an alias is used; entries of another shape are passed
              // over without losing the rest.
              if (!targets.is_array() || targets.empty() || !targets[0].is_string()) continue;
              std::string base = StripAliasTail(targets[0].get<std::string>());
              aliases.emplace_back(StripAliasTail(alias), (folder / base).generic_string());
            }
          }
        }
      }
      // Adding to a std::map does not move its other entries, so references handed out earlier
      // stay valid.
      return cache.emplace(key, std::move(aliases)).first->second;
    }
    // A root folder is its own parent, so this check ends the climb when no tsconfig.json was
    // found.
    if (!folder.has_parent_path() || folder.parent_path() == folder) return kNone;
    folder = folder.parent_path();
  }
}

}  // namespace velmar::weftmap
