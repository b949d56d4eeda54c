/*
 * Exercises the routine store against the fixture's database: creating, editing, recording a run,
 * listing what is due and deleting. Make creates a valid routine through the store, SetNextRun
 * then forces its next_run_at with plain SQL, and the tests read the row back to see which later
 * calls keep, move or compare that time. Expected times come from NextCronTime on the row's own
 * created_at or updated_at, or from whole-day arithmetic in nanoseconds, so no test depends on the
 * hour it runs at. The last test runs an edit and a run record together and checks that both
 * survive.
 */
#include "store/routine_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/format.h"
#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

// One day in nanoseconds, the unit of the store's timestamps. The int64_t operand makes the whole
// product 64-bit; 86,400,000,000,000 does not fit in 32 bits.
constexpr int64_t kDay = int64_t{86400} * 1'000'000'000;

class RoutineStoreTest : public TableStoreTest {
 protected:
  // Fills in only the three fields that are blank, so a test names just what it cares about.
  // agent_id, prompt and enabled pass through untouched, which means a routine from Make is
  // disabled unless the test asks otherwise.
  Routine Make(RoutineCreateOptions opts) {
    if (opts.workspace_id.empty()) opts.workspace_id = "/ws";
    if (opts.name.empty()) opts.name = "r";
    if (opts.cron_expr.empty()) opts.cron_expr = "0 9 * * *";
    return routines().Create(Context(), opts).value();
  }
  // Writes the column directly, bypassing the store, so a test can place next_run_at at a moment
  // the cron expression would not produce. It returns void because ASSERT_TRUE cannot be used in a
  // function that returns a value.
  void SetNextRun(const std::string& id, int64_t next) {
    ASSERT_TRUE(db_->Exec(Context(), "UPDATE routines SET next_run_at = ? WHERE id = ?", next, id).ok());
  }

  // Builds a new store over the same db_ on every call, so what one call sees of an earlier one
  // has to come through the database rather than a shared store object.
  RoutineStore routines() { return NewRoutineStore(*db_); }
};

TEST_F(RoutineStoreTest, CreateChecksAndComputesTheNextRunInTheLocalZone) {
  // Name and workspace_id are both missing here, and the name is the one reported.
  EXPECT_EQ(routines().Create(Context(), {}).error().Message(), "store: routine name required");
  // cron_expr is empty as well, but the missing workspace_id is reported ahead of it.
  EXPECT_EQ(routines().Create(Context(), {.name = "r"}).error().Message(), "store: routine workspace_id required");
  // Three fields instead of the five a cron expression needs. Name and workspace are valid, so
  // only the expression can cause the error.
  auto bad = routines().Create(Context(), {.workspace_id = "/ws", .name = "r", .cron_expr = "* * *"});
  EXPECT_TRUE(base::Is(bad.error(), kErrInvalidCron));
  // None of the three refused creates may leave a row behind.
  EXPECT_EQ(db_->QueryRow(Context(), "SELECT COUNT(*) FROM routines")->Int64(0), 0);

  Routine r = Make({.agent_id = "a", .prompt = "p", .enabled = true});
  // Uses the routine's own created_at as the starting point, so the expected value matches exactly
  // however long the test takes.
  EXPECT_EQ(r.next_run_at, NextCronTime("0 9 * * *", r.created_at, base::Zone::kLocal).value());
  // Position 10 skips the date, as in 2024-01-02, and nine characters cover T09:00:00. The zone
  // offset that follows is left out because it depends on the machine.
  EXPECT_EQ(base::FormatRFC3339(r.next_run_at, base::Zone::kLocal).substr(10, 9), "T09:00:00");
  Routine got = routines().Get(Context(), r.id).value();
  EXPECT_TRUE(got.enabled);
  // A routine that has never run has no last run at all, rather than a zero time, and the JSON
  // below must show that as null.
  EXPECT_FALSE(got.last_run_at.has_value());
  EXPECT_EQ(got.next_run_at, r.next_run_at);
  EXPECT_TRUE(base::ParseJson(RoutineJson(got)).value()["LastRunAt"].is_null());
  EXPECT_FALSE(Make({}).enabled);  // no default: a missing flag is a disabled routine
  EXPECT_TRUE(base::Is(routines().Get(Context(), "nope").error(), kErrRoutineNotFound));
  // An empty list must still be a JSON array, not null.
  EXPECT_EQ(RoutineListJson({}), "[]");
}

TEST_F(RoutineStoreTest, UpdateRecomputesOnlyForANewExpression) {
  Routine r = Make({.prompt = "p"});
  // A daily expression gives a next run about a day away at most, so a value 30 days further on
  // can only survive if the update leaves the column alone.
  const int64_t far = r.next_run_at + 30 * kDay;
  SetNextRun(r.id, far);

  // Passing the expression the routine already has counts as no change: the forced time stays
  // while enabled is still updated. The prompt, not given here, keeps its value.
  Routine same = routines().Update(Context(), r.id, {.cron_expr = "0 9 * * *", .enabled = true}).value();
  EXPECT_EQ(same.next_run_at, far);
  EXPECT_TRUE(same.enabled);
  EXPECT_EQ(same.prompt, "p");

  // Minute 61 is outside 0 to 59. The new name is valid by itself, so this shows that one bad
  // field rejects the whole edit and the row keeps both its old name and its old expression.
  auto bad = routines().Update(Context(), r.id, {.name = "renamed", .cron_expr = "61 * * * *"});
  EXPECT_TRUE(base::Is(bad.error(), kErrInvalidCron));
  Routine unchanged = routines().Get(Context(), r.id).value();
  EXPECT_EQ(unchanged.name, "r");
  EXPECT_EQ(unchanged.cron_expr, "0 9 * * *");

  Routine changed = routines().Update(Context(), r.id, {.cron_expr = "*/15 * * * *"}).value();
  // A quarter-hour schedule is due within 15 minutes, far below the forced value, so a smaller
  // result proves the time was computed again.
  EXPECT_LT(changed.next_run_at, far);
  // The new time counts from the moment of the edit, not from the creation or the previous next
  // run.
  EXPECT_EQ(changed.next_run_at, NextCronTime("*/15 * * * *", changed.updated_at).value());
  // Reads the row again to check that the time was stored and not just returned.
  EXPECT_EQ(routines().Get(Context(), r.id).value().next_run_at, changed.next_run_at);
  EXPECT_TRUE(base::Is(routines().Update(Context(), "nope", {}).error(), kErrRoutineNotFound));
}

TEST_F(RoutineStoreTest, RecordExecutionMovesTheNextRun) {
  // getenv returns a pointer into the environment, which setenv may invalidate, so the text is
  // copied first. Afterwards old_tz serves only to tell an unset TZ from one that was set.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  // Seoul has no daylight saving, so successive 09:00 runs are exactly kDay apart and the sums
  // below hold on any date.
  setenv("TZ", "Asia/Seoul", 1);
  // Makes the C library read the changed TZ; the local-zone conversions below rely on it.
  tzset();

  Routine r = Make({});
  const int64_t next = r.next_run_at;  // 09:00 in Seoul on some day
  EXPECT_EQ(base::FormatRFC3339(next, base::Zone::kLocal).substr(10), "T09:00:00+09:00");

  // Not later than the stored next run: from that next run.
  ASSERT_TRUE(routines().RecordExecution(Context(), r.id, next - 1).ok());
  Routine after_early = routines().Get(Context(), r.id).value();
  // The run is recorded one nanosecond early. Counting from that time would give next again and
  // fire the same slot twice; counting from the stored next run gives 09:00 the day after.
  EXPECT_EQ(after_early.next_run_at, next + kDay);
  EXPECT_EQ(after_early.last_run_at, next - 1);

  // Later (two days and an hour past the stored next run): from the ran-at time.
  const int64_t ran_at = after_early.next_run_at + 2 * kDay + 3600 * int64_t{1'000'000'000};
  ASSERT_TRUE(routines().RecordExecution(Context(), r.id, ran_at).ok());
  Routine after_late = routines().Get(Context(), r.id).value();
  // Say the stored next run is the 2nd at 09:00. The run happens on the 4th at 10:00, so the next
  // 09:00 is on the 5th, three days after the stored one. The missed runs are skipped, not caught
  // up one by one.
  EXPECT_EQ(after_late.next_run_at, after_early.next_run_at + 3 * kDay);
  EXPECT_EQ(after_late.last_run_at, ran_at);

  // A named zone in the expression wins over the local one.
  Routine named = Make({.cron_expr = "TZ=America/New_York 0 9 * * *"});
  // 09:00 in New York is 13:00 UTC at offset -4 and 14:00 at -5, so either passes, whatever the
  // season. Had the prefix been ignored, 09:00 in Seoul would show as 00:00 UTC.
  const std::string named_at = base::FormatRFC3339(named.next_run_at).substr(10);
  EXPECT_TRUE(named_at == "T13:00:00Z" || named_at == "T14:00:00Z") << named_at;  // EDT or EST
  // The five cron fields are valid, so the unknown zone alone must make the expression invalid.
  auto unknown =
      routines().Create(Context(), {.workspace_id = "/ws", .name = "r", .cron_expr = "TZ=Mars/Olympus 0 9 * * *"});
  EXPECT_TRUE(base::Is(unknown.error(), kErrInvalidCron));
  // The counterpart of the null check for a routine that never ran: once a run is recorded, the
  // field holds a value.
  EXPECT_NE(base::ParseJson(RoutineJson(after_late)).value()["LastRunAt"], nullptr);

  EXPECT_TRUE(base::Is(routines().RecordExecution(Context(), "nope", ran_at), kErrRoutineNotFound));
  // TZ belongs to the whole process, so it is put back for the tests that run afterwards.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An empty TZ does not mean the same as an absent one, so a variable that was not set is
    // removed instead of being set to an empty string.
    unsetenv("TZ");
  }
  // The C library keeps the Seoul rules until it is told to read TZ again.
  tzset();
}

TEST_F(RoutineStoreTest, ListDueAndDeletes) {
  // One fixed instant serves both for placing the rows and for the query, so the boundary cases
  // are exact to the nanosecond.
  const int64_t now = base::NowUnixNanos();
  Routine overdue = Make({.agent_id = "a", .enabled = true});
  Routine due_now = Make({.agent_id = "a", .enabled = true});
  Routine disabled = Make({.agent_id = "b"});
  Routine future = Make({.agent_id = "b", .enabled = true});
  // Belongs to agent a but to another workspace: the workspace queries must leave it out, while
  // deletion by agent must include it.
  Make({.workspace_id = "/other", .agent_id = "a", .enabled = true});
  SetNextRun(overdue.id, now - kDay);
  SetNextRun(due_now.id, now);
  // Given the same past time as overdue, so only the enabled flag can keep it out of the due list.
  SetNextRun(disabled.id, now - kDay);
  // One nanosecond after now is not yet due, whereas due_now, at exactly now, is. The limit is
  // inclusive.
  SetNextRun(future.id, now + 1);

  auto due = routines().ListDue(Context(), "/ws", now).value();
  ASSERT_EQ(due.size(), 2u);
  // The routine that has waited a day comes ahead of the one due just now.
  EXPECT_EQ(due[0].id, overdue.id);
  EXPECT_EQ(due[1].id, due_now.id);
  // List, unlike ListDue, also returns disabled and future routines; only the one in /other is
  // missing from the five created.
  EXPECT_EQ(routines().List(Context(), "/ws").value().size(), 4u);
  EXPECT_EQ(routines().List(Context(), "/ws").value()[0].id, future.id);  // newest first

  // The three are overdue, due_now and the one in /other: deletion by agent spans workspaces.
  EXPECT_EQ(routines().DeleteByAgent(Context(), "a").value(), 3);
  // Finding nothing to delete is a count of zero, not an error, unlike Delete with an id that is
  // gone.
  EXPECT_EQ(routines().DeleteByAgent(Context(), "a").value(), 0);
  // Routines can be created without an agent, as Make does by default, so an empty id is refused
  // instead of being taken as a value to match.
  EXPECT_EQ(routines().DeleteByAgent(Context(), "").error().Message(), "store: routine agent_id required");
  ASSERT_TRUE(routines().Delete(Context(), future.id).ok());
  EXPECT_TRUE(base::Is(routines().Delete(Context(), future.id), kErrRoutineNotFound));
}

// An edit racing the record of a firing never writes back the run times it
// read: the firing stays recorded and the routine is not due again.
TEST_F(RoutineStoreTest, ConcurrencyUpdateRacingRecordExecutionKeepsTheFiring) {
  // Losses are counted over all rounds instead of stopping at the first, so the failure message
  // shows how often the race was lost; only the first loss is described in detail.
  int refired = 0;
  std::string first_loss;
  for (int round = 0; round < kRaceRounds; ++round) {
    Routine r = Make({.enabled = true});
    const int64_t ran_at = base::NowUnixNanos();
    // The stored next run lies before ran_at, so a recorded firing must move it past ran_at. An
    // edit that wrote back the old value would leave it an hour in the past and be noticed.
    SetNextRun(r.id, ran_at - 3600 * int64_t{1'000'000'000});  // due an hour ago
    // A different name in each round ties the name read back to that round's edit.
    const std::string name = "renamed " + std::to_string(round);
    const Context ctx = RaceRoundContext();
    base::Error e1, e2;
    // Each lambda writes its own error variable, and both are read only after RunTogether returns.
    // The edit carries no cron expression, so it has no reason to touch the run times.
    RunTogether({[&] { e1 = routines().RecordExecution(ctx, r.id, ran_at); },
                 [&] { e2 = routines().Update(ctx, r.id, {.name = name, .enabled = true}).error(); }});
    ASSERT_FALSE(e1) << e1.Message();
    ASSERT_FALSE(e2) << e2.Message();
    Routine got = routines().Get(Context(), r.id).value();
    // Checks the opposite loss: recording the run must not overwrite the edited name.
    EXPECT_EQ(got.name, name);
    // Either sign means the firing was lost: last_run_at is empty or not this round's time, or
    // next_run_at is still at or before ran_at, which would make the routine due again.
    if (got.last_run_at != ran_at || got.next_run_at <= ran_at) {
      if (refired++ == 0) {
        // A missing last run is printed as 0.
        first_loss = "last run " + std::to_string(got.last_run_at.value_or(0)) + ", next run " +
                     std::to_string(got.next_run_at) + ", ran at " + std::to_string(ran_at);
      }
    }
  }
  EXPECT_EQ(refired, 0) << "of " << kRaceRounds << " rounds, first: " << first_loss;
}

}  // namespace
}  // namespace velmar::store
