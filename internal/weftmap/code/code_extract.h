// Code extraction: source files turned into one extraction record of code
// nodes and edges, deterministically and without a language model.
//
// Each file is parsed once with the tree-sitter grammar its suffix selects
// (Blade and Dart are read with text patterns); its result (nodes, edges,
// unresolved calls) is kept in a content-addressed cache under
// <cache root>/weftmap-out/cache/ast/, so an unchanged file is not parsed
// again. File node ids are then made relative to the files' common folder,
// Python and Java imports are linked to the project's classes across files,
// and calls a file could not resolve are resolved across all files
// (INFERRED, 0.8).
//
// Not thread-safe: one extraction at a time per process (the tsconfig alias
// map is process-wide and unguarded).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::weftmap {

// What is known of the linked parsing library.
struct ParsingLibrary {
  bool installed = true;
  std::string version;   // "0.25.1"; empty when unknown
  uint32_t min_abi = 0;  // oldest grammar ABI it loads
  uint32_t max_abi = 0;  // newest grammar ABI it loads
};
// The library this program is linked with.
ParsingLibrary LinkedParsingLibrary();
// No error when the library can serve code extraction (grammar ABI 14 or newer).
base::Error CheckParsingLibrary(const ParsingLibrary& library);
// Whether a grammar of that ABI loads in the library; a grammar outside the
// range counts as not installed.
bool GrammarAbiSupported(uint32_t grammar_abi, const ParsingLibrary& library);

// Per-file limits: bigger code files are not read, deeper syntax trees fail
// the whole extraction (a walk must never exhaust the stack).
inline constexpr int64_t kMaxCodeFileBytes = int64_t{16} << 20;
inline constexpr int kMaxSyntaxTreeDepth = 10000;

// Code node ids (the document extractor has its own MakeId, which keeps
// Hangul): ASCII letters and digits joined by single underscores, lower case.
std::string MakeCodeId(std::initializer_list<std::string_view> parts);
// "<folder name>.<file name without its last suffix>", or the bare stem.
std::string FileStem(std::string_view path);

// The languages of the shared syntax-tree extractor.
enum class CodeLanguage {
  kPython,
  kJavaScript,
  kTypeScript,
  kJava,
  kC,
  kCpp,
  kRuby,
  kCSharp,
  kKotlin,
  kScala,
  kPhp,
  kLua,
  kSwift
};

// A per-file result: {"nodes", "edges", "raw_calls"}, or {"nodes": [],
// "edges": [], "error": text} when the file could not be handled (such a
// result is never cached). The error of the Result itself fails the whole
// extraction (a syntax tree too deep to walk).
base::Result<base::OrderedJson> ExtractGeneric(const std::string& path, CodeLanguage language);
base::Result<base::OrderedJson> ExtractPython(const std::string& path);  // with the rationale pass
base::Result<base::OrderedJson> ExtractJs(const std::string& path);      // TypeScript for .ts and .tsx
base::Result<base::OrderedJson> ExtractJava(const std::string& path);
base::Result<base::OrderedJson> ExtractC(const std::string& path);
base::Result<base::OrderedJson> ExtractCpp(const std::string& path);
base::Result<base::OrderedJson> ExtractRuby(const std::string& path);
base::Result<base::OrderedJson> ExtractCSharp(const std::string& path);
base::Result<base::OrderedJson> ExtractKotlin(const std::string& path);
base::Result<base::OrderedJson> ExtractScala(const std::string& path);
base::Result<base::OrderedJson> ExtractPhp(const std::string& path);
base::Result<base::OrderedJson> ExtractLua(const std::string& path);
base::Result<base::OrderedJson> ExtractSwift(const std::string& path);

// Extractors with a walk of their own, same result shape ({"nodes", "edges",
// "raw_calls"} or the error result); Elixir adds zero token counts.
base::Result<base::OrderedJson> ExtractGo(const std::string& path);
base::Result<base::OrderedJson> ExtractRust(const std::string& path);
base::Result<base::OrderedJson> ExtractZig(const std::string& path);
base::Result<base::OrderedJson> ExtractPowershell(const std::string& path);
base::Result<base::OrderedJson> ExtractElixir(const std::string& path);
// No unresolved calls and no edge dropped ({"nodes", "edges"}): Julia links
// calls by name unchecked, Verilog scores every node and edge 1.0,
// Objective-C (.m, .mm) links message sends by selector suffix and adds zero
// token counts.
base::Result<base::OrderedJson> ExtractJulia(const std::string& path);
base::Result<base::OrderedJson> ExtractVerilog(const std::string& path);
base::Result<base::OrderedJson> ExtractObjc(const std::string& path);
// Text patterns, no syntax tree: {"nodes", "edges"} without lines, every
// edge scored 1.0; {"error": "cannot read <path>"} alone when the file
// cannot be read.
base::Result<base::OrderedJson> ExtractBlade(const std::string& path);  // names ending .blade.php
base::Result<base::OrderedJson> ExtractDart(const std::string& path);

// What the cross-file import passes read of a Python or Java file, gathered
// from the parse that extracted it (only a cached file is parsed again).
struct PythonImportFact {  // one "from <module> import <names>"
  uint32_t line = 0;
  std::string stem;                // last segment of the module ("models")
  std::vector<std::string> names;  // imported names as defined (not aliases)
};
struct JavaImportFact {  // one non-wildcard import declaration
  uint32_t line = 0;
  std::string name;  // the class it names (a static import's class)
};
struct ImportFacts {
  std::vector<PythonImportFact> python;
  std::vector<JavaImportFact> java;
};
// The per-file result and, from the same parse, the file's import facts.
base::Result<base::OrderedJson> ExtractWithImportFacts(const std::string& path, CodeLanguage language,
                                                       ImportFacts& facts);
// The facts alone, from a fresh parse (for a file whose result was cached).
base::Result<ImportFacts> GatherImportFacts(const std::string& path, CodeLanguage language);

// One Python or Java file as the cross-file passes see it.
struct CrossFileInput {
  const std::string* path = nullptr;          // as given
  const base::OrderedJson* result = nullptr;  // its per-file result
  // Its import facts, asked for only when the pass can use them (a cached
  // file is parsed for them then); null when the file could not be parsed.
  std::function<const ImportFacts*()> facts;
  std::string file_id;  // its file node's id in the record (root-relative once rewritten)
};
// Python: a "uses" edge (INFERRED, weight 0.8) from every class of an
// importing file to each class it imports from a project module, the module
// matched by its plain file stem (files of one name share one index, the
// later winning). Repeated imports repeat their edges.
base::Result<base::OrderedJson> ResolveCrossFileImports(const std::vector<CrossFileInput>& files);
// Java: an "imports" edge (scored 1.0) from the importing file to every
// project class or interface of the imported name, once per file and target.
base::Result<base::OrderedJson> ResolveCrossFileJavaImports(const std::vector<CrossFileInput>& files);

// Docstrings and rationale comments of a Python file appended to its result
// (the file is parsed again; ExtractPython reuses its own tree instead).
base::Error ExtractPythonRationale(const std::string& path, base::OrderedJson& result);

// Alias prefix -> base folder of the nearest tsconfig.json above start_folder
// (compilerOptions.paths, first target each); cached per tsconfig file for the
// process. A file that is not plain JSON gives no aliases.
const std::vector<std::pair<std::string, std::string>>& LoadTsconfigAliases(const std::string& start_folder);

// Syntax trees parsed by this process so far (tests count parses with it).
uint64_t SyntaxTreesParsed();

// --- Per-file cache ---------------------------------------------------------

// The cache key: SHA-256 hex of the content (a Markdown file's body only),
// a zero byte and the path relative to root (absolute when outside root).
base::Result<std::string> FileHash(const std::string& path, const std::string& root = ".");
// <root resolved>/weftmap-out/cache/<kind>, created when missing.
base::Result<std::string> CacheDir(const std::string& root = ".", std::string_view kind = "ast");
std::optional<base::OrderedJson> LoadCached(const std::string& path, const std::string& root = ".",
                                            std::string_view kind = "ast");
// Stores a result through a unique temporary sibling (not synced: a torn
// entry is a miss); nothing when path is not a regular file.
base::Error SaveCached(const std::string& path, const base::OrderedJson& result, const std::string& root = ".",
                       std::string_view kind = "ast");
// Per-source-file results of other extractors (kind "semantic"): for each
// path in order a hit adds its nodes, edges and hyperedges (missing lists
// count as empty), a miss lists the path as uncached. Returns
// {"nodes", "edges", "hyperedges", "uncached"}.
base::OrderedJson CheckSemanticCache(const std::vector<std::string>& files, const std::string& root = ".");
// Stores the items grouped by their non-empty source_file (relative ones
// taken under root; items without one, and sources that are no regular file,
// are left out), one entry {nodes, edges, hyperedges} each; returns how many
// entries it stored.
base::Result<size_t> SaveSemanticCache(const base::OrderedJson& nodes, const base::OrderedJson& edges,
                                       const base::OrderedJson& hyperedges, const std::string& root = ".");
// Keys present in the legacy folder, ast and semantic.
std::vector<std::string> CachedFiles(const std::string& root = ".");
void ClearCache(const std::string& root = ".");
namespace code_detail {
// The cache folder of one kind, resolved and created once for a whole
// extraction.
struct CacheLocation {
  std::filesystem::path resolved_root;
  std::string kind;
  std::string dir;  // <resolved root>/weftmap-out/cache/<kind>
};
base::Result<CacheLocation> OpenCache(const std::string& root, std::string_view kind = "ast");
// The root as the cache keys see it (resolved, symbolic links followed).
std::filesystem::path ResolveCacheRoot(const std::string& root);
// FileHash with the root already resolved; raw_content, when given, receives
// the file's bytes as read. resolved_folders, when given, keeps the folders
// resolved so far (a path resolved component by component costs a system
// call each).
base::Result<std::string> FileHashUnder(
    const std::string& path, const std::filesystem::path& resolved_root, std::string* raw_content = nullptr,
    std::unordered_map<std::string, std::filesystem::path>* resolved_folders = nullptr);
std::optional<base::OrderedJson> LoadCachedByKey(const std::string& key, const CacheLocation& cache);
base::Error SaveCachedByKey(const std::string& key, const base::OrderedJson& result, const CacheLocation& cache);
// The same by a key already computed (the driver hashes each file once).
std::optional<base::OrderedJson> LoadCachedByKey(const std::string& key, const std::string& root,
                                                 std::string_view kind = "ast");
base::Error SaveCachedByKey(const std::string& key, const base::OrderedJson& result, const std::string& root,
                            std::string_view kind = "ast");
}  // namespace code_detail

// --- Driver -----------------------------------------------------------------

// The sorted code files under target (a file target alone, whatever its
// suffix), without hidden paths and paths matched by .weftmapignore.
std::vector<std::string> CollectFiles(const std::string& target, bool follow_symlinks = false,
                                      const std::optional<std::string>& root = std::nullopt);

struct FileImportFacts {
  std::string path;  // as given
  ImportFacts facts;
};
struct ExtractOptions {
  std::optional<std::string> cache_root;  // default: the extraction root
  std::ostream* progress = nullptr;       // progress lines; default std::cout
  std::ostream* warnings = nullptr;       // warning lines (cross-file passes); default std::cerr
  // When set, receives the import facts of every Python and Java file with a
  // result, in path order: from the parse that extracted the file, or, for a
  // cached file, from a parse of its own.
  std::vector<FileImportFacts>* import_facts = nullptr;
};
// {"nodes", "edges", "input_tokens": 0, "output_tokens": 0}. Fails when the
// parsing library cannot serve, a cache entry cannot be stored, or a syntax
// tree is too deep to walk.
base::Result<base::OrderedJson> Extract(const std::vector<std::string>& paths, const ExtractOptions& options = {});

}  // namespace velmar::weftmap
