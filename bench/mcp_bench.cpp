// 1,000 concurrent tools/call on one MCP session against the raw pipe
// round trip of the same request bytes through a child that echoes lines.
// The program is its own child: with --echo-mcp it is a tiny MCP echo
// server, with --echo-lines it sends every line straight back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "mcp/server.h"
#include "ratio_main.h"

namespace {

using namespace std::chrono_literals;
using velmar::base::Clock;
using velmar::base::Context;

// Used for the callers, for the frames in the raw batch and for the items processed, so both
// benchmarks move the same number of requests per iteration.
constexpr int kConcurrent = 1000;
// Path used to start this program as its own child. main sets it before any benchmark runs.
std::string g_self;

int EchoLines() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // getline removed the newline, and the parent reads by line, so it is put back.
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output to a pipe is buffered in blocks. Without a flush per line the parent could
    // wait for a reply still held here.
    std::fflush(stdout);
  }
  return 0;
}

int EchoMcp() {
  using nlohmann::json;
  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    // Parsing runs without exceptions, so bad JSON arrives as a discarded value and is skipped. A
    // message without an id is a notification and gets no reply.
    if (msg.is_discarded() || !msg.contains("id")) continue;
    const std::string method = msg.value("method", "");
    // A request with any other method is answered with this empty object, so its caller still gets
    // a reply.
    json result = json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()}, {"serverInfo", {{"name", "echo"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", json::array({{{"name", "echo"}}})}};
    } else if (method == "tools/call") {
      result = {{"content", json::array({{{"type", "text"}, {"text", msg["params"]["arguments"].dump()}}})}};
    }
    // The id goes back with the type and value it came with, which lets the client match replies
    // to calls. dump() without an indent writes one line, so the newline ends exactly one message.
    std::string out = json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump() + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

const std::string kArguments = R"({"text":"the quick brown fox jumps over the lazy dog"})";

// Callers: kConcurrent threads that each make one call per round.
void BM_McpConcurrentCalls(benchmark::State& state) {
  auto server = velmar::mcp::Server::New(Context(), {"echo", g_self, {"--echo-mcp"}, {}});
  // Evaluated left to right: the server must exist before the handshake, and the handshake comes
  // before the tool list. Initialize returns something that tests true on failure.
  if (!server.ok() || (*server)->Initialize(Context()) || !(*server)->ListTools(Context()).ok()) {
    state.SkipWithError("echo server did not start");
    return;
  }
  // One slot per caller. The main thread reads the slots only between round_end and the next
  // round_start, when no caller writes, so they need no lock.
  std::vector<double> latencies(kConcurrent);
  std::atomic<bool> running{true};
  std::atomic<int> failures{0};
  // The extra participant is the benchmark thread: 1,000 callers and it make 1,001 arrivals before
  // a round opens or ends.
  std::barrier round_start(kConcurrent + 1);
  std::barrier round_end(kConcurrent + 1);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kConcurrent; ++i) {
    callers.emplace_back([&, i] {
      for (;;) {
        round_start.arrive_and_wait();
        // Checked after the barrier, because the callers wait there between rounds. Leaving here
        // also skips round_end, which nobody waits on in the last release.
        if (!running.load()) return;
        const auto t0 = Clock::now();
        if (!(*server)->CallTool(Context(), "echo", kArguments).ok()) failures.fetch_add(1);
        latencies[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        round_end.arrive_and_wait();
      }
    });
  }
  std::vector<double> all;
  for (auto _ : state) {
    round_start.arrive_and_wait();
    round_end.arrive_and_wait();
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  // The flag must be cleared before the barrier is released, or the callers would start another
  // round and block at round_end.
  running.store(false);
  round_start.arrive_and_wait();
  // Destroying the jthreads joins them, so no caller still uses the server when it is closed.
  callers.clear();
  (*server)->Close();
  std::sort(all.begin(), all.end());
  state.SetItemsProcessed(state.iterations() * kConcurrent);
  // Zero-based index into the sorted latencies of all rounds: 3 rounds give 3,000 values and index
  // 2,970.
  if (!all.empty()) state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["failures"] = failures.load();
}
BENCHMARK(BM_McpConcurrentCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same 1,000 request frames written through a line-echo child and read
// back: the pipe's floor for those bytes.
void BM_RawPipeRoundTrip(benchmark::State& state) {
  velmar::base::ProcessOptions opts;
  opts.argv = {g_self, "--echo-lines"};
  opts.stderr_mode = velmar::base::StdioMode::kInherit;
  auto proc = velmar::base::Process::Spawn(opts);
  if (!proc.ok()) {
    state.SkipWithError("echo child did not start");
    return;
  }
  std::string batch;
  for (int i = 0; i < kConcurrent; ++i) {
    batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + kArguments + "}}\n";
  }
  for (auto _ : state) {
    // Written from a second thread while this one reads. If the whole batch were written first,
    // the child could block on a full output pipe, stop reading, and leave both sides waiting. The
    // jthread joins at the end of the iteration, so batches do not overlap.
    std::jthread writer([&] { (void)(*proc)->WriteStdin(batch); });
    for (int i = 0; i < kConcurrent; ++i) benchmark::DoNotOptimize((*proc)->ReadStdoutLine());
  }
  (*proc)->CloseStdin();
  (void)(*proc)->Wait();
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}
BENCHMARK(BM_RawPipeRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The child modes are handled before the benchmark library sees the arguments.
  if (argc > 1 && std::string(argv[1]) == "--echo-lines") return EchoLines();
  if (argc > 1 && std::string(argv[1]) == "--echo-mcp") return EchoMcp();
  g_self = "/proc/self/exe";
  char path[4096];
  // readlink does not add a terminator, so the length it returns bounds the string. On failure
  // g_self keeps the /proc path.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) g_self.assign(path, static_cast<size_t>(n));
  return velmar::bench::RunWithRatios(argc, argv,
                                      {{"BM_McpConcurrentCalls/real_time", "BM_RawPipeRoundTrip/real_time"}});
}
