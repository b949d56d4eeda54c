// The rebuild pipeline: one folder scanned, its code (or, when it holds no
// code, its documents) extracted, one undirected graph assembled, clustered
// and analysed, and the graph output folder written: .weftmap_root,
// graph.json, GRAPH_REPORT.md and graph.html.
//
// Every line goes to standard output and begins "[weftmap watch] ". The
// daemon runs this through `velmar-weftmap update` for every knowledge
// rebuild and reads only the exit status and these lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::weftmap {

// Code files (absolute, in detection order) into one extraction record; the
// per-file cache lies under cache_root.
using CodeExtractor =
    std::function<base::Result<base::OrderedJson>(const std::vector<std::string>& files, const std::string& cache_root)>;

// The extractor RebuildCode uses unless told otherwise. Until code extraction
// exists it fails with "code extraction is not built yet".
CodeExtractor DefaultCodeExtractor();

struct RebuildOptions {
  bool follow_symlinks = false;
  std::optional<std::string> out_dir;  // none: DefaultOutputDir
  bool force = false;                  // overwrite a larger graph.json
  CodeExtractor code_extractor;        // empty: DefaultCodeExtractor()
};

// VELMAR_WEFTMAP_OUT when set and not empty, else WEFTMAP_OUT when set and
// not empty, else <watch_path>/weftmap-out.
std::string DefaultOutputDir(const std::string& watch_path);

// The report's root label: an absolute path's last component (the whole text
// when it has none), the current folder's name for ".", else the path as given.
std::string ReportRootLabel(const std::string& watch_path);

// Absolute, non-empty source_file values of nodes, edges and hyperedges made
// relative to root (resolved first); paths outside root stay as they are.
void RelativizeSourceFiles(base::OrderedJson& record, const std::string& root);

// The whole rebuild; true on success, false when there was nothing to
// rebuild or a step failed (the cause printed first).
bool RebuildCode(const std::string& watch_path, const RebuildOptions& options = {});

}  // namespace velmar::weftmap
