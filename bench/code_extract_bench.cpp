// Code extraction of a mid-size tree (this repository's C++, the tree-sitter
// runtime's C, 500 generated Python files), cold (empty cache) and warm
// (every file cached), beside bare ts_parser_parse_string over the same
// files in the same run. Goal: the cold extraction takes at most twice the
// bare parse (ratio <= 2.0).
//
// Two modes serve bench/code_extract_identical.sh, which checks that a change
// leaves the extraction byte for byte as it was: `--write-corpus <dir>`
// copies this corpus into one folder, `--dump <folder> <cache root>` prints
// the extraction record of every code file under the folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tree_sitter/api.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "ratio_main.h"
#include "weftmap/code/code_extract.h"

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
}

namespace {

namespace fs = std::filesystem;
using velmar::weftmap::CollectFiles;
using velmar::weftmap::Extract;
using velmar::weftmap::ExtractOptions;

// This repository's C++ and the tree-sitter runtime's C.
std::vector<std::string> SourceFiles() {
  std::vector<std::string> paths;
  for (const std::string& path : CollectFiles(std::string(VELMAR_SOURCE_DIR) + "/internal")) {
    if (path.ends_with(".cpp") || path.ends_with(".h")) paths.push_back(path);
  }
  for (const std::string& path : CollectFiles(std::string(VELMAR_TREESITTER_RUNTIME_DIR) + "/src")) {
    if (path.ends_with(".c") || path.ends_with(".h")) paths.push_back(path);
  }
  return paths;
}

// 500 generated Python modules under folder; their paths in order.
std::vector<std::string> WritePython(const std::string& folder) {
  for (int i = 0; i < 500; ++i) {
    std::string path = folder + "/pkg" + std::to_string(i % 20) + "/mod" + std::to_string(i) + ".py";
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path);
    out << "\"\"\"Generated module number " << i << " of the benchmark corpus.\"\"\"\n";
    out << "import os\nfrom .mod" << (i + 1) % 500 << " import Thing" << (i + 1) % 500 << "\n\n";
    out << "class Thing" << i << "(Base):\n    \"\"\"A thing that does generated work.\"\"\"\n";
    for (int m = 0; m < 8; ++m) {
      out << "    def step" << m << "(self, x):\n        # NOTE: generated step\n        y = helper" << m
          << "(x)\n        return self.other(y) + step" << (m + 1) % 8 << "(y)\n\n";
    }
    for (int f = 0; f < 6; ++f) {
      out << "def helper" << f << "(x):\n    return [v * 2 for v in range(x) if v % 3] or os.path.join('a', 'b')\n\n";
    }
  }
  return CollectFiles(folder);
}

struct BenchCorpus {
  std::string folder;  // generated files and caches
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  size_t bytes = 0;

  BenchCorpus() {
    std::string pattern = (fs::temp_directory_path() / "weftmap-code-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    paths = SourceFiles();
    for (const std::string& path : WritePython(folder + "/py")) paths.push_back(path);
    for (const std::string& path : paths) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      contents.push_back(text.str());
      bytes += contents.back().size();
    }
  }
  ~BenchCorpus() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

BenchCorpus& Corpus() {
  static BenchCorpus corpus;
  return corpus;
}

const TSLanguage* LanguageOf(const std::string& path) {
  if (path.ends_with(".py")) return tree_sitter_python();
  if (path.ends_with(".c") || path.ends_with(".h")) return tree_sitter_c();
  return tree_sitter_cpp();
}

void BM_BareParse(benchmark::State& state) {
  BenchCorpus& corpus = Corpus();
  TSParser* parser = ts_parser_new();
  for (auto _ : state) {
    for (size_t i = 0; i < corpus.paths.size(); ++i) {
      ts_parser_set_language(parser, LanguageOf(corpus.paths[i]));
      TSTree* tree = ts_parser_parse_string(parser, nullptr, corpus.contents[i].data(),
                                            static_cast<uint32_t>(corpus.contents[i].size()));
      benchmark::DoNotOptimize(tree);
      ts_tree_delete(tree);
    }
  }
  ts_parser_delete(parser);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
  state.counters["files"] = static_cast<double>(corpus.paths.size());
}

void RunExtract(benchmark::State& state, const std::string& cache_root) {
  BenchCorpus& corpus = Corpus();
  std::ostringstream quiet;
  ExtractOptions options;
  options.cache_root = cache_root;
  options.progress = &quiet;
  auto record = Extract(corpus.paths, options);
  if (!record.ok()) {
    state.SkipWithError(record.error().Message().c_str());
    return;
  }
  benchmark::DoNotOptimize(record);
}

void BM_ExtractCold(benchmark::State& state) {
  BenchCorpus& corpus = Corpus();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string cache_root = corpus.folder + "/cold" + std::to_string(run++);
    fs::create_directories(cache_root);
    state.ResumeTiming();
    RunExtract(state, cache_root);
    state.PauseTiming();
    fs::remove_all(cache_root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
}

void BM_ExtractWarm(benchmark::State& state) {
  BenchCorpus& corpus = Corpus();
  std::string cache_root = corpus.folder + "/warm";
  fs::create_directories(cache_root);
  RunExtract(state, cache_root);  // fills the cache
  for (auto _ : state) RunExtract(state, cache_root);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ExtractCold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ExtractWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The corpus as one folder: sources copied under src/ and runtime/, the
// Python modules under py/.
int WriteCorpus(const std::string& dir) {
  std::error_code ec;
  for (const std::string& path : SourceFiles()) {
    std::string_view from = path;
    std::string to;
    for (auto [base, name] : {std::pair<std::string_view, std::string_view>{VELMAR_SOURCE_DIR, "src"},
                              {VELMAR_TREESITTER_RUNTIME_DIR, "runtime"}}) {
      if (from.starts_with(base)) {
        to = dir + "/" + std::string(name) + std::string(from.substr(base.size()));
        break;
      }
    }
    fs::create_directories(fs::path(to).parent_path(), ec);
    if (ec || !fs::copy_file(path, to, fs::copy_options::overwrite_existing, ec)) {
      std::cerr << "cannot copy " << path << " to " << to << "\n";
      return 1;
    }
  }
  WritePython(dir + "/py");
  return 0;
}

// The record of every code file under folder, cached under cache_root.
int Dump(const std::string& folder, const std::string& cache_root) {
  ExtractOptions options;
  options.cache_root = cache_root;
  options.progress = &std::cerr;
  auto record = Extract(CollectFiles(folder), options);
  if (!record.ok()) {
    std::cerr << record.error().Message() << "\n";
    return 1;
  }
  std::cout << record->dump(1, ' ', true, nlohmann::detail::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-corpus") == 0) return WriteCorpus(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--dump") == 0) return Dump(argv[2], argv[3]);
  return velmar::bench::RunWithRatios(
      argc, argv,
      {{"BM_ExtractCold/min_time:2.000/real_time", "BM_BareParse/min_time:2.000/real_time"},
       {"BM_ExtractWarm/min_time:2.000/real_time", "BM_BareParse/min_time:2.000/real_time"}});
}
