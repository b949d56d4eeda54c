// The store's own cost on top of the database: a one-row insert and a point
// select through Store (rebinding, parameter binding, the pool), next to the
// same statements through bare libpq, one connection per thread, in the
// same run. Needs DATABASE_URL (scripts/with-postgres.sh sets one).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ratio_main.h"
#include "store/store.h"

namespace {

using velmar::base::Context;
using velmar::store::Store;

// Times single-row inserts and primary-key selects against a scratch table, once through Store and
// once through plain libpq. All benchmark threads share one Store and one table, set up on the
// first call of Get and dropped at process exit. The libpq functions take only the URL and table
// name from that shared state and open a connection of their own. Both insert benchmarks draw ids
// from one counter, and both select benchmarks read the same seeded row.
struct Shared {
  std::string url;
  std::string table;
  std::unique_ptr<Store> store;
};

Shared& Get() {
  // Initialization of a local static runs once even when several benchmark threads arrive
  // together; the others wait for it. The object is never deleted, so the exit handler can still
  // use it.
  static Shared* shared = [] {
    auto* s = new Shared;
    const char* url = std::getenv("DATABASE_URL");
    if (!url || !*url) {
      std::fprintf(stderr, "store_bench: DATABASE_URL is not set (run it through scripts/with-postgres.sh)\n");
      std::exit(1);
    }
    s->url = url;
    // The process id keeps runs that share a database from using each other's table.
    s->table = "bench_store_" + std::to_string(getpid());
    // The pool limit of 16 is above the largest thread count used below, 8, leaving room for one
    // connection per thread.
    auto opened = Store::Open(Context(), s->url, {.max_connections = 16});
    if (!opened.ok()) {
      std::fprintf(stderr, "store_bench: %s\n", opened.error().Message().c_str());
      std::exit(1);
    }
    s->store = std::move(*opened);
    // The table name is ours (digits only after the prefix).
    auto made = s->store->Exec(Context(), "CREATE TABLE " + s->table + " (id TEXT PRIMARY KEY, n BIGINT NOT NULL)");
    // This is the row the select benchmarks read. Inserted keys are "s" or "p" followed by digits,
    // so they cannot collide with "point".
    auto seeded = s->store->Exec(Context(), "INSERT INTO " + s->table + " (id, n) VALUES (?, ?)", "point", 42);
    if (!made.ok() || !seeded.ok()) {
      std::fprintf(stderr, "store_bench: setup failed\n");
      std::exit(1);
    }
    // Registered after the last failure exit of the setup: a handler running while the static is
    // still being initialized would enter Get again. The table has to be dropped before the store
    // is closed.
    std::atexit([] {
      Shared& sh = Get();
      (void)sh.store->Exec(Context(), "DROP TABLE IF EXISTS " + sh.table);
      sh.store->Close();
    });
    return s;
  }();
  return *shared;
}

// Never reset, because the library calls a benchmark function several times while settling the
// iteration count, and a restarted counter would repeat primary keys.
std::atomic<int64_t> next_id{0};

void BM_StoreInsert(benchmark::State& state) {
  Shared& s = Get();
  const std::string sql = "INSERT INTO " + s.table + " (id, n) VALUES (?, ?)";
  for (auto _ : state) {
    const int64_t id = next_id.fetch_add(1);
    auto r = s.store->Exec(Context(), sql, "s" + std::to_string(id), id);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}

void BM_StorePointSelect(benchmark::State& state) {
  Shared& s = Get();
  const std::string sql = "SELECT n FROM " + s.table + " WHERE id = ?";
  for (auto _ : state) {
    auto r = s.store->QueryRow(Context(), sql, "point");
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r->Int64(0));
  }
}

// Reference: one libpq connection per thread, the same statements.
void BM_LibpqInsert(benchmark::State& state) {
  Shared& s = Get();
  // Connecting happens outside the timed loop. A failed connection surfaces at the first
  // statement, whose result status is then an error.
  PGconn* conn = PQconnectdb(s.url.c_str());
  const std::string sql = "INSERT INTO " + s.table + " (id, n) VALUES ($1, $2)";
  for (auto _ : state) {
    const int64_t id = next_id.fetch_add(1);
    const std::string key = "p" + std::to_string(id), n = std::to_string(id);
    // The array only points into key and n, so both must live until PQexecParams returns. With
    // null formats the parameters travel as text, and id 42 is sent as "42".
    const char* values[] = {key.c_str(), n.c_str()};
    PGresult* r = PQexecParams(conn, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError(PQerrorMessage(conn));
    // The caller owns every PGresult, so it is released in each iteration, after failures too.
    PQclear(r);
  }
  PQfinish(conn);
}

void BM_LibpqPointSelect(benchmark::State& state) {
  Shared& s = Get();
  PGconn* conn = PQconnectdb(s.url.c_str());
  const std::string sql = "SELECT n FROM " + s.table + " WHERE id = $1";
  const char* values[] = {"point"};
  for (auto _ : state) {
    PGresult* r = PQexecParams(conn, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) state.SkipWithError(PQerrorMessage(conn));
    benchmark::DoNotOptimize(std::atoll(PQgetvalue(r, 0, 0)));
    PQclear(r);
  }
  PQfinish(conn);
}

// Wall-clock time is used because CPU time would leave out the wait for the server. UseRealTime
// and Threads also extend the names, giving for example BM_StoreInsert/real_time/threads:4.
BENCHMARK(BM_StoreInsert)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_LibpqInsert)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_StorePointSelect)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_LibpqPointSelect)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

}  // namespace

// Each pair compares equal thread counts, so both sides face the same level of concurrency. A
// ratio of 1.20x means the store took 20% longer than libpq.
VELMAR_BENCH_MAIN({
    {"BM_StoreInsert/real_time/threads:1", "BM_LibpqInsert/real_time/threads:1"},
    {"BM_StoreInsert/real_time/threads:4", "BM_LibpqInsert/real_time/threads:4"},
    {"BM_StoreInsert/real_time/threads:8", "BM_LibpqInsert/real_time/threads:8"},
    {"BM_StorePointSelect/real_time/threads:1", "BM_LibpqPointSelect/real_time/threads:1"},
    {"BM_StorePointSelect/real_time/threads:4", "BM_LibpqPointSelect/real_time/threads:4"},
    {"BM_StorePointSelect/real_time/threads:8", "BM_LibpqPointSelect/real_time/threads:8"},
})
