// velmar-weftmap's two costs a knowledge rebuild adds up, each beside the
// bare work it wraps, measured in the same run:
// - `update` over generated brain-page corpora of 1k, 5k and 10k pages, run
//   as the daemon runs it (a child process, here pinned with taskset -c 0,1):
//   wall time and peak RSS, next to `cat` of the same files (the daemon
//   allows 120 s; the goal is under 30 s at 10k pages);
// - ToHtml of a 5000-node graph (the largest that gets a page), next to
//   writing the same bytes the same way.
//
// The update runs need the program: --weftmap=<path> (the build passes its
// own as the default); --pages=1000,5000 picks the corpus sizes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "ratio_main.h"
#include "testsupport/brain_corpus.h"
#include "weftmap/build.h"
#include "weftmap/cluster.h"
#include "weftmap/graph_html.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmar::weftmap::Graph;

#ifndef WEFTMAP_BINARY
#define WEFTMAP_BINARY ""
#endif

std::string ProgramBenchFolder() {
  static const std::string folder = [] {
    std::string tmpl = (fs::temp_directory_path() / "velmar-weftmap-program-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(ProgramBenchFolder(), ec);
    });
    return tmpl;
  }();
  return folder;
}

struct ChildCost {
  int status = -1;
  double seconds = 0;
  long peak_rss_kb = 0;
};

// One child run to its end, with its own resource usage (wait4), output
// discarded.
ChildCost RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildCost cost;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return cost;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  cost.peak_rss_kb = usage.ru_maxrss;
  return cost;
}

void RunUpdateCorpora(const std::string& binary, const std::vector<size_t>& sizes) {
  std::printf("update on generated brain-page corpora (taskset -c 0,1):\n");
  std::printf("  %6s  %9s  %10s  %9s  %10s  %7s\n", "pages", "update s", "update MB", "cat s", "cat MB", "ratio");
  for (size_t pages : sizes) {
    const std::string corpus = fmt::format("{}/corpus-{}", ProgramBenchFolder(), pages);
    const std::vector<std::string> files =
        velmar::testsupport::WriteBrainCorpus(corpus, velmar::testsupport::GenerateBrainPages(pages));
    std::vector<std::string> cat = {"taskset", "-c", "0,1", "cat"};
    cat.insert(cat.end(), files.begin(), files.end());
    const ChildCost read = RunChild(cat);
    const ChildCost update = RunChild({"taskset", "-c", "0,1", binary, "update", corpus, "--out",
                                       corpus + "-graph", "--force"});
    if (update.status != 0) std::printf("  (update of %zu pages exited with %d)\n", pages, update.status);
    std::printf("  %6zu  %9.2f  %10.1f  %9.3f  %10.1f  %6.0fx\n", pages, update.seconds, update.peak_rss_kb / 1024.0,
                read.seconds, read.peak_rss_kb / 1024.0, read.seconds > 0 ? update.seconds / read.seconds : 0.0);
  }
  std::printf("\n");
}

// A document-like graph of n nodes: hubs with leaves, every label a little
// different, as the exported pages give.
const Graph& ViewerGraph() {
  static const Graph graph = [] {
    Graph g;
    for (size_t i = 0; i < velmar::weftmap::kMaxNodesForViz; ++i) {
      velmar::base::OrderedJson attributes = velmar::base::OrderedJson::object();
      attributes["label"] = fmt::format("페이지 {} notes on river garden", i);
      attributes["file_type"] = "document";
      attributes["source_file"] = fmt::format("brain-pages/page-{}.md", i);
      const size_t node = g.AddNode(fmt::format("doc_{}", i), attributes);
      if (i >= 50) {
        velmar::base::OrderedJson edge = velmar::base::OrderedJson::object();
        edge["relation"] = "mentions";
        edge["confidence"] = "EXTRACTED";
        g.AddEdge(i % 50, node, edge);
        if (i % 7 == 0) g.AddEdge((i + 13) % 50, node, edge);
      }
    }
    return g;
  }();
  return graph;
}

const velmar::weftmap::CommunityMap& ViewerCommunities() {
  static const velmar::weftmap::CommunityMap communities = *velmar::weftmap::Cluster(ViewerGraph());
  return communities;
}

void BM_ToHtml5000(benchmark::State& state) {
  const std::string path = ProgramBenchFolder() + "/graph.html";
  for (auto _ : state) {
    if (velmar::base::Error err = velmar::weftmap::ToHtml(ViewerGraph(), ViewerCommunities(), path)) {
      state.SkipWithError(err.Message().c_str());
    }
  }
}
BENCHMARK(BM_ToHtml5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteSamePageBytes(benchmark::State& state) {
  const std::string bytes = velmar::weftmap::ViewerPage(ViewerGraph(), ViewerCommunities(), {});
  const std::string path = ProgramBenchFolder() + "/same.html";
  for (auto _ : state) {
    if (velmar::base::Error err = velmar::base::WriteFileAtomic(path, bytes, 0644)) {
      state.SkipWithError(err.Message().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WriteSamePageBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string binary = WEFTMAP_BINARY;
  std::vector<size_t> sizes = {1000, 5000, 10000};
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--weftmap=", 10) == 0) {
      binary = argv[i] + 10;
    } else if (std::strncmp(argv[i], "--pages=", 8) == 0) {
      sizes.clear();
      for (char* p = argv[i] + 8; *p != '\0';) {
        sizes.push_back(std::strtoull(p, &p, 10));
        if (*p == ',') ++p;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!binary.empty()) {
    RunUpdateCorpora(binary, sizes);
  } else {
    std::printf("update runs skipped: pass --weftmap=<path to velmar-weftmap>\n\n");
  }
  int rest_argc = static_cast<int>(rest.size());
  return velmar::bench::RunWithRatios(rest_argc, rest.data(),
                                      {{"BM_ToHtml5000/real_time", "BM_WriteSamePageBytes/real_time"}});
}
