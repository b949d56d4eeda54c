// The turn path's costs:
// - Publish through the daemon's event sink (event log, chat timeline, run
//   mark, handed to its writer, which stores them in batches of one
//   statement) at 1, 4 and 8 threads, beside the same three records written
//   directly through the stores (four statements and a transaction) in the
//   same run. Once the sink's buffer is full a publisher waits for room, so
//   a long run measures the writer's rate.
// - A 10,000-delta turn fanned out to 20 GET /v1/events readers over real
//   HTTP on 127.0.0.1, beside 20 plain bus subscribers: the time until every
//   reader has every delta (published in steps of 100, inside the 128-event
//   buffers, so nothing is dropped and the figure is a rate, not a loss).
// Needs DATABASE_URL (scripts/with-postgres.sh sets one).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "events/event_bus.h"
#include "httpserver/router.h"
#include "httpserver/server.h"
#include "ratio_main.h"
#include "server/core/daemon_state.h"
#include "server/core/route_policy.h"
#include "server/core/server_deps.h"
#include "server/domain_services.h"
#include "server/turns/event_sink.h"
#include "server/turns/turn_routes.h"
#include "store/store.h"
#include "testsupport/http_test_client.h"
#include "testsupport/testsupport.h"

namespace {

using velmar::base::Context;
namespace events = velmar::events;
namespace server = velmar::server;
namespace store = velmar::store;

struct Database {
  std::unique_ptr<store::Store> db;
  std::unique_ptr<store::EventLog> log;
  std::unique_ptr<store::ChatEventStore> chats;
  std::unique_ptr<store::AgentRunStore> runs;
};

Database& Db() {
  static Database* d = [] {
    auto* out = new Database;
    const char* url = std::getenv("DATABASE_URL");
    if (!url || !*url) {
      std::fprintf(stderr, "turn_path_bench: DATABASE_URL is not set (run it through scripts/with-postgres.sh)\n");
      std::exit(1);
    }
    auto opened = store::Store::Open(Context(), url, {.max_connections = 24});
    if (!opened.ok()) {
      std::fprintf(stderr, "turn_path_bench: %s\n", opened.error().Message().c_str());
      std::exit(1);
    }
    out->db = std::move(*opened);
    out->log = std::make_unique<store::EventLog>(*out->db);
    out->chats = std::make_unique<store::ChatEventStore>(*out->db);
    out->runs = std::make_unique<store::AgentRunStore>(*out->db);
    // A fresh cluster is slow for its first thousand statements (catalogue
    // caches, the first checkpoints): warm it so neither side pays that.
    auto run = out->runs->Start(Context(), {.workspace_id = "bench", .agent_id = "warm"});
    const Context tenant = store::WithTenantID(Context(), "warm");
    for (int i = 0; i < 2000 && run.ok(); ++i) {
      (void)out->log->Append(tenant, "warm", "turn.started", "{}");
      (void)out->chats->Append(Context(), {.workspace_id = "bench", .agent_id = "warm", .type = "turn.started"});
      (void)out->runs->MarkRunning(Context(), run->id);
    }
    return out;
  }();
  return *d;
}

std::string RunFor(int thread) {
  auto run = Db().runs->Start(Context(), {.workspace_id = "bench", .agent_id = "agent-" + std::to_string(thread)});
  return run.ok() ? run->id : std::string();
}

void BM_SinkPublish(benchmark::State& state) {
  Database& d = Db();
  static events::EventBus bus;
  if (state.thread_index() == 0) {
    server::turns::EventSinkOptions o;
    o.database = d.db.get();
    o.event_log = d.log.get();
    o.chat_events = d.chats.get();
    o.agent_runs = d.runs.get();
    o.workspace_id = "bench";
    bus.SetSink(server::turns::NewEventPersistenceSink(std::move(o)));
  }
  const std::string agent = "agent-" + std::to_string(state.thread_index());
  const std::string payload = R"({"run_id":")" + RunFor(state.thread_index()) + R"(","input":"hello"})";
  for (auto _ : state) bus.Publish(events::NewEvent(agent, agent, "turn.started", events::Payload(payload)));
}

void BM_DirectInserts(benchmark::State& state) {
  Database& d = Db();
  const std::string agent = "agent-" + std::to_string(state.thread_index());
  const std::string run_id = RunFor(state.thread_index());
  const std::string payload = R"({"run_id":")" + run_id + R"(","input":"hello"})";
  const Context tenant = store::WithTenantID(Context(), agent);
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.log->Append(tenant, agent, "turn.started", payload));
    benchmark::DoNotOptimize(d.chats->Append(
        Context(),
        {.workspace_id = "bench", .agent_id = agent, .type = "turn.started", .source = "user", .payload = payload}));
    benchmark::DoNotOptimize(d.runs->MarkRunning(Context(), run_id));
  }
}

// Runs first and is not compared: the first figure of a run on a fresh
// cluster pays its warm-up, whichever side it measures.
void BM_WarmUp(benchmark::State& state) { BM_DirectInserts(state); }
BENCHMARK(BM_WarmUp)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DirectInserts)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_SinkPublish)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

constexpr int kSubscribers = 20;
constexpr int kDeltas = 10'000;
constexpr int kStep = 100;

events::Event Delta(int i) {
  return events::NewEvent(
      "agent", "system", "workflow.chat.delta",
      events::Payload(R"({"agent_id":"agent","event":{"type":"text.delta","text":"d)" + std::to_string(i) + R"("}})"));
}

// Publishes the turn in steps, each once every reader has the previous one.
void PublishPaced(events::EventBus& bus, const std::vector<std::atomic<int>>& got) {
  for (int sent = 0; sent < kDeltas;) {
    for (int k = 0; k < kStep; ++k) bus.Publish(Delta(sent++));
    for (const auto& g : got) {
      while (g.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
  }
}

void BM_EventsOverHTTP(benchmark::State& state) {
  velmar::testsupport::TempDir home;
  server::ServerDeps deps;
  deps.home_dir = home.path();
  deps.bus = std::make_shared<events::EventBus>();
  auto token = server::EnsureDaemonToken(server::DaemonTokenPath(home.path()));
  server::turns::TurnServices services = server::TurnServicesOf(deps);
  velmar::httpserver::Router router;
  (void)router.Handle("GET", "/v1/events",
                      server::RequireHTTPAuth(deps, server::AuthScope::kStream, server::turns::HandleEvents(services)),
                      {});
  velmar::httpserver::Server http(std::move(router));
  auto addr = http.Listen("127.0.0.1:0");
  if (!token.ok() || !addr.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::thread serve([&] { (void)http.Serve(); });
  for (auto _ : state) {
    std::vector<std::unique_ptr<velmar::testsupport::HttpTestClient>> clients;
    for (int i = 0; i < kSubscribers; ++i) {
      auto c = velmar::testsupport::HttpTestClient::Connect(*addr);
      if (!c.ok()) break;
      (void)(*c)->SendRequest("GET", "/v1/events", {{"Authorization", "Bearer " + *token}});
      (void)(*c)->ReadResponseHead();
      clients.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the subscriptions follow the heads
    std::vector<std::atomic<int>> got(clients.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < clients.size(); ++i) {
      readers.emplace_back([&, i] {
        while (got[i].load() < kDeltas) {
          auto chunk = clients[i]->ReadChunk(std::chrono::seconds(10));
          if (!chunk.ok() || chunk->empty()) {
            got[i].store(kDeltas);  // gave up; the figure shows it
            return;
          }
          got[i].fetch_add(1, std::memory_order_release);
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    PublishPaced(*deps.bus, got);
    const auto end = std::chrono::steady_clock::now();
    for (auto& r : readers) r.join();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.counters["deltas_per_s_per_subscriber"] =
        benchmark::Counter(kDeltas, benchmark::Counter::kIsIterationInvariantRate);
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  http.Close();
  serve.join();
}

void BM_EventsOnBus(benchmark::State& state) {
  events::EventBus bus;
  for (auto _ : state) {
    std::vector<std::shared_ptr<events::Subscription>> subs;
    for (int i = 0; i < kSubscribers; ++i) subs.push_back(bus.Subscribe(server::turns::kEventStreamBuffer));
    std::vector<std::atomic<int>> got(subs.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < subs.size(); ++i) {
      readers.emplace_back([&, i] {
        while (got[i].load() < kDeltas) {
          auto ev = subs[i]->Receive(Context());
          if (!ev.ok()) return;
          benchmark::DoNotOptimize(events::MarshalEvent(*ev));
          got[i].fetch_add(1, std::memory_order_release);
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    PublishPaced(bus, got);
    const auto end = std::chrono::steady_clock::now();
    for (auto& r : readers) r.join();
    for (auto& s : subs) bus.Unsubscribe(s);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.counters["deltas_per_s_per_subscriber"] =
        benchmark::Counter(kDeltas, benchmark::Counter::kIsIterationInvariantRate);
  }
}

BENCHMARK(BM_EventsOverHTTP)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsOnBus)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_SinkPublish/real_time/threads:1", "BM_DirectInserts/real_time/threads:1"},
                   {"BM_SinkPublish/real_time/threads:4", "BM_DirectInserts/real_time/threads:4"},
                   {"BM_SinkPublish/real_time/threads:8", "BM_DirectInserts/real_time/threads:8"},
                   {"BM_EventsOverHTTP/iterations:3/manual_time", "BM_EventsOnBus/iterations:3/manual_time"}})
