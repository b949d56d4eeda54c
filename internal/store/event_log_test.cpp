/*
 * Runs EventLog against the fixture's database and checks id form, argument errors, read order and
 * limits, tenant separation, saved cursors and single-winner claims. State lives in the database,
 * so the tests make a fresh EventLog for nearly every call and still see what an earlier one
 * stored. The last two tests run appends beside a consumer, ConsumeOnePage, which loads its
 * cursor, reads after it and saves it event by event, so one call resumes where the previous one
 * ended. They compare the ids returned by the appenders with the ids delivered, which exposes both
 * lost and repeated events.
 */
#include "store/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <latch>
#include <thread>

#include "store/encoding.h"
#include "store/event_batch_store.h"
#include "store/table_store_test_fixture.h"
#include "testsupport/testsupport.h"

namespace velmar::store {
namespace {

using base::Context;

class EventLogTest : public TableStoreTest {
 protected:
  EventLogTest() : TableStoreTest(8) {}

  // EventLog stamps its own times, so a test that needs a fixed time gets it by a direct UPDATE
  // after the append. A created_at of 0 means keep the stamped time. The id still comes from the
  // original append and does not follow the new time.
  LoggedEvent Append(const Context& ctx, const std::string& type, int64_t created_at = 0) {
    LoggedEvent e = log().Append(ctx, "actor", type, R"({"n":1})").value();
    if (created_at != 0) {
      EXPECT_TRUE(db_->Exec(Context(), "UPDATE event_log SET created_at = ? WHERE id = ?", created_at, e.id).ok());
      // Keeps the returned copy equal to the stored row.
      e.created_at = created_at;
    }
    return e;
  }

  // Builds a new EventLog, with its own read barrier, on each call. Cursors and claims carry over
  // between calls because they are rows in the database.
  EventLog log() { return NewEventLog(*db_); }
  Context tenant_ = WithTenantID(Context(), "agent-1");
};

// Base32 carries 5 bits a character, so nine characters hold 45 bits of time and the tenth the
// remaining 3. 1700000000123 divided by 8 is 212500000015 (remainder 3); adding 8 ms makes it
// 212500000016, which must change the first nine characters. The comparison of the tails starts at
// the eleventh character, past the one that mixes in time bits.
TEST_F(EventLogTest, EventIDsAre26Base32CharactersLedByTheMillisecond) {
  const std::string a = NewEventIDAt(1'700'000'000'123);
  const std::string b = NewEventIDAt(1'700'000'000'123);
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(a.substr(0, 9), b.substr(0, 9));
  EXPECT_NE(a.substr(10), b.substr(10));
  // The 10th character holds the time's low 3 bits; the 9th moves every 8 ms.
  EXPECT_NE(NewEventIDAt(1'700'000'000'123 + 8).substr(0, 9), a.substr(0, 9));
}

// The calls run while the table is being built. The first six show that the tenant is checked
// before the arguments: GetConsumerCursor without a tenant and with an empty consumer reports the
// tenant. An event with an empty id is refused with the same message as a null pointer.
TEST_F(EventLogTest, TenantAndArgumentChecks) {
  EventLog s = log();
  Context none;
  LoggedEvent ev{.id = "x"};
  LoggedEvent blank;
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {s.Append(none, "a", "t", "{}").error(), "event_log.Append: store: tenant id missing from context"},
      {s.Since(none, 0, 0).error(), "event_log.Since: store: tenant id missing from context"},
      {s.AfterCursor(none, {}, "", 0).error(), "event_log.AfterCursor: store: tenant id missing from context"},
      {s.GetConsumerCursor(none, "").error(), "event_log.GetConsumerCursor: store: tenant id missing from context"},
      {s.SaveConsumerCursor(none, "", nullptr), "event_log.SaveConsumerCursor: store: tenant id missing from context"},
      {s.ClaimEscalation(none, "", "", "").error(), "event_log.ClaimEscalation: store: tenant id missing from context"},
      {s.Append(tenant_, "a", "t", "{oops").error(), "event_log.Append: payload: invalid JSON"},
      {s.AfterCursor(tenant_, {}, "", 0).error(), "event_log.AfterCursor: type is empty"},
      {s.GetConsumerCursor(tenant_, "").error(), "event_log.GetConsumerCursor: consumer is empty"},
      {s.SaveConsumerCursor(tenant_, "", &ev), "event_log.SaveConsumerCursor: consumer is empty"},
      {s.SaveConsumerCursor(tenant_, "c", nullptr), "event_log.SaveConsumerCursor: event is empty"},
      {s.SaveConsumerCursor(tenant_, "c", &blank), "event_log.SaveConsumerCursor: event is empty"},
      {s.ClaimEscalation(tenant_, "", "s", "r").error(), "event_log.ClaimEscalation: issueID is empty"},
      {s.ClaimEscalation(tenant_, "i", "", "r").error(), "event_log.ClaimEscalation: signal is empty"},
      {s.ClaimEscalation(tenant_, "i", "s", "").error(), "event_log.ClaimEscalation: reason is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.want);
  // The message alone does not prove this: the error must still match kErrMissingTenant after the
  // step's prefix was put in front, since callers can test for it with Is.
  EXPECT_TRUE(base::Is(cases[0].err, kErrMissingTenant));
  EXPECT_TRUE(s.RecentAcrossAll(none, 0).value().empty());  // nothing was written
}

TEST_F(EventLogTest, AppendSinceAndRecentAcrossTenants) {
  LoggedEvent e = log().Append(tenant_, "actor-9", "issue.completed", R"({"issue":"i-1"})").value();
  EXPECT_EQ(e.id.size(), 26u);
  EXPECT_EQ(e.tenant_id, "agent-1");
  // An empty payload skips the JSON rule, which binds non-empty payloads only, and comes back as
  // an empty string.
  LoggedEvent empty = log().Append(tenant_, "", "", "").value();  // stored as it comes
  Append(WithTenantID(Context(), "agent-2"), "x");

  // The lower bound is inclusive, so reading from the first event's own time returns that event
  // too. The second is stamped at least 1 ns later, which fixes the order of the two.
  auto since = log().Since(tenant_, e.created_at, 0).value();
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].id, e.id);
  EXPECT_EQ(since[0].actor_id, "actor-9");
  EXPECT_EQ(since[0].payload, R"({"issue":"i-1"})");
  EXPECT_EQ(since[0].created_at, e.created_at);
  EXPECT_EQ(since[1].payload, "");
  // One nanosecond past the tenant's last event nothing is left.
  EXPECT_TRUE(log().Since(tenant_, empty.created_at + 1, 0).value().empty());

  auto recent = log().RecentAcrossAll(Context(), 0).value();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].tenant_id, "agent-2");

  // Adds 201 rows at times 1 to 201 ns, far older than the stamped events. Agent-1 then has 201 +
  // 2 = 203 events and the whole table 204, enough to reach both default limits, 100 for Since and
  // 200 for RecentAcrossAll.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO event_log (id, tenant_id, type, payload, created_at) "
                        "SELECT 'e' || g, 'agent-1', 'bulk', '{}', g FROM generate_series(1, 201) AS g")
                  .ok());
  EXPECT_EQ(log().Since(tenant_, 0, 0).value().size(), 100u);
  EXPECT_EQ(log().Since(tenant_, 0, 1000).value().size(), 203u);
  EXPECT_EQ(log().RecentAcrossAll(Context(), 0).value().size(), 200u);
}

// A consumer that pages through the log with its saved cursor sees every
// event once, also when a page ends between events of the same instant.
TEST_F(EventLogTest, DurableConsumerReadsEveryEventOnce) {
  const int64_t t = 1'700'000'000'000'000'000;
  std::vector<std::vector<std::string>> instants(3);  // three events per instant
  // i / 3 puts events 0 to 2 at t, 3 to 5 at t + 1 and event 6 at t + 2. With pages of two, the
  // first page ends inside the first instant, where a cursor holding just a time would skip or
  // repeat an event.
  for (int i = 0; i < 7; ++i) instants[i / 3].push_back(Append(tenant_, "issue.completed", t + i / 3).id);
  // This event and the next share the instant t but differ in type or tenant, so neither may turn
  // up in seen.
  Append(tenant_, "other.type", t);
  Append(WithTenantID(Context(), "agent-2"), "issue.completed", t);
  std::vector<std::string> want;  // by time, then by id
  for (auto& ids : instants) {
    // Events of one instant are read by id, not in the order they were appended, so the expected
    // ids are sorted within the instant.
    std::sort(ids.begin(), ids.end());
    want.insert(want.end(), ids.begin(), ids.end());
  }

  ConsumerCursor start = log().GetConsumerCursor(tenant_, "workflow.issue_completed").value();
  EXPECT_FALSE(start.found);
  std::vector<std::string> seen;
  // Seven events in pages of two take four pages and an empty fifth. The cap of ten ends the test
  // with a failure, not a hang, should the cursor stop moving.
  for (int pages = 0; pages < 10; ++pages) {
    // Reloads the cursor for every page, so the position comes from the database and not from a
    // variable of the loop. Before the first save it is the default, an empty id at time 0, which
    // lies before the events here.
    ConsumerCursor saved = log().GetConsumerCursor(tenant_, "workflow.issue_completed").value();
    auto page = log().AfterCursor(tenant_, saved.cursor, "issue.completed", 2).value();
    if (page.empty()) break;
    for (const LoggedEvent& e : page) {
      seen.push_back(e.id);
      // An Error converts to true when it holds a failure, so ASSERT_FALSE means the save
      // succeeded.
      ASSERT_FALSE(log().SaveConsumerCursor(tenant_, "workflow.issue_completed", &e));
    }
  }
  EXPECT_EQ(seen, want);

  ConsumerCursor last = log().GetConsumerCursor(tenant_, "workflow.issue_completed").value();
  EXPECT_TRUE(last.found);
  EXPECT_EQ(last.cursor.event_id, want.back());
  EXPECT_EQ(last.cursor.created_at, t + 2);
  // Another tenant has its own cursor of the same name.
  EXPECT_FALSE(log().GetConsumerCursor(WithTenantID(Context(), "agent-2"), "workflow.issue_completed")->found);

  // Saving an older event moves the cursor back; a refused save changes nothing.
  LoggedEvent first{.id = want.front(), .created_at = t};
  ASSERT_FALSE(log().SaveConsumerCursor(tenant_, "workflow.issue_completed", &first));
  // Has a time but no id, and the id is what makes an event acceptable here.
  LoggedEvent no_id{.created_at = t + 5};
  EXPECT_TRUE(log().SaveConsumerCursor(tenant_, "workflow.issue_completed", &no_id));
  EXPECT_EQ(log().GetConsumerCursor(tenant_, "workflow.issue_completed")->cursor.event_id, want.front());
}

TEST_F(EventLogTest, ClaimEscalationOnce) {
  EXPECT_TRUE(log().ClaimEscalation(tenant_, "i-1", "stalled", "no progress").value());
  EXPECT_FALSE(log().ClaimEscalation(tenant_, "i-1", "stalled", "no progress").value());
  EXPECT_TRUE(log().ClaimEscalation(tenant_, "i-1", "stalled", "other reason").value());
  EXPECT_TRUE(log().ClaimEscalation(WithTenantID(Context(), "agent-2"), "i-1", "stalled", "no progress").value());

  constexpr int kThreads = 8;
  {
    // Holding eight transactions at once needs eight connections. They are let go at the end of
    // the block, so the threads compete for the claim and not for connection setup.
    std::vector<std::unique_ptr<Tx>> warm;  // connections ready before the race
    for (int i = 0; i < kThreads; ++i) warm.push_back(db_->Begin(Context()).value());
  }
  std::atomic<int> won{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Holds the threads back until the eighth arrives, to make the claims overlap as much as
      // possible.
      start.arrive_and_wait();
      // Each thread uses its own EventLog, so the single winner has to be decided in the database.
      auto r = NewEventLog(*db_).ClaimEscalation(tenant_, "i-2", "failed", "retries exhausted");
      // A failed call is reported apart from a lost claim; otherwise an error could pass for a
      // loser.
      if (!r.ok()) {
        ADD_FAILURE() << r.error().Message();
      } else if (*r) {
        ++won;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(won.load(), 1);
}

// Reads the consumer's next page after its saved cursor and saves the
// cursor after each event, as a durable consumer does.
std::vector<std::string> ConsumeOnePage(EventLog log, const Context& tenant, const std::string& type) {
  std::vector<std::string> ids;
  ConsumerCursor saved = log.GetConsumerCursor(tenant, "test.consumer").value();
  const std::vector<LoggedEvent> page = log.AfterCursor(tenant, saved.cursor, type, 100).value();
  for (const LoggedEvent& e : page) {
    ids.push_back(e.id);
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns a vector.
    EXPECT_FALSE(log.SaveConsumerCursor(tenant, "test.consumer", &e));
  }
  return ids;
}

// An append that commits late (its insert held up 0.6 s) must still reach a
// consumer that has meanwhile read past a later append: appends of one
// tenant commit in the order of their times.
TEST_F(EventLogTest, EventCommittedLateIsStillDelivered) {
  // The trigger sleeps inside the insert, which keeps the slow append's transaction open while the
  // other append starts.
  ASSERT_TRUE(db_->Exec(Context(), "CREATE FUNCTION velmar_test_slow() RETURNS trigger LANGUAGE plpgsql AS "
                                   "$$ BEGIN PERFORM pg_sleep(0.6); RETURN NEW; END $$")
                  .ok());
  ASSERT_TRUE(db_->Exec(Context(), "CREATE TRIGGER velmar_test_slow BEFORE INSERT ON event_log FOR EACH ROW "
                                   "WHEN (NEW.actor_id = 'slow') EXECUTE FUNCTION velmar_test_slow()")
                  .ok());
  std::atomic<int> finished{0};
  std::string slow_id, fast_id;
  std::thread slow([&] {
    slow_id = log().Append(tenant_, "slow", "issue.completed", "{}").value().id;
    ++finished;
  });
  // The fast append may start only once the slow one is seen sleeping in its insert. Started
  // earlier, it could finish first and the overlap would not happen.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return db_->QueryRow(Context(), "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'")
                   ->Int64(0) != 0;
      },
      std::chrono::seconds(20), "the slow insert to start"));
  std::thread fast([&] {
    fast_id = log().Append(tenant_, "fast", "issue.completed", "{}").value().id;
    ++finished;
  });
  // Waits for whichever append ends first. If the appends did not take turns that would be the
  // fast one, and the page read next would move the cursor past the slow event before its commit.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return finished.load() != 0; }, std::chrono::seconds(20), "an append to finish"));
  std::vector<std::string> seen = ConsumeOnePage(log(), tenant_, "issue.completed");
  // Both threads are joined before the second page is read and before slow_id and fast_id are
  // used, since the threads write those strings.
  slow.join();
  fast.join();
  for (const std::string& id : ConsumeOnePage(log(), tenant_, "issue.completed")) seen.push_back(id);
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want{slow_id, fast_id};
  std::sort(want.begin(), want.end());
  // Comparing full sorted lists catches a repeated event as well as a missing one.
  EXPECT_EQ(seen, want);
}

// Appenders and a consumer at full speed: the consumer, paging with its
// saved cursor while events arrive, ends up with every event exactly once.
TEST_F(EventLogTest, ConcurrencyConsumerPagingWhileAppendingSeesEveryEventOnce) {
  constexpr int kAppenders = 4;
  constexpr int kEach = 150;
  {
    std::vector<std::unique_ptr<Tx>> warm;
    for (int i = 0; i < kAppenders + 1; ++i) warm.push_back(db_->Begin(Context()).value());
  }
  std::atomic<int> running{kAppenders};
  // Each appender fills its own slot, so no lock is needed; the lists are read after the joins.
  // The same holds for seen, which the consumer thread alone fills until then.
  std::vector<std::vector<std::string>> appended(kAppenders);
  std::vector<std::string> seen;
  std::vector<std::thread> threads;
  // Half the appenders write batches as the daemon's event persister does
  // (five events a statement, a second tenant's among them): both paths
  // take the same per-tenant lock, so neither may slip an event in behind
  // the other's.
  const std::string tenant = TenantIDFromContext(tenant_).value();
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 1) {
        EventBatchStore batches(*db_);
        // Thirty batches of five give the same 150 events as an appender that stores them singly,
        // so 600 are expected in all.
        for (int i = 0; i < kEach; i += 5) {
          std::vector<EventBatchEntry> batch;
          for (int k = 0; k < 5; ++k) {
            const int64_t now = base::NowUnixNanos();
            // NewEventIDAt takes milliseconds, hence the division of the nanosecond time by
            // 1000000.
            batch.push_back({.logged = true, .log_id = NewEventIDAt(now / 1000000), .tenant_id = tenant,
                             .actor_id = "a", .type = "issue.completed", .payload = "{}", .now = now});
          }
          const int64_t now = base::NowUnixNanos();
          batch.push_back({.logged = true, .log_id = NewEventIDAt(now / 1000000), .tenant_id = tenant + "-other",
                           .actor_id = "a", .type = "issue.completed", .payload = "{}", .now = now});
          auto stored = batches.Write(Context(), batch);
          if (!stored.ok()) {
            ADD_FAILURE() << stored.error().Message();
            break;
          }
          // Leaves out the last result, the other tenant's event, which this consumer must not
          // receive.
          for (size_t k = 0; k + 1 < stored->size(); ++k) appended[t].push_back((*stored)[k].id);
        }
      } else {
        for (int i = 0; i < kEach; ++i) {
          auto e = log().Append(tenant_, "a", "issue.completed", "{}");
          if (!e.ok()) {
            ADD_FAILURE() << e.error().Message();
            break;
          }
          appended[t].push_back(e->id);
        }
      }
      // Reached after a failed append too, as the loops leave by break; a return there would keep
      // the consumer running forever.
      --running;
    });
  }
  threads.emplace_back([&] {
    while (running.load() > 0) {
      for (std::string& id : ConsumeOnePage(log(), tenant_, "issue.completed")) seen.push_back(std::move(id));
    }
  });
  for (auto& th : threads) th.join();
  // Events appended after the consumer's last page are still unread, and one page holds at most
  // 100, so this reads until a page is empty.
  for (;;) {
    std::vector<std::string> page = ConsumeOnePage(log(), tenant_, "issue.completed");
    if (page.empty()) break;
    seen.insert(seen.end(), page.begin(), page.end());
  }
  std::vector<std::string> want;
  for (const auto& ids : appended) want.insert(want.end(), ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = seen;
  std::sort(got.begin(), got.end());
  std::vector<std::string> missed;
  // set_difference needs both ranges sorted and yields the ids that were appended but not
  // delivered.
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missed));
  EXPECT_EQ(missed.size(), 0u) << "of " << want.size() << " events never delivered";
  // Separates repeats from losses: with 600 wanted and 2 missed, 598 deliveries are right and 599
  // mean that one came twice.
  EXPECT_EQ(seen.size(), want.size() - missed.size()) << "events delivered twice";
}

}  // namespace
}  // namespace velmar::store
