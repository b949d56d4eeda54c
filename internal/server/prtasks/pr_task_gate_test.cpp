/*
 * Exercises the scheduler gate, its explain, recheck and release calls and the HTTP routes around
 * them, from pure lock rules up to a real database. The first two tests need no server; the
 * fixture ones share a front door, its task and lock stores and one event subscription. Most of
 * them follow one path: create a task, pass it to the gate, then compare the returned stop, the
 * stored decision, the published events and the locks left active. Locks outlive the gate call
 * that took them, so tests keep apart by workspace and use leftover locks on purpose as blockers.
 * Events are consumed when read, so a test empties the queue before the action whose events it
 * counts.
 */
#include "server/prtasks/pr_task_gate.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "server/domain_services.h"
#include "server/server_test_fixture.h"

namespace velmar::server::prtasks {
namespace {

using testing::FrontDoor;

// One hour in nanoseconds, the unit of the stored times: 3600 * 1,000,000,000 = 3.6e12. That is
// beyond 32 bits, so the LL suffix keeps the product in 64-bit arithmetic.
constexpr int64_t kGateTestHour = 3600LL * 1'000'000'000;

// The rows sit ten minutes on either side of the six-hour line (360 minutes): 350 is fresh and 370
// is stale. A heartbeat counts instead of the acquisition, so a 420-minute-old lock with a
// heartbeat 60 minutes ago is fresh. The "stale" mark wins over age: a lock only 60 minutes old is
// stale with it.
TEST(TaskLockIsStale, SixHoursAfterAcquisitionOrHeartbeat) {
  const int64_t now = base::NowUnixNanos();
  // The caller supplies the cutoff, and the locks are dated from the same reading of the clock.
  // The ages are therefore exact, and a slow run cannot push a row over the line.
  const int64_t cutoff = now - 6 * kGateTestHour;
  constexpr int64_t kMinute = kGateTestHour / 60;
  struct Case {
    const char* name;
    int64_t acquired_minutes_ago;
    std::optional<int64_t> heartbeat_minutes_ago;
    const char* reconcile_state;
    bool stale;
  } cases[] = {
      {"7 h old, heartbeat 1 h ago", 420, 60, "", false},
      {"7 h old, no heartbeat", 420, std::nullopt, "", true},
      {"7 h old, heartbeat 5 h 50 min ago", 420, 350, "", false},
      {"7 h old, heartbeat 6 h 10 min ago", 420, 370, "", true},
      {"5 h 50 min old", 350, std::nullopt, "", false},
      {"1 h old, marked stale", 60, std::nullopt, "stale", true},
  };
  for (const Case& c : cases) {
    store::TaskLock lock;
    lock.acquired_at = now - c.acquired_minutes_ago * kMinute;
    // A row without a heartbeat leaves the field unset, which makes the check fall back on the
    // acquisition time.
    if (c.heartbeat_minutes_ago) lock.last_heartbeat_at = now - *c.heartbeat_minutes_ago * kMinute;
    lock.reconcile_state = c.reconcile_state;
    EXPECT_EQ(TaskLockIsStale(cutoff, lock), c.stale) << c.name;
  }
}

TEST(TaskLocksOverlap, EqualKeysAndNestedPathScopesOnly) {
  struct Case {
    const char* key;
    const char* type;
    const char* active_key;
    const char* active_type;
    bool overlap;
  } cases[] = {
      {"db-schema", "semantic", "db-schema", "semantic", true},
      {"area:server", "semantic", "area:store", "semantic", false},
      {"path:docs/guide.md", "path", "path:docs/**", "path", true},
      {"path:docs/**", "path", "path:docs/a/b.md", "path", true},
      {"path:docs/a.md", "path", "path:docs/b.md", "path", false},
      {"path:.", "path", "path:web/app.ts", "path", true},
      {"path:**/*.md", "path", "path:docs/a.md", "path", false},
      {"docs", "semantic", "path:docs/**", "path", false},
      {"path:docs/**", "path", "docs", "semantic", false},
      {"path:internal/server/**", "path", "area:server", "semantic", false},
      {"   ", "path", "path:docs/**", "path", false},  // not a scope: no overlap
  };
  for (const Case& c : cases) {
    store::TaskLock active;
    active.lock_key = c.active_key;
    active.lock_type = c.active_type;
    EXPECT_EQ(TaskLocksOverlap(c.key, c.type, active), c.overlap) << c.key << " vs " << c.active_key;
    // With one active lock and one derived lock, the list search has a single pair to judge, so it
    // must agree with the pairwise rule. A change to one function that misses the other fails
    // here.
    const std::vector<scheduler::DerivedLock> derived = {{c.key, c.type}};
    EXPECT_EQ(FirstBlockingTaskLock({active}, derived).has_value(), c.overlap) << c.key << " vs " << c.active_key;
  }
}

// The gate and its routes over a real database; every task gets its
// workspace from the test so that locks of one case never meet another's.
class PRTaskGateTest : public ::testing::Test {
 protected:
  // The stores are installed and the subscription opened before Start, so no request is served
  // without them and no event of the test is missed. The assertion on the database comes first
  // because both stores are built on a reference to it; a fatal failure in SetUp also keeps the
  // test body from running.
  void SetUp() override {
    ServerDeps& deps = door_.deps();
    ASSERT_NE(deps.database, nullptr);
    deps.worker_pr_tasks = std::make_unique<store::WorkerPRTaskStore>(*deps.database);
    deps.task_locks = std::make_unique<store::TaskLockStore>(*deps.database);
    events_ = deps.bus->Subscribe(1024);
    door_.Start();
  }
  // Creates the task in the given workspace only, without any scheduling fields. A failed create
  // marks the test as failed but still returns, with an empty task, because a fatal assertion
  // cannot be used in a function that returns a value.
  store::WorkerPRTask NewTask(const std::string& workspace, const std::string& title) {
    store::WorkerPRTaskCreateOptions o;
    o.workspace_id = workspace;
    o.title = title;
    auto made = door_.deps().worker_pr_tasks->Create(ctx_, o);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.value_or(store::WorkerPRTask{});
  }
  // Runs the gate where it is expected to answer, be it with a stop or a run. On an error the
  // result is empty and has no stop, which looks like a run to the caller; the failed expectation
  // here is what tells the two apart. Tests that expect an error call the gate directly.
  WorkerPRTaskGateResult Gate(const store::WorkerPRTask& task, const WorkerPRTaskScheduleInput& in) {
    auto r = ScheduleWorkerPRTaskForRun(ctx_, PRTaskServicesOf(door_.deps()), task, in);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(WorkerPRTaskGateResult{});
  }
  // Event types so far, with the payload's reason when there is one.
  std::vector<base::Json> Events() {
    std::vector<base::Json> out;
    // Reading drains the subscription, so each call returns only what was published since the
    // previous one. The type is added to the payload under "_type" so that one JSON value carries
    // both.
    while (auto e = events_->TryReceive()) {
      base::Json p = base::ParseJson(e->payload.view()).value();
      p["_type"] = e->type;
      out.push_back(std::move(p));
    }
    return out;
  }
  // Only a request that gets no answer fails here. Error statuses such as 400 come back to the
  // caller, which has to check them itself.
  testsupport::HttpTestResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }

  base::Context ctx_ = base::Context::Background();
  FrontDoor door_{{.with_database = true}};
  // Declared after door_ and therefore destroyed before it, so the subscription is let go while
  // the front door still exists.
  std::shared_ptr<events::Subscription> events_;
};

// Each row stops before any lock is looked at, so the same four things hold for all: one event
// named after the decision, the reason stored on the task, no lock keys and no active lock. The
// row with "docs/a.md", "**" and "internal" fixes the order of the walk: the first entry passes,
// "**" rejects, and the guarded "internal", which would only need a plan, is not reached.
TEST_F(PRTaskGateTest, AnswersOfTheGate) {
  const std::string too_broad = R"(write_scope "**" is too broad or generated-only)";
  struct Case {
    const char* name;
    WorkerPRTaskScheduleInput in;
    std::string decision, worker_status, next_step, reason;
  } cases[] = {
      {"nothing to write",
       {},
       "needs_plan",
       "not_started",
       "Add a narrow write_scope before dispatching a worker.",
       "write_scope is required before worker dispatch"},
      {"hard deny",
       {.write_scope = {"config/.envrc"}},
       "rejected",
       "rejected",
       "",
       R"(scheduler: write scope "config/.envrc" violates global hard deny: environment files are secret-bearing)"},
      {"unknown check",
       {.write_scope = {"docs/a.md"}, .required_checks = {"git diff --check", "lint"}},
       "needs_plan",
       "not_started",
       "Use registered required check ids before dispatching a worker.",
       R"(scheduler: unknown required check "lint")"},
      {"blank entry",
       {.write_scope = {"docs/a.md", "  "}},
       "needs_plan",
       "not_started",
       "Narrow or correct write_scope before dispatching a worker.",
       "scheduler: empty write scope"},
      {"first stop decides", {.write_scope = {"docs/a.md", "**", "internal"}}, "rejected", "rejected", "", too_broad},
      {"bare prefix",
       {.write_scope = {"path:"}},
       "rejected",
       "rejected",
       "",
       R"(write_scope "path:" is too broad or generated-only)"},
      {"generated output",
       {.write_scope = {"weftmap-out"}},
       "rejected",
       "rejected",
       "",
       R"(write_scope "weftmap-out" is too broad or generated-only)"},
      {"guarded folder",
       {.write_scope = {"internal/"}},
       "needs_plan",
       "not_started",
       "",
       R"(write_scope "internal/" requires needs_plan before worker dispatch)"},
      {"guarded web sources",
       {.allowed_paths = {"web/src/**"}},
       "needs_plan",
       "not_started",
       "",
       R"(write_scope "web/src/**" requires needs_plan before worker dispatch)"},
      {"every source file",
       {.write_scope = {"**/*.cpp"}},
       "needs_approval",
       "not_started",
       "",
       R"(write_scope "**/*.cpp" requires needs_approval before worker dispatch)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::WorkerPRTask task = NewTask("ws-answer-" + std::to_string(n++), c.name);
    (void)Events();
    WorkerPRTaskGateResult r = Gate(task, c.in);
    ASSERT_TRUE(r.stop.has_value());
    EXPECT_EQ(r.stop->worker_status, c.worker_status);
    std::string next_step = c.next_step;
    // An empty next step in a row stands for the general sentence, made of a prefix chosen by the
    // decision and the reason. For "internal/" it starts with "Scheduler held this task: "; for
    // "**" it starts with "Scheduler rejected this task: ".
    if (next_step.empty()) {
      next_step =
          (c.decision == "rejected" ? "Scheduler rejected this task: " : "Scheduler held this task: ") + c.reason;
    }
    EXPECT_EQ(r.stop->next_step, next_step);
    EXPECT_EQ(r.task.scheduler_decision, c.decision);
    EXPECT_EQ(r.task.blocked_reason, c.reason);
    EXPECT_EQ(r.task.risk_level, "normal");
    EXPECT_TRUE(r.task.lock_keys.empty());
    // Waiting does not cure a bad scope or an unknown check, so these stops carry no date for
    // another look. The blocked stops in the next test do.
    EXPECT_FALSE(r.task.next_scheduler_check.has_value());
    const std::vector<base::Json> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["_type"], "worker_pr_task.scheduler_" + c.decision);
    EXPECT_EQ(events[0]["reason"], c.reason);
    auto locks = door_.deps().task_locks->ListActiveTaskLocks(ctx_, task.workspace_id);
    EXPECT_TRUE(locks.ok() && locks->empty());
  }

  // Allowed paths stand in for an empty write scope; a passing task holds
  // all its locks.
  const store::WorkerPRTask task = NewTask("ws-answer-run", "runs");
  // One path yields two locks: the file itself and the semantic "area:server" for the part of the
  // tree it lies in. The risk level is trimmed, so " high " is stored as "high".
  WorkerPRTaskGateResult r = Gate(task, {.allowed_paths = {"internal/server/notes.md"}, .risk_level = " high "});
  EXPECT_FALSE(r.stop.has_value());
  EXPECT_EQ(r.task.scheduler_decision, "run");
  EXPECT_EQ(r.task.risk_level, "high");
  EXPECT_EQ(r.task.write_scope, (std::vector<std::string>{"internal/server/notes.md"}));
  EXPECT_EQ(r.task.lock_keys, (std::vector<std::string>{"area:server", "path:internal/server/notes.md"}));
  EXPECT_TRUE(r.task.scheduled_at && r.task.lock_acquired_at);
  auto locks = door_.deps().task_locks->ListActiveTaskLocks(ctx_, "ws-answer-run");
  ASSERT_TRUE(locks.ok());
  // The listing is ordered by key, and "area:server" sorts before "path:internal/server/notes.md",
  // so the semantic lock is expected at index 0.
  ASSERT_EQ(locks->size(), 2u);
  EXPECT_EQ((*locks)[0].lock_type, "semantic");
  EXPECT_EQ((*locks)[1].lock_type, "path");
  EXPECT_EQ((*locks)[1].acquired_by_actor, "scheduler");
  const std::vector<base::Json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  // A run is announced as "scheduler_allowed", not as "scheduler_" plus the decision like the
  // stops above, so a listener cannot build this name from the decision "run".
  EXPECT_EQ(events[0]["_type"], "worker_pr_task.scheduler_allowed");
  EXPECT_EQ(events[0]["lock_keys"], base::Json::array({"area:server", "path:internal/server/notes.md"}));
}

TEST_F(PRTaskGateTest, BlockingLocksAndTheirRelease) {
  const std::string ws = "ws-block";
  const store::WorkerPRTask folder = NewTask(ws, "docs folder");
  ASSERT_FALSE(Gate(folder, {.write_scope = {"docs/**"}}).stop.has_value());
  const store::WorkerPRTask schema = NewTask(ws, "schema");
  ASSERT_FALSE(Gate(schema, {.write_scope = {"notes/a.md"}, .lock_keys = {"db-schema"}}).stop.has_value());

  struct Case {
    const char* name;
    WorkerPRTaskScheduleInput in;
    std::string blocked_by;  // empty: runs
    std::string lock;
  } cases[] = {
      {"file below a held folder", {.write_scope = {"docs/guide.md"}}, folder.id, "path:docs/**"},
      {"held explicit key", {.write_scope = {"notes/b.md"}, .lock_keys = {"db-schema"}}, schema.id, "db-schema"},
      {"semantic key against a path lock", {.write_scope = {"notes/c.md"}, .lock_keys = {"docs"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::WorkerPRTask task = NewTask(ws, c.name);
    (void)Events();
    // The gate reads the clock somewhere between this moment and the checks below, so the next
    // check must lie between this time plus 900 seconds and the later time plus 900 seconds. An
    // exact comparison would fail on any delay.
    const int64_t before = base::NowUnixNanos();
    WorkerPRTaskGateResult r = Gate(task, c.in);
    if (c.blocked_by.empty()) {
      EXPECT_FALSE(r.stop.has_value());
      continue;
    }
    ASSERT_TRUE(r.stop.has_value());
    const std::string reason = "blocked by active lock " + c.lock + " held by " + c.blocked_by;
    EXPECT_EQ(r.stop->worker_status, "blocked");
    EXPECT_EQ(r.stop->next_step, reason);
    EXPECT_EQ(r.task.scheduler_decision, "blocked");
    EXPECT_EQ(r.task.blocked_by_task_id, c.blocked_by);
    EXPECT_EQ(r.task.blocked_reason, reason);
    EXPECT_FALSE(r.task.lock_keys.empty());  // the derived keys, for the recheck
    ASSERT_TRUE(r.task.next_scheduler_check.has_value());
    EXPECT_GE(*r.task.next_scheduler_check, before + 900LL * 1'000'000'000);
    EXPECT_LE(*r.task.next_scheduler_check, base::NowUnixNanos() + 900LL * 1'000'000'000);
    const std::vector<base::Json> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["_type"], "worker_pr_task.scheduler_blocked");
    EXPECT_EQ(events[0]["reason"], reason);
  }

  // Release ends the folder's locks and clears its decision, scopes kept.
  (void)Events();
  const ReleasedTaskLocks released = ReleaseWorkerPRTaskLocks(ctx_, PRTaskServicesOf(door_.deps()), "cleaned", folder);
  EXPECT_TRUE(released.released);
  EXPECT_EQ(released.task.scheduler_decision, "");
  EXPECT_TRUE(released.task.lock_released_at.has_value());
  EXPECT_EQ(released.task.lock_keys, (std::vector<std::string>{"path:docs/**"}));
  const std::vector<base::Json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_type"], "worker_pr_task.locks_released");
  EXPECT_EQ(events[0]["reason"], "cleaned");
  auto locks = door_.deps().task_locks->ListActiveTaskLocks(ctx_, ws);
  ASSERT_TRUE(locks.ok());
  // The workspace is not empty after the release: the schema task and the row that ran still hold
  // their locks. The check is therefore that no remaining lock belongs to the folder task, which
  // also shows that a release ends only its own task's locks.
  for (const store::TaskLock& l : *locks) EXPECT_NE(l.task_id, folder.id);
  // Now the file below the folder can run.
  EXPECT_FALSE(Gate(NewTask(ws, "after release"), {.write_scope = {"docs/guide.md"}}).stop.has_value());

  // Nothing to release with: the task comes back unchanged.
  (void)Events();
  // Without an id there is no task whose locks could be ended. The call must then report false and
  // publish nothing, even though every other field is filled in.
  store::WorkerPRTask nameless = folder;
  nameless.id.clear();
  EXPECT_FALSE(ReleaseWorkerPRTaskLocks(ctx_, PRTaskServicesOf(door_.deps()), "cleaned", nameless).released);
  EXPECT_TRUE(Events().empty());
}

// A decision that cannot be written gives its locks back at once.
TEST_F(PRTaskGateTest, FailedUpdateReleasesTheLocks) {
  // This task is not in the store, but locks can be taken for any task id. The gate therefore gets
  // past the acquisition and fails only when it writes the decision, which is the moment this test
  // is after.
  store::WorkerPRTask ghost;
  ghost.workspace_id = "ws-ghost";
  ghost.id = "wpr-never-stored";
  auto r = ScheduleWorkerPRTaskForRun(ctx_, PRTaskServicesOf(door_.deps()), ghost, {.write_scope = {"docs/a.md"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "store: worker PR task not found");
  auto locks = door_.deps().task_locks->ListActiveTaskLocks(ctx_, "ws-ghost");
  ASSERT_TRUE(locks.ok());
  EXPECT_TRUE(locks->empty());
  EXPECT_TRUE(Events().empty());
  // A stop that cannot be recorded fails the gate and publishes nothing.
  EXPECT_FALSE(ScheduleWorkerPRTaskForRun(ctx_, PRTaskServicesOf(door_.deps()), ghost, {}).ok());
  EXPECT_TRUE(Events().empty());
}

// Two gates at once on tasks whose keys meet: exactly one runs, the other
// is blocked by the winner. Nested keys are only caught by the gate's own
// mutex, equal ones also by the store.
TEST_F(PRTaskGateTest, ConcurrencyTwoGatesOneWinner) {
  struct Case {
    const char* name;
    std::vector<std::string> first, second;
  } cases[] = {
      {"shared semantic key", {"internal/server/a.cpp"}, {"internal/server/b.cpp"}},
      {"nested path keys", {"docs/**"}, {"docs/a.md"}},
  };
  constexpr int kRounds = 8;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      // The winner keeps its locks, so a repeated round in the same workspace would find both
      // tasks blocked. A workspace per case and round gives each race a free start; several rounds
      // are run because the interleaving differs from one to the next.
      const std::string ws = std::string("ws-race-") + c.name + "-" + std::to_string(round);
      const store::WorkerPRTask a = NewTask(ws, "a");
      const store::WorkerPRTask b = NewTask(ws, "b");
      WorkerPRTaskGateResult ra, rb;
      // Holds each thread until both have arrived, so that the gates start close together. Each
      // thread writes only its own result, and the results are read after both joins, so they need
      // no lock.
      std::latch go(2);
      std::thread ta([&] {
        go.arrive_and_wait();
        ra = Gate(a, {.write_scope = c.first});
      });
      std::thread tb([&] {
        go.arrive_and_wait();
        rb = Gate(b, {.write_scope = c.second});
      });
      ta.join();
      tb.join();
      // This has to be fatal: the next lines take the side without a stop as the winner. If both
      // ran, rb would be taken for the loser and its missing stop would be dereferenced.
      ASSERT_NE(ra.stop.has_value(), rb.stop.has_value()) << "exactly one reaches run";
      const WorkerPRTaskGateResult& loser = ra.stop ? ra : rb;
      const store::WorkerPRTask& winner = ra.stop ? b : a;
      EXPECT_EQ(loser.stop->worker_status, "blocked");
      EXPECT_EQ(loser.task.scheduler_decision, "blocked");
      EXPECT_EQ(loser.task.blocked_by_task_id, winner.id);
    }
  }
}

TEST_F(PRTaskGateTest, ExplainLocksAndStatusRoutes) {
  ServerDeps& deps = door_.deps();
  // The routes work in the current workspace, so the tasks and locks of this test go there instead
  // of into a name of its own.
  const std::string ws = deps.CurrentWorkspaceID();
  EXPECT_EQ(Call("GET", "/v1/task-locks").body, "[]\n");
  auto empty_status = Call("GET", "/v1/scheduler/status");
  // With nothing held or blocked, the lists and ages are left out and only the counts and the
  // threshold remain: 6 * 60 * 60 = 21600 seconds.
  EXPECT_EQ(empty_status.body,
            R"({"active_lock_count":0,"blocked_task_count":0,"stale_lock_count":0,"stale_threshold_seconds":21600})"
            "\n");

  const store::WorkerPRTask holder = NewTask(ws, "holder");
  ASSERT_FALSE(Gate(holder, {.write_scope = {"docs/**"}}).stop.has_value());
  // A lock taken 7 hours ago by another task: stale, and it still blocks.
  const store::TaskLockCreateOptions old_lock{.lock_key = "release:macos-app",
                                              .lock_type = "semantic",
                                              .acquired_at = base::NowUnixNanos() - 7 * kGateTestHour};
  // Taken from the store directly, since the gate would date the lock itself. Seven hours is past
  // the six-hour threshold. The call's answer tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(deps.task_locks->AcquireTaskLocks(ctx_, ws, "old-task", {old_lock}, "test"));
  const store::WorkerPRTask waiting = NewTask(ws, "waiting");
  ASSERT_TRUE(Gate(waiting, {.write_scope = {"desktop/app.swift"}}).stop.has_value());

  struct Explain {
    const char* name;
    std::string body;
    int status;
    std::string decision, blocking_task_id, blocking_lock;  // for 200
    std::string text;                                       // for 400
  } explains[] = {
      {"blocked by the folder", R"({"title":"t","forbidden_paths":["x"],"write_scope":["docs/guide.md"]})", 200,
       "blocked", holder.id, "path:docs/**", ""},
      {"blocked by a stale lock", R"({"allowed_paths":["desktop/x"]})", 200, "blocked", "old-task", "release:macos-app",
       ""},
      {"free", R"({"write_scope":["notes/a.md"],"required_checks":["git diff --check","unit_server"]})", 200, "run", "",
       "", ""},
      {"too broad", R"({"write_scope":["./"]})", 200, "rejected", "", "", ""},
      {"missing body", "", 400, "", "", "", "EOF\n"},
      {"unknown key", R"({"write_scope":["a"],"agent":"x"})", 400, "", "", "", "json: unknown field \"agent\"\n"},
      {"not an object", R"(["a"])", 400, "", "", "", ""},
  };
  for (const Explain& e : explains) {
    SCOPED_TRACE(e.name);
    auto r = Call("POST", "/v1/pr-tasks/actions/explain-schedule", e.body);
    ASSERT_EQ(r.status, e.status) << r.body;
    // A row with an empty text checks the status alone, as for the body that is a JSON array.
    if (e.status != 200) {
      if (!e.text.empty()) {
        EXPECT_EQ(r.body, e.text);
      }
      continue;
    }
    const base::Json j = base::ParseJson(r.body).value();
    EXPECT_EQ(j["decision"], e.decision);
    EXPECT_EQ(j.value("blocking_task_id", ""), e.blocking_task_id);
    EXPECT_EQ(j.value("blocking_lock", ""), e.blocking_lock);
    EXPECT_EQ(j["risk_level"], "normal");
    // A rejected scope ends the explanation before locks are derived or listed, so both fields are
    // absent rather than empty. The other decisions report the two active locks, whether or not
    // one of them blocks.
    if (e.decision == "rejected") {
      EXPECT_FALSE(j.contains("lock_keys"));
      EXPECT_FALSE(j.contains("active_locks"));
      EXPECT_EQ(j["reason"], R"(write_scope "./" is too broad or generated-only)");
    } else {
      EXPECT_EQ(j["active_locks"].size(), 2u);
      EXPECT_FALSE(j["lock_keys"].empty());
    }
    if (e.decision == "run") {
      // Required checks come back as registered ids: "git diff --check" is accepted as a spelling
      // of "git_diff_check".
      EXPECT_EQ(j["required_checks"], base::Json::array({"git_diff_check", "unit_server"}));
      EXPECT_FALSE(j.contains("reason"));
    }
  }

  auto locks = base::ParseJson(Call("GET", "/v1/task-locks").body).value();
  // Still the two locks from before the explanations. The "free" row was answered with "run" and
  // yet took none, and the blocked task holds none either.
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0]["lock_key"], "path:docs/**");  // by key
  auto status = Call("GET", "/v1/scheduler/status");
  ASSERT_EQ(status.status, 200);
  const base::Json s = base::ParseJson(status.body).value();
  EXPECT_EQ(s["active_lock_count"], 2);
  EXPECT_EQ(s["blocked_task_count"], 1);
  EXPECT_EQ(s["blocked_tasks"][0]["id"], waiting.id);
  EXPECT_EQ(s["stale_lock_count"], 1);
  EXPECT_EQ(s["stale_locks"][0]["task_id"], "old-task");
  EXPECT_GE(s["oldest_lock_age_seconds"].get<int64_t>(), 7 * 3600);
  // The oldest lock was dated seven hours back, so its age is at least 25200 seconds; the 600
  // seconds on top allow for a slow run.
  EXPECT_LT(s["oldest_lock_age_seconds"].get<int64_t>(), 7 * 3600 + 600);
  EXPECT_LT(s.value("oldest_blocked_seconds", int64_t{0}), 600);
}

// Uses a front door of its own because the fixture would install the very stores that must be
// absent here. The database is present, so the 503 comes from the missing store, and each route
// names the one it needs.
TEST(SchedulerRoutes, AnswerWithoutTheirStores) {
  FrontDoor bare({.with_database = true});
  bare.Start();
  struct Case {
    const char* method;
    const char* target;
    const char* text;
  } cases[] = {
      {"GET", "/v1/scheduler/status", "scheduler stores unavailable\n"},
      {"GET", "/v1/task-locks", "task lock store unavailable\n"},
      {"POST", "/v1/pr-tasks/actions/explain-schedule", "task lock store unavailable\n"},
      {"POST", "/v1/pr-tasks/actions/recheck-schedules", "worker PR task store unavailable\n"},
  };
  for (const Case& c : cases) {
    auto r = bare.Do(c.method, c.target, bare.Auth(), "{}");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 503) << c.target;
    EXPECT_EQ(r->body, c.text) << c.target;
  }
}

TEST_F(PRTaskGateTest, RecheckCountsAndLimits) {
  ServerDeps& deps = door_.deps();
  const std::string ws = deps.CurrentWorkspaceID();
  const store::WorkerPRTask holder = NewTask(ws, "holder");
  ASSERT_FALSE(Gate(holder, {.write_scope = {"docs/**"}}).stop.has_value());
  const int64_t past = base::NowUnixNanos() - kGateTestHour;
  // A blocked task as the gate leaves it, with its next check moved.
  auto blocked = [&](const std::string& title, std::vector<std::string> scope, std::optional<int64_t> next_check,
                     const std::string& status) {
    store::WorkerPRTaskCreateOptions o;
    o.workspace_id = ws;
    o.title = title;
    o.status = status;
    o.write_scope = std::move(scope);
    o.scheduler_decision = "blocked";
    o.blocked_by_task_id = holder.id;
    o.blocked_reason = "earlier";
    store::WorkerPRTask t = deps.worker_pr_tasks->Create(ctx_, o).value();
    // Without a date the field stays unset, which is the "undated" case: such a task is passed
    // over when only due tasks are wanted.
    if (next_check) {
      t = deps.worker_pr_tasks
              ->UpdateScheduler(ctx_, {.workspace_id = ws, .id = t.id, .next_scheduler_check_at = *next_check})
              .value();
    }
    return t;
  };
  const store::WorkerPRTask still = blocked("still", {"docs/a.md"}, past, "created");
  const store::WorkerPRTask freed = blocked("freed", {"notes/a.md"}, past, "created");
  const store::WorkerPRTask undated = blocked("undated", {"notes/b.md"}, std::nullopt, "created");
  const store::WorkerPRTask later = blocked("later", {"notes/c.md"}, base::NowUnixNanos() + kGateTestHour, "created");
  blocked("failed", {"notes/d.md"}, past, "failed");
  // The scope rules are applied again on a recheck. "**" is too broad, so this task moves from
  // "blocked" to "rejected" without any lock being involved.
  const store::WorkerPRTask widened = blocked("widened", {"**"}, past, "created");
  NewTask(ws, "not blocked");

  // An empty body means due tasks only. Of the six blocked tasks, 1 is unblocked, 1 is still
  // blocked and 4 are skipped; "widened" counts both as checked and as skipped, so checked and
  // skipped do not add up to the number of tasks.
  auto r = Call("POST", "/v1/pr-tasks/actions/recheck-schedules", "");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = base::ParseJson(r.body).value();
  EXPECT_EQ(j["checked"], 3);        // still, freed, widened
  EXPECT_EQ(j["unblocked"], 1);      // freed
  EXPECT_EQ(j["still_blocked"], 1);  // still
  EXPECT_EQ(j["skipped"], 4);        // undated, later, failed; widened is now rejected
  EXPECT_EQ(j["tasks"].size(), 3u);
  std::map<std::string, base::Json> results;
  for (const base::Json& x : j["results"]) results[x["id"]] = x;
  EXPECT_EQ(results[freed.id]["after"], "run");
  EXPECT_EQ(results[freed.id]["reason"], "no active blocking locks");
  EXPECT_EQ(results[freed.id]["next_step"],
            "retry run_pr_task_with_worker; locks will be acquired atomically before dispatch");
  EXPECT_EQ(results[still.id]["before"], "blocked");
  EXPECT_EQ(results[still.id]["after"], "blocked");
  EXPECT_EQ(results[still.id]["reason"], "blocked by active lock path:docs/** held by " + holder.id);
  EXPECT_EQ(results[still.id]["next_step"], "wait for blocking task cleanup or recheck later");
  EXPECT_EQ(results[widened.id]["after"], "rejected");
  EXPECT_EQ(results[widened.id]["next_step"], "retry run_pr_task_with_worker when ready");
  // An unblocked task holds no lock: the gate takes them at the next run.
  auto locks = deps.task_locks->ListActiveTaskLocks(ctx_, ws).value();
  for (const store::TaskLock& l : locks) EXPECT_EQ(l.task_id, holder.id);
  const store::WorkerPRTask freed_now = deps.worker_pr_tasks->Get(ctx_, ws, freed.id).value();
  EXPECT_EQ(freed_now.scheduler_decision, "run");
  EXPECT_TRUE(freed_now.blocked_by_task_id.empty());
  EXPECT_FALSE(freed_now.next_scheduler_check.has_value());
  const store::WorkerPRTask still_now = deps.worker_pr_tasks->Get(ctx_, ws, still.id).value();
  // A task that stays blocked gets a new date ahead of now, so a second due-only call would pass
  // over it. The next request turns that filter off and therefore sees it again.
  EXPECT_GT(*still_now.next_scheduler_check, base::NowUnixNanos());

  // Not due only: the undated and later tasks are looked at too.
  r = Call("POST", "/v1/pr-tasks/actions/recheck-schedules", R"({"due_only":false})");
  j = base::ParseJson(r.body).value();
  EXPECT_EQ(j["checked"], 3);  // still, undated, later
  EXPECT_EQ(j["unblocked"], 2);
  EXPECT_EQ(j["still_blocked"], 1);
  EXPECT_EQ(j["skipped"], 1);  // failed
  EXPECT_EQ(Call("POST", "/v1/pr-tasks/actions/recheck-schedules", R"({"limit":"5"})").status, 400);
  EXPECT_EQ(Call("POST", "/v1/pr-tasks/actions/recheck-schedules", R"({"every":true})").body,
            "json: unknown field \"every\"\n");

  // The limits: 0 checks at most 50, 1000 at most 500.
  struct Limit {
    int limit;
    int tasks;
    int64_t checked;
  } limits[] = {{0, 60, 50}, {1000, 520, 500}};
  // Each row has more blocked tasks than its limit allows, 60 against 50 and 520 against 500, so
  // the cap decides the count. The tasks have no next check, so due_only must be false, and nobody
  // holds a lock in these workspaces, so every checked task is also unblocked.
  for (const Limit& l : limits) {
    // The recheck covers the current workspace only, so switching it here separates the two rows
    // from each other and from the tasks above.
    deps.cfg.workspace = "ws-limit-" + std::to_string(l.limit);
    for (int i = 0; i < l.tasks; ++i) {
      store::WorkerPRTaskCreateOptions o;
      o.workspace_id = deps.cfg.workspace;
      o.title = "t" + std::to_string(i);
      o.write_scope = {"notes/" + std::to_string(i) + ".md"};
      o.scheduler_decision = "blocked";
      ASSERT_TRUE(deps.worker_pr_tasks->Create(ctx_, o).ok());
    }
    auto counts = RecheckWorkerPRTaskSchedules(ctx_, PRTaskServicesOf(deps), false, l.limit);
    ASSERT_TRUE(counts.ok()) << counts.error().Message();
    EXPECT_EQ(counts->checked, l.checked) << l.limit;
    EXPECT_EQ(counts->unblocked, l.checked) << l.limit;
  }
}

}  // namespace
}  // namespace velmar::server::prtasks
