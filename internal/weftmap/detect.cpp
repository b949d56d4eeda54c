/*
 * Finds the files of a corpus folder, sorts them into types, counts their words and reports what
 * changed since a stored manifest. Detect loads the ignore patterns, walks the root and then the
 * memory folder with one shared set of seen paths, and passes each collected file through the
 * hidden, ignore and sensitive tests before it is classified and read. DetectIncremental runs
 * Detect and compares modification times with those in the manifest; SaveManifest has to run after
 * a pass for the next one to find unchanged files.
 */
#include "weftmap/detect.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <re2/set.h>

#include "base/enum_text.h"
#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "weftmap/json_file.h"

namespace velmar::weftmap {

namespace {

constexpr size_t kPaperSignalThreshold = 3;
constexpr size_t kPaperSampleChars = 3000;
// The paper sample is read from at most this many bytes (3000 characters of
// up to four bytes each fit).
constexpr size_t kPaperSampleBytes = 12 * 1024;
constexpr size_t kWordCountChunk = 64 * 1024;
// The extractors skip files larger than this, so counting goes no further:
// a huge (or sparse) file would cost its whole length for nothing.
constexpr uint64_t kWordCountByteLimit = uint64_t{16} << 20;
constexpr mode_t kManifestFileMode = 0644;
constexpr mode_t kManifestDirMode = 0755;

// Compared as whole strings, with no wildcards; a folder such as "demo.egg-info" is caught by the
// endings below.
constexpr std::array<std::string_view, 20> kNoiseFolderNames = {
    "env",         "out",          "dist",        "venv",        "build",         "lib64",        "target",
    "__pycache__", "node_modules", ".env",        ".git",        ".tox",          ".eggs",        ".venv",
    "*.egg-info",  ".mypy_cache",  ".ruff_cache", "weftmap-out", ".pytest_cache", "site-packages"};
// Matched against the end of the name, so "py3_venv" counts as noise too.
constexpr std::array<std::string_view, 3> kNoiseFolderEndings = {"_venv", "_env", ".egg-info"};
constexpr std::array<std::string_view, 9> kSkippedFileNames = {"go.sum",        "yarn.lock",      "Cargo.lock",
                                                               "go.work.sum",   "poetry.lock",    "Gemfile.lock",
                                                               "composer.lock", "pnpm-lock.yaml", "package-lock.json"};
constexpr std::array<std::string_view, 5> kAssetCatalogueMarkers = {".colorset", ".imageset", ".xcassets",
                                                                    ".appiconset", ".launchimage"};
constexpr std::string_view kOfficeConversionNote =
    " [office conversion failed - this build has no reader for .docx or .xlsx files]";

template <size_t N>
bool DetectListHas(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// White space as the corpus's word splitting counts it: Unicode white space
// and the four ASCII information separators.
bool IsWordSeparator(char32_t r) { return base::IsSpaceRune(r) || (r >= 0x1c && r <= 0x1f); }

// Word characters for the paper signals' word boundaries.
#define VELMAR_WEFTMAP_BEFORE "(?:^|[^\\p{L}\\p{N}_])"
#define VELMAR_WEFTMAP_AFTER "(?:[^\\p{L}\\p{N}_]|$)"
#define VELMAR_WEFTMAP_SPACE "[\\t\\n\\x{0b}\\f\\r \\x{1c}-\\x{1f}\\x{85}\\p{Z}]"

// Patterns compiled once into one set, so a text is scanned once for all of them.
const RE2::Set& CompiledPatternSet(const RE2::Set* set) {
  if (set == nullptr) std::abort();  // the patterns are constants: a compile failure is a bug
  return *set;
}

// Returns null if a pattern or the whole set fails to compile. RE2 requires Compile before the
// first Match. The callers keep the set in a function static, so it lives until the process ends.
RE2::Set* CompilePatternSet(std::initializer_list<const char*> patterns) {
  RE2::Options options;
  options.set_log_errors(false);
  auto* set = new RE2::Set(options, RE2::UNANCHORED);
  for (const char* p : patterns) {
    if (set->Add(p, nullptr) < 0) return nullptr;
  }
  return set->Compile() ? set : nullptr;
}

// RE2 has no lookaround, so the boundary macros consume a neighbouring character or match at the
// text's edge: "(arXiv)" matches, "myarxiv" does not. Each pattern has its own index in the set,
// which is what lets LooksLikePaper count distinct signals.
const RE2::Set& PaperSignals() {
  static const RE2::Set* signals = CompilePatternSet({
      "(?i)" VELMAR_WEFTMAP_BEFORE "arxiv" VELMAR_WEFTMAP_AFTER,
      "(?i)" VELMAR_WEFTMAP_BEFORE "doi" VELMAR_WEFTMAP_SPACE "*:",
      "(?i)" VELMAR_WEFTMAP_BEFORE "abstract" VELMAR_WEFTMAP_AFTER,
      "(?i)" VELMAR_WEFTMAP_BEFORE "proceedings" VELMAR_WEFTMAP_AFTER,
      "(?i)" VELMAR_WEFTMAP_BEFORE "journal" VELMAR_WEFTMAP_AFTER,
      "(?i)" VELMAR_WEFTMAP_BEFORE "preprint" VELMAR_WEFTMAP_AFTER,
      "\\\\cite\\{",
      "\\[\\p{Nd}+\\]",
      "\\[\\n\\p{Nd}+\\n\\]",
      "(?i)eq\\." VELMAR_WEFTMAP_SPACE "*\\p{Nd}+|equation" VELMAR_WEFTMAP_SPACE "+\\p{Nd}+",
      "\\p{Nd}{4}\\.\\p{Nd}{4,5}",
      "(?i)" VELMAR_WEFTMAP_BEFORE "we propose" VELMAR_WEFTMAP_AFTER,
      "(?i)" VELMAR_WEFTMAP_BEFORE "literature" VELMAR_WEFTMAP_AFTER,
  });
  return CompiledPatternSet(signals);
}

// Searched anywhere in the name unless a pattern carries an anchor. The dot in "service.account"
// is unescaped, so "service-account.json" and "service_account.json" both match.
const RE2::Set& SensitivePatterns() {
  static const RE2::Set* patterns = CompilePatternSet({
      "(?i)(?:^|[\\\\/])\\.(?:env|envrc)(?:\\.|$)",
      "(?i)\\.(?:pem|key|p12|pfx|cert|crt|der|p8)$",
      "(?i)(?:credential|secret|passwd|password|token|private_key)",
      "(?:id_rsa|id_dsa|id_ecdsa|id_ed25519)(?:\\.pub)?$",
      "(?i)(?:\\.netrc|\\.pgpass|\\.htpasswd)$",
      "(?i)(?:aws_credentials|gcloud_credentials|service.account)",
  });
  return CompiledPatternSet(patterns);
}

#undef VELMAR_WEFTMAP_BEFORE
#undef VELMAR_WEFTMAP_AFTER
#undef VELMAR_WEFTMAP_SPACE

// Opens a regular file for reading without blocking on special files.
int OpenRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  // The type is checked on the open descriptor, not the path, so the answer concerns the very file
  // that will be read. The caller owns the descriptor returned.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Text decoded as UTF-8 with invalid bytes dropped.
std::string DropInvalidUtf8(std::string_view bytes, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  for (size_t pos = 0; pos < bytes.size() && chars < max_chars;) {
    base::DecodedRune d = base::DecodeRune(bytes, pos);
    // The error rune with size 1 marks an undecodable byte. A replacement character really present
    // in the text takes more bytes, so it is kept and counted.
    if (!(d.rune == base::kRuneError && d.size == 1)) {
      out.append(bytes.substr(pos, d.size));
      ++chars;
    }
    pos += d.size;
  }
  return out;
}

// Length of a UTF-8 sequence from its first byte (0 for a byte that cannot start one).
size_t Utf8SequenceLength(unsigned char lead) {
  // Bytes 0x80 to 0xc1 and 0xf5 upwards give 0: they are continuation bytes or can never begin
  // valid UTF-8.
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Strictly below: a folder is not under itself, and the slash test keeps "/a/bc" from counting as
// under "/a/b". Apart from "/", folder must come without a trailing slash.
bool PathIsUnder(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

// Whether a relative path matches a pattern whole, by name, by one
// component or by a leading run of components.
bool RelativePathMatches(std::string_view rel, const std::string& pattern) {
  // FNM_PATHNAME is not set, so "*" also crosses slashes; with FNM_NOESCAPE a backslash in a
  // pattern is an ordinary character.
  const auto match = [&](std::string_view text) {
    return ::fnmatch(pattern.c_str(), std::string(text).c_str(), FNM_NOESCAPE) == 0;
  };
  if (match(rel)) return true;
  if (match(BaseName(rel))) return true;
  size_t start = 0;
  // For "a/b/c.txt" this tries "a", then "b" and "a/b", then "c.txt" and the whole path. A match
  // on a leading run is what makes the pattern "a/b" cover everything below that folder.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (match(rel.substr(start, slash - start)) || match(rel.substr(0, slash))) return true;
    start = slash + 1;
  }
  return false;
}

std::string DetectWithCommas(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 has six left at i = 1
    // and three at i = 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// Both SaveManifest and DetectIncremental take times from here, so an untouched file converts to
// the same double each time. A failed stat gives 0.
double ModificationSeconds(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Device and inode together identify a folder whatever path led to it, which is what exposes a
// loop through links.
struct FolderIdentity {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderIdentity&) const = default;
};

struct WalkFolder {
  std::string path;
  std::vector<FolderIdentity> chain;  // this folder and the folders above it on the walk
};

// Whether the link at path resolves to a file inside root.
bool LinkStaysUnder(const std::string& path, const std::string& root) {
  std::error_code ec;
  const std::string target = std::filesystem::canonical(path, ec).string();
  if (ec) return false;
  // The root is resolved as well, so two paths free of links are compared. An error on either side
  // counts as outside.
  const std::string top = std::filesystem::canonical(root, ec).string();
  return !ec && (target == top || PathIsUnder(target, top));
}

// One top-down walk (sorted entries, explicit stack), appending files to
// `collected`. Inside the memory folder every sub-folder is entered.
void WalkCorpusFolder(const std::string& top, bool in_memory, const std::string& root,
                      std::span<const IgnorePattern> patterns, bool follow_symlinks,
                      std::unordered_set<std::string>& seen, std::vector<std::string>& collected) {
  // A missing top is no error: the memory folder may not exist yet, and the walk then adds
  // nothing.
  struct stat top_st;
  if (::stat(top.c_str(), &top_st) != 0 || !S_ISDIR(top_st.st_mode)) return;
  std::vector<WalkFolder> stack;
  stack.push_back({top, {{top_st.st_dev, top_st.st_ino}}});
  while (!stack.empty()) {
    WalkFolder folder = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(folder.path.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());

    std::vector<WalkFolder> subfolders;
    for (const std::string& name : names) {
      const std::string path = folder.path == "/" ? "/" + name : folder.path + "/" + name;
      struct stat lst;
      if (::lstat(path.c_str(), &lst) != 0) continue;
      // For a link, st goes on to describe the target while lst keeps the link itself. The type
      // tests below use st, so links to folders and files are handled like their targets.
      struct stat st = lst;
      const bool link = S_ISLNK(lst.st_mode);
      if (link && ::stat(path.c_str(), &st) != 0) continue;  // a broken link names nothing to read
      if (S_ISDIR(st.st_mode)) {
        // A folder rejected here drops its whole subtree. "weftmap-out" is itself a noise name, so
        // the walk from the root does not enter it; that is why the memory folder inside it needs
        // its own walk with these tests off.
        if (!in_memory && (name.front() == '.' || IsNoiseFolder(name) || IsIgnored(path, root, patterns))) {
          continue;
        }
        const FolderIdentity id{st.st_dev, st.st_ino};
        if (link) {
          if (!follow_symlinks) continue;
          // A link back to its own folder or above would walk forever.
          std::error_code ec;
          const std::string target = std::filesystem::canonical(path, ec).string();
          const std::string parent = std::filesystem::canonical(folder.path, ec).string();
          if (ec || target == parent || PathIsUnder(parent, target)) continue;
          // The path test above misses loops through two links. With /c/a/x pointing to /c/b and
          // /c/b/y to /c/a, the walk reaches a/x/y: its target /c/a is not above the resolved
          // parent /c/b, but the identity of /c/a is already in the chain.
          if (std::find(folder.chain.begin(), folder.chain.end(), id) != folder.chain.end()) continue;
        }
        // Each sub-folder gets its own copy of the chain, so siblings do not see each other as
        // ancestors.
        WalkFolder sub{path, folder.chain};
        sub.chain.push_back(id);
        subfolders.push_back(std::move(sub));
      } else if (S_ISREG(st.st_mode)) {
        if (IsSkippedFileName(name)) continue;
        if (link && !LinkStaysUnder(path, root)) continue;  // a page of the corpus never reads a file outside it
        // The set spans both walks and is keyed by path, so a path is collected once, while one
        // file reached under two paths is kept under both.
        if (seen.insert(path).second) collected.push_back(path);
      }
    }
    // Pushed in reverse because the stack hands back the last one first; the folders are then
    // visited in name order, after the files of their parent.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
  }
}

}  // namespace

std::string_view ToString(FileType type) { return base::EnumText(kFileTypeTexts, type); }
std::optional<FileType> ParseFileType(std::string_view text) {
  return base::ParseEnumText<FileType>(kFileTypeTexts, text);
}

std::string FileSuffix(std::string_view path) {
  const std::string_view name = BaseName(path);
  const size_t dot = name.rfind('.');
  // ".bashrc", "Makefile" and "name." have no suffix, while "Report.PDF" gives ".pdf" and
  // "a.tar.gz" gives ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
  std::string suffix(name.substr(dot));
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return suffix;
}

bool IsNoiseFolder(std::string_view name) {
  if (DetectListHas(kNoiseFolderNames, name)) return true;
  for (std::string_view ending : kNoiseFolderEndings) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

bool IsSkippedFileName(std::string_view name) { return DetectListHas(kSkippedFileNames, name); }

bool IsSensitive(std::string_view path) {
  // Only the last component is tested, so a folder called "secrets" does not mark the files inside
  // it.
  const std::string_view name = BaseName(path);
  return SensitivePatterns().Match(re2::StringPiece(name.data(), name.size()), nullptr);
}

bool LooksLikePaper(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return false;
  std::string bytes(kPaperSampleBytes, '\0');
  size_t filled = 0;
  // A read may return less than asked, so it repeats until the sample is full or the file ends. An
  // interrupted read is retried; another error makes the answer false.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts the unused tail, whose zero bytes would otherwise be decoded as text.
  bytes.resize(filled);
  const std::string sample = DropInvalidUtf8(bytes, kPaperSampleChars);
  std::vector<int> matched;  // each signal counts once
  PaperSignals().Match(re2::StringPiece(sample.data(), sample.size()), &matched);
  return matched.size() >= kPaperSignalThreshold;
}

std::optional<FileType> ClassifyFile(const std::string& path) {
  std::string lower_name(BaseName(path));
  for (char& c : lower_name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested on the whole name because FileSuffix would return only ".php" for it.
  if (lower_name.ends_with(".blade.php")) return FileType::kCode;
  const std::string suffix = FileSuffix(path);
  if (suffix.empty()) return std::nullopt;
  if (DetectListHas(kCodeExtensions, suffix)) return FileType::kCode;
  if (DetectListHas(kPaperExtensions, suffix)) {
    std::string_view rest = path;
    // Inside an asset catalogue such a file is artwork: "App.xcassets/logo.imageset/logo.pdf"
    // stops at its first component and gets no type.
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      for (std::string_view marker : kAssetCatalogueMarkers) {
        if (part.ends_with(marker)) return std::nullopt;
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return FileType::kPaper;
  }
  if (DetectListHas(kImageExtensions, suffix)) return FileType::kImage;
  // The only branch that opens the file: a text document becomes a paper when enough signals show
  // in its opening sample.
  if (DetectListHas(kDocExtensions, suffix)) return LooksLikePaper(path) ? FileType::kPaper : FileType::kDocument;
  if (DetectListHas(kOfficeExtensions, suffix)) return FileType::kDocument;
  if (DetectListHas(kVideoExtensions, suffix)) return FileType::kVideo;
  return std::nullopt;
}

// An unreadable file counts as 0, and so does one whose read fails midway; no partial count is
// returned.
int64_t CountWords(const std::string& path) {
  const std::string suffix = FileSuffix(path);
  if (suffix == ".pdf" || DetectListHas(kOfficeExtensions, suffix)) return 0;  // no readers in this build
  const int fd = OpenRegularFile(path);
  if (fd < 0) return 0;
  int64_t words = 0;
  // Lives across chunks, so a word split between two reads is counted once.
  bool in_word = false;
  std::string buffer;
  std::vector<char> chunk(kWordCountChunk);
  uint64_t read_total = 0;
  for (;;) {
    // Reaching the limit is treated as the end of the file, so the last round still decodes what
    // was kept back. With full chunks that is after 256 reads of 64 KiB.
    const ssize_t n = read_total >= kWordCountByteLimit ? 0 : ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return 0;
    }
    read_total += static_cast<uint64_t>(n);
    const bool at_end = n == 0;
    buffer.append(chunk.data(), static_cast<size_t>(n));
    // Keep a sequence cut by the chunk's end for the next round.
    size_t usable = buffer.size();
    if (!at_end) {
      // Steps back over at most three bytes to the last lead byte. If the chunk ends in e2 82, the
      // lead is found at back = 2 and needs 3 bytes, so both bytes stay in the buffer and join the
      // next chunk.
      for (size_t back = 1; back <= 3 && back <= buffer.size(); ++back) {
        const auto lead = static_cast<unsigned char>(buffer[buffer.size() - back]);
        if ((lead & 0xc0) == 0x80) continue;
        if (Utf8SequenceLength(lead) > back) usable = buffer.size() - back;
        break;
      }
    }
    const std::string_view text(buffer.data(), usable);
    for (size_t pos = 0; pos < text.size();) {
      const base::DecodedRune d = base::DecodeRune(text, pos);
      pos += d.size;
      if (d.rune == base::kRuneError && d.size == 1) continue;  // dropped, as if never there
      if (IsWordSeparator(d.rune)) {
        in_word = false;
      } else if (!in_word) {
        in_word = true;
        ++words;
      }
    }
    buffer.erase(0, usable);
    if (at_end) break;
  }
  ::close(fd);
  return words;
}

// Reports no conversion for any input, so Detect lists office files under skipped_sensitive with
// the note.
std::optional<std::string> ConvertOfficeFile(const std::string& /*path*/, const std::string& /*out_dir*/) {
  return std::nullopt;
}

// Climbs from root towards "/", so the nearest folder's patterns come first, each stored with the
// folder it was found in. The root must be absolute for the climb to end; Detect passes such a
// path.
std::vector<IgnorePattern> LoadIgnorePatterns(const std::string& root) {
  std::vector<IgnorePattern> patterns;
  std::string folder = root;
  for (;;) {
    const std::string file = folder == "/" ? "/.weftmapignore" : folder + "/.weftmapignore";
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      base::Result<std::string> text = base::ReadFile(file);
      if (text.ok()) {
        std::string_view rest = *text;
        while (!rest.empty()) {
          // A CR LF pair is split twice; the empty line between the two is dropped below.
          size_t end = rest.find_first_of("\r\n");
          std::string_view line = rest.substr(0, end);
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
          line = base::TrimSpace(line);
          if (line.empty() || line.front() == '#') continue;
          patterns.push_back({std::string(line), folder});
        }
      }
    }
    const std::string git = folder == "/" ? "/.git" : folder + "/.git";
    // Tested after this folder's patterns are read, so those beside .git still count and nothing
    // above the repository does. lstat accepts .git as a folder, a file or a link.
    if (::lstat(git.c_str(), &st) == 0 || folder == "/" || folder.empty()) break;
    const size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
  return patterns;
}

bool IsIgnored(std::string_view path, std::string_view root, std::span<const IgnorePattern> patterns) {
  const auto relative = [&](std::string_view folder) -> std::optional<std::string_view> {
    if (!PathIsUnder(path, folder)) return std::nullopt;
    return folder == "/" ? path.substr(1) : path.substr(folder.size() + 1);
  };
  const std::optional<std::string_view> from_root = relative(root);
  for (const IgnorePattern& p : patterns) {
    const size_t first = p.pattern.find_first_not_of('/');
    if (first == std::string::npos) continue;
    // Slashes at both ends are removed, so "/build/" acts as "build" and matches at any depth. A
    // pattern made only of slashes was skipped above.
    const std::string pattern = p.pattern.substr(first, p.pattern.find_last_not_of('/') - first + 1);
    if (from_root && RelativePathMatches(*from_root, pattern)) return true;
    // A pattern from a higher folder is also tried relative to that folder. With root /r/docs and
    // anchor /r, "docs/tmp" misses "tmp/x" but matches "docs/tmp/x".
    if (p.anchor != root) {
      const std::optional<std::string_view> from_anchor = relative(p.anchor);
      if (from_anchor && RelativePathMatches(*from_anchor, pattern)) return true;
    }
  }
  return false;
}

DetectResult Detect(const std::string& root_path, const DetectOptions& options) {
  std::error_code ec;
  std::string root = std::filesystem::weakly_canonical(std::filesystem::absolute(root_path, ec), ec).string();
  // PathIsUnder and the paths joined below expect no trailing slash, except for "/" itself.
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::vector<IgnorePattern> patterns = LoadIgnorePatterns(root);
  const std::string out_folder = root == "/" ? "/weftmap-out" : root + "/weftmap-out";
  const std::string memory_folder = out_folder + "/memory";
  const std::string converted_folder = out_folder + "/converted";

  std::unordered_set<std::string> seen;
  std::vector<std::string> collected;
  WalkCorpusFolder(root, false, root, patterns, options.follow_symlinks, seen, collected);
  WalkCorpusFolder(memory_folder, true, root, patterns, options.follow_symlinks, seen, collected);

  DetectResult result;
  result.weftmapignore_patterns = patterns.size();
  for (const std::string& path : collected) {
    const bool in_memory = PathIsUnder(path, memory_folder);
    // Memory files are exempt from the hidden-name test but not from the ignore and sensitive
    // tests that follow.
    if (!in_memory && (BaseName(path).front() == '.' || PathIsUnder(path, converted_folder))) continue;
    if (IsIgnored(path, root, patterns)) continue;
    // Comes before ClassifyFile and CountWords, which may open the file, so the contents of a
    // sensitive one are not read here.
    if (IsSensitive(path)) {
      result.skipped_sensitive.push_back(path);
      continue;
    }
    const std::optional<FileType> type = ClassifyFile(path);
    if (!type) continue;
    if (DetectListHas(kOfficeExtensions, FileSuffix(path))) {
      if (std::optional<std::string> converted = ConvertOfficeFile(path, converted_folder)) {
        result.files[static_cast<size_t>(FileType::kDocument)].push_back(*converted);
        result.total_words += CountWords(*converted);
      } else {
        result.skipped_sensitive.push_back(path + std::string(kOfficeConversionNote));
      }
      continue;
    }
    result.files[static_cast<size_t>(*type)].push_back(path);
    if (*type != FileType::kVideo) result.total_words += CountWords(path);
  }
  for (const auto& list : result.files) result.total_files += list.size();
  result.needs_graph = result.total_words >= kCorpusWarnThreshold;
  // The word count is tested first, so a corpus of many files but few words gets the small-corpus
  // message. Between the warning threshold and both upper limits no message is set.
  if (result.total_words < kCorpusWarnThreshold) {
    result.warning = fmt::format("Corpus is ~{} words - fits in a single context window. You may not need a graph.",
                                 DetectWithCommas(result.total_words));
  } else if (result.total_words >= kCorpusUpperThreshold || result.total_files >= kFileCountUpper) {
    result.warning = fmt::format(
        "Large corpus: {} files \u00b7 ~{} words. Semantic extraction will be expensive (many Claude tokens). "
        "Consider running on a subfolder, or use --no-semantic to run AST-only.",
        result.total_files, DetectWithCommas(result.total_words));
  }
  return result;
}

base::OrderedJson DetectResultJson(const DetectResult& result) {
  base::OrderedJson files = base::OrderedJson::object();
  // The position in kFileTypeTexts has to equal the FileType value, since Detect fills files by
  // that value. A type without files still gets its key, with an empty list.
  for (size_t i = 0; i < kFileTypeTexts.size(); ++i) files[std::string(kFileTypeTexts[i])] = result.files[i];
  base::OrderedJson out = base::OrderedJson::object();
  out["files"] = std::move(files);
  out["total_files"] = result.total_files;
  out["total_words"] = result.total_words;
  out["needs_graph"] = result.needs_graph;
  out["warning"] = result.warning ? base::OrderedJson(*result.warning) : base::OrderedJson();
  out["skipped_sensitive"] = result.skipped_sensitive;
  out["weftmapignore_patterns"] = result.weftmapignore_patterns;
  return out;
}

Manifest LoadManifest(const std::string& path) {
  Manifest manifest;
  base::Result<base::OrderedJson> data = ReadJsonFile(path);
  // A missing, unreadable or non-object manifest comes back empty, which DetectIncremental takes
  // as a first run. A single entry that is not a number is dropped, so its file counts as new.
  if (!data.ok() || !data->is_object()) return manifest;
  for (auto it = data->begin(); it != data->end(); ++it) {
    if (it.value().is_number()) manifest.emplace_back(it.key(), it.value().get<double>());
  }
  return manifest;
}

base::Error SaveManifest(const CorpusFiles& files, const std::string& path) {
  base::OrderedJson manifest = base::OrderedJson::object();
  for (const auto& list : files) {
    for (const std::string& file : list) {
      struct stat st;
      // A file that vanished since detection is left out instead of being stored with time 0.
      if (::stat(file.c_str(), &st) == 0) manifest[file] = ModificationSeconds(file);
    }
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent to create. The folder has to exist before the write.
  if (!parent.empty()) VELMAR_RETURN_IF_ERROR(base::MkdirAll(parent, kManifestDirMode));
  return base::WriteFileAtomic(path, base::DumpIndent(manifest, 2), kManifestFileMode);
}

IncrementalResult DetectIncremental(const std::string& root, const std::string& manifest_path) {
  IncrementalResult out;
  out.detection = Detect(root);
  const Manifest manifest = LoadManifest(manifest_path);
  // With nothing to compare against, every detected file is new and none is unchanged or deleted.
  if (manifest.empty()) {
    out.new_files = out.detection.files;
    out.new_total = out.detection.total_files;
    return out;
  }
  std::unordered_map<std::string, double> stored(manifest.begin(), manifest.end());
  std::unordered_set<std::string> detected;
  for (size_t kind = 0; kind < out.detection.files.size(); ++kind) {
    for (const std::string& file : out.detection.files[kind]) {
      detected.insert(file);
      auto it = stored.find(file);
      // Only a later time counts as a change; a file put back with an older time stays in
      // unchanged_files.
      const bool is_new = it == stored.end() || ModificationSeconds(file) > it->second;
      (is_new ? out.new_files : out.unchanged_files)[kind].push_back(file);
      if (is_new) ++out.new_total;
    }
  }
  for (const auto& [file, seconds] : manifest) {
    // Deleted means no longer detected: a file still on disk but now ignored is listed too.
    if (!detected.contains(file)) out.deleted_files.push_back(file);
  }
  return out;
}

}  // namespace velmar::weftmap
