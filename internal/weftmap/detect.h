// Corpus detection: a folder's files sorted into code, documents, papers,
// images and videos, with their word count.
//
// Left out: hidden folders and files, generated and dependency trees (noise
// folders, pruned before descending), lock files, secrets (listed as skipped,
// never read), paths matched by a .weftmapignore of the root or of its
// ancestors up to the first folder holding ".git", and anything that is not a
// regular file. The memory folder <root>/weftmap-out/memory is walked after
// the root with every sub-folder entered. Folders are read in sorted order,
// so the result never depends on the file system's listing order.
//
// This build has no PDF or office readers: PDFs count no words, and office
// files are listed as skipped with a note.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::weftmap {

enum class FileType { kCode, kDocument, kPaper, kImage, kVideo };
inline constexpr std::array<std::string_view, 5> kFileTypeTexts = {"code", "document", "paper", "image", "video"};
std::string_view ToString(FileType type);
std::optional<FileType> ParseFileType(std::string_view text);

// Suffixes, compared with a file's lower-cased suffix (FileSuffix).
inline constexpr std::array<std::string_view, 37> kCodeExtensions = {
    ".py",  ".ts", ".js",  ".jsx", ".tsx",   ".mjs", ".ejs", ".go",     ".rs",    ".java", ".cpp", ".cc",  ".cxx",
    ".c",   ".h",  ".hpp", ".rb",  ".swift", ".kt",  ".kts", ".cs",     ".scala", ".php",  ".lua", ".toc", ".zig",
    ".ps1", ".ex", ".exs", ".m",   ".mm",    ".jl",  ".vue", ".svelte", ".dart",  ".v",    ".sv"};
inline constexpr std::array<std::string_view, 5> kDocExtensions = {".md", ".mdx", ".rst", ".txt", ".html"};
inline constexpr std::array<std::string_view, 1> kPaperExtensions = {".pdf"};
inline constexpr std::array<std::string_view, 6> kImageExtensions = {".gif", ".jpg", ".png", ".svg", ".jpeg", ".webp"};
inline constexpr std::array<std::string_view, 2> kOfficeExtensions = {".docx", ".xlsx"};
inline constexpr std::array<std::string_view, 10> kVideoExtensions = {".avi", ".m4a", ".m4v", ".mkv", ".mov",
                                                                      ".mp3", ".mp4", ".ogg", ".wav", ".webm"};

inline constexpr int64_t kCorpusWarnThreshold = 50000;
inline constexpr int64_t kCorpusUpperThreshold = 500000;
inline constexpr size_t kFileCountUpper = 200;

// The final component's text from its last dot, lower-cased; empty for a
// name whose only dot is its first character or that ends with a dot.
std::string FileSuffix(std::string_view path);

bool IsNoiseFolder(std::string_view name);
bool IsSkippedFileName(std::string_view name);
// Whether a file's name looks like it holds a secret (such files are never read).
bool IsSensitive(std::string_view path);
// Whether the start of a text file reads like a paper (three signals or more).
bool LooksLikePaper(const std::string& path);
// The corpus kind of a path, or none.
std::optional<FileType> ClassifyFile(const std::string& path);
// White-space-separated words of the file read as UTF-8 (invalid bytes
// dropped), streamed; 0 for PDFs and office files, and when reading fails.
int64_t CountWords(const std::string& path);
// The path of the Markdown converted from an office file; none in this build.
std::optional<std::string> ConvertOfficeFile(const std::string& path, const std::string& out_dir);

// Ignore patterns with the folder of the .weftmapignore that held them.
struct IgnorePattern {
  std::string pattern;
  std::string anchor;
};
// The patterns of root's .weftmapignore and of its ancestors', nearest first,
// up to the first folder holding ".git" (root is taken as it is: resolve it first).
std::vector<IgnorePattern> LoadIgnorePatterns(const std::string& root);
// Whether path (absolute, under root) is matched by a pattern.
bool IsIgnored(std::string_view path, std::string_view root, std::span<const IgnorePattern> patterns);

// Listed paths per kind, indexed by FileType.
using CorpusFiles = std::array<std::vector<std::string>, kFileTypeTexts.size()>;

struct DetectOptions {
  bool follow_symlinks = false;
};
struct DetectResult {
  CorpusFiles files;  // absolute paths under the resolved root, in walk order
  size_t total_files = 0;
  int64_t total_words = 0;
  bool needs_graph = false;
  std::optional<std::string> warning;
  std::vector<std::string> skipped_sensitive;
  size_t weftmapignore_patterns = 0;
};
DetectResult Detect(const std::string& root, const DetectOptions& options = {});
// The result as a JSON object with the keys files, total_files, total_words,
// needs_graph, warning, skipped_sensitive and weftmapignore_patterns.
base::OrderedJson DetectResultJson(const DetectResult& result);

// The modification-time manifest: path -> seconds, in file order.
using Manifest = std::vector<std::pair<std::string, double>>;
inline constexpr std::string_view kDefaultManifestPath = "weftmap-out/manifest.json";
// A missing or unreadable manifest reads as empty.
Manifest LoadManifest(const std::string& path = std::string(kDefaultManifestPath));
base::Error SaveManifest(const CorpusFiles& files, const std::string& path = std::string(kDefaultManifestPath));

struct IncrementalResult {
  DetectResult detection;
  bool incremental = true;
  CorpusFiles new_files;
  CorpusFiles unchanged_files;
  size_t new_total = 0;
  std::vector<std::string> deleted_files;
};
IncrementalResult DetectIncremental(const std::string& root,
                                    const std::string& manifest_path = std::string(kDefaultManifestPath));

}  // namespace velmar::weftmap
