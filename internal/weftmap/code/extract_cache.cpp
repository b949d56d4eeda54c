// The per-file extraction cache: one JSON entry per file result, keyed by the
// file's content and its path relative to the cache root, so unchanged files
// are not parsed again and a tree moved as a whole keeps its entries.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/json_file.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheFolder = "weftmap-out/cache";

bool CacheIsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path CacheResolve(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path) : resolved;
}

bool CacheEndsWithMd(std::string_view path) {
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
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::ErrnoError("create", temp, errno);
  ::fchmod(fd, 0644);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return base::ErrnoError("write", temp, err);
    }
    written += static_cast<size_t>(n);
  }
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

}  // namespace

base::Result<std::string> FileHash(const std::string& path, const std::string& root) {
  if (!CacheIsRegularFile(path)) return base::Error::New("file_hash requires a file, got: " + path);
  auto raw = base::ReadFile(path);
  if (!raw.ok()) return raw.error();
  std::string content = CacheEndsWithMd(path) ? MarkdownBody(*raw) : std::move(*raw);
  fs::path resolved = CacheResolve(path);
  fs::path resolved_root = CacheResolve(root);
  std::string relative;
  fs::path rel = resolved.lexically_relative(resolved_root);
  if (!rel.empty() && *rel.begin() != "..") {
    relative = rel.generic_string();
  } else {
    relative = resolved.generic_string();
  }
  content.push_back('\0');
  content += relative;
  return base::Sha256Hex(content);
}

base::Result<std::string> CacheDir(const std::string& root, std::string_view kind) {
  std::string dir = (CacheResolve(root) / kCacheFolder / std::string(kind)).string();
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return dir;
}

namespace code_detail {

std::optional<base::OrderedJson> LoadCachedByKey(const std::string& key, const std::string& root,
                                                 std::string_view kind) {
  auto dir = CacheDir(root, kind);
  if (!dir.ok()) return std::nullopt;
  fs::path entry = fs::path(*dir) / (key + ".json");
  std::error_code ec;
  if (fs::exists(entry, ec)) return CacheReadEntry(entry);
  if (kind == "ast") {
    fs::path legacy = CacheResolve(root) / kCacheFolder / (key + ".json");
    if (fs::exists(legacy, ec)) return CacheReadEntry(legacy);
  }
  return std::nullopt;
}

base::Error SaveCachedByKey(const std::string& key, const base::OrderedJson& result, const std::string& root,
                            std::string_view kind) {
  std::string dir = VELMAR_TRY(CacheDir(root, kind));
  // Non-ASCII characters escaped: entries read the same whatever the locale.
  std::string text = result.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
  return WriteCacheEntry((fs::path(dir) / (key + ".json")).string(), text);
}

}  // namespace code_detail

std::optional<base::OrderedJson> LoadCached(const std::string& path, const std::string& root, std::string_view kind) {
  auto key = FileHash(path, root);
  if (!key.ok()) return std::nullopt;
  return code_detail::LoadCachedByKey(*key, root, kind);
}

base::Error SaveCached(const std::string& path, const base::OrderedJson& result, const std::string& root,
                       std::string_view kind) {
  if (!CacheIsRegularFile(path)) return {};
  std::string key = VELMAR_TRY(FileHash(path, root));
  return code_detail::SaveCachedByKey(key, result, root, kind);
}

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
      if (source == item.end() || !source->is_string() || source->get_ref<const std::string&>().empty()) continue;
      group_of(source->get<std::string>())[key].push_back(item);
    }
  }
  size_t stored = 0;
  for (const auto& [source, entry] : groups) {
    fs::path path(source);
    std::string file = path.is_absolute() ? source : (fs::path(root) / path).string();
    if (!CacheIsRegularFile(file)) continue;
    VELMAR_RETURN_IF_ERROR(SaveCached(file, entry, root, "semantic"));
    ++stored;
  }
  return stored;
}

std::vector<std::string> CachedFiles(const std::string& root) {
  std::vector<std::string> keys;
  fs::path base = CacheResolve(root) / kCacheFolder;
  for (const fs::path& dir : {base, base / "ast", base / "semantic"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") keys.push_back(it->path().stem().string());
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void ClearCache(const std::string& root) {
  fs::path base = CacheResolve(root) / kCacheFolder;
  for (const fs::path& dir : {base, base / "ast", base / "semantic"}) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) fs::remove(entry, ec);
  }
}

}  // namespace velmar::weftmap
