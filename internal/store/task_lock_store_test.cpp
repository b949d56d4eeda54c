/*
 * Exercises the lock store against a test database, checking both what the calls return and which
 * rows remain. The first tests make single calls and cover normalising, refusals, conflicts and
 * release. The later ones run threads against each other, with overlapping key sets, with two
 * stores on one database and with two workspaces. Rounds of a race end by releasing the winner's
 * locks, so that the next one starts with none active.
 */
#include "store/task_lock_store.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

// The helpers work in workspace "/ws" and build a new TaskLockStore for each call, which loses
// nothing because the store holds only a reference to the database.
class TaskLockStoreTest : public TableStoreTest {
 protected:
  // Hands the error back unchecked so that tests can assert on conflicts. An Error is true when it
  // holds a failure, so ASSERT_FALSE(Acquire(...)) demands success.
  base::Error Acquire(const std::string& task, std::vector<std::string> keys, const std::string& actor = "sched") {
    std::vector<TaskLockCreateOptions> locks;
    for (auto& k : keys) locks.push_back({.lock_key = std::move(k)});
    return locks_().AcquireTaskLocks(Context(), "/ws", task, locks, actor);
  }
  // Keeps the listing's order, by key; an empty task selects the locks of the whole workspace.
  std::vector<std::string> ActiveKeys(const std::string& task = "") {
    std::vector<std::string> out;
    const std::vector<TaskLock> active = locks_().ListActiveTaskLocks(Context(), "/ws").value();
    for (const TaskLock& l : active) {
      if (task.empty() || l.task_id == task) out.push_back(l.lock_key);
    }
    return out;
  }
  TaskLockStore locks_() { return NewTaskLockStore(*db_); }
};

// Three requests become two rows: " b " trims to "b" and comes first, the later "b" of type
// "ignored" is dropped as its repeat, and sorting puts "a" ahead.
TEST_F(TaskLockStoreTest, AcquireNormalisesSortsAndDropsRepeats) {
  std::vector<TaskLockCreateOptions> req = {
      {.lock_key = " b ", .lock_type = "branch", .owner_run_id = "run-1"},
      {.lock_key = "a", .acquired_by_actor = "alice", .acquired_at = 42},
      {.lock_key = "b", .lock_type = "ignored"},
  };
  ASSERT_FALSE(locks_().AcquireTaskLocks(Context(), "/ws", "t1", req, "sched"));
  auto active = locks_().ListActiveTaskLocks(Context(), "/ws").value();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].lock_key, "a");
  // The request gave no type, so the default applies, while its own actor and time are kept.
  EXPECT_EQ(active[0].lock_type, "path");
  EXPECT_EQ(active[0].acquired_by_actor, "alice");
  EXPECT_EQ(active[0].acquired_at, 42);
  EXPECT_EQ(active[1].lock_key, "b");
  EXPECT_EQ(active[1].lock_type, "branch");
  EXPECT_EQ(active[1].owner_run_id, "run-1");
  // This request named no actor, so the call's actor fills the gap.
  EXPECT_EQ(active[1].acquired_by_actor, "sched");
  EXPECT_EQ(active[1].id.rfind("tlk-", 0), 0u);
  EXPECT_FALSE(active[1].released_at.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_task_locks"), 2);

  // The parse keeps the order of the keys, so the comparison covers the order of the fields as
  // well as the absence of unset ones such as released_at.
  base::OrderedJson j = base::ParseOrderedJson(TaskLockJson(active[1])).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "task_id", "lock_key", "lock_type", "acquired_at",
                                            "owner_run_id", "acquired_by_actor"}));
}

// Some cases put a valid "a" ahead of the bad request: the good one must not be stored either,
// which the count of 0 after the loop shows for all cases together.
TEST_F(TaskLockStoreTest, RefusalsWriteNothing) {
  struct Case {
    std::string workspace, task;
    std::vector<TaskLockCreateOptions> locks;
    const char* want;
  } cases[] = {
      {"", "t", {{.lock_key = "a"}}, "store: task lock workspace_id required"},
      {"/ws", "", {{.lock_key = "a"}}, "store: task lock task_id required"},
      {"/ws", "t", {{.lock_key = "a"}, {.lock_key = "  "}}, "store: task lock lock_key required"},
      {"/ws", "t", {{.lock_key = "a"}, {.task_id = "other", .lock_key = "b"}}, "store: task lock workspace/task mismatch"},
      {"/ws", "t", {{.workspace_id = "/x", .lock_key = "b"}}, "store: task lock workspace/task mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locks_().AcquireTaskLocks(Context(), c.workspace, c.task, c.locks, "").Message(), c.want);
  }
  // An empty list is no refusal; it succeeds and also leaves the table empty.
  EXPECT_FALSE(locks_().AcquireTaskLocks(Context(), "/ws", "t", {}, ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_task_locks"), 0);
  EXPECT_EQ(locks_().ListActiveTaskLocks(Context(), "").error().Message(), "store: task lock workspace_id required");
  EXPECT_EQ(locks_().ReleaseTaskLocks(Context(), "/ws", "", "", "").Message(), "store: task lock task_id required");
}

TEST_F(TaskLockStoreTest, ConflictsAreAllOrNone) {
  ASSERT_FALSE(Acquire("t1", {"b"}));
  // Inserts run in key order, so "a" goes in, "b" meets the lock of t1 and "c" is not reached. The
  // empty list for t2 shows that "a" was rolled back.
  base::Error err = Acquire("t2", {"a", "b", "c"});
  EXPECT_TRUE(base::Is(err, kErrTaskLockConflict));
  EXPECT_EQ(err.Message(), "store: task lock conflict: b");
  EXPECT_TRUE(ActiveKeys("t2").empty());
  // Asking again for a key it holds meets its own lock.
  EXPECT_EQ(Acquire("t1", {"b"}).Message(), "store: task lock conflict: b");
  // A given id that exists already is a conflict too.
  const std::string id = locks_().ListActiveTaskLocks(Context(), "/ws")->at(0).id;
  // Key "z" is free, so only the repeated id can cause this refusal.
  base::Error dup = locks_().AcquireTaskLocks(Context(), "/ws", "t3", {{.id = id, .lock_key = "z"}}, "");
  EXPECT_TRUE(base::Is(dup, kErrTaskLockConflict)) << dup.Message();
  // Another workspace is separate.
  EXPECT_FALSE(locks_().AcquireTaskLocks(Context(), "/other", "t2", {{.lock_key = "b"}}, ""));

  // A failure that is not a conflict names the key and rolls back as well.
  FailOn("agent_task_locks", "BEFORE INSERT", "NEW.lock_key = 'd'");
  // "c" is inserted before the forced failure at "d", so finding nothing for t4 proves the
  // rollback for this kind of error too.
  base::Error forced = Acquire("t4", {"c", "d"});
  EXPECT_FALSE(base::Is(forced, kErrTaskLockConflict));
  // Searching backwards from position 0 tests for a prefix only; the text after it comes from the
  // database.
  EXPECT_EQ(forced.Message().rfind("store: insert task lock \"d\": ", 0), 0u) << forced.Message();
  EXPECT_TRUE(ActiveKeys("t4").empty());
}

TEST_F(TaskLockStoreTest, ReleaseKeepsTheRowAndFreesTheKey) {
  ASSERT_FALSE(Acquire("t1", {"a", "b"}));
  ASSERT_FALSE(locks_().ReleaseTaskLocks(Context(), "/ws", "t1", "bob", ""));
  EXPECT_TRUE(ActiveKeys().empty());
  // Both rows are still there with their release stamps, and the empty reason was stored as
  // 'released'.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_task_locks WHERE released_at > 0 AND release_reason = 'released' "
                  "AND released_by_actor = 'bob'"),
            2);
  // Key "a" has a released row already; only active rows count for the unique index, so it can be
  // taken again.
  ASSERT_FALSE(Acquire("t2", {"a"}));
  ASSERT_FALSE(locks_().ReleaseTaskLocks(Context(), "/ws", "t2", "", "done"));
  ASSERT_FALSE(locks_().ReleaseTaskLocks(Context(), "/ws", "t2", "", "again"));  // nothing active: no change
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_task_locks WHERE release_reason = 'done'"), 1);
  // Locks of one key list in the order they were taken.
  ASSERT_FALSE(Acquire("t3", {"a"}));
  EXPECT_EQ(ActiveKeys("t3"), std::vector<std::string>{"a"});
}

// {a,b} and {b,c} race: exactly one set wins whole, the loser holds nothing
// and neither waits forever (both insert in key order).
TEST_F(TaskLockStoreTest, OverlappingSetsRaceAllOrNone) {
  WarmPool(4);
  for (int round = 0; round < 50; ++round) {
    // Each thread waits at the latch for the other, so the two acquisitions start as close
    // together as possible.
    std::latch go(2);
    base::Error first, second;
    std::thread a([&] {
      go.arrive_and_wait();
      first = Acquire("left", {"b", "a"});
    });
    std::thread b([&] {
      go.arrive_and_wait();
      second = Acquire("right", {"c", "b"});
    });
    a.join();
    b.join();
    // Two successes would mean two active locks on "b"; two failures would mean that neither set
    // got through.
    ASSERT_NE(first.ok(), second.ok()) << "round " << round << ": " << first.Message() << " / " << second.Message();
    // An Error that is true is a failure, so this picks the side that lost. "b" is the only key in
    // both sets, so the loser's message has to name it.
    const base::Error& loser = first ? first : second;
    EXPECT_EQ(loser.Message(), "store: task lock conflict: b");
    EXPECT_EQ(ActiveKeys(), first ? (std::vector<std::string>{"b", "c"}) : (std::vector<std::string>{"a", "b"}));
    // Only the winner holds locks, so releasing its task is enough to clear the workspace for the
    // next round.
    ASSERT_FALSE(locks_().ReleaseTaskLocks(Context(), "/ws", first ? "right" : "left", "", ""));
  }
}

// Any active lock of the workspace blocks; the first one is named.
std::optional<TaskLock> AnyActiveBlocks(const std::vector<TaskLock>& active) {
  if (active.empty()) return std::nullopt;
  return active.front();
}

// Two daemons on one database (two stores, two pools) race for keys the
// unique index cannot tell apart (docs/** and docs/a.md): the look and the
// acquisition are one step, so exactly one wins each round, even when the
// look is slow.
TEST_F(TaskLockStoreTest, ConcurrencyTwoStoresNeverBothPassTheLook) {
  // Fetched once and opened twice, because the two stores have to meet in the same database.
  const std::string url = MigratedTestDatabaseURL();
  std::unique_ptr<Store> one = Store::Open(Context(), url).value();
  std::unique_ptr<Store> two = Store::Open(Context(), url).value();
  auto slow_look = [](const std::vector<TaskLock>& active) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widens the window a lock must close
    return AnyActiveBlocks(active);
  };
  for (int round = 0; round < 20; ++round) {
    // Both start as errors, so a side that did not run fails the ok() checks below instead of
    // passing as unblocked.
    base::Result<std::optional<TaskLock>> left = base::Error::New("not run"), right = base::Error::New("not run");
    RunTogether({
        [&] {
          left = NewTaskLockStore(*one).AcquireTaskLocksUnlessBlocked(RaceRoundContext(), "/ws", "left",
                                                                      {{.lock_key = "docs/**"}}, "a", slow_look);
        },
        [&] {
          right = NewTaskLockStore(*two).AcquireTaskLocksUnlessBlocked(RaceRoundContext(), "/ws", "right",
                                                                       {{.lock_key = "docs/a.md"}}, "b", slow_look);
        },
    });
    ASSERT_TRUE(left.ok()) << left.error().Message();
    ASSERT_TRUE(right.ok()) << right.error().Message();
    // A value means blocked, so exactly one side must have one.
    ASSERT_NE(left->has_value(), right->has_value()) << "round " << round;
    const std::string winner = left->has_value() ? "right" : "left";
    EXPECT_EQ((left->has_value() ? **left : **right).task_id, winner);
    std::vector<TaskLock> active = NewTaskLockStore(*one).ListActiveTaskLocks(Context(), "/ws").value();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].task_id, winner);
    ASSERT_FALSE(NewTaskLockStore(*one).ReleaseTaskLocks(Context(), "/ws", winner, "", ""));
  }
}

// A gate whose look is slow holds up only its own workspace: a gate of
// another workspace finishes while the slow one is still looking (the slow
// look waits for it, so a shared lock would never let either finish).
TEST_F(TaskLockStoreTest, ConcurrencyASlowLookHoldsUpOnlyItsWorkspace) {
  // The promise forces the order without relying on timing: the slow look cannot end well until
  // the quick gate has finished.
  std::promise<void> other_done;
  std::shared_future<void> other_finished = other_done.get_future().share();
  base::Result<std::optional<TaskLock>> slow = base::Error::New("not run"), quick = base::Error::New("not run");
  RunTogether({
      [&] {
        slow = locks_().AcquireTaskLocksUnlessBlocked(
            RaceRoundContext(), "/slow", "s", {{.lock_key = "a"}}, "x", [&](const std::vector<TaskLock>& active) {
              // The limit of 30 seconds turns a hold-up into a failed expectation rather than a
              // test that hangs.
              EXPECT_EQ(other_finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
              return AnyActiveBlocks(active);
            });
      },
      [&] {
        quick = locks_().AcquireTaskLocksUnlessBlocked(RaceRoundContext(), "/quick", "q", {{.lock_key = "a"}}, "x",
                                                       AnyActiveBlocks);
        // Set after the call has returned, so the quick gate's whole transaction, commit included,
        // fits inside the slow look.
        other_done.set_value();
      },
  });
  ASSERT_TRUE(quick.ok()) << quick.error().Message();
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  // Neither was blocked, although both asked for key "a": the same key in two workspaces makes two
  // separate locks, hence two active rows.
  EXPECT_FALSE(quick->has_value());
  EXPECT_FALSE(slow->has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_task_locks WHERE released_at = 0"), 2);
}

}  // namespace
}  // namespace velmar::store
