// The extraction driver: files dispatched by suffix to their extractor,
// results cached per file, file ids made relative to the common folder, and
// calls that no file resolved by itself resolved across all files.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"
#include "weftmap/code/syntax_node.h"
#include "weftmap/detect.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;

using FileExtractor = base::Result<base::OrderedJson> (*)(const std::string& path);

// The suffix includes its leading dot and is compared whole, so it has to be spelled exactly as
// DriverSuffix returns it.
struct SuffixRow {
  std::string_view suffix;
  FileExtractor extractor;
};
// Case-sensitive; names ending ".blade.php" are taken before the table.
constexpr SuffixRow kSuffixTable[] = {
    {".py", ExtractPython}, {".js", ExtractJs},       {".jsx", ExtractJs},     {".mjs", ExtractJs},
    {".vue", ExtractJs},    {".svelte", ExtractJs},   {".ts", ExtractJs},      {".tsx", ExtractJs},
    {".java", ExtractJava}, {".c", ExtractC},         {".h", ExtractC},        {".cpp", ExtractCpp},
    {".cc", ExtractCpp},    {".cxx", ExtractCpp},     {".hpp", ExtractCpp},    {".rb", ExtractRuby},
    {".cs", ExtractCSharp}, {".kt", ExtractKotlin},   {".kts", ExtractKotlin}, {".scala", ExtractScala},
    {".php", ExtractPhp},   {".swift", ExtractSwift}, {".lua", ExtractLua},    {".toc", ExtractLua},
    {".go", ExtractGo},     {".rs", ExtractRust},     {".zig", ExtractZig},    {".ps1", ExtractPowershell},
    {".ex", ExtractElixir}, {".exs", ExtractElixir},  {".m", ExtractObjc},     {".mm", ExtractObjc},
    {".jl", ExtractJulia},  {".v", ExtractVerilog},   {".sv", ExtractVerilog}, {".dart", ExtractDart},
};

// Narrower than kSuffixTable: ".jsx", ".vue" or ".dart" files, for example, are not gathered from
// a folder, yet Extract handles them when a caller passes their paths. A suffix added here also
// needs a row in the table, or Extract will skip the files collected for it.
constexpr std::string_view kCollectedSuffixes[] = {
    ".c", ".cc", ".cpp", ".cs",  ".cxx", ".go", ".h",  ".hpp",   ".java",  ".js",  ".kt", ".kts", ".lua",
    ".m", ".mm", ".php", ".ps1", ".py",  ".rb", ".rs", ".scala", ".swift", ".toc", ".ts", ".tsx", ".zig"};

// Returns the part from the last dot of the file name, as a view into the argument, which must
// outlive it. "src/a.test.ts" gives ".ts"; "lib.d/Makefile" and ".bashrc" give an empty view,
// because a dot in a folder name or at the start of the name does not begin a suffix.
std::string_view DriverSuffix(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

FileExtractor ExtractorFor(std::string_view path) {
  // Blade templates have an extractor of their own, never the PHP one.
  constexpr std::string_view kBlade = ".blade.php";
  // The length test has to come first: the subtraction is unsigned and would wrap for a path
  // shorter than the suffix. DriverSuffix alone would return ".php" for "page.blade.php".
  if (path.size() >= kBlade.size() && path.substr(path.size() - kBlade.size()) == kBlade) return ExtractBlade;
  std::string_view suffix = DriverSuffix(path);
  for (const SuffixRow& row : kSuffixTable) {
    if (row.suffix == suffix) return row.extractor;
  }
  // Null tells Extract to pass over the file without an error.
  return nullptr;
}

// pathlib's parts: "." components dropped, the root kept as "/".
std::vector<std::string> DriverParts(const std::string& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : fs::path(path)) {
    std::string text = part.generic_string();
    // Iterating a path with a trailing slash yields an empty last component, which is dropped here
    // too, so "/a/./b/" becomes "/", "a", "b". A ".." component is kept as it stands.
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// Longest run of leading components shared by all paths, resolved; "." when
// none is shared.
fs::path ExtractionRoot(const std::vector<std::string>& paths) {
  std::error_code ec;
  fs::path root = ".";
  if (paths.size() == 1) {
    // With one file there is nothing to compare, so its folder is the root; a bare "a.py" has an
    // empty parent and falls back to ".".
    root = fs::path(paths[0]).parent_path();
    if (root.empty()) root = ".";
  } else if (paths.size() > 1) {
    bool absolute = fs::path(paths[0]).is_absolute();
    std::vector<std::string> common = DriverParts(paths[0]);
    for (size_t i = 1; i < paths.size() && !common.empty(); ++i) {
      // An absolute and a relative path share no leading component, so the root falls back to the
      // current folder.
      if (fs::path(paths[i]).is_absolute() != absolute) {
        common.clear();
        break;
      }
      // Whole components are compared, not characters: "/p/ab/x.py" and "/p/abc/y.py" share "/p",
      // not "/p/ab". The shared run can only shrink, so the outer loop stops once it is empty.
      std::vector<std::string> parts = DriverParts(paths[i]);
      size_t n = 0;
      while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
      common.resize(n);
    }
    fs::path joined;
    for (const std::string& part : common) joined /= part;
    root = joined.empty() ? fs::path(".") : joined;
  }
  // The root is made absolute and its links are resolved, because RelativeUnderRoot compares it
  // with absolute paths. If resolving fails, the current folder serves instead.
  fs::path resolved = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) resolved = fs::current_path(ec);
  return resolved;
}

// The path relative to root when it is an absolute path under root.
std::optional<std::string> RelativeUnderRoot(const std::string& path, const fs::path& root) {
  fs::path p(path);
  if (!p.is_absolute()) return std::nullopt;
  // This compares text without touching the disk. With root "/p", "/p/src/../a.py" gives "a.py",
  // while "/q/a.py" gives "../q/a.py" and is refused by its first component. A result of "." is
  // the root itself, which has no name below the root. Callers leave a refused path as it was.
  fs::path rel = p.lexically_normal().lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return rel.generic_string();
}

// Null covers both a missing key and a value of another type. The pointer leads into the record,
// so it holds only while that string is neither replaced nor destroyed.
const std::string* StringField(const base::OrderedJson& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

void PrintProgress(std::ostream& out, size_t done, size_t total) {
  // Integer division rounds down, so 200 of 300 prints 66%. The test for zero avoids a division by
  // zero.
  out << "  AST extraction: " << done << "/" << total << " files (" << (total == 0 ? 100 : done * 100 / total)
      << "%)\n";
  out.flush();
}

// The standard library has no hash for pairs. The two halves are mixed unevenly, so that (a, b)
// and (b, a) normally hash differently, since edges have a direction.
struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& pair) const {
    size_t first = std::hash<std::string_view>()(pair.first);
    return first ^ (std::hash<std::string_view>()(pair.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
  }
};

bool HiddenComponent(const fs::path& path) {
  for (const fs::path& part : path) {
    std::string text = part.generic_string();
    // "." and "/" are exempt because they name no hidden entry: "./src/a.py" is not hidden,
    // "src/.cache/a.py" is.
    if (!text.empty() && text != "." && text != "/" && text[0] == '.') return true;
  }
  return false;
}

bool CollectedSuffix(std::string_view name) {
  // A name without a suffix gives an empty view, which is not in the list, so it is refused
  // without a test of its own.
  std::string_view suffix = DriverSuffix(name);
  return std::find(std::begin(kCollectedSuffixes), std::end(kCollectedSuffixes), suffix) !=
         std::end(kCollectedSuffixes);
}

}  // namespace

// Gathers the files to extract under a folder, in a stable order. One of two walks fills the list,
// depending on whether links to folders are followed, and both apply the suffix, hidden-name and
// ignore tests. A folder that cannot be listed ends its loop without an error, so the result may
// be partial.
std::vector<std::string> CollectFiles(const std::string& target, bool follow_symlinks,
                                      const std::optional<std::string>& root) {
  std::error_code ec;
  // A target that is itself a file is returned as given, without the suffix, hidden or ignore
  // tests; Extract still skips it if no extractor matches.
  if (fs::is_regular_file(target, ec)) return {target};
  // Ignore patterns are loaded from the given root, or from the target when there is none.
  std::string ignore_root = fs::weakly_canonical(fs::absolute(root.value_or(target), ec), ec).string();
  std::vector<IgnorePattern> patterns = LoadIgnorePatterns(ignore_root);
  auto ignored = [&](const fs::path& path) {
    if (patterns.empty()) return false;
    // A separate error code is needed, because the walk that calls this lambda uses ec as its loop
    // condition.
    std::error_code abs_ec;
    std::string absolute = fs::absolute(path, abs_ec).lexically_normal().string();
    return IsIgnored(absolute, ignore_root, patterns);
  };
  // The target as pathlib spells it: "." components dropped.
  fs::path base;
  for (const std::string& part : DriverParts(target)) base /= part;
  // A target of "." or "./" loses all its components above, and the directory iterators need a
  // path that is not empty.
  if (base.empty()) base = ".";
  std::vector<fs::path> found;
  if (!follow_symlinks) {
    // The spelling of the target is the same for all entries, so it is tested once; the loop then
    // tests only the part below it.
    bool target_hidden = HiddenComponent(base);
    // Without the option to follow directory links, the iterator does not descend into linked
    // folders, so this branch needs no cycle guard. Hidden and ignored folders are still walked,
    // and their files are refused one by one.
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (!CollectedSuffix(path.filename().string())) continue;
      if (target_hidden || HiddenComponent(path.lexically_relative(base)) || ignored(path)) continue;
      found.push_back(path);
    }
  } else {
    // An explicit stack of folders still to visit. Entries are sorted and then pushed in reverse,
    // so the folders of one level are popped in ascending order.
    std::vector<fs::path> folders{base};
    while (!folders.empty()) {
      fs::path folder = folders.back();
      folders.pop_back();
      // The folder may have been reached through a link; the cycle guard below needs its real
      // location.
      fs::path real = fs::weakly_canonical(folder, ec);
      std::vector<fs::path> entries;
      for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
           it.increment(ec)) {
        entries.push_back(it->path());
      }
      std::sort(entries.begin(), entries.end());
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const fs::path& path = *it;
        std::string name = path.filename().string();
        // This test follows links, so a link to a folder comes into this branch and a link to a
        // file goes to the other one.
        if (fs::is_directory(path, ec)) {
          if (name[0] == '.' || HiddenComponent(path.lexically_relative(base))) continue;
          if (fs::is_symlink(path, ec)) {
            // Example: inside real folder "/p/a/b", a link to "/p/a" gives the relative path "b"
            // and is skipped, since following it would lead back here. A link to "/p/c" gives
            // "../a/b" and is followed. The guard looks at ancestors only, so a folder reachable
            // by two routes is listed under both spellings.
            fs::path target_real = fs::weakly_canonical(path, ec);
            // Cycle guard: a link back to this folder or one of its ancestors.
            fs::path rel = real.lexically_relative(target_real);
            if (target_real == real || (!rel.empty() && *rel.begin() != "..")) continue;
          }
          folders.push_back(path);
        } else if (CollectedSuffix(name) && name[0] != '.' && !ignored(path)) {
          found.push_back(path);
        }
      }
    }
  }
  // Sorting makes the result independent of the order in which the disk lists entries. Components
  // are compared one by one, so "a/b.py" comes before "a-b.py", although as plain strings '-'
  // sorts before '/'.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  std::vector<std::string> out;
  out.reserve(found.size());
  // As pathlib joins them: "." and "a.py" give "a.py".
  for (const fs::path& path : found) out.push_back(base == "." ? path.lexically_relative(".").string() : path.string());
  return out;
}

// Works in stages whose order matters: obtain a result per file, work out the id renames, run the
// cross-file passes on the results while they are intact, merge and rename, infer calls by label,
// and finally shorten the source paths. The order of the paths decides the order of nodes and
// edges, and which node wins when labels collide.
base::Result<base::OrderedJson> Extract(const std::vector<std::string>& paths, const ExtractOptions& options) {
  VELMAR_RETURN_IF_ERROR(CheckParsingLibrary(LinkedParsingLibrary()));
  std::ostream& progress = options.progress != nullptr ? *options.progress : std::cout;
  const fs::path root = ExtractionRoot(paths);
  const std::string cache_root = options.cache_root.value_or(root.string());

  // What is kept for one file until the merge. The path points into the caller's vector, and later
  // stages hold pointers into these entries, so the results must not grow or move once the file
  // loop is done.
  struct FileResult {
    const std::string* path;
    base::OrderedJson result;
    std::optional<CodeLanguage> language;  // Python or Java: a file of the cross-file passes
    std::optional<ImportFacts> facts;      // none when the file could not be parsed
    bool facts_pending;                    // cached: facts not gathered yet
    // Extracted here: its unresolved calls, which follow those its result
    // lists (the extractors give them as plain records).
    code_detail::RawCallList calls = {};

    // The facts, a cached file parsed for them on first ask (a failure leaves it without).
    const ImportFacts* Facts() {
      if (facts_pending) {
        // Cleared before the parse, so a file that fails is not parsed again when asked a second
        // time. The flag is set only together with a language, which makes the dereference below
        // valid.
        facts_pending = false;
        auto gathered = GatherImportFacts(*path, *language);
        if (gathered.ok()) facts = std::move(*gathered);
      }
      return facts ? &*facts : nullptr;
    }
  };
  std::vector<FileResult> results;
  results.reserve(paths.size());
  // The cache folder resolved once, and created at the first lookup; when
  // that fails every file is a miss and the first store reports the failure.
  const fs::path resolved_cache_root = code_detail::ResolveCacheRoot(cache_root);
  std::unordered_map<std::string, fs::path> resolved_folders;
  // Empty means not tried yet. Once tried, a failure is kept as well, so later files see the same
  // error instead of opening the cache again.
  std::optional<base::Result<code_detail::CacheLocation>> opened_cache;
  auto cache = [&]() -> const base::Result<code_detail::CacheLocation>& {
    if (!opened_cache) opened_cache.emplace(code_detail::OpenCache(cache_root));
    return *opened_cache;
  };
  const size_t total = paths.size();
  const bool show_progress = total >= 100;
  for (size_t i = 0; i < total; ++i) {
    // With 250 files this reports at 100 and 200, and the call after the loop reports 250/250.
    // Files without an extractor count as well, because the index runs over all paths.
    if (show_progress && i > 0 && i % 100 == 0) PrintProgress(progress, i, total);
    const std::string& path = paths[i];
    FileExtractor extractor = ExtractorFor(path);
    if (extractor == nullptr) continue;
    struct stat st {};
    // A file of exactly the limit is still read. If stat fails, the file goes on to the normal
    // route, where its extractor reports the problem.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxCodeFileBytes) {
      // Not read, not cached: the file is tried again on the next run.
      base::OrderedJson too_large = base::OrderedJson::object();
      // Empty lists give this result the usual shape, so the merge adds nothing for it, and having
      // no language keeps it out of the cross-file passes.
      too_large["nodes"] = base::OrderedJson::array();
      too_large["edges"] = base::OrderedJson::array();
      too_large["error"] = "file too large: " + path;
      results.push_back({&path, std::move(too_large), std::nullopt, std::nullopt, false});
      continue;
    }
    // One hash per file: an unreadable file is a miss and its extractor
    // reports the error (never cached).
    // Python and Java files keep their import facts for the cross-file passes.
    std::optional<CodeLanguage> facts_language;
    // Comparing the extractor rather than the suffix leaves kSuffixTable as the one place that
    // ties suffixes to languages.
    if (extractor == ExtractPython) facts_language = CodeLanguage::kPython;
    if (extractor == ExtractJava) facts_language = CodeLanguage::kJava;
    std::string content;
    auto key = code_detail::FileHashUnder(path, resolved_cache_root, &content, &resolved_folders);
    // The key is tested first, so the cache is not opened for a file that could not be hashed.
    if (key.ok() && cache().ok()) {
      if (std::optional<base::OrderedJson> cached = code_detail::LoadCachedByKey(*key, *cache())) {
        // A cached file is parsed for its facts only when they are asked for.
        results.push_back({&path, std::move(*cached), facts_language, std::nullopt, facts_language.has_value()});
        continue;
      }
    }
    ImportFacts facts;
    code_detail::RawCallList calls;
    base::OrderedJson result;
    {
      // The block limits the capture and the preloaded source to this one extraction. Both must be
      // gone before the next file, and the list of calls is declared outside because it is still
      // needed afterwards.
      code_detail::RawCallCapture capture(calls);
      code_detail::PreloadedSource preloaded(path, content);
      result = VELMAR_TRY(facts_language ? ExtractWithImportFacts(path, *facts_language, facts) : extractor(path));
    }
    std::optional<ImportFacts> kept_facts;
    // A result with an error keeps no facts, and its entry is not marked pending either, so
    // Facts() returns null for it.
    if (facts_language && !result.contains("error")) kept_facts = std::move(facts);
    // Results with an error are not stored, so the file is extracted anew on the next run. The
    // calls are stored along with the result because they are held outside it. A cache that could
    // not be opened surfaces here and ends the run. This must come before the result and calls are
    // moved into the entry below.
    if (!result.contains("error") && key.ok()) {
      VELMAR_RETURN_IF_ERROR(base::Error::Wrap(
          "cache " + path,
          cache().ok() ? code_detail::SaveCachedByKey(*key, result, calls, path, *cache()) : cache().error()));
    }
    results.push_back({&path, std::move(result), facts_language, std::move(kept_facts), false, std::move(calls)});
  }
  if (show_progress) PrintProgress(progress, total, total);

  // File ids relative to the root.
  std::unordered_map<std::string, std::string> renamed;
  // Maps the id made from an absolute path to the one made from its relative form: with root "/p",
  // the id of "/p/src/a.py" becomes that of "src/a.py". Relative paths and paths outside the root
  // get no entry and keep their ids.
  for (const std::string& path : paths) {
    std::optional<std::string> relative = RelativeUnderRoot(path, root);
    if (!relative) continue;
    std::string old_id = MakeCodeId({path});
    std::string new_id = MakeCodeId({*relative});
    if (old_id != new_id) renamed[old_id] = new_id;
  }

  if (options.import_facts != nullptr) {
    for (FileResult& file : results) {
      // Asking for the facts here parses the cached Python and Java files; without this option,
      // that happens only if a pass asks for them.
      if (file.language && file.Facts() != nullptr) options.import_facts->push_back({*file.path, *file.facts});
    }
  }
  // Cross-file imports: a failing pass adds nothing and is reported. The
  // passes read the per-file results as extracted, so they run before those
  // are moved into the record; their edges follow every file's edges.
  std::ostream& warnings = options.warnings != nullptr ? *options.warnings : std::cerr;
  std::vector<base::OrderedJson> cross_file_edges;
  auto cross_file_pass = [&](CodeLanguage language, const char* warning,
                             base::Result<base::OrderedJson> (*pass)(const std::vector<CrossFileInput>&)) {
    std::vector<CrossFileInput> inputs;
    for (FileResult& file : results) {
      if (file.language != language) continue;
      std::string file_id = MakeCodeId({*file.path});
      // The results still carry the old ids at this point, but the pass is given the final one,
      // since its edges are not renamed later.
      auto found = renamed.find(file_id);
      if (found != renamed.end()) file_id = found->second;
      // The input holds pointers into the entry and a callback that may parse the file on demand,
      // so it is valid only while the results stay in place.
      inputs.push_back({file.path, &file.result, [&file] { return file.Facts(); }, std::move(file_id)});
    }
    if (inputs.empty()) return;
    base::Result<base::OrderedJson> added = base::Error::New("no result");
    try {
      added = pass(inputs);
    } catch (const std::exception& e) {
      added = base::Error::New(e.what());
    }
    if (!added.ok()) {
      warnings << warning << added.error().Message() << "\n";
      warnings.flush();
      return;
    }
    for (auto& edge : *added) cross_file_edges.push_back(std::move(edge));
  };
  cross_file_pass(CodeLanguage::kPython, "Cross-file import resolution failed, skipping: ", ResolveCrossFileImports);
  cross_file_pass(CodeLanguage::kJava,
                  "Java cross-file import resolution failed, skipping: ", ResolveCrossFileJavaImports);

  // Every file's nodes and edges, moved out of its result (only its raw
  // calls are read again).
  auto file_list = [](FileResult& file, const char* key) -> base::OrderedJson* {
    auto it = file.result.find(key);
    return it == file.result.end() || !it->is_array() ? nullptr : &*it;
  };
  base::OrderedJson nodes = base::OrderedJson::array();
  base::OrderedJson edges = base::OrderedJson::array();
  {
    size_t node_count = 0;
    // Counting the cross-file edges now leaves room for appending them later; inferred calls may
    // still make the array grow.
    size_t edge_count = cross_file_edges.size();
    for (FileResult& file : results) {
      if (base::OrderedJson* list = file_list(file, "nodes")) node_count += list->size();
      if (base::OrderedJson* list = file_list(file, "edges")) edge_count += list->size();
    }
    auto& node_array = nodes.get_ref<base::OrderedJson::array_t&>();
    auto& edge_array = edges.get_ref<base::OrderedJson::array_t&>();
    node_array.reserve(node_count);
    edge_array.reserve(edge_count);
    // Results are in path order, so the merged lists are too. Elements are moved, and the emptied
    // shells are cleared from the source lists.
    for (FileResult& file : results) {
      for (auto [key, out] : {std::pair{"nodes", &node_array}, std::pair{"edges", &edge_array}}) {
        base::OrderedJson* list = file_list(file, key);
        if (list == nullptr) continue;
        auto& items = list->get_ref<base::OrderedJson::array_t&>();
        out->insert(out->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        items.clear();
      }
    }
  }
  if (!renamed.empty()) {
    // Replaces an id only when the whole string matches a renamed file id. Nodes and both edge
    // ends must go through it alike, or edges would point at ids that no node has.
    auto rewrite = [&renamed](base::OrderedJson& record, const char* key) {
      auto it = record.find(key);
      if (it == record.end() || !it->is_string()) return;
      auto found = renamed.find(it->get_ref<const std::string&>());
      if (found != renamed.end()) *it = found->second;
    };
    for (auto& node : nodes) rewrite(node, "id");
    for (auto& edge : edges) {
      rewrite(edge, "source");
      rewrite(edge, "target");
    }
  }
  // Appended after the renaming, because these edges were built from file ids that are already
  // final.
  for (auto& edge : cross_file_edges) edges.push_back(std::move(edge));

  // Calls no file resolved by itself, resolved by label across all files.
  std::unordered_map<std::string, std::string> by_label;
  // Runs after the renaming, so the map holds final ids. When two nodes share a key, the later one
  // replaces the earlier.
  for (const auto& node : nodes) {
    const std::string* label = StringField(node, "label");
    const std::string* id = StringField(node, "id");
    if (label == nullptr || id == nullptr) continue;
    std::string key = code_detail::CallLookupKey(*label);
    if (!key.empty()) by_label[key] = *id;
  }
  // Views into strings the record and the per-file results own (a JSON
  // string keeps its place when its array grows).
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> joined;
  joined.reserve(edges.size());
  // Edges of any relation count, so a caller already joined to a target in that direction gets no
  // inferred call to it.
  for (const auto& edge : edges) {
    const std::string* source = StringField(edge, "source");
    const std::string* target = StringField(edge, "target");
    if (source != nullptr && target != nullptr) joined.emplace(*source, *target);
  }
  auto infer_call = [&](const std::string& caller, const std::string& callee, const std::string* call_file,
                        const std::string* call_location) {
    // Node labels were keyed by CallLookupKey, while the callee is only put through LowerText; a
    // match needs both to arrive at the same spelling.
    auto found = by_label.find(code_detail::LowerText(callee));
    if (found == by_label.end() || found->second == caller) return;
    // One step both tests and records the pair, so repeated calls from one caller to one target
    // give a single edge. The set keeps views, so the caller string has to outlive it; the file
    // and location are copied into the edge and need not.
    if (!joined.emplace(caller, found->second).second) return;
    base::OrderedJson edge = code_detail::ObjectWithRoom(8);
    edge["source"] = caller;
    edge["target"] = found->second;
    edge["relation"] = "calls";
    edge["confidence"] = "INFERRED";
    edge["confidence_score"] = 0.8;
    edge["source_file"] = call_file != nullptr ? *call_file : std::string();
    edge["source_location"] = call_location != nullptr ? *call_location : std::string();
    edge["weight"] = 1.0;
    edges.push_back(std::move(edge));
  };
  for (const FileResult& file : results) {
    auto calls = file.result.find("raw_calls");
    if (calls == file.result.end() || !calls->is_array()) continue;
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      const std::string* callee = StringField(call, "callee");
      const std::string* caller = StringField(call, "caller_nid");
      if (callee == nullptr || caller == nullptr || callee->empty()) continue;
      auto member = call.find("is_member_call");
      // A member call is left out because only the bare name is looked up here, which cannot tell
      // whose method is meant.
      if (member != call.end() && member->is_boolean() && member->get<bool>()) continue;
      infer_call(*caller, *callee, StringField(call, "source_file"), StringField(call, "source_location"));
    }
    // Calls captured during this run are kept outside the JSON result, so they need a second loop
    // with the same filters. The list is empty for files that came from the cache.
    for (const code_detail::RawCallList::Call& call : file.calls.calls()) {
      if (call.callee.empty() || call.member) continue;
      std::string location = code_detail::LineText(call.line);
      infer_call(file.calls.CallerOf(call), call.callee, file.path, &location);
    }
  }

  // Source files relative to the root, each distinct name worked out once.
  std::unordered_map<std::string, std::optional<std::string>> relative_names;
  auto relative_source = [&root, &relative_names](base::OrderedJson& record) {
    auto it = record.find("source_file");
    if (it == record.end() || !it->is_string()) return;
    const std::string& name = it->get_ref<const std::string&>();
    auto known = relative_names.find(name);
    // Names that cannot be shortened are remembered too, as an empty optional, and stay unchanged.
    if (known == relative_names.end()) known = relative_names.emplace(name, RelativeUnderRoot(name, root)).first;
    if (known->second) *it = *known->second;
  };
  // Comes last because inferred edges take their source file from the paths as given and need
  // shortening like the rest.
  for (auto& node : nodes) relative_source(node);
  for (auto& edge : edges) relative_source(edge);

  // Room for every member first: an object that regrows copies its lists.
  base::OrderedJson record = code_detail::ObjectWithRoom(4);
  record["nodes"] = std::move(nodes);
  record["edges"] = std::move(edges);
  record["input_tokens"] = 0;
  record["output_tokens"] = 0;
  return record;
}

}  // namespace velmar::weftmap
