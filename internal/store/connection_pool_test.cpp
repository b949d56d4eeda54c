/*
 * Runs the store and its connection pool against a real PostgreSQL database: threads sharing few
 * connections, transactions, a connection killed by the server, waits and statements cut short by
 * their context, closing, parameter values and lock timeouts. A test opens its own Store on the
 * fixture's database address, drives it through queries and transactions, and then reads the
 * pool's counters or the server's process ids to see which connections were used. Where the server
 * has to be watched or disturbed independently, a plain libpq connection is opened beside the
 * store, so that it takes no slot of the pool under test.
 */
#include "store/connection_pool.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_database.h"
#include "testsupport/testsupport.h"

namespace velmar::store {
namespace {

using base::Context;
using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { url_ = MigratedTestDatabaseURL(); }
  // Returns null after recording the failure, so callers must assert on the pointer before using
  // it. Passing 0 leaves the size to the pool's default.
  std::unique_ptr<Store> Open(int max_connections) {
    auto s = Store::Open(Context(), url_, StoreOptions{.max_connections = max_connections});
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // Asks through the given Querier, so for a transaction the answer names the server process
  // behind that transaction's connection. A failed query gives 0, which is no backend's id.
  int64_t BackendPid(Querier& q) {
    auto row = q.QueryRow(Context(), "SELECT pg_backend_pid()");
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return row.ok() ? row->Int64(0) : 0;
  }
  std::string url_;
};

// Four times as many threads as connections, so threads have to wait for one another and
// connections change hands constantly. A result delivered to the wrong borrower would show up as a
// wrong number or tag.
TEST_F(PoolTest, SixteenThreadsShareThePoolWithoutCrossTalk) {
  auto store = Open(4);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Exec(Context(), "CREATE TABLE hits (thread BIGINT NOT NULL, n BIGINT NOT NULL, tag TEXT NOT NULL)").ok());
  constexpr int kThreads = 16, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
        // The number identifies thread and round: thread 3 in round 7 expects 3007. Rounds stay
        // below 1000, so two threads can never expect the same value.
        auto row = store->QueryRow(Context(), "SELECT ?::bigint * 1000 + ?::bigint, ?::text", t, i, tag);
        if (!row.ok() || row->Int64(0) != t * 1000 + i || row->Text(1) != tag) ++failures;
        auto n = store->Exec(Context(), "INSERT INTO hits (thread, n, tag) VALUES (?, ?, ?)", t, i, tag);
        if (!n.ok() || *n != 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(store->pool().open_connections(), 4);
  // Checks from the table itself that nothing was lost or written twice: a thread must have 40
  // rows, and 40 different tags among them.
  auto rows = store->Query(Context(), "SELECT thread, count(*), count(DISTINCT tag) FROM hits GROUP BY thread");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), static_cast<size_t>(kThreads));
  for (const Row& row : *rows) {
    EXPECT_EQ(row.Int64(1), kRounds);
    EXPECT_EQ(row.Int64(2), kRounds);
  }
}

TEST_F(PoolTest, TransactionsCommitRollBackAndStayOnOneConnection) {
  auto store = Open(2);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Exec(Context(), "CREATE TABLE t (k TEXT PRIMARY KEY)").ok());
  {
    auto tx = store->Begin(Context());
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    // The process id is read before and after the insert; a change would mean that statements of
    // one transaction ran on different connections.
    int64_t pid = BackendPid(**tx);
    ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO t VALUES (?)", "kept").ok());
    EXPECT_EQ(BackendPid(**tx), pid);
    EXPECT_TRUE((*tx)->Commit().ok());
    // A finished transaction has no connection left to commit on, so a second Commit must report
    // kErrClosed rather than succeed again.
    EXPECT_TRUE(base::Is((*tx)->Commit(), base::kErrClosed));
  }
  {
    auto tx = store->Begin(Context());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO t VALUES (?)", "rolled").ok());
    EXPECT_TRUE((*tx)->Rollback().ok());
  }
  {
    auto tx = store->Begin(Context());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO t VALUES (?)", "dropped").ok());
    // Destroyed unfinished: rolled back.
  }
  {
    // A failed statement aborts the transaction; COMMIT must not look like success.
    auto tx = store->Begin(Context());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO t VALUES (?)", "lost").ok());
    // "kept" was committed by the first block, so the primary key rejects it here and the server
    // marks the whole transaction as failed, including the valid insert of "lost".
    auto dup = (*tx)->Exec(Context(), "INSERT INTO t VALUES (?)", "kept");
    EXPECT_TRUE(base::Is(dup.error(), kErrUniqueViolation)) << dup.error().Message();
    // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error, so Commit
    // has to notice that outcome itself.
    EXPECT_FALSE((*tx)->Commit().ok());
  }
  auto rows = store->Query(Context(), "SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), "kept");
  // Equal counts mean that no connection is still borrowed: commit, rollback, destruction and the
  // failed commit all gave theirs back.
  EXPECT_EQ(store->pool().open_connections(), store->pool().idle_connections());
}

TEST_F(PoolTest, ConnectionKilledByTheServerIsReplaced) {
  auto store = Open(2);
  ASSERT_TRUE(store);
  // Two connections, both idle afterwards.
  int64_t victim = 0, survivor = 0;
  {
    // Both transactions are open at the same time, which forces the pool to create two connections
    // with different process ids.
    auto a = store->Begin(Context());
    auto b = store->Begin(Context());
    ASSERT_TRUE(a.ok() && b.ok());
    victim = BackendPid(**a);
    survivor = BackendPid(**b);
    ASSERT_TRUE((*a)->Commit().ok());
    ASSERT_TRUE((*b)->Commit().ok());
  }
  ASSERT_EQ(store->pool().idle_connections(), 2);

  PGconn* admin = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
  // Runs one statement on the admin connection and returns its first value as text, or an empty
  // string when no row came back.
  auto one = [&](const std::string& sql) {
    PGresult* r = PQexec(admin, sql.c_str());
    std::string v = PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  };
  EXPECT_EQ(one("SELECT pg_terminate_backend(" + std::to_string(victim) + ")"), "t");
  // pg_terminate_backend returns once the signal is sent, not when the process is gone. Polling
  // until the id has left pg_stat_activity makes sure that the pool really meets a dead connection
  // below.
  const std::string alive = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(victim);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (one(alive) != "0" && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  PQfinish(admin);

  // Both slots work again: the dead one is noticed before reuse and remade.
  std::set<int64_t> pids;
  // Holding two transactions per round uses both slots, so the dead one cannot stay hidden behind
  // the healthy one. They are rolled back at the end of the round, which frees the slots for the
  // next.
  for (int round = 0; round < 3; ++round) {
    auto a = store->Begin(Context());
    auto b = store->Begin(Context());
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    pids.insert(BackendPid(**a));
    pids.insert(BackendPid(**b));
  }
  EXPECT_FALSE(pids.count(victim));
  // The healthy connection must still be in use: replacing the dead one is no reason to discard
  // the other.
  EXPECT_TRUE(pids.count(survivor));
  EXPECT_LE(store->pool().open_connections(), 2);
}

TEST_F(PoolTest, WaitingForAConnectionEndsWithTheContext) {
  auto store = Open(1);
  ASSERT_TRUE(store);
  auto held = store->Begin(Context());  // the only connection
  ASSERT_TRUE(held.ok());

  auto timeout = base::WithTimeout(Context(), 150ms);
  auto start = std::chrono::steady_clock::now();
  auto r = store->Exec(timeout.ctx, "SELECT 1");
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded)) << r.error().Message();
  // A generous bound for slow machines; it only has to tell a wait that ended with its 150 ms
  // deadline from one that hung.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Cancelled from another thread while waiting.
  auto cancellable = base::WithCancel(Context());
  std::atomic<bool> done{false};
  base::Error err;
  std::thread waiter([&] {
    err = store->Exec(cancellable.ctx, "SELECT 1").error();
    done = true;
  });
  // The cancel may arrive before the waiter starts to wait or during the wait. The held
  // transaction occupies the only connection in both cases, so the statement can end only with
  // kErrCanceled.
  cancellable.cancel();
  waiter.join();
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Message();

  // A waiter is served as soon as the connection comes back.
  std::thread second([&] { err = store->Exec(Context(), "SELECT 1").error(); });
  // Commit itself has to give the connection back, because the transaction object lives until the
  // end of the test and its destructor would come too late for the waiter.
  ASSERT_TRUE((*held)->Commit().ok());
  second.join();
  EXPECT_TRUE(err.ok()) << err.Message();
}

TEST_F(PoolTest, CancelledContextStopsARunningStatement) {
  auto store = Open(2);
  ASSERT_TRUE(store);
  auto timeout = base::WithTimeout(Context(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = store->Exec(timeout.ctx, "SELECT pg_sleep(10)");
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // the statement sleeps 10 s

  // Explicit cancel from another thread once the sleep is running.
  auto cancellable = base::WithCancel(Context());
  base::Error err;
  std::thread sleeper([&] { err = store->Exec(cancellable.ctx, "SELECT pg_sleep(10)").error(); });
  // Waits until the server reports the sleep as active, so the cancel hits a running statement and
  // not the wait for a connection. The poll uses the pool's second connection, and it does not
  // count itself because the text it looks for is passed as a parameter.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto n = store->QueryRow(Context(), "SELECT count(*) FROM pg_stat_activity WHERE query = ? AND state = ?",
                                 "SELECT pg_sleep(10)", "active");
        return n.ok() && n->Int64(0) > 0;
      },
      20s, "the sleeping statement"));
  start = std::chrono::steady_clock::now();
  cancellable.cancel();
  sleeper.join();
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // the statement sleeps 10 s

  // The store goes on working.
  auto ok = store->QueryRow(Context(), "SELECT 7");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Int64(0), 7);
}

TEST_F(PoolTest, ClosedStoreRefusesWork) {
  auto store = Open(2);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Close().ok());
  auto r = store->Exec(Context(), "SELECT 1");
  EXPECT_TRUE(base::Is(r.error(), base::kErrClosed)) << r.error().Message();
  // Nothing was borrowed when the store closed, so no connection may be left open.
  EXPECT_EQ(store->pool().open_connections(), 0);
}

TEST_F(PoolTest, ValuesRoundTripAsParameters) {
  auto store = Open(2);
  ASSERT_TRUE(store);
  const std::string hostile = "x'); DROP TABLE t; --";
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once. The bytes also include one that is not valid UTF-8 and a question mark, the placeholder
  // character.
  const std::string bytes("\0\x01\xff?", 4);
  // The large number is -(2^53 + 1), which a double cannot hold, so a detour through floating
  // point would change it. Both nullptr and an empty optional stand for NULL.
  auto row = store->QueryRow(Context(), "SELECT ?::text, ?::bigint, ?::bigint, ?::integer, ?::double precision, ?::bytea, ?::text",
                             hostile, int64_t{-9007199254740993}, nullptr, true, 0.25, Param::Bytes(bytes),
                             std::optional<std::string>());
  ASSERT_TRUE(row.ok()) << row.error().Message();
  std::string text;
  int64_t big = 0;
  // Starts with a value, as does the optional string below, so the test fails if Scan leaves the
  // target of a NULL column untouched.
  std::optional<int64_t> missing = 5;
  bool flag = false;
  double real = 0;
  std::optional<std::string> none = "x";
  EXPECT_EQ(row->Columns(), 7);
  EXPECT_EQ(row->Bytes(5), bytes);
  // Scan: count must match; NULL reads as no value.
  EXPECT_FALSE(row->Scan(&text, &big).ok());
  std::string raw_bytes;
  ASSERT_TRUE(row->Scan(&text, &big, &missing, &flag, &real, &raw_bytes, &none).ok());
  EXPECT_EQ(text, hostile);
  EXPECT_EQ(big, -9007199254740993);
  EXPECT_FALSE(missing.has_value());
  EXPECT_TRUE(flag);
  EXPECT_EQ(real, 0.25);
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(row->IsNull(2));

  auto empty = store->QueryRow(Context(), "SELECT 1 WHERE false");
  EXPECT_TRUE(base::Is(empty.error(), kErrNoRows));
  EXPECT_EQ(empty.error().Message(), "sql: no rows in result set");

  // The query itself succeeds; only reading the text as an integer fails, so the error has to come
  // from Scan.
  auto bad = store->QueryRow(Context(), "SELECT 'abc'");
  ASSERT_TRUE(bad.ok());
  int64_t n = 0;
  EXPECT_FALSE(bad->Scan(&n).ok());
}

// Callers stuck behind a row lock that nobody releases must not take the
// whole store with them: the default pool has room for them and the rest of
// the daemon, and each stuck statement gives up after the lock timeout
// instead of holding its connection for as long as the lock lasts.
TEST_F(PoolTest, ConcurrencyCallersStuckOnARowLockLeaveTheStoreWorking) {
  auto opened = Store::Open(Context(), url_, StoreOptions{.lock_timeout = 2s});
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  Store& store = **opened;
  EXPECT_EQ(store.pool().max_connections(), kDefaultMaxConnections);
  auto server_max = store.QueryRow(Context(), "SELECT current_setting('max_connections')::int");
  ASSERT_TRUE(server_max.ok()) << server_max.error().Message();
  EXPECT_LT(kDefaultMaxConnections, server_max->Int64(0));

  ASSERT_TRUE(store.Exec(Context(), "CREATE TABLE task (id INT PRIMARY KEY, n INT)").ok());
  ASSERT_TRUE(store.Exec(Context(), "INSERT INTO task VALUES (1, 0)").ok());
  auto holder = store.Begin(Context()).value();
  // FOR UPDATE keeps the row locked until this transaction ends, which happens only after the
  // stuck threads have been joined.
  ASSERT_TRUE(holder->Query(Context(), "SELECT n FROM task WHERE id = 1 FOR UPDATE").ok());

  // With the holder this takes 17 of the 32 default connections, which leaves room for the
  // unrelated query below.
  constexpr int kStuck = 16;
  std::vector<base::Error> errors(kStuck);
  std::vector<std::thread> stuck;
  for (int i = 0; i < kStuck; ++i) {
    stuck.emplace_back([&, i] {
      // Far longer than the 2 s lock timeout, so the server's timeout ends the statement first and
      // the error is kErrLockTimeout, not an expired deadline.
      auto bounded = base::WithTimeout(Context(), 30s);
      errors[i] = store.Exec(bounded.ctx, "UPDATE task SET n = n + 1 WHERE id = 1").error();
    });
  }
  // Watched from a connection of the test's own: the store's pool is what
  // is under test.
  PGconn* watcher = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(watcher), CONNECTION_OK) << PQerrorMessage(watcher);
  testsupport::WaitUntil(
      [&] {
        PGresult* r = PQexec(watcher, "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
        const int waiting = PQntuples(r) == 1 ? std::atoi(PQgetvalue(r, 0, 0)) : 0;
        PQclear(r);
        return waiting == kStuck;
      },
      20s, "every stuck update waiting on the lock");
  PQfinish(watcher);

  // Unrelated work goes on while they wait.
  auto bounded = base::WithTimeout(Context(), 10s);
  // A plain read is not blocked by a row lock in PostgreSQL, so this query needs nothing but a
  // free connection.
  auto count = store.QueryRow(bounded.ctx, "SELECT COUNT(*) FROM task");
  EXPECT_TRUE(count.ok()) << count.error().Message();

  for (auto& t : stuck) t.join();
  // Still held: each stuck statement gave up by itself.
  for (const base::Error& err : errors) {
    EXPECT_TRUE(base::Is(err, kErrLockTimeout)) << err.Message();
    // 55P03 is PostgreSQL's lock_not_available, the state it reports when lock_timeout runs out.
    EXPECT_NE(err.Message().find("SQLSTATE 55P03"), std::string::npos) << err.Message();
  }
  ASSERT_TRUE(holder->Commit().ok());
  EXPECT_EQ(store.QueryRow(Context(), "SELECT n FROM task")->Int64(0), 0);  // none of them wrote

  // Without an option the timeout is the store's default.
  auto defaults = Open(0);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->QueryRow(Context(), "SHOW lock_timeout")->Text(0), "10s");
}

}  // namespace
}  // namespace velmar::store
