/*
 * Tests the escalation path, the assignee router and the issue adapter against real stores. The
 * first two build their agents through OrgFixture, which keeps agents and departments in a
 * temporary directory; the router and adapter tests also open a migrated test database. Escalation
 * cases run the whole function and read the result back from an event subscription and a recording
 * push trigger. The router test holds turns open on extra threads to make agents busy, and must
 * release them before it joins those threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_store.h"
#include "base/bounded_queue.h"
#include "base/json.h"
#include "departments/department_store.h"
#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "server/workflows/agent_router.h"
#include "server/org/escalation.h"
#include "store/issue_store.h"
#include "store/store.h"
#include "store/test_database.h"
#include "testsupport/testsupport.h"
#include "tools/recording_push_trigger.h"

namespace velmar::server::org {
namespace {

// Agents and departments in a temporary workspace.
class OrgFixture {
 public:
  OrgFixture() {
    agents_ = VELMAR_MUST(agents::NewStore(tmp_.Join("agents"))).value();
    departments_ = VELMAR_MUST(departments::NewStore(tmp_.Join("departments"))).value();
  }
  // The class id doubles as the name, and the returned id is the one the store gave. An empty dept
  // creates an agent without a department.
  std::string Agent(const std::string& class_id, const std::string& dept = "") {
    agents::CreateOptions opts;
    opts.name = class_id;
    opts.class_id = class_id;
    opts.department_id = dept;
    return VELMAR_MUST(agents_->Create(opts)).value().id;
  }
  // The lead must already exist when its id is wanted here, so tests create the lead first and the
  // department after it.
  std::string Department(const std::string& lead) {
    departments::CreateOptions opts;
    opts.name = "d";
    opts.lead_agent_id = lead;
    return VELMAR_MUST(departments_->Create(opts)).value().id;
  }
  agents::Store* agents() { return agents_.get(); }
  departments::Store* departments() { return departments_.get(); }

 private:
  // Declared before the stores, so it is destroyed after them and the directory outlives its
  // users.
  testsupport::TempDir tmp_;
  std::unique_ptr<agents::Store> agents_;
  std::unique_ptr<departments::Store> departments_;
};

// Cost and last response keep their defaults, which is why messages built from this case have
// neither of those lines.
runtime::EscalateInfo EscalationCase(std::string worker) {
  runtime::EscalateInfo info;
  info.agent_id = std::move(worker);
  info.issue_id = "iss-1";
  info.signal = "signal_a";
  info.reason = "retries_exhausted";
  info.tries = 3;
  return info;
}

TEST(Escalation, TargetsEventsAndPushes) {
  OrgFixture org;
  const std::string lead = org.Agent("cmo");
  const std::string worker = org.Agent("writer", org.Department(lead));
  const std::string self_lead = org.Agent("writer");
  // An agent that leads its own department needs two steps: the department wants the agent's id,
  // so the agent is created first and moved in by a patch.
  agents::UpdatePatch into_own_department;
  into_own_department.department_id = org.Department(self_lead);
  ASSERT_TRUE(org.agents()->ApplyPatch(self_lead, into_own_department).ok());
  const std::string lone = org.Agent("writer");
  // No department with this id is created, so the resolver finds no match in its list and goes on
  // to the CEO.
  const std::string in_missing_dept = org.Agent("writer", "no-such-department");

  struct Row {
    const char* name;
    std::string worker;
    std::string ceo;
    // When false, push_trigger stays null in the dependencies.
    bool trigger;
    std::string want_type;  // agent.escalated or escalation.dropped
    std::string want_target;
    // The target and level of dropped rows are placeholders; the loop continues before it compares
    // them.
    int want_level;
    std::string want_reason;  // of a dropped case
  };
  const std::vector<Row> rows = {
      {"own lead", worker, "ceo-1", true, "agent.escalated", lead, 1, ""},
      {"lead is the worker", self_lead, "ceo-1", true, "agent.escalated", "ceo-1", 2, ""},
      {"no department", lone, "ceo-1", true, "agent.escalated", "ceo-1", 2, ""},
      {"unknown department", in_missing_dept, "ceo-1", true, "agent.escalated", "ceo-1", 2, ""},
      {"unknown worker", "ghost", "ceo-1", true, "agent.escalated", "ceo-1", 2, ""},
      {"no CEO known", lone, "", true, "escalation.dropped", "", 0, "no_target"},
      {"no trigger", worker, "ceo-1", false, "escalation.dropped", "", 0, "no_trigger"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bus = std::make_shared<events::EventBus>();
    // Subscribed before the escalation runs, so the event published during the call is waiting
    // when it returns.
    auto sub = bus->Subscribe(8);
    // Created for rows without a trigger too, so the check for no pushes can be made on both kinds
    // of dropped case.
    auto trigger = std::make_shared<tools::RecordingPushTrigger>();
    EscalationDeps deps;
    deps.agent_store = org.agents();
    deps.department_store = org.departments();
    deps.ceo_id = row.ceo;
    deps.tenant_id = "default";
    deps.bus = bus.get();
    if (row.trigger) deps.push_trigger = trigger;
    NewEscalateFunc(deps)(base::Context(), EscalationCase(row.worker));

    std::optional<events::Event> event = sub->TryReceive();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->type, row.want_type);
    EXPECT_EQ(event->tenant_id, "default");
    EXPECT_EQ(event->actor_id, "system");
    base::Json payload = VELMAR_MUST(base::ParseJson(event->payload.view())).value();
    EXPECT_EQ(payload["worker_id"], row.worker);
    EXPECT_EQ(payload["tries"], 3);
    // A second event would mean that one case was reported twice, for instance as both dropped and
    // escalated.
    EXPECT_FALSE(sub->TryReceive().has_value());
    if (row.want_type == "escalation.dropped") {
      // In a dropped event this is the drop code, while an escalated event repeats the reason of
      // the case, "retries_exhausted".
      EXPECT_EQ(payload["reason"], row.want_reason);
      EXPECT_FALSE(payload.contains("escalated_to"));
      EXPECT_TRUE(trigger->Pushes().empty());
      continue;
    }
    EXPECT_EQ(payload["escalated_to"], row.want_target);
    EXPECT_EQ(payload["level"], row.want_level);
    EXPECT_EQ(payload["reason"], "retries_exhausted");
    std::vector<tools::RecordingPushTrigger::Push> pushes = trigger->Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].agent_id, row.want_target);
    EXPECT_EQ(pushes[0].expected_issue, "iss-1");
    EXPECT_EQ(pushes[0].source, "system_escalate");
    // Compared with the builder's own output, so this test only proves that the level and the case
    // were passed on; the wording is checked in MessageLines.
    EXPECT_EQ(pushes[0].message, BuildEscalateMessage(row.want_level, EscalationCase(row.worker)));
  }
}

// The lines of the message: the level-2 line, the labels, the optional cost
// and response lines; the owner is addressed as the user, never by a name.
TEST(Escalation, MessageLines) {
  // Splits at line breaks and keeps empty lines: "a\n\n" gives "a" and "", and start ends at 3,
  // the size of the text. Text after the last break would leave start short of the size and fail
  // the check.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "every line ends with a line break";
    return lines;
  };
  runtime::EscalateInfo plain = EscalationCase("w-1");
  std::vector<std::string> l1 = lines_of(BuildEscalateMessage(1, plain));
  ASSERT_GE(l1.size(), 6u);
  EXPECT_EQ(l1[0], "[자동 escalate — 시스템]");
  EXPECT_EQ(l1[1], "워커: w-1");
  EXPECT_EQ(l1[2], "task: issue iss-1");
  EXPECT_EQ(l1[3], "신호: A (issue 미완료, 정상 종료) (retry 한도 소진)");
  EXPECT_EQ(l1[4], "누적 시도: 3 회");
  // The separator follows the tries line directly, which proves at once that both optional lines
  // are absent.
  EXPECT_EQ(l1[5], "") << "no cost line at 0, no response lines when empty";

  runtime::EscalateInfo full = EscalationCase("w-1");
  full.signal = "signal_b";
  full.reason = "cost_ceiling";
  full.accum_usd = 0.61234;
  full.last_response = "stuck on login";
  std::vector<std::string> l2 = lines_of(BuildEscalateMessage(2, full));
  ASSERT_GE(l2.size(), 9u);
  EXPECT_EQ(l2[0], "[자동 escalate — 시스템]");
  EXPECT_NE(l2[1].find("CEO"), std::string::npos);
  // The level-2 line at index 1 moves the rest down by one, so the signal is at 4 here and at 3 in
  // the level-1 message. Tries follow at 5 and the cost at 6.
  EXPECT_EQ(l2[4], "신호: B (max_iterations 도달) (cost ceiling 초과)");
  EXPECT_EQ(l2[6], "누적 cost: $0.6123");
  EXPECT_EQ(l2[7], "워커 마지막 응답:");
  EXPECT_EQ(l2[8], "  stuck on login");
  EXPECT_EQ(l2[9], "");

  // Codes without a label must appear unchanged instead of vanishing from the message.
  runtime::EscalateInfo odd = EscalationCase("w-1");
  odd.signal = "signal_z";
  odd.reason = "whatever";
  EXPECT_NE(BuildEscalateMessage(1, odd).find("신호: signal_z (whatever)\n"), std::string::npos);

  for (int level : {1, 2}) {
    const std::string text = BuildEscalateMessage(level, full);
    EXPECT_NE(text.find("사용자"), std::string::npos) << level;
    EXPECT_EQ(text.find("켐브렐"), std::string::npos) << level;
    EXPECT_NE(text.find("dispatch_to_agent"), std::string::npos) << level;
  }
}

// A runner whose turns wait until released, so an agent can be kept busy.
class HeldRunner : public runtime::Runner {
 public:
  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string&) override {
    // Blocks until a token arrives or the context ends the wait, and one token lets one turn
    // finish.
    auto go = release_.Pop(ctx);
    if (!go.ok()) return go.error();
    return runtime::TurnSummary{};
  }
  // The token stays in the queue, so a release that comes before the turn starts waiting is not
  // lost.
  void Release() { (void)release_.TryPush(1); }

 private:
  base::BoundedQueue<int> release_{16};
};

// The busy developer has no open issues, so ranking by load alone would pick it. The expected
// answer, the idle one with a single issue, shows that idleness is compared before load.
TEST(AgentRouter, PicksByCriteriaIdleFirstThenLoad) {
  OrgFixture org;
  auto db = VELMAR_MUST(store::Store::Open(base::Context(), store::MigratedTestDatabaseURL())).value();
  store::IssueStore issues(*db);
  // The lambda returns nothing because ASSERT_TRUE leaves its function with a bare return; a
  // failure ends this helper, not the test.
  auto open_issues = [&issues](const std::string& agent, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(issues.Create(base::Context(), {.workspace_id = "/ws", .title = "t", .assignee_id = agent}).ok());
    }
  };
  // Two idle developers with 3 and 1 open issues, one busy developer with
  // none; two designers with equal loads; one archived writer.
  const std::string dev_heavy = org.Agent("developer", "engineering");
  const std::string dev_light = org.Agent("developer");
  const std::string dev_busy = org.Agent("developer");
  open_issues(dev_heavy, 3);
  open_issues(dev_light, 1);
  const std::string design_a = org.Agent("designer");
  const std::string design_b = org.Agent("designer");
  const std::string writer = org.Agent("writer");
  // Archived while it is the only writer, so the writer row has no other candidate and must answer
  // with an empty id.
  ASSERT_TRUE(org.agents()->Archive(writer).ok());
  const std::string cmo = org.Agent("CMO");

  runtime::Supervisor sup;
  auto held = std::make_shared<HeldRunner>();
  runtime::TenantContext busy_tenant;
  busy_tenant.id = dev_busy;
  ASSERT_FALSE(sup.Register(busy_tenant, held, {}));
  // The turn blocks until its runner is released, so it needs its own thread. The loop after it
  // waits for the busy state, as the rows would otherwise race with the start of the turn.
  std::thread turn([&] { (void)sup.RunTurn(base::Context(), dev_busy, "work"); });
  while (sup.GetAgentState(dev_busy) != "busy") std::this_thread::yield();

  workflows::ServerAgentRouter router(org.agents(), &sup, &issues);
  struct Row {
    const char* name;
    workflow::AssigneeCriteria criteria;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"idle and least loaded", {.class_id = "developer"}, dev_light},
      {"role ignores case", {.role = " cmo "}, cmo},
      {"class does not", {.class_id = "Developer"}, ""},
      {"equal counts: smaller id", {.class_id = "designer"}, std::min(design_a, design_b)},
      {"department", {.dept = "engineering"}, dev_heavy},
      {"role decides over class", {.role = "designer", .class_id = "developer"}, std::min(design_a, design_b)},
      {"blanks pick nobody", {.role = "  ", .class_id = "\t", .dept = " "}, ""},
      {"archived never", {.class_id = "writer"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No match is a successful answer with an empty id, not an error, so ok() is asserted for the
    // rows that expect "" as well.
    base::Result<std::string> picked = router.PickAssignee(base::Context(), row.criteria);
    ASSERT_TRUE(picked.ok()) << picked.error().Message();
    EXPECT_EQ(*picked, row.want);
  }

  // Every match busy: the least loaded busy one.
  const std::string only_busy_class = org.Agent("tester");
  runtime::TenantContext tester;
  tester.id = only_busy_class;
  // A second runner keeps this agent's turn independent of the first one, which is still held.
  auto held2 = std::make_shared<HeldRunner>();
  ASSERT_FALSE(sup.Register(tester, held2, {}));
  std::thread turn2([&] { (void)sup.RunTurn(base::Context(), only_busy_class, "work"); });
  while (sup.GetAgentState(only_busy_class) != "busy") std::this_thread::yield();
  // The fallback "x" differs from any expected id, so an error cannot pass for the right answer.
  EXPECT_EQ(router.PickAssignee(base::Context(), {.class_id = "tester"}).value_or("x"), only_busy_class);

  // Without an agent store nobody fits, without error.
  EXPECT_EQ(workflows::ServerAgentRouter(nullptr, &sup, &issues).PickAssignee(base::Context(), {.role = "cmo"}).value_or("x"),
            "");
  // Both releases must come before the joins: a held turn never returns by itself here, and join
  // would wait for it forever.
  held->Release();
  held2->Release();
  turn.join();
  turn2.join();
  (void)sup.Close(base::Context());
}

TEST(IssueOpsAdapter, ReadsAndClaimsOnce) {
  auto db = VELMAR_MUST(store::Store::Open(base::Context(), store::MigratedTestDatabaseURL())).value();
  store::IssueStore issues(*db);
  store::EventLog log(*db);
  store::Issue issue =
      VELMAR_MUST(issues.Create(base::Context(), {.workspace_id = "/ws", .title = "t", .priority = "high"})).value();
  // The claims run under this tenant; the adapter hands the context on to the log unchanged.
  const base::Context ctx = store::WithTenantID(base::Context(), "default");
  IssueOpsAdapter adapter(&issues, &log);
  EXPECT_EQ(adapter.GetIssuePriority(ctx, issue.id).value_or(""), "high");
  // The issue was created without a status, so this is the store's default.
  EXPECT_EQ(adapter.GetIssueStatus(ctx, issue.id).value_or(""), "open");
  EXPECT_FALSE(adapter.GetIssueStatus(ctx, "missing").ok());
  // In both claims the fallback is the opposite of the wanted value, so a store error fails the
  // check instead of looking like a result.
  EXPECT_TRUE(adapter.ClaimEscalation(ctx, issue.id, "signal_a", "retries_exhausted").value_or(false));
  EXPECT_FALSE(adapter.ClaimEscalation(ctx, issue.id, "signal_a", "retries_exhausted").value_or(true));
  // The same claim was already taken in the log, yet it succeeds here because this adapter has no
  // log to ask.
  IssueOpsAdapter no_log(&issues, nullptr);
  EXPECT_TRUE(no_log.ClaimEscalation(ctx, issue.id, "signal_a", "retries_exhausted").value_or(false));
}

}  // namespace
}  // namespace velmar::server::org
