// The velmar program as a whole process: a 20-turn terminal conversation
// with the stub provider (each turn one bash call and one reply) next to
// `cat` of the same script, and the start-up of `velmar -h` next to the
// start-up of `cat`. The velmar binary is taken from $VELMAR_BIN, else from
// ../cmd/velmar/velmar beside this program's build folder (build it first).
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/process.h"
#include "ratio_main.h"

namespace {

// Sets both halves of the conversation: the stub's script gets this many bash-plus-reply pairs and
// the input this many messages, and ms_per_turn divides by the same number.
constexpr int kTurns = 20;

std::string VelmarBinary() {
  if (const char* env = std::getenv("VELMAR_BIN")) return env;
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "velmar";
  std::string self(buf, static_cast<size_t>(n));
  // With the program at /b/bench/cli_bench this gives /b/bench/../cmd/velmar/velmar.
  return self.substr(0, self.rfind('/')) + "/../cmd/velmar/velmar";
}

// A scratch folder for the run's home, script and sessions.
struct ScratchDir {
  std::string path_;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmar-cli-bench-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
};

// Members are initialized in the order they are declared, so dir has to stay above script, whose
// initializer already uses it.
struct Fixture {
  ScratchDir dir;
  std::string script = dir.Join("script.json");
  std::string input;

  // Writes 40 responses for the 20 turns, two per message: for turn 0 a bash call t0 running "echo
  // turn 0", then the text "reply 0".
  Fixture() {
    std::string json = R"({"responses":[)";
    for (int i = 0; i < kTurns; ++i) {
      // The comma goes in front of each pair but the first, because JSON allows none after the
      // last element.
      if (i > 0) json += ",";
      json += R"({"kind":"tool_use","id":"t)" + std::to_string(i) +
              R"(","name":"bash","input":{"command":"echo turn )" + std::to_string(i) + R"("}},)";
      json += R"({"kind":"text","text":"reply )" + std::to_string(i) + R"("})";
    }
    json += "]}";
    (void)velmar::base::WriteFileAtomic(script, json);
    (void)velmar::base::MkdirAll(dir.Join("home"));
    for (int i = 0; i < kTurns; ++i) input += "message " + std::to_string(i) + "\n";
    input += "/exit\n";
  }
};

// Built on the first call, which the benchmarks make before their timed loops, and destroyed at
// normal program exit.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// Runs one child to its end with input on its stdin. A failed run or a non-zero exit marks the
// benchmark as skipped and returns false; the caller must then leave its loop.
bool RunChild(benchmark::State& state, std::vector<std::string> argv, const std::string& input) {
  velmar::base::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.dir = Shared().dir.path();
  opts.env = std::vector<std::string>{"HOME=" + Shared().dir.Join("home"),
                                      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/bin")};
  velmar::base::RunLimits limits;
  limits.stdin_data = input;
  auto r = velmar::base::Run(velmar::base::Context(), opts, limits);
  if (!r.ok() || r->exit_code != 0) {
    // The temporary strings live until the end of this whole statement, so the pointer from
    // c_str() is still valid during the call.
    state.SkipWithError(r.ok() ? ("exit " + std::to_string(r->exit_code) + ": " + r->stderr).c_str()
                               : r.error().Message().c_str());
    return false;
  }
  return true;
}

void BM_VelmarTwentyTurns(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string sessions = f.dir.Join("sessions");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!RunChild(state, {VelmarBinary(), "-provider", "stub", "-endpoint", f.script, "-session-dir", sessions},
                  f.input)) {
      return;
    }
  }
  // The clock spans all iterations and includes process start-up: 3 iterations in 600 ms give 600
  // / (3 * 20) = 10 ms per turn.
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["ms_per_turn"] = elapsed.count() / (static_cast<double>(state.iterations()) * kTurns);
}

void BM_CatOfTheScript(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    if (!RunChild(state, {"cat", f.script}, "")) return;
  }
}

void BM_VelmarHelp(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunChild(state, {VelmarBinary(), "-h"}, "")) return;
  }
}

BENCHMARK(BM_VelmarTwentyTurns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatOfTheScript)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VelmarHelp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// UseRealTime makes the library append "/real_time" to a benchmark's name, so the names here need
// that ending to match.
VELMAR_BENCH_MAIN({{"BM_VelmarTwentyTurns/real_time", "BM_CatOfTheScript/real_time"},
                   {"BM_VelmarHelp/real_time", "BM_CatOfTheScript/real_time"}})
