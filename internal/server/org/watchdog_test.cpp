#include "server/org/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "runtime/reliability.h"
#include "runtime/turn_context.h"
#include "server/domain_services.h"
#include "server/server_test_fixture.h"
#include "settings/settings.h"

namespace velmar::server::org {
namespace {

using testing::FrontDoor;
using namespace std::chrono_literals;

constexpr int64_t kMinute = int64_t{60} * 1'000'000'000;

// A workflow engine that dispatches `steps` per workflow it is asked about.
class FakeWorkflows final : public WatchdogWorkflows {
 public:
  // Maps a status to the workflow ids ListIDs answers with.
  std::map<std::string, std::vector<std::string>> by_status;
  // Steps reported per workflow id; an id without an entry makes Reconcile fail, which is how a
  // test sets up a broken workflow.
  std::map<std::string, int64_t> steps;
  std::vector<std::string> reconciled;
  std::vector<std::string> tenants;
  base::Result<std::vector<std::string>> ListIDs(const base::Context& ctx, const std::string& status) override {
    // Kept so that a test can check that the listing runs under the configured tenant and not
    // under the bare tick context.
    tenants.push_back(store::TenantIDFromContext(ctx).value_or(""));
    if (status == "broken") return base::Error::New("list failed");
    // A status no test has filled gives an empty list, not an error.
    return by_status[status];
  }
  base::Result<int64_t> Reconcile(const base::Context&, const std::string& id) override {
    reconciled.push_back(id);
    if (!steps.count(id)) return base::Error::New("reconcile failed");
    return steps[id];
  }
};

// One push of the shared trigger.
struct Push {
  std::string agent_id;
  // Empty when the context of the push named no expected issue.
  std::string expected_issue;
  std::string message;
};

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() : door_({.with_database = true}) {
    agent_store_ = agents::NewStore(agents::AgentsDir(deps().workspace)).value();
    // The server keeps a plain pointer here; the fixture remains the owner.
    deps().agent_store = agent_store_.get();
    // Subscribed before any tick, so the events of a tick wait in the subscription until Events()
    // collects them.
    events_ = deps().bus->Subscribe(256);
    options_.workflows = workflows_;
    options_.fire_turn = [this](const base::Context& ctx, const std::string& agent, const std::string& message) {
      std::lock_guard<std::mutex> l(mu_);
      pushes_.push_back({agent, runtime::ExpectedIssueFromContext(ctx), message});
    };
    options_.agent_states = [this] { return states_; };
    // Answers 3 only for a threshold of six hours, so a count of 3 in a test also proves which
    // threshold was passed on.
    options_.recover_stale_runs = [](const base::Context&, std::chrono::nanoseconds threshold) -> int64_t {
      return threshold == std::chrono::hours(6) ? 3 : -1;
    };
  }
  ServerDeps& deps() { return door_.deps(); }
  void WriteSettings(const std::string& json) {
    // The call returns an error object that is true on failure, hence the assertion for false.
    ASSERT_FALSE(base::MkdirAll(door_.home() + "/.velmar"));
    ASSERT_FALSE(base::WriteFileAtomic(deps().settings_path, json));
  }
  std::string Agent(const std::string& name, bool archived = false) {
    agents::CreateOptions opts;
    opts.name = name;
    std::string id = deps().agent_store->Create(opts).value().id;
    if (archived) {
      EXPECT_TRUE(deps().agent_store->Archive(id).ok());
    }
    return id;
  }
  store::Issue Issue(const std::string& assignee, const std::string& status, const std::string& title = "t") {
    store::IssueCreateOptions opts;
    opts.workspace_id = deps().cfg.workspace;
    opts.title = title;
    opts.assignee_id = assignee;
    opts.initial_status = status;
    return deps().issue_store->Create(base::Context(), opts).value();
  }
  // Writes the column directly because an issue made in the test carries a fresh time; backdating
  // it makes it stale without waiting for hours.
  void SetUpdatedAt(const std::string& id, int64_t at) {
    ASSERT_TRUE(deps().database->Exec(base::Context(), "UPDATE issues SET updated_at = ? WHERE id = ?", at, id).ok());
  }
  // Empties the subscription and keeps the payloads of one type. Events of other types are dropped
  // for good, and a second call sees only what was published since.
  std::vector<base::Json> Events(const std::string& type) {
    std::vector<base::Json> out;
    while (auto e = events_->TryReceive()) {
      if (e->type == type) out.push_back(base::ParseJson(e->payload.view()).value());
    }
    return out;
  }

  // Members are destroyed in reverse order, so it has to be declared before door_.
  std::unique_ptr<agents::Store> agent_store_;  // outlives the front door
  FrontDoor door_;
  std::shared_ptr<events::Subscription> events_;
  std::shared_ptr<FakeWorkflows> workflows_ = std::make_shared<FakeWorkflows>();
  WatchdogOptions options_;
  std::map<std::string, runtime::AgentState> states_;
  std::mutex mu_;
  std::vector<Push> pushes_;
};

// Gives one agent to each reason for skipping or pushing, runs a single tick over them together,
// and checks who was pushed and with which expected issue. A second tick repeats it with push mode
// off.
TEST_F(WatchdogTest, HeartbeatTargets) {
  WriteSettings(R"({"push_mode":true})");
  struct Case {
    const char* name;
    const char* state;  // "" = not registered
    bool archived;
    std::vector<const char*> issues;  // statuses
    bool pushed;
    bool expected_issue;
  } cases[] = {
      {"busy", "busy", false, {"open"}, false, false},
      {"archived", "idle", true, {"open"}, false, false},
      {"unregistered", "", false, {"open"}, false, false},
      {"idle-none", "idle", false, {}, false, false},
      {"idle-done", "idle", false, {"done"}, false, false},
      {"idle-one", "idle", false, {"in_progress"}, true, true},
      {"idle-two", "idle", false, {"open", "in_progress"}, true, false},
  };
  std::map<std::string, std::string> ids;
  std::map<std::string, std::string> first_issue;
  for (const Case& c : cases) {
    const std::string id = Agent(c.name, c.archived);
    ids[c.name] = id;
    // An empty state leaves the agent out of the map, which is the unregistered case.
    if (*c.state) states_[id] = c.state;
    // Each issue overwrites the entry, so for idle-two it ends up as the in_progress issue. There
    // it serves only to find the issue's line in the message, as no expected issue is wanted.
    for (const char* status : c.issues) first_issue[c.name] = Issue(id, status, std::string("work of ") + c.name).id;
  }
  WatchdogTickCounts counts = DoWatchdogTick(base::Context(), OrgServicesOf(deps()), options_);
  EXPECT_EQ(counts.heartbeat_pushed, 2);
  std::map<std::string, Push> by_agent;
  for (const Push& p : pushes_) by_agent[p.agent_id] = p;
  // Two distinct agents out of two counted pushes means that neither was pushed twice.
  EXPECT_EQ(by_agent.size(), 2u);
  for (const Case& c : cases) {
    auto it = by_agent.find(ids[c.name]);
    ASSERT_EQ(it != by_agent.end(), c.pushed) << c.name;
    if (!c.pushed) continue;
    EXPECT_EQ(it->second.expected_issue, c.expected_issue ? first_issue[c.name] : "") << c.name;
    EXPECT_EQ(it->second.message.rfind("[heartbeat — 시스템]\n", 0), 0u);
    // The search text stops at "status=" because the status differs from case to case.
    EXPECT_NE(it->second.message.find("- id=" + first_issue[c.name] + " title=\"work of " + c.name + "\" status="),
              std::string::npos)
        << it->second.message;
  }

  // Push mode off: no heartbeats while the other passes still run.
  pushes_.clear();
  // Rewriting the file between ticks is enough, since the heartbeat pass loads the settings anew.
  WriteSettings(R"({"push_mode":false})");
  workflows_->by_status["running"] = {"wf-1"};
  workflows_->steps["wf-1"] = 2;
  counts = DoWatchdogTick(base::Context(), OrgServicesOf(deps()), options_);
  EXPECT_EQ(counts.heartbeat_pushed, 0);
  EXPECT_EQ(counts.reconciled_dispatch_count, 2);
  EXPECT_EQ(counts.stale_run_count, 3);
  EXPECT_TRUE(pushes_.empty());
}

// Checks phrases the agent depends on, the order of the two issue blocks, and the rounding to
// hours.
TEST(WatchdogTextTest, HeartbeatMessageBlocksAndRounding) {
  store::Issue open{.id = "i1", .title = "fix \"it\"", .status = "open"};
  store::Issue busy{.id = "i2", .title = "ship", .status = "in_progress"};
  const std::string both = HeartbeatMessage({open}, {busy});
  const std::string only_busy = HeartbeatMessage({}, {busy});
  for (const char* line : {"[heartbeat — 시스템]\n", "open 이슈:\n- id=i1 title=\"fix \\\"it\\\"\" status=open\n",
                           "in_progress 이슈:\n- id=i2 title=\"ship\" status=in_progress\n",
                           "list_issues(assignee_id=self)", "update_issue(id=<issue_id>, status=done)",
                           "update_issue(id=<issue_id>, status=cancelled, description=<차단 사유>)"}) {
    EXPECT_NE(both.find(line), std::string::npos) << line;
  }
  // An empty list must leave out its heading as well as its lines.
  EXPECT_EQ(only_busy.find("open 이슈:"), std::string::npos);
  EXPECT_NE(both.back(), '\n');
  EXPECT_LT(both.find("open 이슈:"), both.find("in_progress 이슈:"));

  struct Rounding {
    int64_t minutes;
    int64_t hours;
  } rounding[] = {{0, 0}, {29, 0}, {30, 1}, {7 * 60 + 40, 8}, {7 * 60 + 29, 7}, {6 * 60, 6}};
  for (const Rounding& r : rounding) {
    EXPECT_EQ(RoundedHoursSince(0, r.minutes * kMinute), r.hours) << r.minutes;
  }
}

// Two ticks over the same stale issue must give two events but one nudge: the watchdog reports at
// each tick, and the reliability wrapper holds back the repeat. A threshold of 0 in the settings
// also checks the fallback to six hours.
TEST_F(WatchdogTest, StuckIssuesReportedAndNudgedOnce) {
  WriteSettings(R"({"push_mode":false,"task_reliability":{"enabled":true,"auto_reconcile_enabled":true,)"
                R"("stuck_threshold_hours":0}})");
  EXPECT_EQ(StuckThresholdFromSettings(deps().settings_path), std::chrono::hours(6));
  const std::string worker = Agent("worker");
  store::Issue stuck = Issue(worker, "in_progress", "long one");
  store::Issue fresh = Issue(worker, "in_progress", "fresh");
  // Puts the issue 460 minutes back, past the 360 of the threshold; the event then shows 8 hours
  // after rounding. The fresh issue keeps its time and must not be counted.
  SetUpdatedAt(stuck.id, base::NowUnixNanos() - (7 * 60 + 40) * kMinute);

  // The reliability wrapper nudges the assignee through the push trigger.
  std::vector<Push> nudges;
  std::mutex nudge_mu;
  auto wrapper = std::make_shared<runtime::ReliabilityWrapper>(deps().settings_path, nullptr);
  wrapper->SetPushFunc([&](const base::Context& ctx, const std::string& agent, const std::string& message) {
    std::lock_guard<std::mutex> l(nudge_mu);
    nudges.push_back({agent, runtime::ExpectedIssueFromContext(ctx), message});
  });
  wrapper->SetStuckAssigneeFn([this](const base::Context& ctx, const std::string& id) -> base::Result<std::string> {
    store::Issue issue = VELMAR_TRY(deps().issue_store->Get(ctx, id));
    return issue.assignee_id;
  });
  // Set before the ticks, because OrgServicesOf takes the services from deps() in each round of
  // the loop.
  deps().reliability = wrapper;
  options_.stuck_threshold = StuckThresholdFromSettings(deps().settings_path);

  for (int tick = 0; tick < 2; ++tick) {
    WatchdogTickCounts counts = DoWatchdogTick(base::Context(), OrgServicesOf(deps()), options_);
    EXPECT_EQ(counts.stuck_count, 1);
    EXPECT_EQ(counts.stuck_threshold_hours, 6);
    std::vector<base::Json> stuck_events = Events("step.stuck");
    ASSERT_EQ(stuck_events.size(), 1u);  // reported again at every tick
    EXPECT_EQ(stuck_events[0]["issue_id"], stuck.id);
    EXPECT_EQ(stuck_events[0]["assignee_id"], worker);
    EXPECT_EQ(stuck_events[0]["stuck_since_h"], 8);
    // The issue was made outside any workflow, so the id is present but empty.
    EXPECT_EQ(stuck_events[0]["workflow_id"], "");
    EXPECT_EQ(stuck_events[0]["title"], "long one");
  }
  // The wrapper is shared, so both references must go before its destructor runs. Counting the
  // nudges earlier could miss one that is still on its way.
  deps().reliability.reset();
  wrapper.reset();               // waits for its dispatched pushes
  ASSERT_EQ(nudges.size(), 1u);  // one nudge per issue
  EXPECT_EQ(nudges[0].agent_id, worker);
}

// Runs the real loop with a short interval and waits for two ticks, which shows that it repeats
// and that the first does not wait for long.
TEST_F(WatchdogTest, ConcurrencyLoopTicksAtOnceAndEveryInterval) {
  WriteSettings(R"({"push_mode":false})");
  // The id wf-broken has no entry in steps, so its reconcile fails and adds nothing: 1 from wf-a
  // and 2 from wf-b give the expected 3.
  workflows_->by_status["approved"] = {"wf-a", "wf-broken"};
  workflows_->by_status["running"] = {"wf-b"};
  workflows_->steps = {{"wf-a", 1}, {"wf-b", 2}};
  // Must be set before OrgServicesOf is called, as the loop works on its own copy.
  deps().default_tid = "tenant-x";
  options_.interval = 1s;
  options_.agent_states = nullptr;  // the real supervisor
  // Subscribed before the start, because the first tick comes at once and could otherwise be
  // missed. The filter keeps other events out of the small buffer.
  auto sub = deps().bus->Subscribe(64, [](const events::Event& e) { return e.type == "watchdog.tick"; });
  StartWorkflowWatchdog(OrgServicesOf(deps()), *deps().tasks, options_);
  std::vector<base::Json> ticks;
  base::CancellableContext wait = base::WithTimeout(base::Context::Background(), 10s);
  while (ticks.size() < 2) {
    base::Result<events::Event> e = sub->Receive(wait.ctx);
    ASSERT_TRUE(e.ok()) << "fewer than two ticks in 10 s";
    ticks.push_back(base::ParseJson(e->payload.view()).value());
  }
  EXPECT_EQ(workflows_->tenants.front(), "tenant-x");
  for (const base::Json& t : ticks) {
    EXPECT_EQ(t, base::Json::parse(R"({"heartbeat_pushed":0,"reconciled_dispatch_count":3,"stale_run_count":3,)"
                                   R"("stuck_count":0,"stuck_threshold_hours":6})"));
  }

  // Without a workflow seam (no database) nothing starts.
  FrontDoor without;
  auto none = without.deps().bus->Subscribe(8);
  // Default options hold no workflows, so the call returns before any task is started.
  StartWorkflowWatchdog(OrgServicesOf(without.deps()), *without.deps().tasks, WatchdogOptions{});
  EXPECT_FALSE(none->TryReceive().has_value());
}

}  // namespace
}  // namespace velmar::server::org
