/*
 * Drives the control tools from the outside: a call enters through ControlPlane::CallTool and the
 * tests look at the request that arrives at a fake daemon, or at the error when none may be sent.
 * One table of cases feeds both the request test and the coverage test, so a new route needs a row
 * there and a higher count. A second table holds calls refused by their argument checks. The last
 * test takes dispatch_to_agent past its argument check into the cooldown and the depth limit.
 * Googletest builds a new fixture per test, so recorded requests and queued replies do not carry
 * over from one test to the next.
 */
#include "velmarmcp/control_routes.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools/control/control_tools.h"
#include "velmarmcp/control_test_fixture.h"

namespace velmar::velmarmcp {
namespace {

using testsupport::FakeReply;

// A null pointer and not an empty text, so that "no body" stays apart from bodies that merely look
// empty: create_issue without arguments expects the four characters null, and
// recheck_blocked_pr_tasks expects {}.
constexpr const char* kNoBody = nullptr;

// One call and the exact request it must cause. The rows fill the fields by position, so a new
// field belongs at the end or every row has to change.
struct RouteCase {
  const char* tool;
  // Raw JSON, pasted unchanged into the call's params. Some rows hold values that must be left out
  // of the request: a limit of 0 or -1 sends no limit, an empty department_id sends no entry, and
  // active_workflows_only given as the text "true" instead of a boolean is dropped.
  const char* arguments;  // null: the call has no arguments
  const char* method;
  // Compared as raw text, so escaping and order count. Ids in the path turn "/" into %2F, a space
  // into %20 and ".." into %2E%2E, which keeps an id within its one segment; in the query a space
  // becomes "+" and the comma joining statuses becomes %2C. Query entries come sorted by name
  // because DaemonRequest holds them in a std::map. The rows also fix which argument wins: a
  // filled statuses list replaces status, an empty one does not, and target_agent_id goes before
  // agent_id.
  const char* target;  // path and query as the daemon sees them
  // Compared byte for byte. Top-level keys come out sorted whatever order the call used, while
  // values keep their spelling: 0.80 stays 0.80, and the nested input_payload {"b":1,"a":2} keeps
  // b first. For start_scout_task the body is derived: the topic " Pricing / EU market " is
  // lowered, its " / " becomes one "-" and its ends are trimmed, giving scout:pricing-eu-market as
  // dedupe key, while input_payload keeps the topic as typed and raises a max_issue_count of 0 to
  // 1.
  const char* body;    // kNoBody: none sent
};

// Every route-backed tool at least once, with the variants its route has.
const RouteCase kRouteCases[] = {
    // Issues and goals.
    {"list_issues", R"({"status":"open","assignee_id":"a 1","department_id":"","active_workflows_only":true})", "GET",
     "/v1/issues?active_workflows_only=true&assignee_id=a+1&status=open", kNoBody},
    {"list_issues", R"({"active_workflows_only":"true"})", "GET", "/v1/issues", kNoBody},
    {"create_issue", R"({"title":"T","priority":"high"})", "POST", "/v1/issues", R"({"priority":"high","title":"T"})"},
    {"create_issue", nullptr, "POST", "/v1/issues", "null"},
    {"update_issue", R"({"id":"i/1","status":"done"})", "PATCH", "/v1/issues/i%2F1", R"({"status":"done"})"},
    {"delete_issue", R"({"id":"i 1","confirm":true})", "DELETE", "/v1/issues/i%201", kNoBody},
    {"create_scout_issue", R"({"title":"T","evidence":["e"],"confidence":0.80})", "POST", "/v1/issues/scout",
     R"({"confidence":0.80,"evidence":["e"],"title":"T"})"},
    {"list_goals", "{}", "GET", "/v1/goals", kNoBody},
    {"create_goal", R"({"title":"G"})", "POST", "/v1/goals", R"({"title":"G"})"},
    {"update_goal", R"({"id":"g1","status":"done"})", "PATCH", "/v1/goals/g1", R"({"status":"done"})"},
    {"link_issue_to_goal", R"({"goal_id":"g/1","issue_id":"i1"})", "POST", "/v1/goals/g%2F1/issues",
     R"({"issue_id":"i1"})"},
    // Workflows.
    {"list_workflows", R"({"status":"ignored","statuses":["running","approved"],"q":"x"})", "GET",
     "/v1/workflows?q=x&status=running%2Capproved", kNoBody},
    {"list_workflows", R"({"status":"done","statuses":[],"goal_id":"g","template_id":"t"})", "GET",
     "/v1/workflows?goal_id=g&status=done&template_id=t", kNoBody},
    {"get_workflow", R"({"id":"w/1"})", "GET", "/v1/workflows/w%2F1", kNoBody},
    {"create_workflow", R"({"yaml":"a: 1"})", "POST", "/v1/workflows", R"({"yaml":"a: 1"})"},
    {"update_workflow", R"({"id":"w1","yaml":"b"})", "PUT", "/v1/workflows/w1", R"({"yaml":"b"})"},
    {"approve_workflow", R"({"id":"w1"})", "POST", "/v1/workflows/w1/approve", R"({"approver":""})"},
    {"reject_workflow", R"({"id":"w1","reason":"no"})", "POST", "/v1/workflows/w1/reject", R"({"reason":"no"})"},
    {"cancel_workflow", R"({"id":"w1"})", "DELETE", "/v1/workflows/w1", kNoBody},
    // Agents and working state.
    {"list_agents", nullptr, "GET", "/v1/agents", kNoBody},
    {"list_agents", R"({"include_archived":true})", "GET", "/v1/agents?include_archived=true", kNoBody},
    {"get_agent_status", "{}", "GET", "/v1/agents/states", kNoBody},
    {"token_budget", R"({"agent_id":"w 2"})", "GET", "/v1/agents/ceo-1/token-budget?agent_id=w+2", kNoBody},
    {"token_budget", "{}", "GET", "/v1/agents/ceo-1/token-budget", kNoBody},
    {"get_working_state", "{}", "GET", "/v1/agents/ceo-1/working-state", kNoBody},
    {"update_working_state", R"({"current_goal":"x","reason":"r"})", "PATCH", "/v1/agents/ceo-1/working-state",
     R"({"current_goal":"x","reason":"r"})"},
    {"dispatch_to_agent", R"({"agent_id":"a","target_agent_id":"b/2","message":"hi <b>"})", "POST",
     "/v1/agents/b%2F2/turn", R"({"input":"hi <b>"})"},
    // Agent tasks and scout automation.
    {"list_agent_tasks", R"({"type":"scout","limit":5,"q":"x","parent_task_id":"p"})", "GET",
     "/v1/agent-tasks?limit=5&parent_task_id=p&q=x&type=scout", kNoBody},
    {"list_agent_tasks", R"({"limit":0})", "GET", "/v1/agent-tasks", kNoBody},
    {"get_agent_task", R"({"id":"t1"})", "GET", "/v1/agent-tasks/t1", kNoBody},
    {"create_agent_task", R"({"type":"scout","title":"T","input_payload":{"b":1,"a":2}})", "POST", "/v1/agent-tasks",
     R"({"input_payload":{"b":1,"a":2},"title":"T","type":"scout"})"},
    {"start_scout_task",
     R"({"title":" T","goal":"G","reason":"R","topic":" Pricing / EU market ","runner_agent_id":" scout-1 ",)"
     R"("provider":" Claude Code ","read_scope":["docs"],"max_issue_count":0})",
     "POST", "/v1/agent-tasks",
     R"({"dedupe_key":"scout:pricing-eu-market","goal":"G","input_payload":{"max_issue_count":1,)"
     R"("provider":" Claude Code ","read_scope":["docs"],"topic":" Pricing / EU market "},)"
     R"("lock_keys":["scout:topic:pricing-eu-market"],"mode":"read_only","read_scope":["docs"],"reason":"R",)"
     R"("resource_keys":["agent:scout-1","provider:claude-code"],"runner_agent_id":" scout-1 ","title":" T",)"
     R"("type":"scout","write_scope":[]})"},
    {"start_scout_task", R"({"title":"T","goal":"G","reason":"R","topic":"a","runner_agent_id":"s","max_issue_count":3})",
     "POST", "/v1/agent-tasks",
     R"({"dedupe_key":"scout:a","goal":"G","input_payload":{"max_issue_count":3,"provider":"","read_scope":null,)"
     R"("topic":"a"},"lock_keys":["scout:topic:a"],"mode":"read_only","read_scope":null,"reason":"R",)"
     R"("resource_keys":["agent:s"],"runner_agent_id":"s","title":"T","type":"scout","write_scope":[]})"},
    {"run_agent_task", R"({"id":" t1 ","provider":"codex"})", "POST", "/v1/agent-tasks/t1/run",
     R"({"provider":"codex"})"},
    {"update_agent_task_status", R"({"id":"t1","status":"running"})", "PATCH", "/v1/agent-tasks/t1",
     R"({"status":"running"})"},
    {"start_scout_round", R"({"title":"T","topics":[{"topic":"a"}]})", "POST",
     "/v1/agent-tasks/actions/start-scout-round", R"({"title":"T","topics":[{"topic":"a"}]})"},
    {"get_scout_automation_status", "{}", "GET", "/v1/agent-tasks/scout-automation/status", kNoBody},
    {"update_scout_automation_policy", R"({"enabled":false})", "PUT", "/v1/agent-tasks/scout-automation/policy",
     R"({"enabled":false})"},
    {"dry_run_scout_automation", R"({"topic":"x","record":true})", "POST", "/v1/agent-tasks/scout-automation/dry-run",
     R"({"record":true,"topic":"x"})"},
    {"list_scout_automation_decisions", R"({"task_id":"t","limit":-1})", "GET",
     "/v1/agent-tasks/scout-automation/decisions?task_id=t", kNoBody},
    {"run_scout_automation_scheduled_dry_run", R"({"force":true})", "POST",
     "/v1/agent-tasks/scout-automation/scheduled-dry-run", R"({"force":true})"},
    // Knowledge pages.
    {"search_knowledge", R"({"query":"a b","type":"lesson","include_archived":true,"limit":3})", "GET",
     "/v1/knowledge/search?include_archived=true&limit=3&q=a+b&type=lesson", kNoBody},
    {"search_knowledge", R"({"limit":0})", "GET", "/v1/knowledge/search", kNoBody},
    {"knowledge_status", "{}", "GET", "/v1/knowledge/status", kNoBody},
    {"rebuild_knowledge_graph", "{}", "POST", "/v1/knowledge/rebuild", kNoBody},
    {"open_knowledge_doc", R"({"slug":"s/1","include_archived":true})", "GET",
     "/v1/brain-pages/s%2F1?include_archived=true", kNoBody},
    {"remember_knowledge", R"({"title":"T","body":"B","owner_scope":"Agent"})", "POST", "/v1/brain-pages",
     R"({"body":"B","owner_agent_id":"ceo-1","title":"T"})"},
    {"remember_knowledge", R"({"title":"T","owner_scope":"global","owner_agent_id":"w9"})", "POST", "/v1/brain-pages",
     R"({"owner_agent_id":"w9","title":"T"})"},
    {"update_knowledge_metadata", R"({"slug":"s1","owner_scope":"GLOBAL","reason":"r","add_tags":["x"]})", "PATCH",
     "/v1/brain-pages/s1", R"({"add_tags":["x"],"owner_agent_id":""})"},
    {"update_knowledge_metadata", R"({"slug":"s1","owner_scope":"agent","title":"N"})", "PATCH", "/v1/brain-pages/s1",
     R"({"owner_agent_id":"ceo-1","title":"N"})"},
    {"delete_knowledge", R"({"slug":"s1","confirm":true,"reason":"r"})", "DELETE", "/v1/brain-pages/s1", kNoBody},
    {"archive_knowledge", R"({"slug":"s1","confirm":true,"action":"restore","reason":"r"})", "POST",
     "/v1/brain-pages/s1/archive", R"({"action":"restore","confirm":true,"reason":"r"})"},
    // Executive meetings.
    {"list_executive_meetings", R"({"status":"collecting","limit":10})", "GET",
     "/v1/executive-meetings?limit=10&status=collecting", kNoBody},
    {"get_executive_meeting", R"({"meeting_id":"m1"})", "GET", "/v1/executive-meetings/m1", kNoBody},
    {"delete_executive_meeting", R"({"meeting_id":"m1","confirm":true})", "DELETE", "/v1/executive-meetings/m1",
     kNoBody},
    // Worker PR tasks and scheduler locks.
    {"list_pr_tasks", R"({"scheduler_decision":"blocked","issue_id":"i","limit":2})", "GET",
     "/v1/pr-tasks?issue_id=i&limit=2&scheduler_decision=blocked", kNoBody},
    {"get_pr_task", R"({"id":".."})", "GET", "/v1/pr-tasks/%2E%2E", kNoBody},
    {"create_pr_task_record", R"({"title":"T"})", "POST", "/v1/pr-tasks", R"({"title":"T"})"},
    {"create_pr_task", R"({"title":"T","write_scope":["a"]})", "POST", "/v1/pr-tasks/actions/create-worktree",
     R"({"title":"T","write_scope":["a"]})"},
    {"run_pr_task_with_worker", R"({"task_id":"p1"})", "POST", "/v1/pr-tasks/actions/run-with-worker",
     R"({"task_id":"p1"})"},
    {"explain_task_schedule", R"({"title":"T"})", "POST", "/v1/pr-tasks/actions/explain-schedule", R"({"title":"T"})"},
    {"recheck_blocked_pr_tasks", "{}", "POST", "/v1/pr-tasks/actions/recheck-schedules", "{}"},
    {"update_pr_task_status", R"({"id":"p1","status":"review_requested","pr_number":7})", "POST",
     "/v1/pr-tasks/p1/status", R"({"pr_number":7,"status":"review_requested"})"},
    {"run_pr_task_checks", R"({"id":"p1"})", "POST", "/v1/pr-tasks/p1/checks", "{}"},
    {"run_pr_task_checks", R"({"id":"p1","execution_mode":"docker","docker_image":"alpine:3.20","other":"x"})", "POST",
     "/v1/pr-tasks/p1/checks", R"({"docker_image":"alpine:3.20","execution_mode":"docker"})"},
    {"open_pr_for_task", R"({"id":"p1","draft":true})", "POST", "/v1/pr-tasks/p1/open-pr", R"({"draft":true})"},
    {"cleanup_pr_task", R"({"id":"p1","force":true})", "POST", "/v1/pr-tasks/p1/cleanup", R"({"force":true})"},
    {"list_task_locks", "{}", "GET", "/v1/task-locks", kNoBody},
    {"inspect_scheduler_status", "{}", "GET", "/v1/scheduler/status", kNoBody},
};

using ControlRoutes = ControlDaemonTest;

TEST_F(ControlRoutes, EveryToolSendsItsRequest) {
  // A single plane serves the whole table, so its dispatch limiter sees every row. The table can
  // hold just one dispatch_to_agent row: a second one sent within the fixture's cooldown of 2 s
  // would be refused and stop the test.
  ControlPlane plane(DaemonConfig(), Options());
  size_t seen = 0;
  for (const RouteCase& c : kRouteCases) {
    // Names the row in any failure, since the assertions below are the same for all rows. The null
    // check is needed because fmt throws on a null C string.
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.arguments != nullptr ? c.arguments : "(no arguments)"));
    // Doubled braces are literal in a format string, so the first row gets {"answer":0} and the
    // next {"answer":1}. A different number per row shows that the result belongs to this call and
    // not to an earlier one.
    const std::string answer = fmt::format(R"({{"answer":{}}})", seen);
    daemon_.Enqueue(FakeReply::Json(200, answer));
    base::Result<std::string> result = plane.CallTool(CallParams(c.tool, c.arguments));
    // Ends the test at the first failed call: the next line reads the value, and the request count
    // would no longer match the row.
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(*result, answer);  // the body, unread
    // Counts up before waiting, so row number n waits for n requests in total. After that the last
    // recorded request is the one this row made, which holds because the calls run one after
    // another.
    ASSERT_TRUE(daemon_.WaitForRequests(++seen));
    const testsupport::RecordedRequest req = daemon_.Requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.target);
    // The fixture writes the token file with a line break at its end; the header must carry the
    // token without it.
    EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + kTestToken);
    EXPECT_EQ(req.Header("x-velmar-mcp-agent-id"), "ceo-1");
    // An equality of two booleans checks both directions: the depth header must be there for
    // dispatch_to_agent and absent for the other tools. The string_view makes it a comparison of
    // text, not of pointers.
    EXPECT_EQ(req.HasHeader("x-velmar-mcp-depth"), std::string_view(c.tool) == "dispatch_to_agent");
    // Compares pointers on purpose; a row whose body is the text "null" takes the other branch.
    if (c.body == kNoBody) {
      EXPECT_EQ(req.body, "");
      EXPECT_NE(req.Header("content-type"), "application/json");
    } else {
      EXPECT_EQ(req.body, c.body);
      EXPECT_EQ(req.Header("content-type"), "application/json");
    }
  }
  // The dispatch goes one level deeper than the turn that started this server.
  for (const testsupport::RecordedRequest& req : daemon_.Requests()) {
    // Only the dispatch row carries this header. With a maximum depth of 1 the limiter lets
    // through depth 0 but not depth 1, so the turn it starts is at depth 1.
    if (req.HasHeader("x-velmar-mcp-depth")) {
      EXPECT_EQ(req.Header("x-velmar-mcp-depth"), "1");
    }
  }
}

// Compares three lists of names: the tools in the cases, the tools with a route and the tools of
// the table. A tool added to one of them but not the others fails here.
TEST_F(ControlRoutes, TheCasesCoverEveryRouteAndTheTable) {
  // Sets, so a tool with several rows counts once and the unspecified order of RouteToolNames does
  // not matter.
  std::set<std::string> covered;
  for (const RouteCase& c : kRouteCases) covered.insert(c.tool);
  std::set<std::string> routes;
  for (std::string_view name : detail::RouteToolNames()) routes.insert(std::string(name));
  EXPECT_EQ(covered, routes);
  // Pins the count as well, so that removing a route together with its rows still fails until the
  // number is changed on purpose.
  EXPECT_EQ(routes.size(), 58u);
  std::set<std::string> table;
  for (const tools::MCPControlToolSpec& row : tools::VelmarMCPControlTools()) table.insert(row.name);
  // Added only after the checks above. Inserting a name that is already present changes nothing in
  // a set, so a route for write_file would go unnoticed from here on, but it would already have
  // broken the count of 58.
  routes.insert("write_file");
  EXPECT_EQ(routes, table);
}

// No reply is queued in this test, because each call has to end at its own argument check.
TEST_F(ControlRoutes, ArgumentChecksFailBeforeAnyRequest) {
  struct Case {
    const char* tool;
    const char* arguments;
    // The whole message, which the caller of the tool gets to see; a change of wording must be
    // made here too.
    const char* error;
    // Rows that leave this out run as a named agent. The three rows with an empty text test the
    // tools that cannot build their request without the caller's own id.
    const char* agent = "ceo-1";
  };
  // The rows vary how an argument can be missing: absent, of the wrong type (id 5, confirm
  // "true"), null, blank, or arguments that are no object at all ("[]"). The auto_start row fills
  // in the other required fields, so nothing else can refuse it. The Hangul topic is not blank,
  // yet each of its characters counts as "other" in NormalizeScoutTopic; the result is one "-",
  // which is trimmed to nothing, and no key could be built from it.
  const Case cases[] = {
      {"update_issue", R"({"id":5,"status":"x"})", "update_issue: id required"},
      {"update_issue", "[]", "update_issue: id required"},
      {"delete_issue", R"({"id":"i1"})", "delete_issue: id and confirm=true required"},
      {"delete_issue", R"({"id":"i1","confirm":"true"})", "delete_issue: id and confirm=true required"},
      {"update_goal", R"({"id":""})", "update_goal: id required"},
      {"link_issue_to_goal", R"({"goal_id":"g"})", "link_issue_to_goal: goal_id and issue_id required"},
      {"get_workflow", nullptr, "get_workflow: id required"},
      {"create_workflow", R"({"yaml":" \n\t"})", "create_workflow: yaml required"},
      {"update_workflow", R"({"id":"w","yaml":" "})", "update_workflow: id and yaml required"},
      {"approve_workflow", "{}", "approve_workflow: id required"},
      {"reject_workflow", R"({"id":"w","reason":" "})", "reject_workflow: id and reason required"},
      {"cancel_workflow", "{}", "cancel_workflow: id required"},
      {"token_budget", "{}", "token_budget: VELMAR_AGENT_ID missing", ""},
      {"get_working_state", "{}", "get_working_state: VELMAR_AGENT_ID missing", ""},
      {"update_working_state", "{}", "update_working_state: VELMAR_AGENT_ID missing", ""},
      {"dispatch_to_agent", R"({"agent_id":"a"})", "dispatch_to_agent: agent_id/target_agent_id and message required"},
      {"dispatch_to_agent", R"({"message":"hi"})", "dispatch_to_agent: agent_id/target_agent_id and message required"},
      {"get_agent_task", "{}", "get_agent_task: id required"},
      {"start_scout_task", R"({"title":"T","goal":"G","reason":"R","topic":"a","runner_agent_id":"s","auto_start":true})",
       "auto_start is not available until Scout runner Phase G4"},
      {"start_scout_task", R"({"title":"T","goal":"G","reason":"R","topic":"a","runner_agent_id":" "})",
       "start_scout_task: title, goal, reason, topic, and runner_agent_id required"},
      {"start_scout_task", R"({"title":"T","goal":"G","reason":"R","topic":"가격 조사","runner_agent_id":"s"})",
       "start_scout_task: topic must contain at least one alphanumeric character"},
      {"run_agent_task", R"({"id":"  "})", "run_agent_task: id required"},
      {"run_agent_task", R"({"id":3})", "run_agent_task: id required"},
      {"update_agent_task_status", "{}", "update_agent_task_status: id required"},
      {"open_knowledge_doc", "{}", "open_knowledge_doc: slug required"},
      {"update_knowledge_metadata", R"({"slug":1})", "update_knowledge_metadata: slug required"},
      {"delete_knowledge", R"({"slug":"s"})", "delete_knowledge: slug and confirm=true required"},
      {"archive_knowledge", R"({"slug":"s","confirm":"true"})", "archive_knowledge: slug and confirm=true required"},
      {"get_executive_meeting", "{}", "get_executive_meeting: meeting_id required"},
      {"delete_executive_meeting", R"({"meeting_id":"m"})",
       "delete_executive_meeting: meeting_id and confirm=true required"},
      {"get_pr_task", "{}", "get_pr_task: id required"},
      {"update_pr_task_status", R"({"status":"x"})", "update_pr_task_status: id required"},
      {"run_pr_task_checks", "{}", "run_pr_task_checks: id required"},
      {"open_pr_for_task", R"({"id":null})", "open_pr_for_task: id required"},
      {"cleanup_pr_task", "{}", "cleanup_pr_task: id required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.arguments != nullptr ? c.arguments : "(none)"));
    // Built anew for each row because the agent id is part of the configuration.
    ControlPlane plane(DaemonConfig("danger-full", c.agent), Options());
    base::Result<std::string> result = plane.CallTool(CallParams(c.tool, c.arguments));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.error);
  }
  // Checked once after the loop: the daemon is shared by all rows, so a request from any of them
  // would show here.
  EXPECT_TRUE(daemon_.Requests().empty());
}

// Uses the real clock, so the calls have to follow each other quickly for the cooldown to be seen.
TEST_F(ControlRoutes, DispatchIsLimitedAfterItsArgumentCheck) {
  Config config = DaemonConfig();
  ControlPlane plane(config, Options());
  // A refused argument check counts nothing: the cap of 20 still holds 20.
  ASSERT_FALSE(plane.CallTool(CallParams("dispatch_to_agent", R"({"agent_id":"w1"})")).ok());
  // A busy target answers with its queued turn; the answer is the tool text.
  daemon_.Enqueue(FakeReply::Json(202, R"({"queued":true,"position":1})"));
  // Success here also shows that the refused call before it set no time: had it been counted, the
  // cooldown of 2 s would refuse this one.
  base::Result<std::string> queued = plane.CallTool(CallParams("dispatch_to_agent", R"({"agent_id":"w1","message":"hi"})"));
  ASSERT_TRUE(queued.ok()) << queued.error().Message();
  EXPECT_EQ(*queued, R"({"queued":true,"position":1})");
  base::Result<std::string> again = plane.CallTool(CallParams("dispatch_to_agent", R"({"agent_id":"w1","message":"hi"})"));
  ASSERT_FALSE(again.ok());
  // A prefix check, as the exact rest depends on timing: a call 0.1 s after the first leaves 1.9
  // s, and any gap above zero and up to one second leaves a text starting with "1.".
  EXPECT_EQ(again.error().Message().rfind("dispatch_to_agent: cooldown active for 1.", 0), 0u) << again.error().Message();
  // The one request is the allowed dispatch; neither the failed argument check nor the cooldown
  // refusal reached the daemon.
  EXPECT_EQ(daemon_.Requests().size(), 1u);

  // A server started for a dispatched turn may not dispatch again.
  config.dispatch_depth = 1;
  // The depth is part of the configuration, so a nested server is played by a second plane. Allow
  // tests depth before cooldown, so the error names the depth even though the same agent
  // dispatched a moment ago.
  ControlPlane nested(config, Options());
  base::Result<std::string> deep = nested.CallTool(CallParams("dispatch_to_agent", R"({"agent_id":"w1","message":"hi"})"));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "dispatch_to_agent: mcp dispatch depth 1 reached max 1");
}

}  // namespace
}  // namespace velmar::velmarmcp
