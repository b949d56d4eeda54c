// The post-turn loop under a burst: 1,000 "turn.completed" events published
// at once onto a bus whose post-turn subscription holds 64, the loop
// handling each (activity entry, budget, one persistence task per turn),
// beside 1,000 bare TurnStore::Append calls in the same run. Counters: turns
// persisted per second and the events the 64-event buffer dropped (those
// turns are never stored).
// Needs DATABASE_URL (scripts/with-postgres.sh sets one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json_text.h"
#include "events/event_bus.h"
#include "ratio_main.h"
#include "runtime/json_forms.h"
#include "server/core/activity_ring.h"
#include "server/core/background_tasks.h"
#include "server/core/budget_tracker.h"
#include "server/core/server_deps.h"
#include "server/domain_services.h"
#include "server/turns/post_turn.h"
#include "store/store.h"
#include "store/turn_store.h"

namespace {

using velmar::base::Context;
namespace events = velmar::events;
namespace runtime = velmar::runtime;
namespace server = velmar::server;
namespace store = velmar::store;

// Events per burst and also appends per reference iteration, so both sides of the ratio cover the
// same number of turns.
constexpr int kBurst = 1000;

struct PostTurnBenchDatabase {
  std::unique_ptr<store::Store> db;
  std::unique_ptr<store::TurnStore> turns;
};

// Connects and warms up on the first call, then hands the same database to both benchmarks. A
// missing or empty DATABASE_URL ends the program, since neither can run without it.
PostTurnBenchDatabase& Db() {
  static PostTurnBenchDatabase* d = [] {
    auto* out = new PostTurnBenchDatabase;
    const char* url = std::getenv("DATABASE_URL");
    if (!url || !*url) {
      std::fprintf(stderr, "post_turn_bench: DATABASE_URL is not set (run it through scripts/with-postgres.sh)\n");
      std::exit(1);
    }
    auto opened = store::Store::Open(Context(), url, {.max_connections = 24});
    if (!opened.ok()) {
      std::fprintf(stderr, "post_turn_bench: %s\n", opened.error().Message().c_str());
      std::exit(1);
    }
    out->db = std::move(*opened);
    out->turns = std::make_unique<store::TurnStore>(*out->db);
    // A fresh cluster is slow for its first statements: warm it.
    for (int i = 0; i < 1000; ++i) {
      (void)out->turns->Append(
          Context(), {.workspace_id = "warm", .agent_id = "warm", .tool_calls = "[]", .context_breakdown = "{}"});
    }
    return out;
  }();
  return *d;
}

// Builds the event body for turn i. The tenant cycles through eight agents, so i = 9 belongs to
// agent-1 and a burst of 1,000 gives each agent 125 events. The counting loop in BM_PostTurnBurst
// has to cover the same eight names.
std::string BenchPayload(int i) {
  runtime::TurnSummary s;
  runtime::Message m;
  m.role = "assistant";
  m.content.push_back(runtime::ContentBlock::TextBlock("done " + std::to_string(i)));
  s.assistant_messages.push_back(m);
  // The same token counts as the input_tokens and output_tokens that BM_BareTurnAppend stores.
  s.usage = {120, 40};
  s.iterations = 1;
  s.stop_reason = "end_turn";
  velmar::base::JsonWriter w;
  w.BeginObject().Key("tenant_id").String("agent-" + std::to_string(i % 8)).Key("input").String("task");
  w.Key("summary");
  // Writes the summary as the value of the key just opened, so nothing may be written between the
  // two calls.
  runtime::WriteJson(w, s);
  w.Key("iterations").Int(1).EndObject();
  return w.Take();
}

void BM_PostTurnBurst(benchmark::State& state) {
  PostTurnBenchDatabase& d = Db();
  // A sink for what the loop would print, opened once for all bursts and closed after the last
  // loop has been joined.
  std::FILE* quiet = std::fopen("/dev/null", "w");
  double persisted = 0;
  double dropped = 0;
  double seconds = 0;
  int burst = 0;
  for (auto _ : state) {
    server::ServerDeps deps;
    deps.activity = std::make_shared<server::ActivityRing>();
    deps.budget = std::make_shared<server::BudgetTracker>();
    auto bus = std::make_shared<events::EventBus>();
    // Each burst gets its own workspace, burst-1, burst-2 and so on, so the count at the end of
    // one does not include the rows of another burst in this run.
    const std::string workspace = "burst-" + std::to_string(++burst);
    auto tasks = std::make_unique<server::BackgroundTasks>(Context::Background());
    server::turns::PostTurnOptions o;
    o.deps.emplace(server::TurnServicesOf(deps));
    o.cfg.workspace = workspace;
    o.cfg.provider_name = "stub";
    o.cfg.stderr = quiet;
    o.bus = bus;
    o.turns = d.turns.get();
    // The options hold a plain pointer. This iteration owns the tasks object and joins it before
    // leaving the scope.
    o.tasks = tasks.get();
    // Subscribed before the loop thread starts and before anything is published, so the first
    // event already has a buffer to land in.
    std::shared_ptr<events::Subscription> sub = bus->Subscribe(server::turns::kPostTurnSubscriberBuffer);
    // This clock covers publishing, the loop's handling and the persistence tasks. Setup and the
    // count queries stay outside it, whereas the time the benchmark library reports covers the
    // whole iteration.
    const auto start = std::chrono::steady_clock::now();
    std::thread loop([&] { server::turns::RunPostTurnLoop(Context::Background(), *sub, o); });
    for (int i = 0; i < kBurst; ++i) {
      // The payload is built on the publishing thread, so its cost spaces the events out a little
      // and gives the loop some time to empty the buffer.
      bus->Publish(events::NewEvent("agent", "agent", "turn.completed", events::Payload(BenchPayload(i))));
    }
    (void)bus->Close();  // the loop drains what its buffer holds, then ends
    // The loop is joined before the tasks because it is what starts them. Once it has ended no new
    // persistence task can appear, and Join then waits for those already started.
    loop.join();
    tasks->Join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read after the loop has ended and the publishing is over, so the number is final for this
    // burst.
    dropped += static_cast<double>(sub->Dropped());
    int64_t stored = 0;
    for (int a = 0; a < 8; ++a) {
      // Counts what reached the table instead of assuming that every event not dropped was stored.
      // A count that fails adds zero.
      stored += d.turns->CountByAgent(Context(), workspace, "agent-" + std::to_string(a)).value_or(0);
    }
    persisted += static_cast<double>(stored);
  }
  // All stored turns over the summed seconds of the bursts, so a longer burst weighs more than in
  // an average of separate rates. The two counters below are plain averages per burst.
  state.counters["persisted_per_s"] = seconds > 0 ? persisted / seconds : 0;
  state.counters["dropped_per_burst"] = dropped / static_cast<double>(state.iterations());
  state.counters["persisted_per_burst"] = persisted / static_cast<double>(state.iterations());
  std::fclose(quiet);
}
// The fixed count limits the run to three bursts and adds iterations:3 to the benchmark's name.
BENCHMARK(BM_PostTurnBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same number of turns stored one after another.
void BM_BareTurnAppend(benchmark::State& state) {
  PostTurnBenchDatabase& d = Db();
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      (void)d.turns->Append(Context(), {.workspace_id = "bare",
                                        .agent_id = "agent-" + std::to_string(i % 8),
                                        .input = "task",
                                        .output = "done",
                                        .tool_calls = "[]",
                                        .stop_reason = "end_turn",
                                        .input_tokens = 120,
                                        .output_tokens = 40,
                                        .context_breakdown = "{}"});
      // Counts calls, whatever Append returned: three iterations of 1,000 make 3,000.
      ++n;
    }
  }
  // kIsRate divides the count by the elapsed time when the run is reported, so n is passed as a
  // total.
  state.counters["appends_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareTurnAppend)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The names carry the suffixes from Iterations and UseRealTime. Changing either on a registration
// means changing it here too.
VELMAR_BENCH_MAIN({{"BM_PostTurnBurst/iterations:3/real_time", "BM_BareTurnAppend/iterations:3/real_time"}})
