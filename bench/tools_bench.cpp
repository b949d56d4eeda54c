// glob_search and grep_search over a generated tree of 50,000 files (text,
// a few large files, binaries by content and by extension), each next to
// the system tool doing the same walk in the same run: find -name -printf
// (which, like glob_search, reads each hit's modification time) and
// grep -rIE.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "ratio_main.h"
#include "tools/files/search_tools.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;  // 50,000 files

// The tree, made once per run and removed at exit.
class Tree {
 public:
  static const std::string& Root() {
    // Built on the first call. The benchmarks make that call while preparing their input, before
    // the timed loop, so writing the tree is not measured.
    static Tree tree;
    return tree.root_;
  }

 private:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "velmar-tools-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of tmpl.
    root_ = ::mkdtemp(tmpl.data());
    std::string text;
    for (int i = 0; i < 20; ++i) text += "a line of ordinary source text, nothing to see here " + std::to_string(i) + "\n";
    const std::string large(2 * 1024 * 1024, 'x');
    std::string binary(4096, 'b');
    // The NUL byte is what marks these files as binary by content.
    binary[10] = '\0';
    for (int d = 0; d < kFolders; ++d) {
      // Fifty mod folders to each pkg folder, ten pkg folders in all: d = 499 gives pkg9/mod499.
      std::string dir = root_ + "/pkg" + std::to_string(d / 50) + "/mod" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        // Unique over the whole tree, 0 to 49,999: d = 3, f = 7 gives 307.
        const int n = d * kFilesPerFolder + f;
        std::string name = dir + "/file" + std::to_string(f);
        std::ofstream out;
        // Twenty files (0, 2500, ... 47,500). The needle follows a single 2 MB line, so a search
        // finds it only after reading past all of that.
        if (n % 2500 == 0) {
          out.open(name + ".log", std::ios::binary);
          out << large << "\nneedle" << n << "\n";
        } else if (n % 100 == 1) {
          out.open(name + ".dat", std::ios::binary);
          out << binary;
        } else if (n % 100 == 2) {
          // Plain text under an image name: only the extension hints at binary, so a check of the
          // content alone would still search it.
          out.open(name + ".png", std::ios::binary);
          out << text;
        } else {
          out.open(name + ".txt", std::ios::binary);
          out << text;
          // Reached only by .txt files: n = 97 gets a needle, but 3201 (33 * 97) went to the .dat
          // branch and gets none.
          if (n % 97 == 0) out << "needle" << n << " here\n";
        }
      }
    }
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

// fields holds bare JSON members without braces and must not be empty, since a comma follows it.
// Dump quotes and escapes the root path.
std::string Input(const std::string& fields) {
  return "{" + fields + ",\"path\":" + velmar::base::Dump(velmar::base::Json(Tree::Root())) +
         ",\"cwd\":" + velmar::base::Dump(velmar::base::Json(Tree::Root())) + "}";
}

void RunCommand(benchmark::State& state, std::vector<std::string> argv) {
  velmar::base::ProcessOptions opts;
  opts.argv = std::move(argv);
  velmar::base::Context ctx;
  for (auto _ : state) {
    // Each iteration starts a new process, so its start-up counts in the reference figure.
    auto r = velmar::base::Run(ctx, opts);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->stdout);
  }
}

void BM_GlobSearch(benchmark::State& state) {
  auto tool = velmar::tools::MakeToolNamed(velmar::tools::SearchToolRows(), "glob_search");
  // The limit lies far above the 48,980 .txt files (50,000 less 20 .log, 500 .dat and 500 .png),
  // so it never cuts the walk short.
  const std::string input = Input(R"("pattern":"**/*.txt","limit":1000000)");
  velmar::base::Context ctx;
  for (auto _ : state) {
    auto r = tool->Execute(ctx, input);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->data());
  }
}
BENCHMARK(BM_GlobSearch)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindReference(benchmark::State& state) {
  // -printf %T@ makes find stat every hit, as glob_search must for its order.
  RunCommand(state, {"find", Tree::Root(), "-type", "f", "-name", "*.txt", "-printf", "%T@ %p\n"});
}
// Wall time, because the work happens in a child process that this thread's CPU time would leave
// out.
BENCHMARK(BM_FindReference)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GrepSearch(benchmark::State& state) {
  auto tool = velmar::tools::MakeToolNamed(velmar::tools::SearchToolRows(), "grep_search");
  const std::string input = Input(R"("pattern":"needle[0-9]+","max_matches":1000000)");
  velmar::base::Context ctx;
  for (auto _ : state) {
    auto r = tool->Execute(ctx, input);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->data());
  }
}
BENCHMARK(BM_GrepSearch)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GrepReference(benchmark::State& state) {
  RunCommand(state, {"grep", "-rIEn", "needle[0-9]+", Tree::Root()});
}
BENCHMARK(BM_GrepReference)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_GlobSearch/real_time", "BM_FindReference/real_time"},
                   {"BM_GrepSearch/real_time", "BM_GrepReference/real_time"}})
