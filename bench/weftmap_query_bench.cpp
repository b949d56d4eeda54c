// The query command on a 50k-node graph.json, beside loading the same file
// alone in the same run: the ratio is what scoring, expansion and rendering
// add to the load every query pays.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "ratio_main.h"
#include "weftmap/serve.h"

namespace {

// Times a whole query command against a bare load of the same graph file. The first call to
// GraphFile builds a synthetic graph in a temporary folder and keeps its path in a function
// static, so later calls return that path and both benchmarks read identical input. The query
// benchmark takes the path while preparing its arguments, which keeps the building of the graph
// out of its timed loop.
const std::string& GraphFile() {
  static const std::string path = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmar-query-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const std::string folder = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(GraphFile()).parent_path(), ec);
    });
    // The fixed seed makes the links repeat from run to run, so timings taken at different times
    // compare on the same graph.
    std::mt19937 rng(7);
    nlohmann::ordered_json doc = {{"directed", false}, {"multigraph", false}, {"graph", nlohmann::ordered_json::object()}};
    doc["nodes"] = nlohmann::ordered_json::array();
    constexpr int kNodes = 50000;
    for (int i = 0; i < kNodes; ++i) {
      // Indices 0, 97, 194 up to 49955 carry a word of the benchmark's query: 516 of the 50000
      // labels.
      const std::string label = "Component" + std::to_string(i) + (i % 97 == 0 ? " authentication" : " service");
      doc["nodes"].push_back({{"label", label},
                              {"file_type", "code"},
                              {"source_file", "src/module" + std::to_string(i % 500) + ".py"},
                              {"source_location", "L" + std::to_string(i % 300)},
                              {"id", "n" + std::to_string(i)},
                              {"community", i % 40},
                              {"norm_label", velmar::weftmap::NormalizeQueryText(label)}});
    }
    doc["links"] = nlohmann::ordered_json::array();
    std::uniform_int_distribution<int> pick(0, kNodes - 1);
    // 150000 links give a node three outgoing ones on average; both ends are drawn independently,
    // so self-links and repeated pairs can occur.
    for (int i = 0; i < 3 * kNodes; ++i) {
      doc["links"].push_back(
          {{"relation", "calls"}, {"confidence", "EXTRACTED"}, {"source", "n" + std::to_string(pick(rng))},
           {"target", "n" + std::to_string(pick(rng))}});
    }
    const std::string file = folder + "/graph.json";
    if (velmar::base::WriteFileAtomic(file, velmar::base::Dump(doc), 0644)) std::abort();
    return file;
  }();
  return path;
}

void BM_QueryCommand(benchmark::State& state) {
  const std::vector<std::string> args = {"how does authentication work", "--graph", GraphFile()};
  for (auto _ : state) {
    velmar::weftmap::LookupOutput out = velmar::weftmap::QueryCommand(args);
    if (out.status != 0) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_QueryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadGraphAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto graph = velmar::weftmap::LoadLookupGraph(GraphFile());
    if (!graph.ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(graph);
  }
}
BENCHMARK(BM_LoadGraphAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// UseRealTime appends /real_time to the reported names, so these strings must change together with
// the function names or that setting.
VELMAR_BENCH_MAIN({{"BM_QueryCommand/real_time", "BM_LoadGraphAlone/real_time"}})
