// The one test fixture of the store tests that use a private database: a
// fresh database per test with a pool large enough for racing threads, plus a
// way to make a statement fail inside a store's transaction (a trigger that
// raises), to prove it leaves nothing half-written, and RunTogether for the
// race tests. A test file derives its fixture from TableStoreTest and adds
// only its own helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"
#include "store/test_database.h"

namespace velmar::store {

// Rounds of a race test: enough to show a narrow window many times over.
inline constexpr int kRaceRounds = 300;

// A context for one round of a race: a wait that never ends (a lock nobody
// releases) fails the round instead of hanging the test.
inline base::Context RaceRoundContext() { return base::WithTimeout(base::Context(), std::chrono::seconds(30)).ctx; }

// Starts every body on a thread of its own, releases them at the same
// moment and waits for all of them.
inline void RunTogether(std::initializer_list<std::function<void()>> bodies) {
  std::latch go(static_cast<std::ptrdiff_t>(bodies.size()));
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&go, body] {
      go.arrive_and_wait();
      body();
    });
  }
  for (auto& t : threads) t.join();
}

class TableStoreTest : public ::testing::Test {
 protected:
  // Connections of the fixture's pool unless a test file asks for another size.
  static constexpr int kTableStoreTestConnections = 20;

  TableStoreTest() = default;
  explicit TableStoreTest(int max_connections) : max_connections_(max_connections) {}

  void SetUp() override {
    db_ = VELMAR_MUST(Store::Open(base::Context(), MigratedTestDatabaseURL(),
                                  StoreOptions{.max_connections = max_connections_}))
              .value();
  }

  // Runs a statement of the test's own (fixed text only).
  void Sql(const std::string& sql) {
    auto r = db_->Exec(base::Context(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }

  int64_t Count(const std::string& sql) {
    auto r = db_->QueryRow(base::Context(), sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r->Int64(0) : -1;
  }

  // From now on `event` (e.g. "BEFORE UPDATE") on `table` fails with
  // "forced failure" for rows matching `when` (a condition on NEW or OLD).
  void FailOn(const std::string& table, const std::string& event, const std::string& when = "true") {
    Sql("CREATE OR REPLACE FUNCTION velmar_test_fail() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'forced failure'; END $$");
    Sql("CREATE TRIGGER velmar_test_fail_" + table + " " + event + " ON " + table + " FOR EACH ROW WHEN (" + when +
        ") EXECUTE FUNCTION velmar_test_fail()");
  }

  // Opens n connections up front so racing threads meet in the database
  // rather than in connection set-up.
  void WarmPool(int n) {
    std::vector<std::unique_ptr<Tx>> held;
    for (int i = 0; i < n; ++i) held.push_back(db_->Begin(base::Context()).value());
  }

  std::unique_ptr<Store> db_;

 private:
  int max_connections_ = kTableStoreTestConnections;
};

}  // namespace velmar::store
