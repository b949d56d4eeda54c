// update, watch, check-update, cluster-only, merge-graphs, benchmark and the
// lookup commands query, path and explain.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/utf8.h"
#include "commands.h"
#include "weftmap/analyze.h"
#include "weftmap/benchmark.h"
#include "weftmap/build.h"
#include "weftmap/cluster.h"
#include "weftmap/console.h"
#include "weftmap/export.h"
#include "weftmap/folder_watcher.h"
#include "weftmap/graph_html.h"
#include "weftmap/json_file.h"
#include "weftmap/rebuild.h"
#include "weftmap/report.h"
#include "weftmap/serve.h"

namespace velmar::weftmap_cli {
namespace {

namespace fs = std::filesystem;
using weftmap::PrintErrorLine;
using weftmap::PrintLine;

// Implements the commands that build, watch, regroup, merge, measure and query graphs, leaving the
// graph work to the weftmap library. Each command parses its own arguments, checks that its inputs
// exist where it needs them, and turns a failed step into a message and status 1 through ErrorExit
// or a usage line. They share no state in memory; what links them is the weftmap-out folder, whose
// graph.json is the default input of cluster-only and benchmark. The constant is the mode of the
// files written directly here.
constexpr mode_t kCommandFileMode = 0644;

// Tests existence alone, so a plain file passes too. A path that cannot be examined counts as
// missing, because the error code is dropped instead of thrown.
bool FolderExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Resolves links and dots as far as the path exists. If that fails the unresolved absolute path is
// used, and if even that cannot be formed, the input comes back unchanged.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : resolved).string();
}

}  // namespace

// Returns the status so that callers can print and leave in a single return statement.
int ErrorExit(const std::string& text) {
  PrintErrorLine("error: " + text);
  return 1;
}

// Takes the options out of a copy of the arguments first, so whatever is left in front is the
// folder, wherever the options stood. "--force corpus --out g.json" shrinks to "corpus --out
// g.json" and then to "corpus".
int UpdateCommand(const Args& args) {
  Args rest = args;
  bool force = false;
  if (auto it = std::find(rest.begin(), rest.end(), "--force"); it != rest.end()) {
    force = true;
    rest.erase(it);
  }
  std::optional<std::string> out;
  if (auto it = std::find(rest.begin(), rest.end(), "--out"); it != rest.end()) {
    // With --force already removed, "--out --force" ends up here as a lone --out and is refused,
    // so the flag is not taken for a path.
    if (it + 1 == rest.end()) return ErrorExit("--out requires a path");
    out = *(it + 1);
    rest.erase(it, it + 2);
  }
  std::string folder = ".";
  if (!rest.empty()) {
    // An explicit folder wins over the one recorded in .weftmap_root, which is looked up relative
    // to the working directory. If that file cannot be read, the folder stays ".".
    folder = rest.front();
  } else if (base::Result<std::string> root = base::ReadFile("weftmap-out/.weftmap_root"); root.ok()) {
    folder = std::string(base::TrimSpace(*root));
  }
  if (!FolderExists(folder)) return ErrorExit("path not found: " + folder);
  PrintLine(fmt::format("Re-extracting code files in {} (no LLM needed)...", folder));
  weftmap::RebuildOptions options;
  options.out_dir = out;
  options.force = force;
  // A false result does not tell "nothing to do" from a failure, so both end with status 1 and the
  // same message.
  if (!weftmap::RebuildCode(folder, options)) {
    PrintErrorLine("Nothing to update or rebuild failed \u2014 check output above.");
    return 1;
  }
  PrintLine("Knowledge graph updated.");
  return 0;
}

int WatchCommand(const Args& args) {
  const std::string folder = args.empty() ? "." : args.front();
  if (!FolderExists(folder)) return ErrorExit("path not found: " + folder);
  // Ctrl+C and SIGTERM end the watch through one waiting thread, so the
  // event thread never sees them and the loop stops cleanly.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the waiter starts, because a new thread inherits the mask. The signals then
  // stay pending until sigtimedwait collects them, instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  base::CancellableContext stop = base::WithCancel(base::Context::Background());
  std::jthread signal_waiter([&stop_signals, cancel = stop.cancel](std::stop_token token) {
    while (!token.stop_requested()) {
      // Waits 200,000,000 ns, or 0.2 s, at a time, so a stop request is noticed even when no
      // signal comes.
      timespec tick{0, 200'000'000};
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        cancel();
        return;
      }
    }
  });
  base::Error err = weftmap::Watch(folder, stop.ctx);
  // Watch may also return without a signal, for example with an error. The waiter is then told to
  // stop and joined while stop_signals, which it uses by reference, still exists.
  signal_waiter.request_stop();
  signal_waiter.join();
  if (err) return ErrorExit(err.Message());
  return 0;
}

int CheckUpdateCommand(const Args& args) {
  if (args.empty()) {
    PrintErrorLine("Usage: weftmap check-update <path>");
    return 1;
  }
  // Whatever the check finds, the status is 0; only a missing argument gives 1.
  weftmap::CheckUpdate(AbsolutePath(args.front()));
  return 0;
}

// Regroups a graph that was built earlier without extracting anything again. The communities come
// first, since the scores, surprises, labels, questions and all three output files are based on
// them.
int ClusterOnlyCommand(const Args& args) {
  const std::string folder = args.empty() ? "." : args.front();
  const fs::path out = fs::path(folder) / "weftmap-out";
  const std::string graph_path = (out / "graph.json").string();
  if (!base::FileExists(graph_path)) {
    return ErrorExit(fmt::format("no graph found at {} \u2014 run velmar-weftmap update first", graph_path));
  }
  PrintLine("Loading existing graph...");
  base::Result<base::OrderedJson> data = weftmap::ReadJsonFile(graph_path);
  if (!data.ok()) return ErrorExit(data.error().Message());
  base::Result<weftmap::Graph> built = weftmap::BuildFromJson(std::move(*data));
  if (!built.ok()) return ErrorExit(fmt::format("{}: {}", graph_path, built.error().Message()));
  const weftmap::Graph& graph = *built;
  PrintLine(fmt::format("Graph: {} nodes, {} edges", graph.NodeCount(), graph.EdgeCount()));
  PrintLine("Re-clustering...");
  base::Result<weftmap::CommunityMap> clustered = weftmap::Cluster(graph);
  if (!clustered.ok()) return ErrorExit(clustered.error().Message());
  const weftmap::CommunityMap& communities = *clustered;
  const std::map<int, double> cohesion = weftmap::ScoreAll(graph, communities);
  const std::vector<weftmap::GodNode> gods = weftmap::GodNodes(graph, 10);
  const std::vector<weftmap::Surprise> surprises = weftmap::SurprisingConnections(graph, &communities, 5);
  std::map<int, std::string> labels;
  // Labels come from the community number alone: number 3 becomes "Community 3".
  for (const auto& entry : communities) labels[entry.first] = fmt::format("Community {}", entry.first);
  const std::vector<weftmap::Question> questions = weftmap::SuggestQuestions(graph, communities, labels, 7);

  // No files are scanned in this mode, so the report gets a warning in place of file counts, and a
  // default TokenCost.
  weftmap::DetectionSummary summary;
  summary.warning = "cluster-only mode \u2014 file stats not available";
  weftmap::ReportInput input{graph, communities, cohesion, labels, gods, surprises, summary, weftmap::TokenCost{},
                             folder, &questions, {}};
  // The outputs are written one after another and the first failure ends the command, so an error
  // at graph.json leaves the new report already in place.
  if (base::Error err =
          base::WriteFileAtomic((out / "GRAPH_REPORT.md").string(), weftmap::Generate(input), kCommandFileMode)) {
    return ErrorExit(err.Message());
  }
  if (base::Result<bool> json = weftmap::ToJson(graph, communities, graph_path); !json.ok()) {
    return ErrorExit(json.error().Message());
  }
  if (base::Error err = weftmap::ToHtml(graph, communities, (out / "graph.html").string(), labels)) {
    return ErrorExit(err.Message());
  }
  PrintLine(fmt::format("Done \u2014 {} communities. GRAPH_REPORT.md, graph.json and graph.html updated.",
                        communities.size()));
  return 0;
}

// Joins two or more graph files into one. All inputs are checked for existence before the first is
// loaded, and the output is written only after the last one has been merged.
int MergeGraphsCommand(const Args& args) {
  std::vector<std::string> files;
  std::string out = "weftmap-out/merged-graph.json";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() < 2) {
    PrintErrorLine("Usage: weftmap merge-graphs <graph1.json> <graph2.json> [...] [--out merged.json]");
    return 1;
  }
  for (const std::string& file : files) {
    if (!base::FileExists(file)) return ErrorExit("not found: " + file);
  }
  std::optional<weftmap::Graph> merged;
  bool multigraph = false;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string& file = files[f];
    base::Result<base::OrderedJson> data = weftmap::ReadJsonFile(file);
    if (!data.ok()) return ErrorExit(data.error().Message());
    // A missing or non-boolean flag counts as false. The contains test must come first, because
    // the index operator on a changeable object would insert a missing key.
    const bool file_multigraph =
        data->is_object() && data->contains("multigraph") && (*data)["multigraph"].is_boolean() &&
        (*data)["multigraph"].get<bool>();
    base::Result<weftmap::Graph> graph = weftmap::NodeLinkGraph(*data);
    if (!graph.ok()) return ErrorExit(fmt::format("{}: {}", file, graph.error().Message()));
    // The first file fixes the kind of the result, and each later file must agree in both
    // direction and multigraph flag.
    if (!merged) {
      merged.emplace(graph->directed());
      multigraph = file_multigraph;
    } else if (merged->directed() != graph->directed() || multigraph != file_multigraph) {
      return ErrorExit(fmt::format("{}: cannot merge graphs of different kinds (directed or multigraph)", file));
    }
    // The folder two levels up names the repository: "work/app/weftmap-out/graph.json" gives
    // "app".
    const std::string repo = fs::path(file).parent_path().parent_path().filename().string();
    // Maps a node's position in this file to its position in the merged graph. If the first file
    // brought 10 nodes and this one shares none, its node 0 would normally sit at another
    // position, so edges cannot reuse their own numbers.
    std::vector<size_t> index(graph->NodeCount());
    for (size_t n = 0; n < graph->NodeCount(); ++n) {
      base::OrderedJson attributes = graph->NodeAttributes(n);
      if (!attributes.is_object()) attributes = base::OrderedJson::object();
      // A node that already carries a repo keeps it, so merging an earlier merge result does not
      // rename its origins.
      if (!attributes.contains("repo")) attributes["repo"] = repo;
      index[n] = merged->AddNode(graph->NodeId(n), std::move(attributes));
    }
    for (const weftmap::Graph::EdgeRef& edge : graph->Edges()) {
      merged->AddEdge(index[edge.u], index[edge.v], graph->EdgeAttributes(edge.edge));
    }
    // Graph-level attributes are combined key by key, and on a clash the later file on the command
    // line wins.
    if (graph->Attributes().is_object()) {
      if (!merged->Attributes().is_object()) merged->Attributes() = base::OrderedJson::object();
      for (auto it = graph->Attributes().begin(); it != graph->Attributes().end(); ++it) {
        merged->Attributes()[it.key()] = it.value();
      }
    }
  }
  base::OrderedJson document = weftmap::NodeLinkData(*merged);
  // The flag is tracked apart from the merged graph, so it is set on the document by hand before
  // writing.
  document["multigraph"] = multigraph;
  const fs::path parent = fs::path(out).parent_path();
  if (!parent.empty()) {
    if (base::Error err = base::MkdirAll(parent.string(), 0755)) return ErrorExit(err.Message());
  }
  if (base::Error err = base::WriteFileAtomic(
          out, weftmap::GraphJsonText(document, weftmap::JsonCharacters::kAsciiEscapes), kCommandFileMode)) {
    return ErrorExit(err.Message());
  }
  PrintLine(fmt::format("Merged {} graphs \u2192 {} nodes, {} edges", files.size(), merged->NodeCount(),
                        merged->EdgeCount()));
  PrintLine("Written to: " + out);
  return 0;
}

int BenchmarkCommand(const Args& args) {
  // The estimate's inputs are settled here: the graph file, and the corpus
  // size when .weftmap_detect.json states one (an unreadable file counts as none).
  const std::string graph_path = args.empty() ? "weftmap-out/graph.json" : args.front();
  // Stays empty when no word count is known, which lets RunBenchmark tell that from a count of
  // zero.
  std::optional<int64_t> corpus_words;
  if (base::Result<base::OrderedJson> detect = weftmap::ReadJsonFile(".weftmap_detect.json"); detect.ok()) {
    if (detect->is_object() && detect->contains("total_words") && (*detect)["total_words"].is_number()) {
      corpus_words = (*detect)["total_words"].get<int64_t>();
    }
  }
  base::Result<base::OrderedJson> result = weftmap::RunBenchmark(graph_path, corpus_words);
  if (!result.ok()) return ErrorExit(result.error().Message());
  weftmap::PrintBenchmark(*result);
  return 0;
}

// Any word other than query or path is handled as explain; main passes only those three.
int LookupCommand(const std::string& command, const Args& args) {
  const weftmap::LookupOutput result = command == "query"  ? weftmap::QueryCommand(args)
                                       : command == "path" ? weftmap::PathCommand(args)
                                                           : weftmap::ExplainCommand(args);
  std::fwrite(result.out.data(), 1, result.out.size(), stdout);
  // Flushed before the error text is written, so the two keep their order when both streams are
  // collected together.
  std::fflush(stdout);
  std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  return result.status;
}

}  // namespace velmar::weftmap_cli
