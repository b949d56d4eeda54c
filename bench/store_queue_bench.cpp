// The turn queue's claim and the event log's append through the store, next
// to the same statements through bare libpq (one connection per thread) in
// the same run.
//
// DequeueNext: 8 threads claim from one agent's queue (they contend for the
// head and skip each other's locked rows) and from 8 agents' queues (one
// each). Every run claims from freshly seeded items, so no claim comes back
// empty. Append: 1, 4 and 8 threads; besides the time per call, the p50 and
// p99 latencies over all threads are printed at the end.
//
// Needs DATABASE_URL (scripts/with-postgres.sh sets one). Rows are written
// under agent and tenant ids of this process and removed on the way out.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "ratio_main.h"
#include "store/event_log.h"
#include "store/store.h"
#include "store/turn_queue_store.h"

namespace {

using velmar::base::Context;
using velmar::store::Store;

constexpr int kClaimThreads = 8;
constexpr int kClaimsPerThread = 300;
constexpr const char* kPayload = R"({"issue_id":"bench","attempt":1,"note":"appended by the store benchmark"})";

struct Shared {
  std::string url;
  std::string prefix;  // agent and tenant ids of this process start with it
  std::unique_ptr<Store> store;
};

Shared& Get() {
  static Shared* shared = [] {
    auto* s = new Shared;
    const char* url = std::getenv("DATABASE_URL");
    if (!url || !*url) {
      std::fprintf(stderr, "store_queue_bench: DATABASE_URL is not set (run it through scripts/with-postgres.sh)\n");
      std::exit(1);
    }
    s->url = url;
    s->prefix = "bench-" + std::to_string(getpid()) + "-";
    auto opened = Store::Open(Context(), s->url, {.max_connections = 16});
    if (!opened.ok()) {
      std::fprintf(stderr, "store_queue_bench: %s\n", opened.error().Message().c_str());
      std::exit(1);
    }
    s->store = std::move(*opened);
    std::atexit([] {
      Shared& sh = Get();
      const std::string like = sh.prefix + "%";
      (void)sh.store->Exec(Context(), "DELETE FROM agent_turn_queue WHERE agent_id LIKE ?", like);
      (void)sh.store->Exec(Context(), "DELETE FROM event_log WHERE tenant_id LIKE ?", like);
      sh.store->Close();
    });
    return s;
  }();
  return *shared;
}

PGconn* Connect(benchmark::State& state) {
  PGconn* conn = PQconnectdb(Get().url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) state.SkipWithError(PQerrorMessage(conn));
  return conn;
}

// --- DequeueNext ------------------------------------------------------------

std::atomic<int> run_counter{0};
std::string one_agent_run;    // the agent of the current one-agent run
std::string many_agents_run;  // the agents' common prefix of the current 8-agent run

// Seeds `count` queued items for the agent in one statement; ids and times
// follow the series, so the claim order is the insertion order.
void Seed(const std::string& agent, int count) {
  auto r = Get().store->Exec(
      Context(),
      "INSERT INTO agent_turn_queue (id, tenant_id, agent_id, input, status, created_at) "
      "SELECT ? || lpad(g::text, 8, '0'), ?, ?, 'hello', 'queued', ?::bigint + g FROM generate_series(1, ?) AS g",
      agent + "-item-", agent, agent, velmar::base::NowUnixNanos(), count);
  if (!r.ok()) {
    std::fprintf(stderr, "store_queue_bench: seed: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
}

// Thread 0 seeds before the loop; the other threads wait at the loop's start.
void SeedRun(benchmark::State& state, bool one_agent) {
  if (state.thread_index() == 0) {
    const std::string base = Get().prefix + "q" + std::to_string(run_counter.fetch_add(1));
    if (one_agent) {
      one_agent_run = base;
      Seed(base, kClaimThreads * kClaimsPerThread);
    } else {
      many_agents_run = base + "-";
      for (int i = 0; i < kClaimThreads; ++i) Seed(many_agents_run + std::to_string(i), kClaimsPerThread);
    }
  }
}

void DequeueThroughStore(benchmark::State& state, bool one_agent) {
  SeedRun(state, one_agent);
  velmar::store::TurnQueueStore queue = velmar::store::NewTurnQueueStore(*Get().store);
  int empty = 0;
  std::string agent;
  for (auto _ : state) {
    if (agent.empty()) {
      agent = one_agent ? one_agent_run : many_agents_run + std::to_string(state.thread_index());
    }
    auto r = queue.DequeueNext(Context(), agent, "run");
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    if (!r->found) ++empty;
  }
  if (empty > 0) state.SkipWithError("a claim found the queue empty");
  state.SetItemsProcessed(state.iterations());
}

// The statements DequeueNext runs, one after another on one connection.
void DequeueThroughLibpq(benchmark::State& state, bool one_agent) {
  SeedRun(state, one_agent);
  PGconn* conn = Connect(state);
  static const std::string kColumns =
      "id, tenant_id, agent_id, client_id, source, source_id, submitted_by, input, metadata, priority, status, "
      "run_id, error, created_at, started_at, finished_at, cancelled_at, last_heartbeat_at";
  const std::string head = "SELECT " + kColumns +
                           " FROM agent_turn_queue WHERE agent_id = $1 AND status = 'queued' "
                           "ORDER BY priority DESC, created_at ASC, id ASC LIMIT 1 FOR UPDATE SKIP LOCKED";
  const std::string mark =
      "UPDATE agent_turn_queue SET status = 'running', run_id = $1, started_at = $2, last_heartbeat_at = $3 "
      "WHERE id = $4 AND agent_id = $5 AND status = 'queued'";
  const std::string reread = "SELECT " + kColumns + " FROM agent_turn_queue WHERE agent_id = $1 AND id = $2";
  auto ok = [&](PGresult* r, ExecStatusType want) {
    const bool good = PQresultStatus(r) == want;
    if (!good) state.SkipWithError(PQerrorMessage(conn));
    return good;
  };
  int empty = 0;
  std::string agent;
  for (auto _ : state) {
    if (agent.empty()) {
      agent = one_agent ? one_agent_run : many_agents_run + std::to_string(state.thread_index());
    }
    PGresult* r = PQexec(conn, "BEGIN");
    bool good = ok(r, PGRES_COMMAND_OK);
    PQclear(r);
    if (!good) break;
    const char* head_args[] = {agent.c_str()};
    r = PQexecParams(conn, head.c_str(), 1, nullptr, head_args, nullptr, nullptr, 0);
    good = ok(r, PGRES_TUPLES_OK);
    const bool found = good && PQntuples(r) > 0;
    const std::string id = found ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    if (found) {
      const std::string now = std::to_string(velmar::base::NowUnixNanos());
      const char* mark_args[] = {"run", now.c_str(), now.c_str(), id.c_str(), agent.c_str()};
      r = PQexecParams(conn, mark.c_str(), 5, nullptr, mark_args, nullptr, nullptr, 0);
      good = good && ok(r, PGRES_COMMAND_OK);
      PQclear(r);
      const char* reread_args[] = {agent.c_str(), id.c_str()};
      r = PQexecParams(conn, reread.c_str(), 2, nullptr, reread_args, nullptr, nullptr, 0);
      good = good && ok(r, PGRES_TUPLES_OK);
      PQclear(r);
    } else {
      ++empty;
    }
    r = PQexec(conn, good ? "COMMIT" : "ROLLBACK");
    PQclear(r);
    if (!good) break;
  }
  PQfinish(conn);
  if (empty > 0) state.SkipWithError("a claim found the queue empty");
  state.SetItemsProcessed(state.iterations());
}

void BM_DequeueStore_OneAgent(benchmark::State& state) { DequeueThroughStore(state, true); }
void BM_DequeueLibpq_OneAgent(benchmark::State& state) { DequeueThroughLibpq(state, true); }
void BM_DequeueStore_EightAgents(benchmark::State& state) { DequeueThroughStore(state, false); }
void BM_DequeueLibpq_EightAgents(benchmark::State& state) { DequeueThroughLibpq(state, false); }

// --- Append -----------------------------------------------------------------

// Per-call latencies of every thread of a run, by benchmark name.
std::mutex latencies_mu;
std::map<std::string, std::vector<double>> latencies;  // microseconds

std::string LatencyKey(const benchmark::State& state, const std::string& name) {
  return name + "/threads:" + std::to_string(state.threads());
}

// The library runs a benchmark a few times to settle its iteration count;
// only the last run's samples are kept. Thread 0 clears them before the
// loop, which the other threads of the run pass only after it.
void StartLatencies(const benchmark::State& state, const std::string& name) {
  if (state.thread_index() != 0) return;
  std::lock_guard<std::mutex> lock(latencies_mu);
  latencies[LatencyKey(state, name)].clear();
}

void RecordLatencies(const benchmark::State& state, const std::string& name, const std::vector<double>& mine) {
  std::lock_guard<std::mutex> lock(latencies_mu);
  std::vector<double>& all = latencies[LatencyKey(state, name)];
  all.insert(all.end(), mine.begin(), mine.end());
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void PrintLatencies() {
  std::lock_guard<std::mutex> lock(latencies_mu);
  if (latencies.empty()) return;
  std::printf("\nevent-log append latency over all threads (microseconds):\n");
  for (auto& [name, samples] : latencies) {
    const double p50 = Percentile(samples, 0.50);
    const double p99 = Percentile(samples, 0.99);
    std::printf("  %-40s p50 %8.1f   p99 %8.1f   (%zu calls)\n", name.c_str(), p50, p99, samples.size());
  }
}

std::string AppendTenant(benchmark::State& state) {
  return Get().prefix + "t" + std::to_string(state.thread_index());
}

void BM_AppendStore(benchmark::State& state) {
  velmar::store::EventLog log = velmar::store::NewEventLog(*Get().store);
  const Context ctx = velmar::store::WithTenantID(Context(), AppendTenant(state));
  StartLatencies(state, "BM_AppendStore");
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = log.Append(ctx, "bench-actor", "issue.completed", kPayload);
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  RecordLatencies(state, "BM_AppendStore", mine);
}

std::atomic<int64_t> reference_id{0};

// The insert Append runs, with a counter for the id.
void BM_AppendLibpq(benchmark::State& state) {
  PGconn* conn = Connect(state);
  const std::string tenant = AppendTenant(state);
  const char* sql =
      "INSERT INTO event_log (id, tenant_id, actor_id, type, payload, created_at) VALUES ($1, $2, $3, $4, $5, $6)";
  StartLatencies(state, "BM_AppendLibpq");
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string id = Get().prefix + "e" + std::to_string(reference_id.fetch_add(1));
    const std::string now = std::to_string(velmar::base::NowUnixNanos());
    const char* args[] = {id.c_str(), tenant.c_str(), "bench-actor", "issue.completed", kPayload, now.c_str()};
    PGresult* r = PQexecParams(conn, sql, 6, nullptr, args, nullptr, nullptr, 0);
    const bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!good) {
      state.SkipWithError(PQerrorMessage(conn));
      break;
    }
  }
  PQfinish(conn);
  RecordLatencies(state, "BM_AppendLibpq", mine);
}

[[maybe_unused]] const int kLatencyPrinter = [] {
  std::atexit(PrintLatencies);
  return 0;
}();

BENCHMARK(BM_DequeueStore_OneAgent)->UseRealTime()->Threads(kClaimThreads)->Iterations(kClaimsPerThread);
BENCHMARK(BM_DequeueLibpq_OneAgent)->UseRealTime()->Threads(kClaimThreads)->Iterations(kClaimsPerThread);
BENCHMARK(BM_DequeueStore_EightAgents)->UseRealTime()->Threads(kClaimThreads)->Iterations(kClaimsPerThread);
BENCHMARK(BM_DequeueLibpq_EightAgents)->UseRealTime()->Threads(kClaimThreads)->Iterations(kClaimsPerThread);
BENCHMARK(BM_AppendStore)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_AppendLibpq)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

}  // namespace

VELMAR_BENCH_MAIN({
    {"BM_DequeueStore_OneAgent/iterations:300/real_time/threads:8",
     "BM_DequeueLibpq_OneAgent/iterations:300/real_time/threads:8"},
    {"BM_DequeueStore_EightAgents/iterations:300/real_time/threads:8",
     "BM_DequeueLibpq_EightAgents/iterations:300/real_time/threads:8"},
    {"BM_AppendStore/real_time/threads:1", "BM_AppendLibpq/real_time/threads:1"},
    {"BM_AppendStore/real_time/threads:4", "BM_AppendLibpq/real_time/threads:4"},
    {"BM_AppendStore/real_time/threads:8", "BM_AppendLibpq/real_time/threads:8"},
})
