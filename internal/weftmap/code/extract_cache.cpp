// The per-file extraction cache: one JSON entry per file result, keyed by the
// file's content and its path relative to the cache root, so unchanged files
// are not parsed again and a tree moved as a whole keeps its entries.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/syntax_node.h"
#include "weftmap/json_file.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;
using code_detail::RawCallList;

// Stores extraction results as JSON files below the root, one folder per kind, each named after a
// SHA-256 key. A lookup hashes the file, opens the folder of its kind and parses the entry, and
// whatever fails on the way counts as a miss. A save computes the same key, renders the entry into
// text and renames a temporary file into place. Load and save must be given the same root, since
// it decides both the folder and the path that goes into the key. The semantic functions build on
// this by splitting a combined result by source file and joining it again.
constexpr std::string_view kCacheFolder = "weftmap-out/cache";

// stat follows links, so a link to a regular file passes; a missing file or any other stat failure
// is false.
bool CacheIsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path CacheResolve(const std::string& path) {
  std::error_code ec;
  // weakly_canonical accepts a tail that does not exist, so a path can be resolved before it is
  // created.
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path) : resolved;
}

// CacheResolve of a file that is no symbolic link: its folder resolved (once
// per folder) and its name; anything else resolved whole.
fs::path CacheResolveInFolder(const std::string& path, std::unordered_map<std::string, fs::path>& folders) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return CacheResolve(path);
  fs::path name = absolute.filename();
  struct stat st {};
  // The shortcut holds only if the last component stands for itself. A link would resolve to its
  // target's name, and "." or ".." to another folder, so these take the full way, as does a file
  // lstat cannot see.
  if (name.empty() || name == "." || name == ".." || ::lstat(absolute.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
    return CacheResolve(path);
  }
  std::string folder = absolute.parent_path().string();
  auto found = folders.find(folder);
  // Folders are not resolved a second time, so the map should live no longer than one run. With
  // /a/link pointing to /b, /a/link/x.go gives /b/x.go, and a second file there needs only its
  // lstat.
  if (found == folders.end()) found = folders.emplace(folder, CacheResolve(folder)).first;
  return found->second / name;
}

bool CacheEndsWithMd(std::string_view path) {
  // Without this the subtraction below would wrap around for a path shorter than three bytes.
  if (path.size() < 3) return false;
  std::string_view tail = path.substr(path.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

// A Markdown file's body: everything after the line that closes a leading
// "---" front matter, as valid UTF-8; the raw bytes without such a line.
std::string MarkdownBody(const std::string& raw) {
  if (raw.compare(0, 3, "---") != 0) return raw;
  size_t pos = raw.find('\n');
  while (pos != std::string::npos) {
    size_t line = pos + 1;
    // The body starts right after the three dashes, so "---\na: 1\n---\nText" gives "\nText", and
    // an edit to the front matter alone leaves the key unchanged. line may equal the size when the
    // text ends in a newline, which compare accepts.
    if (raw.compare(line, 3, "---") == 0) return base::ToValidUTF8(std::string_view(raw).substr(line + 3));
    pos = raw.find('\n', line);
  }
  return raw;
}

std::optional<base::OrderedJson> CacheReadEntry(const fs::path& entry) {
  // Never open a special file in its place (a FIFO would block the run).
  if (!CacheIsRegularFile(entry.string())) return std::nullopt;
  std::ifstream in(entry, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Too deep to be one of ours, and writing it out again would recurse per level.
  if (in.bad() || JsonNestedDeeperThan(text, kMaxJsonDepth)) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, tested below.
  base::OrderedJson doc = base::OrderedJson::parse(text, nullptr, false);
  // Only an object is a result; anything else is a miss like malformed JSON.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Writes an entry through a unique temporary sibling renamed over it, so two
// writers never mix one entry. No fsync: a cache entry torn by a crash reads
// as malformed JSON, which is a miss.
base::Error WriteCacheEntry(const std::string& path, std::string_view data) {
  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp fills in the six X's in place, so temp names the real file from here on. It creates
  // the file readable by its owner alone, hence the fchmod. Lying beside the entry keeps the
  // rename within one file system, where it replaces the entry in one step.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::ErrnoError("create", temp, errno);
  ::fchmod(fd, 0644);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved before close and unlink, which may overwrite errno. A write of zero
      // bytes sets no errno, so it is reported as EIO instead of looping forever.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return base::ErrnoError("write", temp, err);
    }
    written += static_cast<size_t>(n);
  }
  // close can be the first call to report a failed write, so the entry is not renamed into place
  // until it succeeds.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::ErrnoError("close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::ErrnoError("rename", path, err);
  }
  return {};
}

// Writes JSON as nlohmann's dump(-1, ' ', true, replace) does, faster: the
// plain printable ASCII strings nearly every entry consists of are copied
// whole, and whatever else (non-ASCII text, floats, binary values, deep
// nesting) is handed to nlohmann itself, so the bytes are its bytes.
class EntryWriter {
 public:
  explicit EntryWriter(std::string& out) : out_(out) {}

  void Value(const base::OrderedJson& value, int depth = 0) {
    using Type = base::OrderedJson::value_t;
    switch (value.type()) {
      case Type::object: {
        // Depth 64 is still written here; a container at depth 65 leaves the switch and goes whole
        // to Dump.
        if (depth > kMaxNesting) break;
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const base::OrderedJson::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          String(key);
          out_ += ':';
          Value(member, depth + 1);
        }
        out_ += '}';
        return;
      }
      case Type::array: {
        if (depth > kMaxNesting) break;
        out_ += '[';
        bool first = true;
        for (const auto& item : value.get_ref<const base::OrderedJson::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          Value(item, depth + 1);
        }
        out_ += ']';
        return;
      }
      case Type::string:
        String(value.get_ref<const std::string&>());
        return;
      case Type::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case Type::null:
        out_ += "null";
        return;
      case Type::number_integer:
        Integer(value.get<int64_t>());
        return;
      case Type::number_unsigned:
        Integer(value.get<uint64_t>());
        return;
      case Type::number_float:
        Float(value.get<double>());
        return;
      default:
        break;
    }
    // Reached by break alone: containers nested too deep and the value types without a case.
    out_ += Dump(value);
  }

  void String(std::string_view text) {
    bool plain = true;
    for (char c : text) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0x80) {
        out_ += Dump(base::OrderedJson(std::string(text)));
        return;
      }
      // The loop goes on after the first character that needs escaping, because a non-ASCII byte
      // may still follow and changes who writes the string.
      plain = plain && u >= 0x20 && u != 0x7F && c != '"' && c != '\\';
    }
    out_ += '"';
    if (plain) {
      out_ += text;
    } else {
      for (char c : text) Escaped(c);
    }
    out_ += '"';
  }

  template <typename Int>
  void Integer(Int number) {
    // The longest 64-bit values take 20 characters, sign included. to_chars writes no terminating
    // zero, so the text ends at end.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, end);
  }

 private:
  static constexpr int kMaxNesting = 64;

  static std::string Dump(const base::OrderedJson& value) {
    // The arguments ask for no line breaks, non-ASCII characters escaped, and invalid UTF-8
    // replaced where the default would throw.
    return value.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
  }

  // An ASCII character as nlohmann escapes it.
  void Escaped(char c) {
    switch (c) {
      case '\b':
        out_ += "\\b";
        return;
      case '\t':
        out_ += "\\t";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\r':
        out_ += "\\r";
        return;
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      default:
        break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
      out_ += buffer;
      return;
    }
    out_ += c;
  }

  // The few distinct floats of an entry (weights, scores) formatted once each.
  void Float(double number) {
    for (const auto& [seen, text] : floats_) {
      // Bytes are compared because == would treat 0.0 and -0.0 as one although they print
      // differently, and would never find a NaN again.
      if (std::memcmp(&seen, &number, sizeof number) == 0) {
        out_ += text;
        return;
      }
    }
    floats_.emplace_back(number, Dump(base::OrderedJson(number)));
    out_ += floats_.back().second;
  }

  std::string& out_;
  std::vector<std::pair<double, std::string>> floats_;
};

// Writes the result as if the captured calls had been appended to its raw_calls, without building
// a JSON object for each call.
void AppendCacheEntryText(std::string& out, const base::OrderedJson& result, const RawCallList& calls,
                          const std::string& path) {
  EntryWriter writer(out);
  if (!result.is_object() || calls.empty()) {
    writer.Value(result);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, member] : result.get_ref<const base::OrderedJson::object_t&>()) {
    if (!first) out += ',';
    first = false;
    writer.String(key);
    out += ':';
    // The captured calls are written only where the result has a raw_calls array, so a caller with
    // calls to store must put one in, even an empty one.
    if (key != "raw_calls" || !member.is_array()) {
      writer.Value(member);
      continue;
    }
    // The list as it is, then each captured call as MakeRawCall writes it.
    out += '[';
    // Shared by both loops, so the comma comes out right when the list itself is empty.
    bool first_call = true;
    for (const auto& item : member) {
      if (!first_call) out += ',';
      first_call = false;
      writer.Value(item);
    }
    for (const RawCallList::Call& call : calls.calls()) {
      if (!first_call) out += ',';
      first_call = false;
      out += "{\"caller_nid\":";
      writer.String(calls.CallerOf(call));
      out += ",\"callee\":";
      writer.String(call.callee);
      out += call.member ? ",\"is_member_call\":true,\"source_file\":" : ",\"is_member_call\":false,\"source_file\":";
      writer.String(path);
      out += ",\"source_location\":\"L";
      writer.Integer(call.line);
      out += "\"}";
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

namespace code_detail {

// Gives the same text SaveCachedByKey writes for these arguments, but as a string and without
// touching the disk.
std::string CacheEntryText(const base::OrderedJson& result, const RawCallList& calls, const std::string& path) {
  std::string out;
  AppendCacheEntryText(out, result, calls, path);
  return out;
}

// The key is the hash of content, a zero byte and the path, so equal files in two places have
// separate entries. resolved_root must have been resolved as CacheResolve does it, since the paths
// are compared as text.
base::Result<std::string> FileHashUnder(const std::string& path, const fs::path& resolved_root,
                                        std::string* raw_content,
                                        std::unordered_map<std::string, fs::path>* resolved_folders) {
  if (!CacheIsRegularFile(path)) return base::Error::New("file_hash requires a file, got: " + path);
  auto raw = base::ReadFile(path);
  if (!raw.ok()) return raw.error();
  fs::path resolved = resolved_folders != nullptr ? CacheResolveInFolder(path, *resolved_folders) : CacheResolve(path);
  std::string relative;
  fs::path rel = resolved.lexically_relative(resolved_root);
  // Under root /r, /r/a/b.go is hashed as "a/b.go" and survives a move of the tree. /s/b.go would
  // come out as "../s/b.go", so a file outside the root is hashed with its full path.
  if (!rel.empty() && *rel.begin() != "..") {
    relative = rel.generic_string();
  } else {
    relative = resolved.generic_string();
  }
  std::string content;
  if (CacheEndsWithMd(path)) {
    content = MarkdownBody(*raw);
  } else {
    content.reserve(raw->size() + 1 + relative.size());
    content = *raw;
  }
  // Moves the bytes out, so it has to come after content has taken its copy. The caller gets the
  // file whole, front matter included.
  if (raw_content != nullptr) *raw_content = std::move(*raw);
  // Keeps content and path apart: without it "ab" at "c" and "a" at "bc" would hash alike.
  content.push_back('\0');
  content += relative;
  return base::Sha256Hex(content);
}

}  // namespace code_detail

base::Result<std::string> FileHash(const std::string& path, const std::string& root) {
  return code_detail::FileHashUnder(path, CacheResolve(root));
}

base::Result<std::string> CacheDir(const std::string& root, std::string_view kind) {
  std::string dir = (CacheResolve(root) / kCacheFolder / std::string(kind)).string();
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return dir;
}

namespace code_detail {

std::filesystem::path ResolveCacheRoot(const std::string& root) { return CacheResolve(root); }

// Resolves the root and creates the folder once, so a caller with many files can reuse the
// location for all its loads and saves.
base::Result<CacheLocation> OpenCache(const std::string& root, std::string_view kind) {
  CacheLocation location;
  location.resolved_root = CacheResolve(root);
  location.kind = std::string(kind);
  location.dir = (location.resolved_root / kCacheFolder / location.kind).string();
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(location.dir, 0755));
  return location;
}

std::optional<base::OrderedJson> LoadCachedByKey(const std::string& key, const CacheLocation& cache) {
  std::string entry = cache.dir + "/" + key + ".json";
  struct stat st {};
  // Whatever lies at the entry's path decides the outcome: a malformed entry is a miss and does
  // not lead on to the fallback.
  if (::stat(entry.c_str(), &st) == 0) return CacheReadEntry(entry);
  // Only the ast kind also looks for entries lying directly in the cache folder, outside a folder
  // of their kind.
  if (cache.kind == "ast") {
    fs::path legacy = cache.resolved_root / kCacheFolder / (key + ".json");
    std::error_code ec;
    if (fs::exists(legacy, ec)) return CacheReadEntry(legacy);
  }
  return std::nullopt;
}

base::Error SaveCachedByKey(const std::string& key, const base::OrderedJson& result, const CacheLocation& cache) {
  return SaveCachedByKey(key, result, RawCallList(), std::string(), cache);
}

base::Error SaveCachedByKey(const std::string& key, const base::OrderedJson& result, const RawCallList& calls,
                            const std::string& path, const CacheLocation& cache) {
  // One buffer per thread for every entry: each entry written into a fresh
  // string regrew it many times over.
  constexpr size_t kKeptBufferBytes = size_t{4} << 20;
  // clear keeps the capacity, so later entries on the thread reuse the memory.
  thread_local std::string buffer;
  buffer.clear();
  // Non-ASCII characters escaped: entries read the same whatever the locale.
  AppendCacheEntryText(buffer, result, calls, path);
  base::Error error = WriteCacheEntry(cache.dir + "/" + key + ".json", buffer);
  // A single entry above 4 MiB would otherwise hold its memory as long as the thread lives; clear
  // would not give it back, swapping with an empty string does.
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
  return error;
}

std::optional<base::OrderedJson> LoadCachedByKey(const std::string& key, const std::string& root,
                                                 std::string_view kind) {
  auto cache = OpenCache(root, kind);
  // A cache folder that cannot be opened is a miss on loading, while the save below returns the
  // error.
  if (!cache.ok()) return std::nullopt;
  return LoadCachedByKey(key, *cache);
}

base::Error SaveCachedByKey(const std::string& key, const base::OrderedJson& result, const std::string& root,
                            std::string_view kind) {
  CacheLocation cache = VELMAR_TRY(OpenCache(root, kind));
  return SaveCachedByKey(key, result, cache);
}

}  // namespace code_detail

std::optional<base::OrderedJson> LoadCached(const std::string& path, const std::string& root, std::string_view kind) {
  auto key = FileHash(path, root);
  if (!key.ok()) return std::nullopt;
  return code_detail::LoadCachedByKey(*key, root, kind);
}

base::Error SaveCached(const std::string& path, const base::OrderedJson& result, const std::string& root,
                       std::string_view kind) {
  // A path that is no regular file is skipped without an error, so success does not prove that an
  // entry was written.
  if (!CacheIsRegularFile(path)) return {};
  std::string key = VELMAR_TRY(FileHash(path, root));
  return code_detail::SaveCachedByKey(key, result, root, kind);
}

// Joins the stored lists in the order of files; those without an entry are named in uncached, for
// the caller to process.
base::OrderedJson CheckSemanticCache(const std::vector<std::string>& files, const std::string& root) {
  base::OrderedJson check = base::OrderedJson::object();
  for (const char* key : {"nodes", "edges", "hyperedges", "uncached"}) check[key] = base::OrderedJson::array();
  for (const std::string& path : files) {
    std::optional<base::OrderedJson> hit = LoadCached(path, root, "semantic");
    if (!hit || !hit->is_object()) {
      check["uncached"].push_back(path);
      continue;
    }
    for (const char* key : {"nodes", "edges", "hyperedges"}) {
      auto it = hit->find(key);
      // A list that is missing or no array adds nothing, but the file still counts as cached.
      if (it == hit->end() || !it->is_array()) continue;
      for (const auto& item : *it) check[key].push_back(item);
    }
  }
  return check;
}

base::Result<size_t> SaveSemanticCache(const base::OrderedJson& nodes, const base::OrderedJson& edges,
                                       const base::OrderedJson& hyperedges, const std::string& root) {
  // Source file -> {nodes, edges, hyperedges}, in first-seen order.
  std::vector<std::pair<std::string, base::OrderedJson>> groups;
  // The reference holds only until the next call, since a new group may move the vector's
  // elements; the loop below uses it at once.
  auto group_of = [&groups](const std::string& source) -> base::OrderedJson& {
    for (auto& [name, entry] : groups) {
      if (name == source) return entry;
    }
    base::OrderedJson entry = base::OrderedJson::object();
    entry["nodes"] = base::OrderedJson::array();
    entry["edges"] = base::OrderedJson::array();
    entry["hyperedges"] = base::OrderedJson::array();
    groups.emplace_back(source, std::move(entry));
    return groups.back().second;
  };
  for (auto [key, list] : {std::pair<const char*, const base::OrderedJson*>{"nodes", &nodes},
                           {"edges", &edges},
                           {"hyperedges", &hyperedges}}) {
    if (!list->is_array()) continue;
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      auto source = item.find("source_file");
      // An item that names no source file belongs to no entry and is not stored.
      if (source == item.end() || !source->is_string() || source->get_ref<const std::string&>().empty()) continue;
      group_of(source->get<std::string>())[key].push_back(item);
    }
  }
  size_t stored = 0;
  for (const auto& [source, entry] : groups) {
    fs::path path(source);
    // Relative sources are taken from root, not from the working folder: "docs/a.md" under /r is
    // /r/docs/a.md.
    std::string file = path.is_absolute() ? source : (fs::path(root) / path).string();
    if (!CacheIsRegularFile(file)) continue;
    // The first failure ends the loop, and groups saved before it stay on disk. A save replaces
    // the file's earlier entry for the same content and does not merge with it.
    VELMAR_RETURN_IF_ERROR(SaveCached(file, entry, root, "semantic"));
    ++stored;
  }
  return stored;
}

std::vector<std::string> CachedFiles(const std::string& root) {
  std::vector<std::string> keys;
  fs::path base = CacheResolve(root) / kCacheFolder;
  // The cache folder itself is listed too, because LoadCachedByKey accepts entries lying directly
  // in it.
  for (const fs::path& dir : {base, base / "ast", base / "semantic"}) {
    std::error_code ec;
    // A folder that does not exist sets ec, and the loop is skipped without an error.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") keys.push_back(it->path().stem().string());
    }
  }
  // One key can have an entry in several of the folders; unique removes neighbours only, so the
  // sort must come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void ClearCache(const std::string& root) {
  fs::path base = CacheResolve(root) / kCacheFolder;
  for (const fs::path& dir : {base, base / "ast", base / "semantic"}) {
    std::error_code ec;
    // Paths are collected before any is removed, since whether a running directory iterator
    // notices a removal is unspecified.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") entries.push_back(it->path());
    }
    // Removal errors are ignored. Only names ending in .json were collected, so the folders and
    // temporary files left by an interrupted write stay.
    for (const fs::path& entry : entries) fs::remove(entry, ec);
  }
}

}  // namespace velmar::weftmap
