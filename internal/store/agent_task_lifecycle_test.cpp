/*
 * Tests the agent task store against a real table store: which status changes it accepts, what
 * each operation writes to a task and its runs, and what remains after a refusal, a race or a
 * failed write. The first test checks the transition table alone. The others create a task,
 * usually start it to open a run, apply operations, then compare the returned values or the rows
 * read back. The version column is the main witness: a task is created at 1 and each accepted
 * change adds one, so an exact version shows that nothing else was written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "store/agent_task_store.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

// Shared helpers for the store tests, all working in the one workspace "/ws". Make and Start
// report a failure and carry on with an empty value, because gtest's ASSERT macros cannot be used
// in functions that return something.
class AgentTaskLifecycleTest : public TableStoreTest {
 protected:
  AgentTask Make(std::string status = "") {
    auto t = tasks().Create(Context(), {.workspace_id = "/ws", .type = "pr", .title = "Do", .goal = "g",
                                        .reason = "r", .mode = "write", .status = std::move(status),
                                        .runner_agent_id = "dev"});
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : AgentTask{};
  }
  // The options are taken by value so that the workspace and id can be filled in here; a caller
  // sets only what differs, such as trigger or heartbeat_time.
  AgentTaskWithRun Start(const std::string& id, AgentTaskStartOptions o = {}) {
    o.workspace_id = "/ws";
    o.id = id;
    auto r = tasks().StartTask(Context(), o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : AgentTaskWithRun{};
  }
  // Reads the row back from the database, so a test sees what was saved and not just what an
  // operation returned.
  AgentTask Get(const std::string& id) { return tasks().Get(Context(), "/ws", id).value(); }
  // Builds a new store object over the same db_ on each call. Tasks and runs persist between calls
  // because they live in the database, not in this object.
  AgentTaskStore tasks() { return NewAgentTaskStore(*db_); }
};

TEST(AgentTaskTransitionTest, Matrix) {
  const std::map<std::string, std::set<std::string>> allowed = {
      {"queued", {"running", "failed", "cancelled"}},
      {"running", {"waiting_review", "completed", "failed", "cancelled"}},
      {"waiting_review", {"revision_requested", "completed", "failed", "cancelled"}},
      {"revision_requested", {"running", "failed", "cancelled"}},
      {"completed", {"cleaned"}},
      {"failed", {"cleaned"}},
      {"cancelled", {"cleaned"}},
      {"cleaned", {}},
  };
  // Ties the map above to the store's own list. A ninth status fails here first, before the lookup
  // with at() below would throw for a key the map lacks.
  ASSERT_EQ(AgentTaskStatuses().size(), 8u);
  for (std::string_view from : AgentTaskStatuses()) {
    for (std::string_view to : AgentTaskStatuses()) {
      // Staying in the same status counts as allowed even though the map does not list it:
      // completed -> completed is wanted as true, while completed -> failed is wanted as false.
      const bool want = from == to || allowed.at(std::string(from)).count(std::string(to));
      EXPECT_EQ(AllowedAgentTaskTransition(from, to), want) << from << " -> " << to;
    }
  }
  // Equality alone is enough, even for a word that is not a status; once the two differ, an
  // unknown source allows nothing.
  EXPECT_TRUE(AllowedAgentTaskTransition("unknown", "unknown"));
  EXPECT_FALSE(AllowedAgentTaskTransition("unknown", "queued"));
}

// Every operation from every status, on a task that has run once: which
// pairs the store accepts and where they lead.
TEST_F(AgentTaskLifecycleTest, OperationMatrix) {
  using Op = std::function<base::Error(AgentTaskStore&, const std::string&)>;
  // One operation with the status it leads to and the statuses it must accept. Any status missing
  // from the set must be refused, so widening what an operation accepts means editing its row.
  struct Row {
    const char* name;
    Op op;
    std::string to;
    std::set<std::string> from;
  };
  const std::string ws = "/ws";
  // These sets are not copies of the transition table. WaitForReviewTask is accepted from queued,
  // for instance, although the table has no queued -> waiting_review entry, so both tests need
  // updating when the rules change.
  const std::vector<Row> rows = {
      {"StartTask", [&](AgentTaskStore& s, const std::string& id) { return s.StartTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "running", {"queued", "running", "revision_requested"}},
      {"CompleteTask", [&](AgentTaskStore& s, const std::string& id) { return s.CompleteTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "completed", {"running", "waiting_review", "completed"}},
      {"FailTask", [&](AgentTaskStore& s, const std::string& id) { return s.FailTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "failed", {"queued", "running", "waiting_review", "revision_requested", "failed"}},
      {"CancelTask", [&](AgentTaskStore& s, const std::string& id) { return s.CancelTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "cancelled", {"queued", "running", "waiting_review", "revision_requested", "cancelled"}},
      {"WaitForReviewTask", [&](AgentTaskStore& s, const std::string& id) { return s.WaitForReviewTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "waiting_review", {"queued", "running", "waiting_review", "revision_requested"}},
      {"RequestRevisionTask", [&](AgentTaskStore& s, const std::string& id) { return s.RequestRevisionTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "revision_requested", {"queued", "waiting_review", "revision_requested"}},
      {"CompleteReviewedTask", [&](AgentTaskStore& s, const std::string& id) { return s.CompleteReviewedTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "completed", {"queued", "running", "waiting_review", "revision_requested", "completed"}},
      {"FailReviewedTask", [&](AgentTaskStore& s, const std::string& id) { return s.FailReviewedTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "failed", {"queued", "running", "waiting_review", "revision_requested", "failed"}},
      {"CancelReviewedTask", [&](AgentTaskStore& s, const std::string& id) { return s.CancelReviewedTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "cancelled", {"queued", "running", "waiting_review", "revision_requested", "cancelled"}},
      {"CleanTask", [&](AgentTaskStore& s, const std::string& id) { return s.CleanTask(Context(), {.workspace_id = ws, .id = id}).error(); },
       "cleaned", {"completed", "failed", "cancelled", "cleaned"}},
  };
  // The operations take the store by non-const reference, which the temporary returned by tasks()
  // could not bind to.
  AgentTaskStore store = tasks();
  for (const Row& row : rows) {
    for (std::string_view from_view : AgentTaskStatuses()) {
      const std::string from(from_view);
      // A new task for every pair, ten operations by eight statuses, keeps one operation's writes
      // from affecting the next check.
      AgentTask t = Make();
      // The run matters for the repeat cases: cancelling an already cancelled task that has no run
      // fails with "agent task run id required" instead of being accepted.
      Start(t.id);
      // The id and status are ours (fixed words and a generated id).
      Sql("UPDATE agent_tasks SET status = '" + from + "' WHERE id = '" + t.id + "'");
      base::Error err = row.op(store, t.id);
      const AgentTask after = Get(t.id);
      if (row.from.count(from)) {
        EXPECT_FALSE(err) << row.name << " from " << from << ": " << err.Message();
        EXPECT_EQ(after.status, row.to) << row.name << " from " << from;
      } else {
        EXPECT_TRUE(base::Is(err, kErrInvalidAgentTaskTransition)) << row.name << " from " << from << ": " << err.Message();
        // The message names both ends, so FailTask on a completed task must read "completed ->
        // failed".
        EXPECT_EQ(err.Message(), "store: invalid agent task transition: " + from + " -> " + row.to) << row.name;
        EXPECT_EQ(after.status, from);
        EXPECT_EQ(after.version, 2);  // the start only
      }
    }
  }
}

// Follows one task through two starts, then checks bad input and the scheduler's block. Each start
// opens a new run with the next attempt number and points last_run_id at it.
TEST_F(AgentTaskLifecycleTest, StartAddsAttempts) {
  AgentTask t = Make();
  AgentTaskWithRun first = Start(t.id);
  EXPECT_EQ(first.run.attempt, 1);
  EXPECT_EQ(first.run.trigger, "initial");
  EXPECT_EQ(first.run.status, "running");
  EXPECT_EQ(first.run.runner_agent_id, "dev");
  EXPECT_EQ(first.run.input_payload, "{}");
  EXPECT_EQ(first.run.usage, "{}");
  EXPECT_EQ(first.task.last_run_id, first.run.id);
  EXPECT_EQ(first.task.version, 2);
  ASSERT_TRUE(first.task.started_at.has_value());

  // Padding around the trigger is trimmed, and the given heartbeat time becomes the clock for the
  // whole start: the new run's started, heartbeat and created times and the task's updated time.
  AgentTaskWithRun second = Start(t.id, {.trigger = " retry ", .input_payload = "[1]", .heartbeat_time = 12345});
  EXPECT_EQ(second.run.attempt, 2);
  EXPECT_EQ(second.run.trigger, "retry");
  EXPECT_EQ(second.run.input_payload, "[1]");
  EXPECT_EQ(second.run.started_at, 12345);
  EXPECT_EQ(second.run.heartbeat_at, 12345);
  EXPECT_EQ(second.run.created_at, 12345);
  EXPECT_EQ(second.task.updated_at, 12345);
  // The task keeps the time of its first start; only the new run carries 12345 as its start time.
  EXPECT_EQ(second.task.started_at, first.task.started_at);
  EXPECT_EQ(second.task.last_run_id, second.run.id);
  // The run the second start replaced is closed: a task has one open run.
  auto replaced = tasks().GetRun(Context(), "/ws", first.run.id);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Message();
  EXPECT_EQ(replaced->status, "cancelled");
  EXPECT_EQ(replaced->error_kind, "superseded");
  EXPECT_TRUE(replaced->completed_at.has_value() && *replaced->completed_at > 0);

  auto bad = tasks().StartTask(Context(), {.workspace_id = "/ws", .id = t.id, .input_payload = "nope"});
  EXPECT_EQ(bad.error().Message(), "store: invalid agent task run input payload: invalid JSON");

  // The scheduler's block refuses a start until lifted; starting clears it.
  AgentTask blocked = Make();
  ASSERT_TRUE(tasks().BlockTask(Context(), {.workspace_id = "/ws", .id = blocked.id, .blocked_by_task_id = t.id,
                                            .blocked_reason = "shares src/"}).ok());
  auto refused = tasks().StartTask(Context(), {.workspace_id = "/ws", .id = blocked.id});
  EXPECT_EQ(refused.error().Message(), "store: invalid agent task transition: task is scheduler-blocked");
  ASSERT_TRUE(tasks().BlockTask(Context(), {.workspace_id = "/ws", .id = blocked.id}).ok());  // re-block, empty values
  ASSERT_TRUE(tasks().UnblockTask(Context(), {.workspace_id = "/ws", .id = blocked.id}).ok());
  AgentTaskWithRun started = Start(blocked.id);
  EXPECT_EQ(started.task.scheduler_decision, "");
  EXPECT_EQ(started.task.blocked_by_task_id, "");
  // Create gives 1, the two blocks 2 and 3, the unblock 4 and the start 5. The refused start in
  // between adds nothing.
  EXPECT_EQ(started.task.version, 5);
  EXPECT_EQ(tasks().UnblockTask(Context(), {.workspace_id = "/ws", .id = "agt-none"}).error().Message(),
            "store: agent task not found");
}

TEST_F(AgentTaskLifecycleTest, FinishingAndReview) {
  AgentTask t = Make();
  AgentTaskWithRun started = Start(t.id);
  // Another task's run is not this task's run.
  AgentTask other = Make();
  AgentTaskWithRun other_run = Start(other.id);
  auto wrong = tasks().CompleteTask(Context(), {.workspace_id = "/ws", .id = t.id, .run_id = other_run.run.id});
  EXPECT_EQ(wrong.error().Message(), "store: agent task run not found");
  // The mismatch must be found before anything is saved: neither this task nor the owner of the
  // run may change.
  EXPECT_EQ(Get(t.id).status, "running");
  EXPECT_EQ(tasks().GetRun(Context(), "/ws", other_run.run.id)->status, "running");

  auto bad = tasks().CompleteTask(Context(), {.workspace_id = "/ws", .id = t.id, .result_payload = "{"});
  EXPECT_EQ(bad.error().Message(), "store: invalid agent task result payload: invalid JSON");

  auto review = tasks().WaitForReviewTask(Context(), {.workspace_id = "/ws", .id = t.id, .result_payload = "{\"pr\":1}",
                                                      .usage = "{\"tokens\":5}"});
  ASSERT_TRUE(review.ok()) << review.error().Message();
  // No run id was passed, so the store finished the task's current run. That run is already
  // succeeded while the task itself still waits for review, which is why the task has no
  // completion time yet.
  EXPECT_EQ(review->run.id, started.run.id);
  EXPECT_EQ(review->run.status, "succeeded");
  EXPECT_EQ(review->run.usage, "{\"tokens\":5}");
  EXPECT_FALSE(review->task.completed_at || review->task.cancelled_at);

  auto done = tasks().CompleteReviewedTask(Context(), {.workspace_id = "/ws", .id = t.id});
  ASSERT_TRUE(done->completed_at.has_value());
  EXPECT_EQ(done->result_payload, "{\"pr\":1}");  // kept when none is given
  auto again = tasks().CompleteReviewedTask(Context(), {.workspace_id = "/ws", .id = t.id});
  // Completing twice is accepted but keeps the first completion time. Cleaning, checked below,
  // differs: a repeat moves cleaned_at forward.
  EXPECT_EQ(again->completed_at, done->completed_at);
  EXPECT_EQ(tasks().FailTask(Context(), {.workspace_id = "/ws", .id = t.id}).error().Message(),
            "store: invalid agent task transition: completed -> failed");

  auto cleaned = tasks().CleanTask(Context(), {.workspace_id = "/ws", .id = t.id});
  auto cleaned_again = tasks().CleanTask(Context(), {.workspace_id = "/ws", .id = t.id});
  EXPECT_GT(*cleaned_again->cleaned_at, *cleaned->cleaned_at);
  EXPECT_EQ(tasks().BlockTask(Context(), {.workspace_id = "/ws", .id = t.id}).error().Message(),
            "store: invalid agent task transition: terminal task cannot be blocked");

  // A queued task that never ran is cancelled without a run; cancelling it
  // again has no run to finish.
  AgentTask queued = Make();
  auto cancelled = tasks().CancelTask(Context(), {.workspace_id = "/ws", .id = queued.id, .error = "not needed"});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->run.id.empty());
  EXPECT_EQ(cancelled->task.error_kind, "cancelled");
  EXPECT_EQ(cancelled->task.error, "not needed");
  EXPECT_TRUE(cancelled->task.cancelled_at.has_value());
  EXPECT_EQ(tasks().CancelTask(Context(), {.workspace_id = "/ws", .id = queued.id}).error().Message(),
            "store: agent task run id required");

  // Cancelling a task under review rewrites its succeeded run.
  AgentTask reviewed = Make();
  Start(reviewed.id);
  ASSERT_TRUE(tasks().WaitForReviewTask(Context(), {.workspace_id = "/ws", .id = reviewed.id}).ok());
  auto c = tasks().CancelTask(Context(), {.workspace_id = "/ws", .id = reviewed.id});
  EXPECT_EQ(c->run.status, "cancelled");
  EXPECT_EQ(c->run.error_kind, "cancelled");

  // Failing records the kind; a revision_requested task goes to review
  // without touching a run.
  AgentTask failing = Make();
  Start(failing.id);
  auto f = tasks().FailTask(Context(), {.workspace_id = "/ws", .id = failing.id, .error_kind = "timeout", .error = "slow"});
  EXPECT_EQ(f->run.status, "failed");
  EXPECT_EQ(f->task.error_kind, "timeout");
  // A failed task gets completed_at as well, so that field alone does not mean success.
  EXPECT_TRUE(f->task.completed_at.has_value());
  AgentTask revising = Make();
  // A queued task may go straight to revision_requested, which gives a task in that status with no
  // run behind it.
  ASSERT_TRUE(tasks().RequestRevisionTask(Context(), {.workspace_id = "/ws", .id = revising.id}).ok());
  auto w = tasks().WaitForReviewTask(Context(), {.workspace_id = "/ws", .id = revising.id});
  EXPECT_EQ(w->task.status, "waiting_review");
  EXPECT_TRUE(w->run.id.empty());
}

TEST_F(AgentTaskLifecycleTest, Heartbeat) {
  AgentTask t = Make();
  AgentTaskWithRun s = Start(t.id);
  auto beat = tasks().HeartbeatRun(Context(), " /ws ", s.run.id, 777);
  ASSERT_TRUE(beat.ok()) << beat.error().Message();
  EXPECT_EQ(beat->heartbeat_at, 777);
  EXPECT_EQ(beat->updated_at, 777);
  const int64_t before = base::NowUnixNanos();
  // A time of zero means the current clock, so the stored value cannot be earlier than the reading
  // taken just before the call.
  EXPECT_GE(*tasks().HeartbeatRun(Context(), "/ws", s.run.id, 0)->heartbeat_at, before);
  EXPECT_EQ(tasks().HeartbeatRun(Context(), "/ws", " ", 0).error().Message(), "store: agent task run id required");
  ASSERT_TRUE(tasks().CompleteTask(Context(), {.workspace_id = "/ws", .id = t.id}).ok());
  // Completing the task closed its run, and a closed run no longer takes heartbeats.
  EXPECT_EQ(tasks().HeartbeatRun(Context(), "/ws", s.run.id, 0).error().Message(),
            "store: active agent task run not found");
}

TEST_F(AgentTaskLifecycleTest, ConcurrentStartsNumberAttemptsInTurn) {
  WarmPool(8);
  AgentTask t = Make();
  std::latch go(8);
  // Sized before the threads start, so each thread writes its own slot without a lock and the
  // vector never reallocates under them.
  std::vector<int64_t> attempts(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until the eighth arrives, so that the starts overlap as much as
      // possible.
      go.arrive_and_wait();
      auto r = tasks().StartTask(Context(), {.workspace_id = "/ws", .id = t.id});
      attempts[i] = r.ok() ? r->run.attempt : -1;
    });
  }
  for (auto& th : threads) th.join();
  // Which thread gets which number is left open; only the set matters. A failed start leaves -1
  // and a shared number leaves a duplicate, and either breaks the comparison with 1 to 8.
  std::sort(attempts.begin(), attempts.end());
  EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Version 1 from creation plus eight starts; a lost update would give less.
  EXPECT_EQ(Get(t.id).version, 9);
}

TEST_F(AgentTaskLifecycleTest, RacingCompleteAndCancelHaveOneWinner) {
  WarmPool(4);
  // Repeated because a single round may show only one of the two possible orders.
  for (int round = 0; round < 20; ++round) {
    AgentTask t = Make();
    Start(t.id);
    std::latch go(2);
    base::Error complete_err, cancel_err;
    std::thread a([&] {
      go.arrive_and_wait();
      complete_err = tasks().CompleteTask(Context(), {.workspace_id = "/ws", .id = t.id}).error();
    });
    std::thread b([&] {
      go.arrive_and_wait();
      cancel_err = tasks().CancelTask(Context(), {.workspace_id = "/ws", .id = t.id}).error();
    });
    a.join();
    b.join();
    // Exactly one call may succeed. The check comes after both joins because a failed ASSERT
    // returns from the test, and destroying a thread that is still joinable ends the process.
    ASSERT_NE(complete_err.ok(), cancel_err.ok()) << complete_err.Message() << " / " << cancel_err.Message();
    const base::Error& loser = complete_err ? complete_err : cancel_err;
    // The loser must be judged against the status the winner saved, completed or cancelled, and
    // not the running status both may have seen at first.
    EXPECT_TRUE(base::Is(loser, kErrInvalidAgentTaskTransition)) << loser.Message();
    const AgentTask after = Get(t.id);
    EXPECT_EQ(after.status, complete_err ? "cancelled" : "completed");
    // Create, start and the winner make 3; a write by the loser would make it 4.
    EXPECT_EQ(after.version, 3);
    EXPECT_EQ(tasks().GetRun(Context(), "/ws", after.last_run_id)->status,
              complete_err ? "cancelled" : "succeeded");
  }
}

TEST_F(AgentTaskLifecycleTest, FailureInsideTheTransactionLeavesNoPartialRow) {
  AgentTask t = Make();
  AgentTaskWithRun s = Start(t.id);
  // Must come after Make and Start, since a start updates the task row and would itself be made to
  // fail.
  FailOn("agent_tasks", "BEFORE UPDATE");
  // The run insert succeeded before the task update failed: both roll back.
  auto start = tasks().StartTask(Context(), {.workspace_id = "/ws", .id = t.id});
  EXPECT_NE(start.error().Message().find("store: start agent task: "), std::string::npos) << start.error().Message();
  EXPECT_NE(start.error().Message().find("forced failure"), std::string::npos);
  // Only the run from the first start is left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_task_runs"), 1);
  // The run was finished before the task update failed: it stays running.
  auto complete = tasks().CompleteTask(Context(), {.workspace_id = "/ws", .id = t.id});
  EXPECT_EQ(complete.error().Message().rfind("store: finish agent task: ", 0), 0u) << complete.error().Message();
  // A start on a running task also closes the old run as superseded, so finding it still running
  // shows that neither the failed start nor the failed completion left a change on it.
  EXPECT_EQ(tasks().GetRun(Context(), "/ws", s.run.id)->status, "running");
  EXPECT_EQ(Get(t.id).version, 2);
}

}  // namespace
}  // namespace velmar::store
