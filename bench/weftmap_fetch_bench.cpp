// The guarded fetch of 50 MiB from a loopback server, beside a bare libcurl
// download of the same reply in the same run: the ratio is the cost of the
// guard (address checks, redirect handling, the capped read).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "ratio_main.h"
#include "testsupport/fake_model_server.h"
#include "weftmap/security.h"

namespace {

using velmar::testsupport::FakeModelServer;
using velmar::testsupport::FakeReply;

// Each benchmark queues one large reply on its own fake server with the clock stopped, then times
// a single download and checks its length. One goes through SafeFetch with a guard that lets this
// server through, the other through a plain libcurl handle whose callback collects the body in a
// string. Both expect 50 * 1,048,576 = 52,428,800 bytes, so a short reply cannot pass as a fast
// one.
constexpr size_t kBodyBytes = 50u << 20;

FakeReply BigReply() {
  // The static body is filled once, not anew for each queued reply.
  static const std::string body(kBodyBytes, 'x');
  FakeReply r = FakeReply::Html(200, body);
  r.chunked = false;
  return r;
}

void BM_SafeFetch(benchmark::State& state) {
  FakeModelServer server;
  velmar::weftmap::FetchGuard guard;
  // Returning true refuses the address. Only the fake server's own loopback address and port are
  // let through, so a connection to another local port would still be refused.
  guard.refuse = [&](const std::string& address, int port) {
    return !(address == "127.0.0.1" && port == server.port());
  };
  for (auto _ : state) {
    state.PauseTiming();
    server.Enqueue(BigReply());
    state.ResumeTiming();
    auto body = velmar::weftmap::SafeFetch(server.URL("/big"), velmar::weftmap::kMaxFetchBytes,
                                           velmar::weftmap::kFetchTimeLimit, guard);
    if (!body.ok() || body->size() != kBodyBytes) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_SafeFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // libcurl treats any other count than the one it passed in as a write error and ends the
  // transfer.
  return size * count;
}

void BM_BareCurl(benchmark::State& state) {
  FakeModelServer server;
  for (auto _ : state) {
    state.PauseTiming();
    server.Enqueue(BigReply());
    std::string body;
    state.ResumeTiming();
    // A new handle for each download has no open connection to use again, so connecting is timed
    // in every iteration.
    CURL* e = curl_easy_init();
    const std::string url = server.URL("/big");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (curl_easy_perform(e) != CURLE_OK || body.size() != kBodyBytes) state.SkipWithError("download failed");
    curl_easy_cleanup(e);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMAR_BENCH_MAIN({{"BM_SafeFetch/real_time", "BM_BareCurl/real_time"}})
