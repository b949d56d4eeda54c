// The control-plane server's cost per tool call: tools/call of list_issues
// through Run (line read, request decoded, permission check, route, token
// read, HTTP request to a fake daemon on 127.0.0.1, reply written), next to
// a bare HttpClient GET of the same URL with the same answer. Both make 64
// calls an iteration, each on a new connection (the fake daemon closes).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "provider/http_client.h"
#include "ratio_main.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"
#include "velmarmcp/server.h"

namespace {

// Both benchmarks build a Daemon, which joins a fake server with a temporary home folder that
// holds the token file. Each iteration queues one canned answer per call and then makes its calls,
// so the queueing is timed on both sides alike. The first feeds Run a prepared file of request
// lines held in memory and has it write to a second one; the other opens the same URL in a loop
// and reads the replies out. The closing macro pairs the two by name for the ratio.
constexpr int kCallsPerIteration = 64;
constexpr char kAnswer[] = R"([{"id":"issue-1","title":"first","status":"open"}])";

struct Daemon {
  Daemon() {
    std::filesystem::create_directories(home.Join(".velmar/runtime"));
    std::ofstream(home.Join(".velmar/runtime/daemon.token")) << std::string(64, 'a') << "\n";
  }
  void Answer(int n) {
    for (int i = 0; i < n; ++i) server.Enqueue(velmar::testsupport::FakeReply::Json(200, kAnswer));
  }
  velmar::testsupport::FakeModelServer server;
  velmar::testsupport::TempDir home;
};

void BM_ToolsCallThroughRun(benchmark::State& state) {
  Daemon daemon;
  std::string input;
  for (int i = 0; i < kCallsPerIteration; ++i) {
    // The raw literal and the "\n" after it join into one string, so each request ends its own
    // line; the ids run from 0 to 63.
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"list_issues","arguments":{"status":"open"}}})" "\n";
  }
  const int in = memfd_create("bench-in", MFD_CLOEXEC);
  const int out = memfd_create("bench-out", MFD_CLOEXEC);
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) state.SkipWithError("write");
  velmar::velmarmcp::Config config;
  config.api_url = daemon.server.URL();
  config.agent_id = "bench";
  velmar::velmarmcp::RunOptions options;
  options.control.home = daemon.home.path();
  for (auto _ : state) {
    // Without the rewind of in, a second iteration would start at its end and find no requests.
    // Rewinding out makes each run write over the last one, so the file does not grow with the
    // iteration count.
    daemon.Answer(kCallsPerIteration);
    ::lseek(in, 0, SEEK_SET);
    ::lseek(out, 0, SEEK_SET);
    if (velmar::base::Error err = velmar::velmarmcp::Run(config, in, out, options)) state.SkipWithError("run");
  }
  // The offset covers the last run alone, since out is rewound before each one; 64 replies of at
  // least 60 bytes make 3840.
  if (::lseek(out, 0, SEEK_CUR) < static_cast<off_t>(kCallsPerIteration * 60)) state.SkipWithError("short output");
  ::close(in);
  ::close(out);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

void BM_BareHttpGet(benchmark::State& state) {
  Daemon daemon;
  velmar::provider::HttpClient client(std::chrono::seconds(300));
  velmar::provider::HttpRequest req;
  req.method = "GET";
  req.url = daemon.server.URL("/v1/issues?status=open");
  req.headers = {{"Authorization", "Bearer " + std::string(64, 'a')}, {"X-Velmar-MCP-Agent-ID", "bench"}};
  size_t bytes = 0;
  for (auto _ : state) {
    daemon.Answer(kCallsPerIteration);
    for (int i = 0; i < kCallsPerIteration; ++i) {
      auto stream = client.Open(velmar::base::Context::Background(), req);
      if (!stream.ok()) {
        state.SkipWithError("open");
        break;
      }
      // An empty piece marks the end of the body. Reading up to it puts the transfer in the timed
      // part, not just the opening.
      for (;;) {
        auto piece = (*stream)->Read();
        if (!piece.ok() || piece->empty()) break;
        bytes += piece->size();
      }
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

BENCHMARK(BM_ToolsCallThroughRun)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareHttpGet)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_ToolsCallThroughRun/real_time", "BM_BareHttpGet/real_time"}})
