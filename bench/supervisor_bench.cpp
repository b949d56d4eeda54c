// RunTurn with a runner that does nothing, against the floor it cannot beat:
// a bare two-thread condition-variable ping-pong (one hand-off to the worker
// and one back per turn).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ratio_main.h"
#include "runtime/supervisor.h"

namespace {

using velmar::runtime::Runner;
using velmar::runtime::Supervisor;
using velmar::runtime::TurnSummary;
using TurnResult = velmar::base::Result<TurnSummary>;

class NoopRunner : public Runner {
 public:
  TurnResult RunTurn(const velmar::base::Context&, const std::string&) override { return TurnSummary{}; }
};

void BM_RunTurnNoop(benchmark::State& state) {
  Supervisor sup;
  (void)sup.Register(velmar::runtime::TenantContext{"bench"}, std::make_shared<NoopRunner>(), {});
  const velmar::base::Context ctx;
  const std::string input = "ping";
  for (auto _ : state) {
    TurnResult r = sup.RunTurn(ctx, "bench", input);
    benchmark::DoNotOptimize(r);
  }
  (void)sup.Close(ctx);
}
BENCHMARK(BM_RunTurnNoop)->UseRealTime();

void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  // All three flags are read and written under mu. They, not the notifications, carry the
  // hand-off: a notify sent before the other side waits is lost, but its flag is still seen.
  bool request = false, reply = false, stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> l(mu);
    while (true) {
      cv.wait(l, [&] { return request || stop; });
      if (stop) return;
      request = false;
      reply = true;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(mu);
    request = true;
    cv.notify_all();
    // The wait releases mu, and only then can the worker wake, take the request and set reply.
    cv.wait(l, [&] { return reply; });
    // Left set, it would let the next wait return at once, before the worker had its turn.
    reply = false;
  }
  {
    // The inner scope frees mu before join: the worker needs it to see stop, so joining while
    // holding it would deadlock.
    std::lock_guard<std::mutex> l(mu);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

}  // namespace

// UseRealTime adds the /real_time suffix to the registered names.
VELMAR_BENCH_MAIN({{"BM_RunTurnNoop/real_time", "BM_CondVarPingPong/real_time"}})
