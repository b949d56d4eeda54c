/*
 * Drives the Scout automation endpoints through a running front door and checks status codes,
 * bodies and stored decisions. The fixture gives the door a database and stores, and the tests
 * then work from two sides: HTTP requests for what a client sees, and direct store calls for state
 * such as running tasks, finished tasks or an unreadable policy row. Many expectations build on
 * rows written earlier in the same test, so the order of calls matters. Two tests go past HTTP to
 * the recording function and the background loop, and the last one runs without a database.
 */
#include "server/tasks/scout_automation_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "server/domain_services.h"
#include "server/server_test_fixture.h"
#include "server/tasks/scout_automation_guards.h"
#include "testsupport/testsupport.h"

namespace velmar::server::tasks {
namespace {

using testing::FrontDoor;
using namespace std::chrono_literals;

// A policy that lets every policy-level guard pass, for dry runs that look
// at the task-level guards.
constexpr const char* kOpenPolicy =
    R"({"enabled":true,"kill_switch":false,"schedule_window":{"timezone":"UTC","start":"05:00","end":"05:00"}})";

class ScoutAutomationRoutesTest : public ::testing::Test {
 protected:
  // The stores are placed in the deps here because SetUp starts the door right after construction.
  // MakeTask, Start and Complete use agent_tasks directly and depend on this.
  ScoutAutomationRoutesTest() : door_({.with_database = true}) {
    ServerDeps& deps = door_.deps();
    if (deps.database != nullptr) {
      deps.agent_tasks = std::make_unique<store::AgentTaskStore>(*deps.database);
      deps.scout_automation_policies = std::make_unique<store::ScoutAutomationPolicyStore>(*deps.database);
      deps.scout_automation_decisions = std::make_unique<store::ScoutAutomationDecisionStore>(*deps.database);
    }
  }
  void SetUp() override { door_.Start(); }

  // Sends with valid credentials. A request that yields no response fails the test here but still
  // returns an empty response, so the caller's checks run on. An HTTP error status is not a
  // failure at this level; the caller compares it.
  testsupport::HttpTestResponse Call(std::string_view method, const std::string& target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  // A wrong status prints the body and lets the test continue. A body that does not parse comes
  // back as a null value, which then fails the field checks that follow.
  base::Json CallJson(std::string_view method, const std::string& target, std::string_view body, int want = 200) {
    auto r = Call(method, target, body);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    return base::ParseJson(r.body).value_or(base::Json());
  }
  // Creates the task through the store rather than a route, in the workspace the endpoints read.
  // The runner is fixed to scout-runner, which later tests expect to find in replies and rows.
  // Pass another type to get a task that the dry run must refuse.
  store::AgentTask MakeTask(const std::string& title, std::vector<std::string> lock_keys,
                            std::vector<std::string> resource_keys, const std::string& payload = "{}",
                            const std::string& type = "scout") {
    store::AgentTaskCreateOptions o;
    o.workspace_id = door_.deps().CurrentWorkspaceID();
    o.type = type;
    o.title = title;
    o.goal = "look";
    o.reason = "test";
    o.mode = "read_only";
    o.runner_agent_id = "scout-runner";
    o.lock_keys = std::move(lock_keys);
    o.resource_keys = std::move(resource_keys);
    o.input_payload = payload;
    auto made = door_.deps().agent_tasks->Create(base::Context::Background(), o);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.value_or(store::AgentTask{});
  }
  // Returns void because the ASSERT macros leave a function with a plain return. A failure
  // therefore ends only this helper, not the test that called it.
  void Start(const store::AgentTask& task) {
    store::AgentTaskStartOptions o;
    o.workspace_id = task.workspace_id;
    o.id = task.id;
    auto started = door_.deps().agent_tasks->StartTask(base::Context::Background(), o);
    ASSERT_TRUE(started.ok()) << started.error().Message();
  }
  // Starts the task before completing it, so callers pass a task that is still queued. The result
  // text matters to the guards: created_issue_ids inside it feeds the day's issue count.
  void Complete(const store::AgentTask& task, const std::string& result) {
    Start(task);
    store::AgentTaskCompleteOptions o;
    o.workspace_id = task.workspace_id;
    o.id = task.id;
    o.result_payload = result;
    auto done = door_.deps().agent_tasks->CompleteTask(base::Context::Background(), o);
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }
  // A guard that is not in the response gives null, which matches none of the expected objects, so
  // a missing guard shows up as a failed comparison.
  static base::Json Guard(const base::Json& response, const std::string& name) {
    for (const base::Json& g : response["guards"]) {
      if (g["name"] == name) return g;
    }
    return base::Json();
  }
  // Keeps the response order, so comparing the whole list pins the order of the guards as well as
  // their names.
  static std::vector<std::string> GuardNames(const base::Json& response) {
    std::vector<std::string> out;
    for (const base::Json& g : response["guards"]) out.push_back(g["name"].get<std::string>());
    return out;
  }

  // googletest builds a new fixture object for each test, so each test has its own door. The exact
  // row counts below rely on starting with no decisions.
  FrontDoor door_;
};

// Walks one workspace through three states: no policy row, a saved policy, then rows that cannot
// be used. The first status call has to come before the PUT, since it checks the answer for an
// empty store.
TEST_F(ScoutAutomationRoutesTest, StatusFailsClosedUntilAPolicyIsSaved) {
  base::Json status = CallJson("GET", "/v1/agent-tasks/scout-automation/status", "");
  EXPECT_EQ(status["policy"]["kill_switch"], true);
  EXPECT_EQ(status["policy"]["enabled"], false);
  EXPECT_EQ(status["policy"]["source"], "default_fail_closed");
  EXPECT_FALSE(status.contains("updated_at"));
  EXPECT_EQ(status["message"],
            "Scout automation is fail-closed by default; use dry-run before enabling any automatic start path.");

  // Zero counts as unset for the daily task limit: 0 goes in and 2 comes back. The empty
  // provider_limits is left out of this reply.
  base::Json saved = CallJson("PUT", "/v1/agent-tasks/scout-automation/policy",
                              R"({"daily_task_limit":0,"provider_limits":{},"updated_by":"ops"})");
  EXPECT_EQ(saved["policy"]["source"], "stored_policy");
  EXPECT_EQ(saved["policy"]["daily_task_limit"], 2);
  EXPECT_FALSE(saved["policy"].contains("provider_limits"));
  EXPECT_TRUE(saved.contains("updated_at"));
  EXPECT_EQ(saved["message"], "Scout automation policy saved. No automatic runner is started by this endpoint.");

  // The read fills in provider_limits with one run each for gemini-cli and omlx, which the PUT
  // reply did not show. The matching updated_at shows that both replies speak of the same row.
  status = CallJson("GET", "/v1/agent-tasks/scout-automation/status", "");
  EXPECT_EQ(status["policy"]["provider_limits"], base::Json::parse(R"({"gemini-cli":1,"omlx":1})"));
  EXPECT_EQ(status["policy"]["source"], "stored_policy");
  EXPECT_EQ(status["updated_at"], saved["updated_at"]);
  EXPECT_EQ(status["message"],
            "Scout automation policy loaded from durable store. This status endpoint does not start workers.");

  struct Refusal {
    std::string body;
    std::string want;
  };
  // Two kinds of refusal. A wrong type gives the bare "invalid JSON", and so do 1.5 for a whole
  // number and 18446744073709551615, which is 2^64-1 and too large for a signed 64-bit integer. A
  // body that decodes but breaks a rule gets a message naming the field. Unlike the zero above,
  // negative numbers are refused and not replaced.
  const std::vector<Refusal> refusals = {
      {"", "invalid JSON\n"},
      {R"({"enabled":"yes"})", "invalid JSON\n"},
      {R"({"daily_issue_limit":1.5})", "invalid JSON\n"},
      {R"({"provider_limits":{"omlx":18446744073709551615}})", "invalid JSON\n"},
      {R"({"schedule_window":{"start":"24:00"}})",
       "invalid Scout automation policy: schedule_window.start: invalid hour\n"},
      {R"({"task_timeout_seconds":-30})", "invalid Scout automation policy: task_timeout_seconds must be >= 1\n"},
      {R"({"provider_limits":{"omlx":-1}})", "invalid Scout automation policy: provider_limits.omlx must be >= 0\n"},
  };
  for (const Refusal& r : refusals) {
    auto got = Call("PUT", "/v1/agent-tasks/scout-automation/policy", r.body);
    EXPECT_EQ(got.status, 400) << r.body;
    // The whole body is compared, including its final newline.
    EXPECT_EQ(got.body, r.want) << r.body;
  }

  // A stored row that no longer reads falls closed, with the reason.
  struct Stored {
    std::string json;
    // Only the start of the message is fixed, because the parse error's own text follows it. The
    // check uses rfind with position 0, which returns 0 only if the message begins with this
    // prefix.
    std::string message_prefix;
  };
  const std::vector<Stored> stored = {
      {"{not json", "Scout automation is fail-closed because the stored policy is invalid JSON: "},
      {R"({"schedule_window":{"timezone":"Nowhere/Land"}})",
       "Scout automation is fail-closed because the stored policy is invalid: schedule_window.timezone: unknown time "
       "zone Nowhere/Land"},
  };
  for (const Stored& s : stored) {
    // Written straight to the store, because the PUT route answers 400 to text such as "{not json"
    // and could not create this row.
    store::ScoutAutomationPolicyRecord rec{door_.deps().CurrentWorkspaceID(), s.json, 0, "test"};
    ASSERT_TRUE(door_.deps().scout_automation_policies->Upsert(base::Context::Background(), rec).ok());
    status = CallJson("GET", "/v1/agent-tasks/scout-automation/status", "");
    EXPECT_EQ(status["message"].get<std::string>().rfind(s.message_prefix, 0), 0u) << status["message"];
    EXPECT_EQ(status["policy"]["source"], "default_fail_closed");
    // A row does exist here, yet no updated_at is reported: the reply describes the fallback
    // policy and not the row.
    EXPECT_FALSE(status.contains("updated_at"));
  }
}

// Nothing is stored and the request names only a time, so the default policy and the missing
// fields block together. Evaluation does not stop at the first failure: fourteen guards are
// reported, and seven reasons come back in guard order.
TEST_F(ScoutAutomationRoutesTest, EmptyDryRunNamesEveryMissingPiece) {
  // The time is fixed so that the schedule guard gives the same answer at any hour: 12:00 UTC is
  // 21:00 in Seoul, outside 01:00-06:00.
  base::Json r = CallJson("POST", "/v1/agent-tasks/scout-automation/dry-run", R"({"now":"2026-03-01T12:00:00Z"})");
  EXPECT_EQ(r["would_run"], false);
  EXPECT_EQ(r["decision"], "blocked");
  EXPECT_EQ(r["checked_at"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(r["reasons"], base::Json::parse(R"([
      "Scout automation policy is disabled",
      "Scout automation kill switch is enabled",
      "outside schedule window 01:00-06:00 Asia/Seoul",
      "provider is required before automatic Scout can run",
      "topic is required before automatic Scout can run",
      "resource_keys are required before automatic Scout can run",
      "lock_keys are required before automatic Scout can run"])"));
  EXPECT_EQ(GuardNames(r), (std::vector<std::string>{"policy_enabled", "kill_switch", "schedule_window",
                                                      "daily_task_limit", "daily_issue_limit", "provider_budget",
                                                      "provider_resource_limit", "topic", "topic_cooldown",
                                                      "topic_lock", "read_only_mode", "empty_write_scope",
                                                      "resource_keys", "lock_keys"}));
  // Passed guards keep their message, but for the five that have none then.
  EXPECT_EQ(Guard(r, "daily_task_limit"), base::Json::parse(
                                              R"({"name":"daily_task_limit","passed":true,)"
                                              R"("message":"daily Scout task limit reached: 0/2"})"));
  // In the 0/2 above, the first number is the count so far and the second the limit, so the word
  // "reached" appears even on a guard that passed. The cooldown guard has no message when it
  // passes, and then the key is absent rather than empty.
  EXPECT_EQ(Guard(r, "topic_cooldown"), base::Json::parse(R"({"name":"topic_cooldown","passed":true})"));
  EXPECT_EQ(r["metrics"], base::Json::parse(R"({"active_resource_runs":0,"daily_issue_count":0,"daily_task_count":0})"));
  // No task was named, so there is no task_id, and without "record" in the request nothing is
  // stored, so there is no decision_id.
  EXPECT_FALSE(r.contains("task_id"));
  EXPECT_FALSE(r.contains("decision_id"));

  struct Bad {
    std::string body;
    int status;
    std::string want_prefix;
  };
  // A real task of the wrong type, so the last case below gets past the lookup and fails on the
  // type check.
  const store::AgentTask research = MakeTask("round", {}, {}, "{}", "research");
  // An unknown task_id is answered with 400, not 404, like the other faults in the request body.
  const std::vector<Bad> bad = {
      {"", 400, "invalid JSON"},
      {R"({"lock_keys":"a"})", 400, "invalid JSON"},
      {R"({"now":"yesterday"})", 400, "dry_run_scout_automation: invalid now: "},
      {R"({"task_id":"agt-missing"})", 400, "dry_run_scout_automation: get task: "},
      {R"({"task_id":")" + research.id + R"("})", 400,
       "dry_run_scout_automation: task " + research.id + " is research, want scout"},
  };
  for (const Bad& b : bad) {
    auto got = Call("POST", "/v1/agent-tasks/scout-automation/dry-run", b.body);
    EXPECT_EQ(got.status, b.status) << b.body;
    EXPECT_EQ(got.body.rfind(b.want_prefix, 0), 0u) << b.body << " -> " << got.body;
  }
}

// The resource message reads active runs over the provider's limit. The task started first makes
// gemini-cli 1/1, which blocks. In 0/0 the provider has no limit set, and that passes instead of
// blocking at zero.
TEST_F(ScoutAutomationRoutesTest, ProviderBudgetAndResourceLimits) {
  // One running run holds the gemini-cli provider key.
  Start(MakeTask("busy", {"scout:topic:busy"}, {"provider:gemini-cli"}));
  struct Case {
    std::string provider;
    // Starts with a comma when not empty, because it is spliced in after the policy's last field.
    std::string budget;  // extra policy fields
    bool budget_passes;
    std::string budget_message;
    bool resource_passes;
    std::string resource_message;
  };
  // The two guards are independent: with a token budget gemini-cli passes the budget guard but is
  // still held at 1/1. A cost budget alone is also enough, as openai shows. OMLX finds the omlx
  // limit despite its capitals, and my-gemma-3 passes without a budget although it has no
  // configured limit.
  const std::vector<Case> cases = {
      {"gemini-cli", "", false, "non-local provider has no daily cost or token budget", false,
       "provider/resource limit reached: 1/1"},
      {"gemini-cli", R"(,"daily_token_budget":1000)", true, "", false, "provider/resource limit reached: 1/1"},
      {"openai", R"(,"daily_cost_budget_usd":0.5)", true, "", true, "provider/resource limit reached: 0/0"},
      {"openai", "", false, "non-local provider has no daily cost or token budget", true,
       "provider/resource limit reached: 0/0"},
      {"OMLX", "", true, "", true, "provider/resource limit reached: 0/1"},
      {"my-gemma-3", "", true, "", true, "provider/resource limit reached: 0/0"},
  };
  for (const Case& c : cases) {
    std::string policy = std::string(kOpenPolicy);
    // Position size() - 1 is the policy's closing brace, so the extra fields land inside the
    // object. An empty budget leaves the policy as it was.
    policy.insert(policy.size() - 1, c.budget);
    // No now is sent, so the policy's equal start and end have to let the schedule guard pass at
    // any hour. No lock or resource keys are sent either, yet would_run must be true in some
    // cases: with topic, runner and provider given, those guards have to pass.
    base::Json r = CallJson("POST", "/v1/agent-tasks/scout-automation/dry-run",
                            R"({"topic":"Flaky Tests!","runner_agent_id":"r1","provider":")" + c.provider +
                                R"(","policy":)" + policy + "}");
    base::Json budget = Guard(r, "provider_budget");
    EXPECT_EQ(budget["passed"], c.budget_passes) << c.provider << c.budget;
    // value() turns an absent message into an empty string, which is how the table writes a guard
    // without one.
    EXPECT_EQ(budget.value("message", ""), c.budget_message) << c.provider << c.budget;
    base::Json resource = Guard(r, "provider_resource_limit");
    EXPECT_EQ(resource["passed"], c.resource_passes) << c.provider << c.budget;
    EXPECT_EQ(resource.value("message", ""), c.resource_message) << c.provider << c.budget;
    EXPECT_EQ(r["would_run"], c.budget_passes && c.resource_passes) << r.dump();
    // The topic comes back as it was sent, not in the form used for keys.
    EXPECT_EQ(r["topic"], "Flaky Tests!");
    EXPECT_EQ(r["policy"]["source"], "request_override");
  }
}

// Sends the same request twice and changes only the stored tasks in between, so any difference in
// the answer comes from those tasks.
TEST_F(ScoutAutomationRoutesTest, TaskGuardsCountTheDayAndTheTopicAndRecord) {
  const std::string lock = "scout:topic:memory-leaks";
  // Has no lock keys of its own. The topic in its payload, "Memory Leaks", has to lead the guards
  // to scout:topic:memory-leaks, the key the other tasks hold.
  const store::AgentTask candidate = MakeTask("candidate", {}, {}, R"({"topic":"Memory Leaks","provider":"omlx"})");
  const std::string body = R"({"task_id":")" + candidate.id + R"(","record":true,"policy":)" + kOpenPolicy + "}";

  // The candidate is itself a queued scout task, so this run also shows that it does not block
  // itself as a rival on its topic.
  base::Json clear = CallJson("POST", "/v1/agent-tasks/scout-automation/dry-run", body);
  EXPECT_EQ(clear["would_run"], true) << clear.dump();
  EXPECT_EQ(clear["decision"], "would_run");
  EXPECT_FALSE(clear.contains("reasons"));
  EXPECT_EQ(clear["task_id"], candidate.id);
  EXPECT_EQ(clear["provider"], "omlx");
  EXPECT_EQ(clear["runner_agent_id"], "scout-runner");
  // This guard was not in the list of the dry run without a task; it appears when a task is named.
  EXPECT_EQ(GuardNames(clear).back(), "scheduler_unblocked");
  ASSERT_TRUE(clear.contains("decision_id"));

  // Another queued task on the topic holds its lock; a finished one with two
  // issues cools the topic down and fills the day's issue budget.
  MakeTask("rival", {lock}, {"agent:other"});
  Complete(MakeTask("earlier", {lock}, {"agent:earlier"}), R"({"created_issue_ids":["i-1","i-2"]})");
  // The issue count of 2 against a limit of 2 blocks, so reaching the limit is enough. The task
  // limit does not block, as only one of its two is used.
  base::Json blocked = CallJson("POST", "/v1/agent-tasks/scout-automation/dry-run", body);
  EXPECT_EQ(blocked["decision"], "blocked");
  EXPECT_EQ(blocked["reasons"], base::Json::parse(R"([
      "daily Scout issue limit reached: 2/2",
      "topic cooldown active for scout:topic:memory-leaks",
      "another active Scout task owns scout:topic:memory-leaks"])"))
      << blocked.dump();
  // Three scout tasks exist, but only the one that was started counts; the queued candidate and
  // rival do not.
  EXPECT_EQ(blocked["metrics"]["daily_task_count"], 1);
  EXPECT_EQ(blocked["metrics"]["daily_issue_count"], 2);

  auto rows = CallJson("GET", "/v1/agent-tasks/scout-automation/decisions?task_id=" + candidate.id, "");
  // Newest first: the blocked run is row 0 and the earlier clear run is row 1.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["decision"], "blocked");
  EXPECT_EQ(rows[0]["source"], "manual_dry_run");
  EXPECT_EQ(rows[1]["id"], clear["decision_id"]);
  // A stored decision without reasons lists an empty array, while the dry-run reply leaves the key
  // out.
  EXPECT_EQ(rows[1]["reasons"], base::Json::array());
}

// Calls the recording function directly with a made-up error, so the row can be checked without
// having to make an evaluation fail.
TEST_F(ScoutAutomationRoutesTest, FailedEvaluationIsRecordedFailClosed) {
  const store::AgentTask task = MakeTask("broken", {"scout:topic:broken"}, {}, R"({"provider":"omlx"})");
  // The half second checks that a fraction survives storage and is printed back as .5Z.
  const int64_t at = base::ParseRFC3339("2026-03-01T12:00:00.5Z").value();
  auto failed = RecordScoutAutomationFailedDecision(base::Context::Background(), TaskServicesOf(door_.deps()),
                                                    "scheduled_dry_run", at, base::Error::New("boom"), task);
  ASSERT_TRUE(failed.ok()) << failed.error().Message();
  base::Json rows = CallJson("GET", "/v1/agent-tasks/scout-automation/decisions?decision=failed", "");
  ASSERT_EQ(rows.size(), 1u);
  const base::Json& row = rows[0];
  EXPECT_EQ(row["id"], failed->decision_id);
  EXPECT_EQ(row["task_id"], task.id);
  // The payload holds only a provider, so the topic has to come from the task's other fields.
  EXPECT_EQ(row["topic"], "broken");
  EXPECT_EQ(row["provider"], "omlx");
  EXPECT_EQ(row["runner_agent_id"], "scout-runner");
  EXPECT_EQ(row["source"], "scheduled_dry_run");
  EXPECT_EQ(row["reasons"], base::Json::parse(R"(["boom"])"));
  // With no evaluation to report, the source name stands in as the single failed guard and carries
  // the error text. The metrics stay an empty object for the same reason.
  EXPECT_EQ(row["guards"], base::Json::parse(R"([{"name":"scheduled_dry_run","passed":false,"message":"boom"}])"));
  EXPECT_EQ(row["metrics"], base::Json::object());
  EXPECT_EQ(row["policy"]["source"], "default_fail_closed");
  EXPECT_EQ(row["checked_at"], "2026-03-01T12:00:00.5Z");
}

// The passes share one set of rows, so each result depends on the ones before it, and the row
// total near the end adds them all up.
TEST_F(ScoutAutomationRoutesTest, ScheduledPassRecordsOncePerHourUnlessForced) {
  MakeTask("one", {"scout:topic:one"}, {"agent:a"});
  MakeTask("two", {"scout:topic:two"}, {"agent:b"});
  const std::string target = "/v1/agent-tasks/scout-automation/scheduled-dry-run";
  struct Pass {
    std::string body;
    int recorded;
    int skipped;
  };
  // The first pass records both tasks, and the second finds those fresh rows and skips both. Force
  // and an interval of 0 each switch the skip off, so both tasks are recorded again. The empty
  // body is accepted here, while the plain dry run refuses it.
  const std::vector<Pass> passes = {{"", 2, 0}, {R"({"limit":10})", 0, 2}, {R"({"force":true})", 2, 0},
                                    {R"({"min_record_interval_seconds":0})", 2, 0}};
  for (const Pass& p : passes) {
    base::Json r = CallJson("POST", target, p.body);
    // Skipped tasks still count as candidates, so this stays at 2 even when nothing is recorded.
    EXPECT_EQ(r["candidate_count"], 2) << p.body;
    EXPECT_EQ(r["recorded_count"], p.recorded) << p.body;
    EXPECT_EQ(r["skipped_recent_count"], p.skipped) << p.body;
    EXPECT_EQ(r["decisions"].size(), static_cast<size_t>(p.recorded)) << p.body;
    EXPECT_EQ(r["source"], "scheduled_dry_run");
    EXPECT_EQ(r["message"], "Scheduled dry-run recorded decisions only. No Scout worker was started.");
  }
  // Midnight at +09:00 is 15:00 UTC on the day before, and times are reported in UTC. This pass
  // records both tasks again, which the total of eight below needs.
  base::Json at = CallJson("POST", target, R"({"now":"2030-01-01T00:00:00+09:00","min_record_interval_seconds":60})");
  EXPECT_EQ(at["checked_at"], "2029-12-31T15:00:00Z");
  EXPECT_EQ(at["decisions"][0]["checked_at"], "2029-12-31T15:00:00Z");

  struct Bad {
    std::string method, target, body;
    int status;
    std::string want_prefix;
  };
  const std::vector<Bad> bad = {
      {"POST", target, R"({"min_record_interval_seconds":-1})", 400, "min_record_interval_seconds must be >= 0"},
      {"POST", target, R"({"now":"soon"})", 400, "invalid now: "},
      {"POST", target, R"({"force":"yes"})", 400, "invalid JSON"},
      {"GET", "/v1/agent-tasks/scout-automation/decisions?limit=abc", "", 400, "invalid limit"},
      {"GET", "/v1/agent-tasks/scout-automation/decisions?limit=-1", "", 400, "invalid limit"},
  };
  // Each of these is refused before it records anything; otherwise the counts below would be off.
  for (const Bad& b : bad) {
    auto got = Call(b.method, b.target, b.body);
    EXPECT_EQ(got.status, b.status) << b.target << " " << b.body;
    EXPECT_EQ(got.body.rfind(b.want_prefix, 0), 0u) << got.body;
  }
  struct Limit {
    std::string query;
    size_t rows;
  };
  // The eight rows are 2 + 0 + 2 + 2 from the passes and 2 from the one dated 2030. A limit of 0
  // or an empty limit means no limit was chosen, not zero rows. A filter that matches nothing
  // gives an empty list with status 200.
  for (const Limit& l : std::vector<Limit>{{"?limit=0", 8}, {"?limit=3", 3}, {"?limit=", 8},
                                            {"?source=manual_dry_run", 0}, {"?decision=failed", 0}}) {
    EXPECT_EQ(CallJson("GET", "/v1/agent-tasks/scout-automation/decisions" + l.query, "").size(), l.rows) << l.query;
  }
}

// Runs the real background loop for one pass, then checks both the line it logs and the row it
// stores.
TEST_F(ScoutAutomationRoutesTest, LedgerLoopConcurrencyRecordsAtStartAndStopsWithTheContext) {
  const store::AgentTask task = MakeTask("looped", {"scout:topic:looped"}, {"agent:a"});
  // The pass's line is read through its own file, so the test never moves the
  // writer's position; it waits for the line, not the row, since the pass
  // records the row before it ends.
  testsupport::TempDir dir;
  const std::string log_path = dir.Join("ledger.log");
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  const std::string want = "scout automation scheduled dry-run: candidates=1 recorded=1 skipped_recent=0\n";
  base::CancellableContext srv = base::WithCancel(base::Context::Background());
  std::string written;
  {
    // The inner block makes tasks go away before log is closed, since the loop writes to that
    // file. The cancel has to happen inside the block, so that the loop is not still in its long
    // wait when tasks is destroyed.
    BackgroundTasks tasks(srv.ctx);
    StartScoutAutomationScheduledDryRunLedger(TaskServicesOf(door_.deps()), tasks, log);
    // Waits for the final newline because a read may catch half a line. The file is closed only
    // later, so the line shows up here only if the loop flushes it. A failed read counts as empty
    // and is tried again.
    testsupport::WaitUntil(
        [&] {
          written = base::ReadFile(log_path).value_or("");
          return !written.empty() && written.back() == '\n';
        },
        60s, "a whole line in the ledger");
    srv.cancel();  // the loop waits 15 minutes for its next pass unless the context ends
  }
  std::fclose(log);
  // An exact match also shows that only one pass ran before the cancel.
  EXPECT_EQ(written, want);
  store::ScoutAutomationDecisionListOptions opts;
  opts.workspace_id = door_.deps().CurrentWorkspaceID();
  opts.task_id = task.id;
  auto rows = door_.deps().scout_automation_decisions->List(base::Context::Background(), opts);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].source, "scheduled_dry_run");

  // Without the decision store there is no loop at all.
  ServerDeps bare;
  BackgroundTasks none(srv.ctx);
  // The log is null, which fits a call that must start nothing.
  StartScoutAutomationScheduledDryRunLedger(TaskServicesOf(bare), none, nullptr);
}

// Uses a plain door without the fixture, so no database or stores are set. Status has a
// fail-closed answer to give and stays at 200; the other routes cannot work without their stores.
TEST(ScoutAutomationRoutesWithoutDatabase, StatusStillAnswersAndTheRestAre503) {
  FrontDoor door;
  door.Start();
  auto status = door.Do("GET", "/v1/agent-tasks/scout-automation/status", door.Auth());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status, 200);
  auto json = base::ParseJson(status->body).value_or(base::Json());
  EXPECT_EQ(json["message"], "Scout automation is fail-closed because the policy store is unavailable.");
  struct Case {
    std::string method, target, want;
  };
  // Each route names the store it misses first: both dry runs report the task store, although the
  // policy store is absent too.
  for (const Case& c : std::vector<Case>{
           {"PUT", "/v1/agent-tasks/scout-automation/policy", "scout automation policy store unavailable\n"},
           {"POST", "/v1/agent-tasks/scout-automation/dry-run", "agent task store unavailable\n"},
           {"POST", "/v1/agent-tasks/scout-automation/scheduled-dry-run", "agent task store unavailable\n"},
           {"GET", "/v1/agent-tasks/scout-automation/decisions", "scout automation decision store unavailable\n"}}) {
    auto got = door.Do(c.method, c.target, door.Auth(), "{}");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->status, 503) << c.target;
    EXPECT_EQ(got->body, c.want) << c.target;
  }
}

}  // namespace
}  // namespace velmar::server::tasks
