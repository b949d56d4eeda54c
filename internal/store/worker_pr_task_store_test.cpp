/*
 * Runs WorkerPRTaskStore against a database and pins down its rules for creating, moving, merging,
 * listing and encoding worker PR tasks. Tests put a task into a starting status through the
 * fixture's helpers, change it with one of the three update calls, and compare the row that call
 * returns. Several tests walk one task through a chain of updates, so each step depends on the
 * status and times the step before it left. Raw SQL is used where the API cannot show or produce a
 * column's stored text. The last test races threads over a single row.
 */
#include "store/worker_pr_task_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class WorkerPRTaskStoreTest : public TableStoreTest {
 protected:
  // A starting status goes in through Create, which does not consult the transition table, so a
  // test can begin at "pr_opened" without walking there. A failed create is recorded but does not
  // stop the test; the caller then gets a task with an empty id.
  WorkerPRTask Make(const std::string& status = "", const std::string& branch = "") {
    auto t = tasks().Create(Context(), {.workspace_id = "/ws", .title = "Fix it", .branch = branch, .status = status});
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : WorkerPRTask{};
  }
  // Takes the options by value and fills in the workspace and id, so a test names only the fields
  // it is about. Default options therefore mean an update that asks for no change.
  Result<WorkerPRTask> Update(const std::string& id, WorkerPRTaskUpdateOptions u) {
    u.workspace_id = "/ws";
    u.id = id;
    return tasks().UpdateStatus(Context(), u);
  }
  // Builds a new store on each call. This loses nothing, because the store holds only a reference
  // to the shared database.
  WorkerPRTaskStore tasks() { return NewWorkerPRTaskStore(*db_); }
};

TEST_F(WorkerPRTaskStoreTest, CreateDefaultsAndRefusals) {
  auto t = tasks().Create(Context(), {.workspace_id = "/ws", .title = "  Fix the parser \t"});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->title, "Fix the parser");
  EXPECT_EQ(t->status, "created");
  EXPECT_EQ(t->base_branch, "main");
  EXPECT_EQ(t->id.rfind("wpr-", 0), 0u);
  // 40 is the 4 characters of "wpr-" plus the 36 characters of a UUID in text form.
  EXPECT_EQ(t->id.size(), 40u);
  EXPECT_EQ(t->created_at, t->updated_at);
  EXPECT_FALSE(t->assigned_at || t->started_at || t->pushed_at || t->pr_opened_at || t->merged_at);
  // Lists left out of the options are stored as the text "[]", not as NULL. The count covers the
  // whole table, so it must run while the first task is still the only row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM worker_pr_tasks WHERE allowed_paths_json = '[]' AND forbidden_paths_json = '[]' "
                  "AND changed_files_json = '[]' AND write_scope_json = '[]' AND read_scope_json = '[]' "
                  "AND lock_keys_json = '[]'"),
            1);

  // Created straight into running: no stamp.
  EXPECT_FALSE(Make("running").started_at.has_value());

  // The title of a space and a newline is trimmed to nothing and so counts as missing. Status
  // texts are case-sensitive, which is why "Running" is refused.
  struct Case {
    WorkerPRTaskCreateOptions opts;
    const char* want;
  } cases[] = {
      {{.title = "x"}, "store: worker PR task workspace_id required"},
      {{.workspace_id = "/ws", .title = " \n"}, "store: worker PR task title required"},
      {{.workspace_id = "/ws", .title = "x", .status = "Running"}, "store: invalid worker PR task status \"Running\""},
  };
  for (const Case& c : cases) EXPECT_EQ(tasks().Create(Context(), c.opts).error().Message(), c.want);

  // A branch is unique per workspace; empty branches may repeat (the
  // schema's partial index decides).
  Make("", "feat/a");
  auto dup = tasks().Create(Context(), {.workspace_id = "/ws", .title = "y", .branch = "feat/a"});
  // Only the prefix is compared, so the test does not depend on the error text that follows it.
  EXPECT_EQ(dup.error().Message().rfind("store: create worker PR task: ", 0), 0u) << dup.error().Message();
  EXPECT_TRUE(tasks().Create(Context(), {.workspace_id = "/other", .title = "y", .branch = "feat/a"}).ok());
  Make();
  Make();

  // A task that exists in another workspace gives the same answer as one that does not exist,
  // since the lookup needs both keys to match.
  EXPECT_EQ(tasks().Get(Context(), "/other", t->id).error().Message(), "store: worker PR task not found");
  EXPECT_EQ(tasks().Get(Context(), "/ws", "").error().Message(), "store: worker PR task id required");
}

// Tries all 14 x 14 = 196 status pairs, each on a fresh task so no pair inherits another's result.
// The table below is a second copy of the store's rules, so a new or changed transition has to be
// entered here too. It lists 37 changes; with the 14 same-status pairs, 51 must pass and 145 must
// be refused.
TEST_F(WorkerPRTaskStoreTest, TransitionMatrix) {
  const std::map<std::string, std::set<std::string>> allowed = {
      {"created", {"assigned", "running", "cancelled", "failed"}},
      {"assigned", {"running", "cancelled", "failed"}},
      {"running", {"checks_failed", "ready_to_push", "pushed", "cancelled", "failed"}},
      {"checks_failed", {"running", "cancelled", "failed"}},
      {"ready_to_push", {"pushed", "cancelled", "failed"}},
      {"pushed", {"pr_opened", "cancelled", "failed"}},
      {"pr_opened", {"review_requested", "merged", "closed", "failed"}},
      {"review_requested", {"revision_requested", "merged", "closed", "failed"}},
      {"revision_requested", {"running", "cancelled", "closed", "failed"}},
      {"merged", {"cleaned"}},
      {"closed", {"cleaned"}},
      {"failed", {"cleaned"}},
      {"cancelled", {"cleaned"}},
      {"cleaned", {}},
  };
  ASSERT_EQ(WorkerPRTaskStatuses().size(), 14u);
  for (std::string_view from_view : WorkerPRTaskStatuses()) {
    const std::string from(from_view);
    for (std::string_view to_view : WorkerPRTaskStatuses()) {
      const std::string to(to_view);
      // at() throws for a status that has no row in the table, so a newly added status cannot slip
      // through as one that allows nothing.
      const bool want = from == to || allowed.at(from).count(to);
      WorkerPRTask t = Make(from);
      auto got = Update(t.id, {.status = to});
      if (want) {
        ASSERT_TRUE(got.ok()) << from << " -> " << to << ": " << got.error().Message();
        EXPECT_EQ(got->status, to);
      } else {
        EXPECT_TRUE(base::Is(got.error(), kErrInvalidWorkerPRTaskTransition)) << from << " -> " << to;
        EXPECT_EQ(got.error().Message(), "store: invalid worker PR task transition: " + from + " -> " + to);
        // A refused change must leave the stored row as it was, so the status is read back rather
        // than taken from the failed result.
        EXPECT_EQ(tasks().Get(Context(), "/ws", t.id)->status, from);
      }
    }
  }
  WorkerPRTask t = Make();
  // An unknown text fails as an invalid status, before it can be reported as a forbidden
  // transition.
  EXPECT_EQ(Update(t.id, {.status = "done"}).error().Message(), "store: invalid worker PR task status \"done\"");
}

// Follows one task from created to cleaned, with a detour through checks_failed and back. The
// order of the steps matters: each must be an allowed change from the status before it.
TEST_F(WorkerPRTaskStoreTest, StatusStampsKeepTheFirstEntry) {
  WorkerPRTask t = Make();
  const int64_t started = *Update(t.id, {.status = "running"})->started_at;
  EXPECT_EQ(*Update(t.id, {.status = "checks_failed"})->started_at, started);
  auto again = Update(t.id, {.status = "running"});
  // This is the second entry into running, and the stamp from the first one stays.
  EXPECT_EQ(*again->started_at, started);
  auto same = Update(t.id, {});  // no status: stays, still bumps updated_at
  EXPECT_EQ(same->status, "running");
  EXPECT_GT(same->updated_at, again->updated_at);
  auto ready = Update(t.id, {.status = "ready_to_push"});
  EXPECT_FALSE(ready->pushed_at.has_value());
  // A PR number on the way to pushed stamps pr_opened_at too; the later move
  // to pr_opened keeps it.
  auto pushed = Update(t.id, {.status = "pushed", .pr_number = 42});
  ASSERT_TRUE(pushed->pushed_at && pushed->pr_opened_at);
  auto opened = Update(t.id, {.status = "pr_opened", .pr_url = "https://example.test/pr/42"});
  EXPECT_EQ(opened->pr_opened_at, pushed->pr_opened_at);
  EXPECT_EQ(opened->pushed_at, pushed->pushed_at);
  // Zero and empty keep the stored PR fields.
  auto kept = Update(t.id, {.status = "review_requested"});
  EXPECT_EQ(kept->pr_number, 42);
  EXPECT_EQ(kept->pr_url, "https://example.test/pr/42");
  EXPECT_TRUE(kept->review_requested_at.has_value());
  // The count goes up on entering the status, not on each call that names it: the move from
  // review_requested makes it 1, and the repeat below is a same-status update that leaves it at 1.
  EXPECT_EQ(Update(t.id, {.status = "revision_requested"})->revision_count, 1);
  EXPECT_EQ(Update(t.id, {.status = "revision_requested"})->revision_count, 1);
  auto closed = Update(t.id, {.status = "closed"});
  EXPECT_TRUE(closed->closed_at.has_value());
  EXPECT_FALSE(closed->merged_at.has_value());
  auto cleaned = Update(t.id, {.status = "cleaned"});
  EXPECT_TRUE(cleaned->cleaned_at.has_value());
  // Nothing leads out of cleaned, but repeating it still succeeds, so a cleanup step can be run
  // twice.
  EXPECT_TRUE(Update(t.id, {.status = "cleaned"}).ok());
}

TEST_F(WorkerPRTaskStoreTest, MergeOfChecksErrorsAndChangedFiles) {
  // Each case starts from a running task that already holds "lint" and "bad"; the wanted values
  // are what remains after the case's own update.
  struct Case {
    const char* name;
    WorkerPRTaskUpdateOptions update;
    const char* want_kind;
    const char* want_error;
  } cases[] = {
      {"checks_failed without error fields keeps both", {.status = "checks_failed"}, "lint", "bad"},
      {"passing checks clear both", {.status = "running", .last_check_status = "passed"}, "", ""},
      {"a new error alone keeps the kind", {.status = "ready_to_push", .error = "new"}, "lint", "new"},
      {"moving past checks clears", {.status = "ready_to_push"}, "", ""},
  };
  // A given error field beats the clearing that a status brings. Moving to ready_to_push alone
  // empties both fields, but the same move with error "new" stores "new" and keeps "lint".
  for (const Case& c : cases) {
    WorkerPRTask t = Make("running");
    ASSERT_TRUE(Update(t.id, {.error_kind = "lint", .error = "bad"}).ok());
    auto got = Update(t.id, c.update);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->error_kind, c.want_kind) << c.name;
    EXPECT_EQ(got->error, c.want_error) << c.name;
  }

  WorkerPRTask t = Make("running");
  auto checked = Update(t.id, {.last_check_status = "failed", .last_check_output = "1 error"});
  ASSERT_TRUE(checked->checks_recorded_at.has_value());
  // New output alone counts as a new check record: the time moves forward while the stored check
  // status stays "failed".
  auto output_only = Update(t.id, {.last_check_output = "0 errors"});
  EXPECT_GT(*output_only->checks_recorded_at, *checked->checks_recorded_at);
  EXPECT_EQ(output_only->last_check_status, "failed");
  EXPECT_EQ(output_only->last_check_output, "0 errors");

  // The three updates show the three meanings of the optional list: a value replaces, absent keeps
  // the two files, and a present but empty list clears them.
  EXPECT_EQ(Update(t.id, {.changed_files = std::vector<std::string>{"a.go", "b.go"}})->changed_files.size(), 2u);
  EXPECT_EQ(Update(t.id, {})->changed_files.size(), 2u);
  EXPECT_TRUE(Update(t.id, {.changed_files = std::vector<std::string>{}})->changed_files.empty());
}

TEST_F(WorkerPRTaskStoreTest, SessionAndSchedulerUpdates) {
  WorkerPRTask t = Make();
  auto first = tasks().UpdateTaskSession(Context(), {.workspace_id = "/ws", .id = t.id, .cli_session_id = "s1",
                                                     .cli_provider = "claude"});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The first session update sets both times to the same value; later ones move only
  // last_resumed_at.
  EXPECT_EQ(first->first_started_at, first->last_resumed_at);
  // Leaves out both session fields to show that they merge differently: the session id is written
  // as given and so becomes empty, while an empty provider keeps "claude".
  auto second = tasks().UpdateTaskSession(Context(), {.workspace_id = "/ws", .id = t.id,
                                                      .increment_fresh_fallback = true});
  EXPECT_EQ(second->first_started_at, first->first_started_at);
  EXPECT_GT(*second->last_resumed_at, *first->last_resumed_at);
  EXPECT_EQ(second->fresh_fallback_count, 1);
  EXPECT_EQ(second->cli_session_id, "");
  EXPECT_EQ(second->cli_provider, "claude");
  EXPECT_EQ(second->status, "created");

  auto set = tasks().UpdateScheduler(Context(), {.workspace_id = "/ws", .id = t.id,
                                                 .write_scope = std::vector<std::string>{"src/"},
                                                 .lock_keys = std::vector<std::string>{"src/"},
                                                 .risk_level = "high", .scheduler_decision = "blocked",
                                                 .blocked_by_task_id = "wpr-other", .blocked_reason = "overlap",
                                                 .scheduled_at = 5, .next_scheduler_check_at = 9});
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->write_scope, std::vector<std::string>{"src/"});
  EXPECT_EQ(set->next_scheduler_check, 9);
  // Clear flags win over values given in the same call, so "ignored" and 11 are never stored.
  // Fields the call does not mention keep what the previous update wrote.
  auto cleared = tasks().UpdateScheduler(Context(), {.workspace_id = "/ws", .id = t.id,
                                                     .read_scope = std::vector<std::string>{"docs/"},
                                                     .blocked_by_task_id = "ignored",
                                                     .next_scheduler_check_at = 11, .clear_blocked = true,
                                                     .clear_next_scheduler_run = true});
  EXPECT_EQ(cleared->blocked_by_task_id, "");
  EXPECT_EQ(cleared->blocked_reason, "");
  EXPECT_FALSE(cleared->next_scheduler_check.has_value());
  EXPECT_EQ(cleared->risk_level, "high");
  EXPECT_EQ(cleared->scheduler_decision, "blocked");
  EXPECT_EQ(cleared->write_scope, std::vector<std::string>{"src/"});
  EXPECT_EQ(cleared->read_scope, std::vector<std::string>{"docs/"});
  EXPECT_EQ(cleared->scheduled_at, 5);
  EXPECT_FALSE(tasks().UpdateScheduler(Context(), {.workspace_id = "/ws", .id = t.id,
                                                   .clear_scheduler_decision = true})
                   ->scheduler_decision.size());
}

TEST_F(WorkerPRTaskStoreTest, ListFiltersAndLimits) {
  // All three tasks carry the same scheduler decision, so only their status can tell them apart in
  // the queries below.
  for (const char* status : {"running", "merged", "cancelled"}) {
    WorkerPRTask t = Make(status);
    ASSERT_TRUE(tasks().UpdateScheduler(Context(), {.workspace_id = "/ws", .id = t.id, .scheduler_decision = "blocked"}).ok());
  }
  WorkerPRTask named = *tasks().Create(Context(), {.workspace_id = "/ws", .title = "Named", .summary = "about SQL"});
  auto list = [&](WorkerPRTaskListOptions o) {
    o.workspace_id = "/ws";
    return tasks().List(Context(), o).value();
  };
  // Without a status filter, the merged and cancelled tasks drop out as terminal, leaving one of
  // three. Naming the status, as two lines below, brings the merged one back.
  ASSERT_EQ(list({.scheduler_decision = "blocked"}).size(), 1u);
  EXPECT_EQ(list({.scheduler_decision = "blocked"})[0].status, "running");
  EXPECT_EQ(list({.status = "merged", .scheduler_decision = "blocked"}).size(), 1u);
  // Ten characters are "wpr-" and six more of the id, so part of an id is enough, and the spaces
  // around the query are trimmed.
  EXPECT_EQ(list({.query = "  " + named.id.substr(0, 10) + " "})[0].id, named.id);
  // Skips "wpr-" and takes the first eight UUID characters; in upper case they must still match
  // the lower-case id.
  std::string upper = named.id.substr(4, 8);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(list({.query = upper}).size(), 1u);
  EXPECT_EQ(list({.query = "sql"}).size(), 1u);
  EXPECT_EQ(list({.query = "s_l"}).size(), 1u);  // "_" is a wildcard
  EXPECT_EQ(list({}).front().id, named.id);      // newest update first
  EXPECT_TRUE(list({.agent_id = "nobody"}).empty());
  EXPECT_EQ(tasks().List(Context(), {}).error().Message(), "store: worker PR task workspace_id required");

  // Brings the total to 64: three with a decision, the named one and these 60. The default limit
  // cuts that to 50, while 1000 is lowered to 500 and still returns all 64. Merged and cancelled
  // tasks are among them, since only a scheduler decision filter hides terminal ones.
  for (int i = 0; i < 60; ++i) Make();
  EXPECT_EQ(list({}).size(), 50u);
  EXPECT_EQ(list({.limit = 1000}).size(), 64u);
}

TEST_F(WorkerPRTaskStoreTest, JsonKeysAndUndecodableLists) {
  WorkerPRTask t = Make("running");
  // The first text is not JSON at all; the second is a valid array whose element is not a string.
  // Both read as empty lists instead of failing the whole Get. No WHERE is needed with a single
  // row in the table.
  Sql("UPDATE worker_pr_tasks SET allowed_paths_json = 'not json', changed_files_json = '[1]'");
  WorkerPRTask got = tasks().Get(Context(), "/ws", t.id).value();
  EXPECT_TRUE(got.allowed_paths.empty());
  EXPECT_TRUE(got.changed_files.empty());
  got.lock_keys = {"a"};
  got.pr_number = 7;
  // Parsed with key order kept, so the comparison checks the order as well as which keys appear.
  // There is no started_at, because a task created as running gets no stamp.
  base::OrderedJson j = base::ParseOrderedJson(WorkerPRTaskJson(got)).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "title", "base_branch", "status", "pr_number",
                                            "created_at", "updated_at", "lock_keys"}));
}

// Two changes out of pr_opened that exclude each other: the row lock lets
// exactly one through and the other is checked against its result.
TEST_F(WorkerPRTaskStoreTest, RacingTransitionsHaveOneWinner) {
  WarmPool(8);
  // One round could pass by luck if the threads happened to run one after another, so the race is
  // repeated on a fresh task.
  for (int round = 0; round < 10; ++round) {
    WorkerPRTask t = Make("pr_opened");
    // Holds every thread until the eighth arrives, so the updates start close together. A latch
    // cannot be reset, hence a new one for each round.
    std::latch go(8);
    // Only transition errors count as refused. A thread that fails for another reason adds to
    // neither counter, and the sum below then falls short of 8.
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        auto r = Update(t.id, {.status = i % 2 ? "merged" : "closed"});
        if (r.ok()) ++ok;
        else if (base::Is(r.error(), kErrInvalidWorkerPRTaskTransition)) ++refused;
      });
    }
    // The threads use the task, latch and counters by reference, so they must end before the
    // round's locals go away.
    for (auto& th : threads) th.join();
    // The winner's own status may repeat (merged -> merged is allowed).
    const std::string final_status = tasks().Get(Context(), "/ws", t.id)->status;
    EXPECT_EQ(ok + refused, 8);
    // Odd threads ask for merged and even ones for closed, four each. If merged gets in first, the
    // other three merged requests are same-status updates and pass, while all four closed ones are
    // refused, because merged leads only to cleaned.
    EXPECT_EQ(ok, 4) << "only the four asking for " << final_status << " pass";
  }
}

}  // namespace
}  // namespace velmar::store
