/*
 * Rebuilds the graph of a watched folder. Files are detected, then extracted into one JSON record,
 * from the code if there is any and otherwise from the documents; the record becomes a clustered
 * graph, and that is written as graph.json, a report and an HTML page. RebuildCode is the entry
 * point and turns errors and exceptions from RunRebuild into a console line and false. The order
 * of writing matters: the root record comes first, graph.json may then refuse and stop the rest,
 * and the needs_update flag goes last, so a run that stops early leaves it set.
 */
#include "weftmap/rebuild.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "weftmap/analyze.h"
#include "weftmap/build.h"
#include "weftmap/cluster.h"
#include "weftmap/console.h"
#include "weftmap/detect.h"
#include "weftmap/export.h"
#include "weftmap/graph_html.h"
#include "weftmap/json_file.h"
#include "weftmap/report.h"
#include "weftmap/validate.h"
#include "weftmap/watch.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kRebuildFileMode = 0644;
constexpr mode_t kRebuildDirMode = 0755;

void RebuildLine(std::string_view text) { PrintLine(fmt::format("[weftmap watch] {}", text)); }

// Resolves symlinks in the part of the path that exists and keeps the rest, so a path that is not
// there yet still gets a result. If resolving fails, the absolute path is tidied by text alone; if
// even that can't be formed, the input comes back unchanged.
std::string RebuildResolvedPath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute.lexically_normal() : resolved).string();
}

// The earlier graph's non-code knowledge joined to a new code extraction:
// nodes that are not code, and links that were inferred or lie outside the
// old code nodes, with the old hyperedges. Unreadable files add nothing.
void CarryOverNonCode(base::OrderedJson& record, const std::string& graph_path) {
  if (!base::FileExists(graph_path)) return;
  base::Result<base::OrderedJson> old = ReadJsonFile(graph_path);
  if (!old.ok() || !old->is_object()) return;
  const base::OrderedJson& data = *old;
  auto nodes = data.find("nodes");
  if (nodes == data.end() || !nodes->is_array()) return;
  std::set<std::string> old_code_ids;
  base::OrderedJson kept_nodes = base::OrderedJson::array();
  for (const base::OrderedJson& node : *nodes) {
    if (!node.is_object()) continue;
    auto file_type = node.find("file_type");
    // A node without a file_type, or with one that is not a string, does not count as code and is
    // carried over.
    const bool code = file_type != node.end() && file_type->is_string() && file_type->get<std::string>() == "code";
    if (code) {
      auto id = node.find("id");
      if (id != node.end()) old_code_ids.insert(IdText(*id));
    } else {
      kept_nodes.push_back(node);
    }
  }
  base::OrderedJson kept_edges = base::OrderedJson::array();
  // Older data may hold its links under "edges", which is read only if "links" is absent. The kept
  // ones are added under "edges" in the record either way.
  auto links = data.find("links");
  if (links == data.end()) links = data.find("edges");
  if (links != data.end() && links->is_array()) {
    for (const base::OrderedJson& link : *links) {
      if (!link.is_object()) continue;
      auto confidence = link.find("confidence");
      const std::string conf = confidence != link.end() && confidence->is_string() ? confidence->get<std::string>() : "";
      auto source = link.find("source");
      auto target = link.find("target");
      // Say c1 is an old code node and d1 and d2 are documents. The link d1-d2 is kept as outside;
      // c1-d1 is kept only when marked INFERRED or AMBIGUOUS, since other links to code have to
      // come from the new extraction. A link with a missing end never counts as outside.
      const bool outside = source != link.end() && target != link.end() && !old_code_ids.contains(IdText(*source)) &&
                           !old_code_ids.contains(IdText(*target));
      if (conf == "INFERRED" || conf == "AMBIGUOUS" || outside) kept_edges.push_back(link);
    }
  }
  for (base::OrderedJson& node : kept_nodes) record["nodes"].push_back(std::move(node));
  for (base::OrderedJson& edge : kept_edges) record["edges"].push_back(std::move(edge));
  auto hyperedges = data.find("hyperedges");
  record["hyperedges"] =
      hyperedges != data.end() && hyperedges->is_array() ? *hyperedges : base::OrderedJson::array();
  record["input_tokens"] = 0;
  record["output_tokens"] = 0;
}

// The rebuild itself; an error is the cause of "Rebuild failed".
base::Result<bool> RunRebuild(const std::string& watch_path, const RebuildOptions& options) {
  const std::string scan_root = RebuildResolvedPath(watch_path);
  const bool relative = !fs::path(watch_path).is_absolute();
  // Decides what source paths are relative to. Watching "docs" from /w gives "docs/a.md", measured
  // from the current folder; watching "/w/docs" gives "a.md".
  const std::string project_root = relative ? RebuildResolvedPath(".") : scan_root;
  const std::string root_label = ReportRootLabel(watch_path);

  DetectOptions detect_options;
  detect_options.follow_symlinks = options.follow_symlinks;
  const DetectResult detection = Detect(watch_path, detect_options);
  const std::vector<std::string>& code_files = detection.files[static_cast<size_t>(FileType::kCode)];
  const std::vector<std::string>& doc_files = detection.files[static_cast<size_t>(FileType::kDocument)];

  const bool code_branch = !code_files.empty();
  base::OrderedJson record;
  // Returns before the output folder is made, so an empty scan leaves nothing on disk. This is
  // false, not an error: the line printed here is already the explanation.
  if (!code_branch && doc_files.empty()) {
    RebuildLine("No code or document files found - nothing to rebuild.");
    return false;
  }
  if (!code_branch) {
    RebuildLine(fmt::format("No code files found; building document graph from {} file(s).", doc_files.size()));
    record = ExtractDocuments(doc_files, scan_root);
  } else {
    const CodeExtractor extract = options.code_extractor ? options.code_extractor : DefaultCodeExtractor();
    record = VELMAR_TRY(extract(code_files, scan_root));
  }

  const std::string out = options.out_dir ? *options.out_dir : DefaultOutputDir(watch_path);
  const std::string graph_path = (fs::path(out) / "graph.json").string();
  // Has to read the old graph.json before ToJson replaces it below. Documents are not extracted
  // when code is present, so without this step their earlier nodes would be lost.
  if (code_branch) CarryOverNonCode(record, graph_path);
  // Comes after the carry-over so that absolute paths in old nodes are shortened too, and before
  // the record is moved into the graph.
  RelativizeSourceFiles(record, project_root);

  DetectionSummary summary;
  summary.total_files = static_cast<int64_t>(code_files.size() + doc_files.size());
  summary.total_words = detection.total_words;

  Graph graph = VELMAR_TRY(BuildFromJson(std::move(record)));
  const CommunityMap communities = VELMAR_TRY(Cluster(graph));
  const std::map<int, double> cohesion = ScoreAll(graph, communities);
  const std::vector<GodNode> gods = GodNodes(graph, 10);
  const std::vector<Surprise> surprises = SurprisingConnections(graph, &communities, 5);
  std::map<int, std::string> labels;
  if (code_branch) {
    for (const auto& entry : communities) labels[entry.first] = fmt::format("Community {}", entry.first);
  } else {
    labels = LabelDocumentCommunities(graph, communities);
  }
  const std::vector<Question> questions = SuggestQuestions(graph, communities, labels, 7);

  VELMAR_RETURN_IF_ERROR(base::MkdirAll(out, kRebuildDirMode));
  VELMAR_RETURN_IF_ERROR(base::WriteFileAtomic((fs::path(out) / ".weftmap_root").string(), scan_root,
                                               kRebuildFileMode));
  const bool written = VELMAR_TRY(ToJson(graph, communities, graph_path, options.force));
  // The existing graph was kept. Stopping here leaves the old report and page, which still belong
  // to it, and the needs_update flag as well.
  if (!written) return false;

  ReportInput input{graph, communities, cohesion, labels, gods, surprises, summary, TokenCost{}, root_label,
                    &questions, {}};
  VELMAR_RETURN_IF_ERROR(
      base::WriteFileAtomic((fs::path(out) / "GRAPH_REPORT.md").string(), Generate(input), kRebuildFileMode));

  const std::string html_path = (fs::path(out) / "graph.html").string();
  bool html_written = true;
  if (base::Error html = ToHtml(graph, communities, html_path, labels)) {
    // A graph too large for the page is the one failure that does not end the rebuild; any other
    // is passed on to the caller.
    if (!html.Is(kErrGraphTooLarge)) return html;
    html_written = false;
    RebuildLine(fmt::format("Skipped graph.html: {}", html.Message()));
    std::error_code ec;
    // An earlier page would show a graph that no longer matches graph.json. Removing a file that
    // is not there sets no error, so ec means a real failure.
    fs::remove(html_path, ec);
    if (ec) return base::ErrnoError("remove", html_path, ec.value());
  }
  std::error_code ec;
  // The result is ignored: a missing flag is normal, and the outputs are already complete.
  fs::remove(fs::path(out) / "needs_update", ec);

  RebuildLine(fmt::format("Rebuilt: {} nodes, {} edges, {} communities", graph.NodeCount(), graph.EdgeCount(),
                          communities.size()));
  RebuildLine(fmt::format("graph.json{} and GRAPH_REPORT.md updated in {}", html_written ? ", graph.html" : "", out));
  return true;
}

}  // namespace

CodeExtractor DefaultCodeExtractor() {
  return [](const std::vector<std::string>&, const std::string&) -> base::Result<base::OrderedJson> {
    return base::Error::New("code extraction is not built yet");
  };
}

std::string DefaultOutputDir(const std::string& watch_path) {
  for (const char* name : {"VELMAR_WEFTMAP_OUT", "WEFTMAP_OUT"}) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so the next name is tried and finally the default inside the
    // watched folder.
    if (value != nullptr && *value != '\0') return value;
  }
  return (fs::path(watch_path) / "weftmap-out").string();
}

// For "/x/brain/" the normalised path has an empty file name, so the parent "/x/brain" supplies
// "brain". For "/" both are empty and the path itself is returned. A relative path other than "."
// is used as given.
std::string ReportRootLabel(const std::string& watch_path) {
  const fs::path path(watch_path);
  if (path.is_absolute()) {
    const std::string name = path.lexically_normal().filename().string();
    if (!name.empty()) return name;
    // "/x/" normalises to "/x/" with an empty file name: take the last part.
    const std::string parent = path.lexically_normal().parent_path().filename().string();
    return parent.empty() ? watch_path : parent;
  }
  if (watch_path == ".") {
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (!ec) return current.filename().string();
  }
  return watch_path;
}

void RelativizeSourceFiles(base::OrderedJson& record, const std::string& root) {
  if (!record.is_object()) return;
  const fs::path root_path(RebuildResolvedPath(root));
  for (const char* list : {"nodes", "edges", "hyperedges"}) {
    auto items = record.find(list);
    if (items == record.end() || !items->is_array()) continue;
    for (base::OrderedJson& item : *items) {
      if (!item.is_object()) continue;
      auto source = item.find("source_file");
      if (source == item.end() || !source->is_string()) continue;
      const std::string& text = source->get_ref<const std::string&>();
      // Paths that are already relative stay as they are, which makes a second pass over the same
      // record harmless.
      if (text.empty() || !fs::path(text).is_absolute()) continue;
      const fs::path relative = fs::path(RebuildResolvedPath(text)).lexically_relative(root_path);
      // A file outside the root would start with ".."; it keeps its absolute path. With root /w,
      // /w/docs/a.md becomes docs/a.md, while /other/b.md is left alone.
      if (relative.empty() || *relative.begin() == "..") continue;
      *source = relative.string();
    }
  }
}

// The single place where failures stop, so callers get a bool and never a std::exception. False
// covers a failed rebuild, nothing to rebuild and a kept graph alike; only the console text tells
// them apart.
bool RebuildCode(const std::string& watch_path, const RebuildOptions& options) {
  try {
    base::Result<bool> done = RunRebuild(watch_path, options);
    if (!done.ok()) {
      RebuildLine(fmt::format("Rebuild failed: {}", done.error().Message()));
      return false;
    }
    return *done;
  } catch (const std::exception& e) {
    RebuildLine(fmt::format("Rebuild failed: {}", e.what()));
    return false;
  }
}

}  // namespace velmar::weftmap
