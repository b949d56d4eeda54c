/*
 * Drives TurnQueueStore against the database that the fixture base supplies, following items from
 * enqueue through claim to completion, cancellation or expiry. Store objects hold no state of
 * their own, so what links one call to the next is the agent_turn_queue table. Time-dependent
 * cases rewrite a timestamp column or hand Sweep a chosen time instead of waiting. The concurrent
 * tests release their workers together and check exact outcomes, because a lost race shows up as
 * one item too many, one too few or the wrong error.
 */
#include "store/turn_queue_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

// In nanoseconds, like the store's times. The first factor is 64-bit because the product,
// 60,000,000,000, would overflow a 32-bit int.
constexpr int64_t kMinute = int64_t{60} * 1000 * 1000 * 1000;

class TurnQueueStoreTest : public TableStoreTest {
 protected:
  TurnQueueStoreTest() : TableStoreTest(16) {}

  // Adds an item under the default cap and with the fixed input "hi", which the repeated-client-id
  // test relies on. A refused enqueue is recorded as a failure but does not stop the test; the
  // caller then gets a blank item with an empty id.
  TurnQueueItem Enqueue(const std::string& agent, int64_t priority = 0, std::string client_id = "") {
    auto r = q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = agent, .client_id = std::move(client_id),
                                      .input = "hi", .priority = priority});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->item : TurnQueueItem{};
  }

  // Writes a column behind the store's back, to create ties and ages that real calls would not
  // give. The name is concatenated because a placeholder can bind only a value. A failed ASSERT
  // here leaves this helper, not the calling test.
  void SetColumn(const std::string& id, const std::string& column, int64_t value) {
    // column is one of the fixed names the tests pass, never outside text
    ASSERT_TRUE(db_->Exec(Context(), "UPDATE agent_turn_queue SET " + column + " = ? WHERE id = ?", value, id).ok());
  }

  TurnQueueStore q_() { return NewTurnQueueStore(*db_); }
};

TEST_F(TurnQueueStoreTest, RequiredArguments) {
  TurnQueueStore q = q_();
  Context ctx;
  // The calls run while the array is being initialised, each with a required argument left empty;
  // the loop below only compares the messages.
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {q.Enqueue(ctx, {.agent_id = "a", .input = "x"}).error(), "store: turn queue tenant_id required"},
      {q.Enqueue(ctx, {.tenant_id = "t", .input = "x"}).error(), "store: turn queue agent_id required"},
      {q.Enqueue(ctx, {.tenant_id = "t", .agent_id = "a"}).error(), "store: turn queue input required"},
      {q.CountAllByStatus(ctx, "").error(), "store: turn queue status required"},
      {q.ListAgent(ctx, "").error(), "store: turn queue agent_id required"},
      {q.DequeueNext(ctx, "", "run").error(), "store: turn queue agent_id required"},
      {q.Sweep(ctx, "", 0).error(), "store: turn queue agent_id required"},
      {q.Cancel(ctx, "a", "").error(), "store: turn queue cancel requires agent_id and id"},
      {q.Finish(ctx, "", "id", "", "").error(), "store: turn queue finish requires agent_id and id"},
      {q.SetRunID(ctx, "a", "", "r").error(), "store: turn queue set run id requires agent_id and id"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.want);
  // An unknown id is an error, whereas an unknown agent simply has an empty list.
  EXPECT_TRUE(base::Is(q.Get(ctx, "a", "nope").error(), kErrTurnQueueNotFound));
  EXPECT_TRUE(q.ListAgent(ctx, "nobody").value().empty());
  // The count spans agents and tenants, so 0 shows that none of the refused enqueues left a queued
  // row. It also needs the table to be empty when the test starts.
  EXPECT_EQ(q.CountAllByStatus(ctx, "queued").value(), 0);
}

TEST_F(TurnQueueStoreTest, EnqueueDefaultsAndJson) {
  auto r = q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "a", .submitted_by = "user", .input = "hello"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->created);
  const TurnQueueItem& it = r->item;
  EXPECT_EQ(it.id.size(), 36u);
  EXPECT_EQ(it.source, "user_chat");
  EXPECT_EQ(it.metadata, "{}");
  EXPECT_EQ(it.status, "queued");
  EXPECT_EQ(it.position, 1);

  TurnQueueItem got = q_().Get(Context(), "a", it.id).value();
  // Exact equality: the time handed back by Enqueue must survive storage to the nanosecond, or
  // later comparisons with stored rows would drift.
  EXPECT_EQ(got.created_at, it.created_at);
  EXPECT_EQ(got.started_at, 0);
  EXPECT_EQ(got.position, 0);  // Get does not count

  // Parsed with key order kept, so the comparison below checks the order of the keys as well as
  // their presence.
  base::OrderedJson j = base::ParseOrderedJson(TurnQueueItemJson(it)).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // 15 of the struct's 19 fields: client_id, source_id, run_id and error are empty here and left
  // out, while position is 1 and stays.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "agent_id", "source", "submitted_by", "input",
                                            "metadata", "priority", "status", "position", "created_at",
                                            "started_at", "finished_at", "cancelled_at", "last_heartbeat_at"}));
  EXPECT_EQ(j["started_at"], "0001-01-01T00:00:00Z");
  // A JSON string holding the text {}, not a nested object.
  EXPECT_EQ(j["metadata"], "{}");
}

TEST_F(TurnQueueStoreTest, RepeatedClientIDReturnsTheStoredItem) {
  TurnQueueItem first = Enqueue("a", 0, "c-1");
  // The input differs on purpose: getting "hi" back below proves that the retry neither overwrote
  // the stored item nor added a second one.
  auto again = q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "a", .client_id = "c-1", .input = "other"});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->item.id, first.id);
  EXPECT_EQ(again->item.input, "hi");
  EXPECT_EQ(again->item.position, 1);

  // Finishing does not free the client id. The next enqueue still gets the old item, now completed
  // and so at position 0.
  ASSERT_TRUE(q_().Finish(Context(), "a", first.id, "", "").ok());
  auto after = q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "a", .client_id = "c-1", .input = "x"});
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->created);
  EXPECT_EQ(after->item.id, first.id);
  EXPECT_EQ(after->item.status, "completed");
  EXPECT_EQ(after->item.position, 0);

  // The same client id of another agent is another request.
  EXPECT_NE(Enqueue("b", 0, "c-1").id, first.id);
}

TEST_F(TurnQueueStoreTest, CapCountsQueuedItemsOnly) {
  for (int i = 0; i < kDefaultTurnQueueMax; ++i) Enqueue("a");
  auto full = q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "a", .input = "x"});
  EXPECT_TRUE(base::Is(full.error(), kErrTurnQueueFull));
  EXPECT_EQ(full.error().Message(), "store: turn queue full");

  // Claiming moves one item out of the count, leaving 49 queued and room for exactly one more.
  ASSERT_TRUE(q_().DequeueNext(Context(), "a", "run-1").value().found);
  Enqueue("a");  // 50 queued + 1 running
  EXPECT_TRUE(base::Is(q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "a", .input = "x"}).error(),
                       kErrTurnQueueFull));
  // Agent "a" is the only one with rows so far, so these counts over all agents are its own: 51
  // rows, of which 50 count toward the cap.
  EXPECT_EQ(q_().CountAllByStatus(Context(), "queued").value(), 50);
  EXPECT_EQ(q_().CountAllByStatus(Context(), "running").value(), 1);

  // max_queued replaces the default: three items fit and the fourth is refused. The full queue of
  // "a" does not hold "b" back.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "b", .input = "x", .max_queued = 3}).ok());
  }
  EXPECT_TRUE(base::Is(
      q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "b", .input = "x", .max_queued = 3}).error(),
      kErrTurnQueueFull));
}

TEST_F(TurnQueueStoreTest, PrioritiesPositionsAndClaimOrder) {
  TurnQueueItem p0 = Enqueue("a", 0);
  TurnQueueItem p5 = Enqueue("a", 5);
  TurnQueueItem late = Enqueue("a", 0);
  // Positions are snapshots taken at enqueue. p0 was alone, p5 then went ahead of it by priority,
  // and late joined behind both.
  EXPECT_EQ(p0.position, 1);
  EXPECT_EQ(p5.position, 1);
  EXPECT_EQ(late.position, 3);

  auto list = q_().ListAgent(Context(), "a").value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, p5.id);
  EXPECT_EQ(list[1].id, p0.id);
  EXPECT_EQ(list[2].id, late.id);
  EXPECT_EQ((std::vector<int>{list[0].position, list[1].position, list[2].position}), (std::vector<int>{1, 2, 3}));
  // Position is worked out afresh: p0 was given 1 when it was added but is now second, behind p5.
  EXPECT_EQ(q_().Position(Context(), q_().Get(Context(), "a", p0.id).value()).value(), 2);

  auto first = q_().DequeueNext(Context(), "a", "run-1").value();
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.item.id, p5.id);
  EXPECT_EQ(first.item.status, "running");
  EXPECT_EQ(first.item.run_id, "run-1");
  EXPECT_GT(first.item.started_at, 0);
  // One claim time fills both columns, so a new claim starts with its heartbeat equal to its
  // start.
  EXPECT_EQ(first.item.started_at, first.item.last_heartbeat_at);
  // An empty run id is accepted. p0 and late share priority 0, so the earlier creation time
  // decides.
  EXPECT_EQ(q_().DequeueNext(Context(), "a", "").value().item.id, p0.id);

  // Running items come first in the listing and have no position.
  list = q_().ListAgent(Context(), "a").value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].id, late.id);
  // With two items claimed, late has moved from position 3 to 1.
  EXPECT_EQ(list[2].position, 1);
  EXPECT_EQ(list[0].status, "running");
  EXPECT_EQ(list[0].position, 0);
}

TEST_F(TurnQueueStoreTest, EqualPriorityAndTimeClaimSmallerIDFirst) {
  TurnQueueItem x = Enqueue("a");
  TurnQueueItem y = Enqueue("a");
  // Forces the tie; otherwise x would win by its earlier creation time and the id would never be
  // compared.
  SetColumn(y.id, "created_at", x.created_at);
  // Compared as plain strings, so the store's id order has to agree with that of std::string.
  const std::string smaller = std::min(x.id, y.id);
  EXPECT_EQ(q_().ListAgent(Context(), "a").value()[0].id, smaller);
  EXPECT_EQ(q_().DequeueNext(Context(), "a", "").value().item.id, smaller);
}

TEST_F(TurnQueueStoreTest, CancelCases) {
  TurnQueueItem queued = Enqueue("a");
  auto cancelled = q_().Cancel(Context(), "a", queued.id);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().Message();
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->error, "cancelled by user");
  EXPECT_GT(cancelled->cancelled_at, 0);
  // Cancelling also ends the item, and both times come from the same instant.
  EXPECT_EQ(cancelled->cancelled_at, cancelled->finished_at);

  TurnQueueItem running = Enqueue("a");
  // The first item is already cancelled, so this claim can only take the second.
  ASSERT_TRUE(q_().DequeueNext(Context(), "a", "r").value().found);
  auto busy = q_().Cancel(Context(), "a", running.id);
  EXPECT_TRUE(base::Is(busy.error(), kErrTurnQueueAlreadyProcessing));
  EXPECT_EQ(q_().Get(Context(), "a", running.id).value().status, "running");

  TurnQueueItem done = q_().Finish(Context(), "a", running.id, "", "").value();
  EXPECT_EQ(done.status, "completed");
  auto again = q_().Cancel(Context(), "a", running.id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, "completed");
  // An unchanged finish time shows that cancelling a finished item returns it without rewriting
  // it.
  EXPECT_EQ(again->finished_at, done.finished_at);

  // The item exists but belongs to "a". Lookups match agent and id together, so for "b" it is not
  // found.
  EXPECT_TRUE(base::Is(q_().Cancel(Context(), "b", Enqueue("a").id).error(), kErrTurnQueueNotFound));
}

TEST_F(TurnQueueStoreTest, EmptyQueueFinishAndSetRunID) {
  auto none = q_().DequeueNext(Context(), "a", "r");
  // An empty queue is a success with found false, which lets a drain loop tell it from a database
  // error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found);

  TurnQueueItem it = Enqueue("a");
  // The item is still queued: neither SetRunID nor the Finish below requires a claim first.
  // SetRunID also stamps the heartbeat.
  TurnQueueItem withRun = q_().SetRunID(Context(), "a", it.id, "run-9").value();
  EXPECT_EQ(withRun.run_id, "run-9");
  EXPECT_GT(withRun.last_heartbeat_at, 0);
  TurnQueueItem failed = q_().Finish(Context(), "a", it.id, "failed", "boom").value();
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "boom");
  EXPECT_TRUE(base::Is(q_().Finish(Context(), "a", "missing", "", "").error(), kErrTurnQueueNotFound));
}

TEST_F(TurnQueueStoreTest, SweepExpiresOldQueuedAndAbandonedRunning) {
  TurnQueueItem abandoned = Enqueue("a");
  TurnQueueItem runningUnstarted = Enqueue("a");
  TurnQueueItem fresh = Enqueue("a");
  TurnQueueItem started = q_().DequeueNext(Context(), "a", "r1").value().item;
  // Claims follow creation order, so the second one below takes runningUnstarted and fresh stays
  // queued. The rest of the test depends on these roles.
  ASSERT_EQ(started.id, abandoned.id);
  ASSERT_TRUE(q_().DequeueNext(Context(), "a", "r2").value().found);
  // A running item with no start time must be left alone. Read as a real time, 0 would be decades
  // past the 10-minute limit.
  SetColumn(runningUnstarted.id, "started_at", 0);

  // 11 minutes after the start, with a heartbeat just now: the start decides.
  const int64_t now = started.started_at + 11 * kMinute;
  SetColumn(abandoned.id, "last_heartbeat_at", now - 1);
  auto swept = q_().Sweep(Context(), "a", now);
  ASSERT_TRUE(swept.ok()) << swept.error().Message();
  // Only the abandoned item qualifies: fresh is about 11 minutes old, far below the 24-hour limit
  // for queued items.
  ASSERT_EQ(swept->size(), 1u);
  EXPECT_EQ((*swept)[0].id, abandoned.id);
  EXPECT_EQ((*swept)[0].status, "failed");
  EXPECT_EQ((*swept)[0].error, "abandoned running turn queue item");
  EXPECT_EQ((*swept)[0].finished_at, now);
  EXPECT_EQ(q_().Get(Context(), "a", abandoned.id).value().status, "failed");
  EXPECT_EQ(q_().Get(Context(), "a", runningUnstarted.id).value().status, "running");

  // A day and an hour later the queued one has expired; nothing is swept twice.
  const int64_t later = fresh.created_at + 25 * 60 * kMinute;
  swept = q_().Sweep(Context(), "a", later);
  ASSERT_TRUE(swept.ok());
  ASSERT_EQ(swept->size(), 1u);
  EXPECT_EQ((*swept)[0].id, fresh.id);
  EXPECT_EQ((*swept)[0].status, "cancelled");
  EXPECT_EQ((*swept)[0].error, "expired queued turn queue item");
  TurnQueueItem stored = q_().Get(Context(), "a", fresh.id).value();
  // The times written are the caller's now, not the clock's.
  EXPECT_EQ(stored.cancelled_at, later);
  EXPECT_EQ(stored.finished_at, later);

  // The zero time means now.
  TurnQueueItem old = Enqueue("a");
  // With 0 the store reads the real clock, which the test cannot move forward, so the item is
  // moved 25 hours back instead.
  SetColumn(old.id, "created_at", old.created_at - 25 * 60 * kMinute);
  swept = q_().Sweep(Context(), "a", 0);
  ASSERT_TRUE(swept.ok());
  ASSERT_EQ(swept->size(), 1u);
  EXPECT_EQ((*swept)[0].id, old.id);
}

TEST_F(TurnQueueStoreTest, ConcurrentDequeueClaimsEachItemOnce) {
  constexpr int kItems = 200;
  WarmPool(8);
  for (int i = 0; i < kItems; ++i) {
    // The cap is raised to 200, since the default would refuse the 51st item.
    ASSERT_TRUE(q_().Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "a", .input = "x", .max_queued = kItems})
                    .ok());
  }
  // Each thread appends to its own list, so no lock is needed; they are read after the joins.
  std::vector<std::vector<std::string>> claimed(8);
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      TurnQueueStore q = NewTurnQueueStore(*db_);
      for (;;) {
        auto r = q.DequeueNext(Context(), "a", "run-" + std::to_string(t));
        if (!r.ok()) {
          ADD_FAILURE() << r.error().Message();
          return;
        }
        // Rows locked by other claims are skipped, so a thread may stop while a few items are
        // still in flight. The threads holding them keep looping, and the totals still add up.
        if (!r->found) return;
        claimed[t].push_back(r->item.id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& ids : claimed) {
    total += ids.size();
    all.insert(ids.begin(), ids.end());
  }
  // The total finds missed items and the set finds repeats: one item claimed twice would give 201
  // claims but still 200 distinct ids.
  EXPECT_EQ(total, static_cast<size_t>(kItems));
  EXPECT_EQ(all.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(q_().CountAllByStatus(Context(), "running").value(), kItems);
}

TEST_F(TurnQueueStoreTest, LockedHeadIsSkippedWithoutWaiting) {
  TurnQueueItem head = Enqueue("a", 9);
  TurnQueueItem next = Enqueue("a", 0);
  auto tx = db_->Begin(Context()).value();
  // FOR UPDATE keeps the head row locked until the rollback below, standing in for another claim
  // in progress.
  ASSERT_TRUE(tx->Query(Context(), "SELECT id FROM agent_turn_queue WHERE id = ? FOR UPDATE", head.id).ok());

  // A claim that waited for the lock would run into this deadline.
  auto bounded = base::WithTimeout(Context(), std::chrono::seconds(5));
  auto r = q_().DequeueNext(bounded.ctx, "a", "r");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->found);
  // Skipping outranks claim order: the priority 0 item is taken while the priority 9 one is
  // locked.
  EXPECT_EQ(r->item.id, next.id);
  // Frees the row, which is still queued, so the next claim finds it.
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(q_().DequeueNext(Context(), "a", "r").value().item.id, head.id);
}

TEST_F(TurnQueueStoreTest, ConcurrentEnqueuesKeepTheCap) {
  constexpr int kThreads = 8;
  constexpr int kTotal = 60;
  WarmPool(kThreads);
  std::atomic<int> next{0}, created{0}, full{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      TurnQueueStore q = NewTurnQueueStore(*db_);
      // Shares 60 attempts among the threads. Each thread also draws one number past the end
      // before it stops, so the counter finishes at 68.
      while (next.fetch_add(1) < kTotal) {
        auto r = q.Enqueue(Context(), {.tenant_id = "/ws", .agent_id = "a", .input = "x"});
        if (r.ok()) {
          ++created;
        } else if (base::Is(r.error(), kErrTurnQueueFull)) {
          ++full;
        } else {
          ADD_FAILURE() << r.error().Message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Exactly 50 succeed and 10 are refused. If counting and inserting were not serialised, two
  // threads could both see 49 queued and push the queue to 51.
  EXPECT_EQ(created.load(), kDefaultTurnQueueMax);
  EXPECT_EQ(full.load(), kTotal - kDefaultTurnQueueMax);
  EXPECT_EQ(q_().CountAllByStatus(Context(), "queued").value(), kDefaultTurnQueueMax);
}

TEST_F(TurnQueueStoreTest, ConcurrentRetriesOfOneClientIDGetOneItem) {
  constexpr int kThreads = 8;
  WarmPool(kThreads);
  for (int round = 0; round < 5; ++round) {
    // A new client id per round, because a used one would return its stored item and created would
    // stay 0.
    const std::string client_id = "retry-" + std::to_string(round);
    std::vector<std::string> ids(kThreads);
    std::atomic<int> created{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = NewTurnQueueStore(*db_).Enqueue(
            Context(), {.tenant_id = "/ws", .agent_id = "a", .client_id = client_id, .input = "x"});
        if (!r.ok()) {
          ADD_FAILURE() << r.error().Message();
          return;
        }
        ids[t] = r->item.id;
        if (r->created) ++created;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(created.load(), 1);
    // A thread that failed leaves its slot empty, which would show here as a second distinct
    // value.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  }
}

// A cancel racing the claim of the same item: exactly one of them wins, and
// a cancel that lost answers "already processing" rather than success.
TEST_F(TurnQueueStoreTest, ConcurrencyCancelRacingClaimNeverSucceedsOnARunningItem) {
  WarmPool(4);
  int wrong = 0;
  std::string first_wrong;
  for (int round = 0; round < kRaceRounds; ++round) {
    TurnQueueItem it = Enqueue("a");
    const Context ctx = RaceRoundContext();
    // Both start as errors, so an outcome that was never assigned cannot pass for a success.
    Result<TurnQueueItem> cancelled = Error::New("not run");
    Result<DequeueResult> claimed = Error::New("not run");
    RunTogether({[&] { cancelled = q_().Cancel(ctx, "a", it.id); },
                 [&] { claimed = q_().DequeueNext(ctx, "a", "run"); }});
    // Losing to the cancel is no error for the claim: it just finds nothing queued.
    ASSERT_TRUE(claimed.ok()) << claimed.error().Message();
    const std::string stored = q_().Get(Context(), "a", it.id).value().status;
    std::string why;
    // Two outcomes are right: the claim wins, the cancel is refused and the row is running; or
    // nothing is claimed, the cancel succeeds and the row is cancelled. Any other mix is described
    // in why.
    if (claimed->found) {
      if (cancelled.ok()) why = "cancel answered success with status " + cancelled->status;
      else if (!base::Is(cancelled.error(), kErrTurnQueueAlreadyProcessing)) why = cancelled.error().Message();
      else if (stored != "running") why = "claimed item is " + stored;
    } else if (!cancelled.ok() || cancelled->status != "cancelled" || stored != "cancelled") {
      why = "unclaimed item: " + (cancelled.ok() ? cancelled->status : cancelled.error().Message()) + ", stored " + stored;
    }
    // Counts each wrong round but keeps only the first reason, so the final message shows how
    // often it happened and one example.
    if (!why.empty() && wrong++ == 0) first_wrong = why;
    if (claimed->found) {
      ASSERT_TRUE(q_().Finish(Context(), "a", it.id, "", "").ok());
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << kRaceRounds << " rounds, first: " << first_wrong;
}

}  // namespace
}  // namespace velmar::store
