// One coding-CLI turn of a fake claude that prints 10,000 stream-json text
// deltas: the runner's lines per second (child, pipe, line scan, live
// streaming into a drained sink, final parse) against `cat` of the same file
// read through a pipe in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/process.h"
#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/execution_options.h"
#include "clirunner/runner.h"
#include "ratio_main.h"
#include "runtime/stream.h"
#include "runtime/turn_context.h"

namespace {

constexpr int kDeltaLines = 10000;

// A folder holding the fake `claude` and its output; removed at exit.
struct ClirunnerBenchFiles {
  std::string dir;
  std::string output;
  // Counts each line written to output: 1 init, 2 opening events, 10,000 deltas, 2 closing events,
  // then the assistant and result lines, 10,007 in all. Both benchmarks report their items from
  // it, so their rates compare.
  int64_t lines = 0;

  ClirunnerBenchFiles() {
    char tmpl[] = "/tmp/velmar-clirunner-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    output = dir + "/stream.jsonl";
    const std::string sid = "8c5d0f7e-2a1b-4c3d-9e8f-0a1b2c3d4e5f";
    std::ofstream out(output);
    // Puts an event into the stream_event envelope and counts its line. Lines written straight to
    // out must be counted by hand.
    auto wrapped = [&](const std::string& event) {
      out << R"({"type":"stream_event","session_id":")" << sid << R"(","event":)" << event << "}\n";
      ++lines;
    };
    out << R"({"type":"system","subtype":"init","session_id":")" << sid << "\"}\n";
    ++lines;
    wrapped(R"({"type":"message_start","message":{"role":"assistant"}})");
    wrapped(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    std::string whole;
    for (int i = 0; i < kDeltaLines; ++i) {
      // Goes into the JSON unescaped, so it must hold no quote, backslash or line break.
      const std::string piece = "token " + std::to_string(i) + " of the answer, ";
      whole += piece;
      wrapped(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + piece + "\"}}");
    }
    wrapped(R"({"type":"content_block_stop","index":0})");
    wrapped(R"({"type":"message_stop"})");
    // The full answer, 258,890 bytes, appears once here and once in the result line, so the stream
    // ends with two very long lines after many short ones.
    out << R"({"type":"assistant","session_id":")" << sid
        << R"(","message":{"role":"assistant","content":[{"type":"text","text":")" << whole << "\"}]}}\n";
    out << R"({"type":"result","is_error":false,"session_id":")" << sid << R"(","result":")" << whole << "\"}\n";
    lines += 2;
    out.close();
    std::ofstream fake(dir + "/claude");
    // The first cat reads stdin to its end, so whoever writes the prompt does not meet a closed
    // pipe; exec then replaces the shell with the cat that prints the stream.
    fake << "#!/bin/sh\ncat > /dev/null\nexec cat \"$FAKE_OUTPUT\"\n";
    // The script has to be closed before it is run: its text may still sit in the stream's buffer,
    // and Linux refuses to execute a file that is open for writing.
    fake.close();
    // A file made by ofstream has no execute permission, so it is added here.
    std::filesystem::permissions(dir + "/claude", std::filesystem::perms::owner_all);
    // The folder goes in front of the old PATH, so a search for claude meets the fake first. This
    // changes the environment of the whole process.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (path ? path : "")).c_str(), 1);
    ::setenv("FAKE_OUTPUT", output.c_str(), 1);
  }
  ~ClirunnerBenchFiles() { std::filesystem::remove_all(dir); }
};

ClirunnerBenchFiles& BenchFiles() {
  static ClirunnerBenchFiles files;
  return files;
}

void BM_ClaudeRunnerDeltaLines(benchmark::State& state) {
  // This call also sets PATH and FAKE_OUTPUT, so it stays ahead of creating the runner and of the
  // first turn.
  ClirunnerBenchFiles& files = BenchFiles();
  auto runner = velmar::clirunner::Runner::New({.driver = velmar::clirunner::claude::Driver::New()});
  if (!runner.ok()) {
    state.SkipWithError(runner.error().Message().c_str());
    return;
  }
  size_t deltas = 0;
  for (auto _ : state) {
    velmar::runtime::Sink sink = velmar::runtime::NewSink();
    // Empties the sink while the turn runs and counts each event it pops, until Pop fails.
    std::jthread drain([&] {
      while (sink->Pop(velmar::base::Context()).ok()) ++deltas;
    });
    // Every turn starts fresh: the bench measures one whole turn each time.
    auto turn = (*runner)->RunTurn(
        velmar::runtime::WithSink(velmar::clirunner::WithFreshSession(velmar::base::Context()), sink), "go");
    // Close comes before join, since the drain thread leaves its loop only when Pop fails. After
    // join the plain counter can be read without a lock, and a failed turn returns with no thread
    // left running.
    sink->Close();
    drain.join();
    if (!turn.ok()) {
      state.SkipWithError(turn.error().Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * files.lines);
  state.counters["events_per_turn"] = static_cast<double>(deltas) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClaudeRunnerDeltaLines)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same bytes from `cat` through a pipe, lines counted.
void BM_CatThroughPipe(benchmark::State& state) {
  ClirunnerBenchFiles& files = BenchFiles();
  for (auto _ : state) {
    velmar::base::ProcessOptions opts;
    opts.argv = {"cat", files.output};
    opts.stdin_mode = velmar::base::StdioMode::kNull;
    opts.stderr_mode = velmar::base::StdioMode::kNull;
    auto proc = velmar::base::Process::Spawn(opts);
    if (!proc.ok()) {
      state.SkipWithError(proc.error().Message().c_str());
      return;
    }
    char buf[65536];
    int64_t lines = 0;
    for (;;) {
      // Zero means the child closed its output and a negative value is a read error; both end the
      // loop.
      const ssize_t n = ::read((*proc)->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      // The length shrinks as p moves on. For "a\nb\n" the hits are at offsets 1 and 3, then p
      // equals buf + n, the length is 0 and memchr returns null: 2 lines. A line split over two
      // reads counts once, at its line break.
      for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + n - p))) != nullptr; ++p) {
        ++lines;
      }
    }
    benchmark::DoNotOptimize(lines);
    (void)(*proc)->Wait();
  }
  state.SetItemsProcessed(state.iterations() * files.lines);
}
BENCHMARK(BM_CatThroughPipe)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_ClaudeRunnerDeltaLines/real_time", "BM_CatThroughPipe/real_time"}})
