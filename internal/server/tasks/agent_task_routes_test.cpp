/*
 * Drives the agent-task routes over HTTP against a server with a database, and checks replies,
 * stored tasks, bus events and chat events together. A fake scout runner takes the place of an
 * agent: registered with the supervisor as scout-1, it reads its prompt, files an issue and names
 * it in its answer, so a run can be followed from the request to the recorded result. Its gate
 * lets the tests hold a turn open while they cancel the task or shut the server down. The last
 * tests call the scout execution helpers directly.
 */
#include "server/tasks/agent_task_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "clirunner/execution_options.h"
#include "issuescout/issue_scout.h"
#include "runtime/supervisor.h"
#include "runtime/turn_context.h"
#include "server/domain_services.h"
#include "server/server_test_fixture.h"
#include "server/tasks/agent_task_events.h"
#include "server/tasks/scout_task_execution.h"

namespace velmar::server::tasks {
namespace {

using namespace std::chrono_literals;
using testing::FrontDoor;

// A scout agent: reads the run's issue_source from its prompt, files one
// scout issue under it and names the id (upper-cased, twice) in its answer.
// Gated, it first waits until the test opens the gate or its turn ends; a
// turn that ended files nothing.
class ScoutIssueRunner : public runtime::Runner {
 public:
  ScoutIssueRunner(store::IssueStore* issues, std::string workspace_id)
      : issues_(issues), workspace_id_(std::move(workspace_id)) {}
  // Atomic because the test thread sets it while RunTurn reads it on another; set it before the
  // run is requested, or the turn may pass the gate.
  std::atomic<bool> gated{false};

  std::vector<runtime::Message> Messages() override { return {}; }
  std::string SessionID() override { return ""; }

  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& prompt) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      started_ = true;
      prompt_ = prompt;
      run_id_ = runtime::RunIDFromContext(ctx);
      const clirunner::ExecutionContextOptions exec = clirunner::ExecutionOptionsFromContext(ctx);
      // A fresh task session shows up as a session that is present but has no id yet.
      fresh_task_session_ = exec.has_task_session && exec.task_session_id.empty();
      has_deadline_ = ctx.Deadline().has_value();
    }
    cv_.notify_all();
    if (gated) {
      // The condition variable does not notice a cancelled context, so this callback wakes it.
      // Taking the mutex first keeps the wake-up from slipping in between the waiter's test and
      // its sleep. It is registered before the waiter locks, since both use the same mutex.
      auto wake = ctx.OnCancel([this] {
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return open_ || ctx.Done(); });
      // Stays false when the gate opened on a live context, so WaitSawCancel succeeds only for a
      // turn that was cancelled.
      saw_cancel_ = ctx.Done();
      cv_.notify_all();
    }
    // The cancellation check stands between the gate and the filing, so a cancelled turn leaves no
    // issue behind even if the gate opens later.
    if (ctx.Done()) return ctx.Err();
    issuescout::CreateOptions o;
    o.workspace_id = workspace_id_;
    o.title = "Cache misses on every request";
    o.finding = "the cache key includes a timestamp";
    o.reason = "slow pages";
    o.evidence = {"internal/cache/key.cpp:12"};
    o.impact = "every request misses";
    o.recommendation = "drop the timestamp";
    o.topic = "cache";
    // Ties the issue to this task and run; without the source from the prompt the server could not
    // verify it as the run's own.
    o.source = PromptValue(prompt, "issue_source");
    base::Result<issuescout::Result> made = issuescout::Create(base::Context::Background(), issues_, o);
    if (!made.ok()) return made.error();
    std::string upper = made->issue.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    runtime::TurnSummary s;
    runtime::Message m;
    m.role = "assistant";
    // One padded, one blank and one plain part: the recorded summary must trim them, drop the
    // blank one and join the rest with an empty line, and the issue, named in two spellings, must
    // be counted once.
    m.content.push_back({.type = "text", .text = "  Filed " + upper + ".  "});
    m.content.push_back({.type = "text", .text = " "});
    m.content.push_back({.type = "text", .text = "Again: " + made->issue.id});
    s.assistant_messages.push_back(m);
    s.iterations = 2;
    s.stop_reason = "end_turn";
    s.usage.input_tokens = 11;
    s.usage.output_tokens = 7;
    return s;
  }

  bool WaitStarted() {
    std::unique_lock<std::mutex> l(mu_);
    // The flag covers a turn that started before this call; false means the time ran out.
    return cv_.wait_for(l, 20s, [&] { return started_; });
  }
  bool WaitSawCancel() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return saw_cancel_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::string Prompt() {
    std::lock_guard<std::mutex> l(mu_);
    return prompt_;
  }
  // The turn's context: its run id, a fresh task session, a deadline.
  std::string ContextFacts() {
    std::lock_guard<std::mutex> l(mu_);
    return run_id_ + (fresh_task_session_ ? " fresh-task-session" : "") + (has_deadline_ ? " deadline" : "");
  }

 private:
  // Returns the rest of the line that starts with the key. From "x\nissue_source:
  // agent_task:a:r\ny" it takes "agent_task:a:r". The newline in front means a key on the first
  // line or in the middle of a line is not found, and a missing key gives "".
  static std::string PromptValue(const std::string& prompt, const std::string& key) {
    const std::string prefix = "\n" + key + ": ";
    size_t at = prompt.find(prefix);
    if (at == std::string::npos) return "";
    at += prefix.size();
    // Without a closing newline find gives npos, and the count is still larger than what is left,
    // so the text is taken to its end.
    return prompt.substr(at, prompt.find('\n', at) - at);
  }

  store::IssueStore* issues_;
  std::string workspace_id_;
  // Guards the fields from started_ down; cv_ is signalled when one that a waiter tests has
  // changed.
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool open_ = false;
  bool saw_cancel_ = false;
  std::string prompt_;
  std::string run_id_;
  bool fresh_task_session_ = false;
  bool has_deadline_ = false;
};

class AgentTaskRoutesTest : public ::testing::Test {
 protected:
  AgentTaskRoutesTest() : door_({.with_database = true}) { door_.deps().ceo_id = "ceo"; }
  void SetUp() override {
    ASSERT_NE(door_.deps().database, nullptr);
    // Subscribed before the server starts, so the events of the first request are caught.
    events_ = door_.deps().bus->Subscribe(256);
    door_.Start();
  }
  testsupport::HttpTestResponse Call(std::string_view method, const std::string& target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    // A failed transport is recorded without ending the test, and the caller gets a default
    // response.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  base::Json CallJson(std::string_view method, const std::string& target, std::string_view body, int want) {
    auto r = Call(method, target, body);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    return base::ParseJson(r.body).value_or(base::Json());
  }
  // A scout task of runner "scout-1" (resource key "agent:scout-1").
  std::string CreateScout(const std::string& extra = "") {
    // extra is pasted before the closing brace, so it must begin with a comma.
    base::Json t = CallJson(
        "POST", "/v1/agent-tasks",
        R"({"type":"scout","title":"Cache layer","goal":"find waste","reason":"slow","runner_agent_id":"scout-1",)"
        R"("created_by_agent_id":"lead")" +
            extra + "}",
        201);
    return t.value("id", "");
  }
  // The types of the events published since the last call.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    // Empties the whole subscription, dropping other types, so a call also serves to discard
    // events from a test's setup. Tenants are not told apart: a chat copy shows up as a second
    // event of the same type.
    while (auto e = events_->TryReceive()) {
      if (e->type.rfind("agent.task.", 0) == 0) out.push_back(e->type);
    }
    return out;
  }
  std::vector<store::ChatEvent> ChatEvents(const std::string& agent) {
    auto got = door_.deps().chat_event_store->List(base::Context::Background(),
                                                   {.workspace_id = Workspace(), .agent_id = agent});
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.value_or(std::vector<store::ChatEvent>{});
  }
  std::string Workspace() { return door_.deps().CurrentWorkspaceID(); }
  std::shared_ptr<ScoutIssueRunner> RegisterScoutRunner() {
    auto runner = std::make_shared<ScoutIssueRunner>(door_.deps().issue_store.get(), Workspace());
    runtime::RegisterOptions opts;
    opts.event_bus = door_.deps().bus;
    runtime::TenantContext tenant;
    // Must equal the runner_agent_id that CreateScout sends, which is how the run finds this
    // runner.
    tenant.id = "scout-1";
    // Register returns an error that counts as true, so false means it worked.
    EXPECT_FALSE(door_.deps().sup->Register(tenant, runner, opts));
    return runner;
  }
  // Polls the task until its status is want (bounded at 20 s).
  base::Json WaitStatus(const std::string& id, const std::string& want) {
    // Kept outside the lambda so the last reply is both the return value and the text of a
    // failure.
    base::Json t;
    testsupport::WaitUntil(
        [&] {
          t = CallJson("GET", "/v1/agent-tasks/" + id, "", 200);
          return t.value("status", "") == want;
        },
        20s, "the task's status " + want);
    EXPECT_EQ(t.value("status", ""), want) << t.dump();
    return t;
  }
  bool WaitNoScoutRuns() {
    testsupport::WaitUntil([&] { return door_.deps().scout_runs.Size() == 0; }, 20s, "no scout run left");
    return door_.deps().scout_runs.Size() == 0;
  }

  // Declared before events_, so it is destroyed after it and the subscription goes first.
  FrontDoor door_;
  std::shared_ptr<events::Subscription> events_;
};

TEST_F(AgentTaskRoutesTest, CreateThroughPolicyAndIdempotency) {
  base::Json t = CallJson(
      "POST", "/v1/agent-tasks",
      R"({"type":"scout","title":"Cache layer","goal":"find waste","reason":"slow","runner_agent_id":"scout-1",)"
      R"("mode":"write","idempotency_key":"k1","input_payload":{"topic":"cache","b":1,"a":2},)"
      R"("unknown_key":true})",
      201);
  // The body asked for "write"; the policy sets a scout's mode itself.
  EXPECT_EQ(t.value("mode", ""), "read_only");
  EXPECT_EQ(t.value("timeout_seconds", 0), 900);
  EXPECT_EQ(t.value("dedupe_key", ""), "scout:cache-layer");
  EXPECT_EQ(t.value("status", ""), "queued");
  base::Json again = CallJson(
      "POST", "/v1/agent-tasks",
      R"({"type":"scout","title":"Other","goal":"g","reason":"slow","runner_agent_id":"scout-1","idempotency_key":"k1"})",
      201);
  // The fallbacks differ, so two replies without an id cannot pass as equal.
  EXPECT_EQ(again.value("id", "x"), t.value("id", "y"));
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"agent.task.created", "agent.task.created"}));

  struct Case {
    const char* body;
    int status;
    std::string text;
  };
  // The first three fail while decoding, the number given as a string among them; the others are
  // well-formed and are refused by the policy with its own text.
  const std::vector<Case> refused = {
      {"", 400, "invalid JSON\n"},
      {"{", 400, "invalid JSON\n"},
      {R"({"type":"scout","timeout_seconds":"30"})", 400, "invalid JSON\n"},
      {R"({"type":"scout","title":"x","reason":"r","runner_agent_id":"a","timeout_seconds":30})", 400,
       "agenttasks: scout timeout_seconds out of range\n"},
      {R"({"type":"scout","title":"x","reason":"r","runner_agent_id":"a","write_scope":["src"]})", 400,
       "agenttasks: scout task cannot have write_scope\n"},
      {R"({"type":"job"})", 400, "agenttasks: unsupported task type \"job\"\n"},
  };
  for (const Case& c : refused) {
    auto r = Call("POST", "/v1/agent-tasks", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // A research task is created but can never be started.
  base::Json research =
      CallJson("POST", "/v1/agent-tasks", R"({"type":"research","title":"Round","goal":"g","reason":"round"})", 201);
  auto r = Call("PATCH", "/v1/agent-tasks/" + research.value("id", ""), R"({"status":"running"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "agenttasks: research task runner is not implemented; run child scout tasks explicitly\n");
}

TEST_F(AgentTaskRoutesTest, PatchMapping) {
  const std::string id = CreateScout();
  struct Case {
    std::string target_id;
    std::string body;
    int status;
    std::string text;  // the reply body when it is an error
  };
  // None of these may change the task, which is why they can share one id; the event check after
  // the loop confirms it.
  const std::vector<Case> cases = {
      {id, R"({"status":"waiting_review"})", 409,
       "store: invalid agent task transition: public API does not support direct transition to waiting_review\n"},
      {id, R"({"status":"bogus"})", 409,
       "store: invalid agent task transition: public API does not support direct transition to bogus\n"},
      {id, R"({"scheduler_decision":"hold"})", 400, "unsupported scheduler_decision \"hold\"\n"},
      {"agt-missing", R"({"status":"cancelled"})", 404, "store: agent task not found\n"},
      {id, R"({"status":"cancelled","scheduler_decision":""})", 400,
       "status and scheduler_decision cannot be changed in one request\n"},
      {id, R"({"run_id":"x"})", 400, "status or scheduler_decision required\n"},
      {id, "", 400, "invalid JSON\n"},
      {id, R"({"status":7})", 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    auto r = Call("PATCH", "/v1/agent-tasks/" + c.target_id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // A queued task that never ran cannot complete.
  EXPECT_EQ(Call("PATCH", "/v1/agent-tasks/" + id, R"({"status":"completed"})").status, 409);
  EXPECT_EQ(EventTypes(), std::vector<std::string>{"agent.task.created"});

  base::Json blocked =
      CallJson("PATCH", "/v1/agent-tasks/" + id,
               R"({"scheduler_decision":"blocked","blocked_reason":"waits","blocked_by_task_id":"t0"})", 200);
  EXPECT_EQ(blocked.value("scheduler_decision", ""), "blocked");
  base::Json unblocked = CallJson("PATCH", "/v1/agent-tasks/" + id, R"({"scheduler_decision":""})", 200);
  EXPECT_EQ(unblocked.value("scheduler_decision", ""), "");
  EXPECT_EQ(unblocked.value("blocked_reason", ""), "");
  CallJson("PATCH", "/v1/agent-tasks/" + id, R"({"scheduler_decision":""})", 200);  // no change
  // Three patches, two events: unblocking a task that is not blocked changes none of the compared
  // fields.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"agent.task.scheduler_changed", "agent.task.scheduler_changed"}));

  base::Json cancelled = CallJson("PATCH", "/v1/agent-tasks/" + id, R"({"status":"cancelled","error":"no"})", 200);
  EXPECT_EQ(cancelled.value("status", ""), "cancelled");
  // The second agent.task.cancelled is the creator's chat notification.
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"agent.task.status_changed", "agent.task.cancelled", "agent.task.cancelled"}));
  // The padded status is accepted because it is trimmed before it is looked up.
  CallJson("PATCH", "/v1/agent-tasks/" + id, R"({"status":" cleaned "})", 200);
}

TEST_F(AgentTaskRoutesTest, ChatNotificationRecipient) {
  struct Case {
    std::string creator;  // JSON fragment
    std::string ceo;
    std::string recipient;  // "" = none
  };
  // A padded creator is trimmed, a missing one falls back to the CEO, and with a blank CEO as well
  // nobody is told.
  const std::vector<Case> cases = {
      {R"(,"created_by_agent_id":" lead ")", "ceo", "lead"},
      {"", "ceo", "ceo"},
      {"", " ", ""},
  };
  for (const Case& c : cases) {
    door_.deps().ceo_id = c.ceo;
    base::Json t = CallJson(
        "POST", "/v1/agent-tasks",
        R"({"type":"scout","title":"t","goal":"g","reason":"r","runner_agent_id":"scout-1")" + c.creator + "}", 201);
    const std::string id = t.value("id", "");
    // Chat events add up over the cases, so only the growth counts.
    const size_t lead_before = ChatEvents("lead").size(), ceo_before = ChatEvents("ceo").size();
    (void)EventTypes();
    CallJson("PATCH", "/v1/agent-tasks/" + id, R"({"status":"cancelled"})", 200);
    std::vector<std::string> bus_chat;
    // The bus copy goes to the recipient with actor "system" and the chat event's id.
    while (auto e = events_->TryReceive()) {
      // The workspace event has the same type; the tenant id is what singles out the chat copy.
      if (e->type == "agent.task.cancelled" && e->tenant_id != Workspace()) {
        EXPECT_EQ(e->actor_id, "system");
        base::Json p = base::ParseJson(e->payload.view()).value_or(base::Json());
        EXPECT_FALSE(p.value("event_id", "").empty());
        EXPECT_EQ(p.value("task_id", ""), id);
        EXPECT_EQ(p.value("status", ""), "cancelled");
        EXPECT_TRUE(p.contains("cancelled_at"));
        bus_chat.push_back(e->tenant_id);
      }
    }
    const std::vector<store::ChatEvent> lead = ChatEvents("lead"), ceo = ChatEvents("ceo");
    EXPECT_EQ(lead.size() - lead_before, c.recipient == "lead" ? 1u : 0u) << c.recipient;
    EXPECT_EQ(ceo.size() - ceo_before, c.recipient == "ceo" ? 1u : 0u) << c.recipient;
    EXPECT_EQ(bus_chat, c.recipient.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.recipient});
    if (c.recipient == "lead" && !lead.empty()) {
      EXPECT_EQ(lead.front().source, "system_agent_task");
      EXPECT_EQ(lead.front().type, "agent.task.cancelled");
    }
  }
}

TEST_F(AgentTaskRoutesTest, ListLimit) {
  CreateScout();
  // %201%20 arrives as " 1 " and is trimmed; 0 stands for the default. 1.5 fails because parsing
  // stops at the dot.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 200},          {"?limit=", 200},    {"?limit=0", 200},   {"?limit=%201%20", 200}, {"?limit=5000", 200},
      {"?limit=-1", 400}, {"?limit=abc", 400}, {"?limit=1.5", 400},
  };
  for (const auto& [query, want] : cases) {
    auto r = Call("GET", "/v1/agent-tasks" + query);
    EXPECT_EQ(r.status, want) << query << ": " << r.body;
    if (want == 400) {
      EXPECT_EQ(r.body, "invalid limit\n");
    }
  }
  base::Json list = CallJson("GET", "/v1/agent-tasks?type=scout&limit=1", "", 200);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 1u);
  // No match must still give an array, [], not null.
  base::Json none = CallJson("GET", "/v1/agent-tasks?type=pr", "", 200);
  EXPECT_TRUE(none.is_array() && none.empty()) << none.dump();
}

TEST_F(AgentTaskRoutesTest, RunGuardOrder) {
  // Not a scout: refused before the block check.
  base::Json research =
      CallJson("POST", "/v1/agent-tasks", R"({"type":"research","title":"Round","goal":"g","reason":"round"})", 201);
  const std::string research_id = research.value("id", "");
  // Both the type and the block speak against this task now, so the 400 in the table proves that
  // the type is tested first.
  CallJson("PATCH", "/v1/agent-tasks/" + research_id, R"({"scheduler_decision":"blocked"})", 200);
  const std::string blocked = CreateScout();
  CallJson("PATCH", "/v1/agent-tasks/" + blocked, R"({"scheduler_decision":"blocked"})", 200);
  // Started by the caller through PATCH: an active run the daemon does not execute.
  const std::string active = CreateScout();
  // No scout run is tracked for it in scout_runs, yet the store knows it as running, and that is
  // what the guard asks.
  CallJson("PATCH", "/v1/agent-tasks/" + active, R"({"status":"running","provider":"codex"})", 200);
  // Same runner, hence the same resource key, as the active one.
  const std::string sharing = CreateScout();
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string text;
  };
  // The sharing task passes the earlier guards and stops at the resource check; its second entry,
  // with a broken body, shows that decoding comes before all of them.
  const std::vector<Case> cases = {
      {research_id, "", 400, "run_agent_task currently supports scout tasks only\n"},
      {blocked, "", 409, "agent task is scheduler-blocked\n"},
      {active, "", 409, "agent task already has an active run\n"},
      {sharing, "", 409, "agent task resource is already running\n"},
      {sharing, "[", 400, "invalid JSON\n"},
      {"agt-missing", "", 404, "store: agent task not found\n"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", "/v1/agent-tasks/" + c.id + "/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.id;
  }
  EXPECT_EQ(door_.deps().scout_runs.Size(), 0u);

  // A payload the prompt cannot use: the new run is recorded as failed.
  base::Json odd = CallJson("POST", "/v1/agent-tasks",
                            R"({"type":"scout","title":"Odd","goal":"g","reason":"r","runner_agent_id":"scout-2",)"
                            R"("input_payload":[1]})",
                            201);
  const std::string odd_id = odd.value("id", "");
  // scout-2 has a resource key of its own, so the active run of scout-1 does not get in the way.
  // [1] is valid JSON and is accepted on creation, but the prompt needs an object.
  auto r = Call("POST", "/v1/agent-tasks/" + odd_id + "/run");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "agenttasks: invalid scout input payload: payload is not a JSON object\n");
  base::Json failed = CallJson("GET", "/v1/agent-tasks/" + odd_id, "", 200);
  EXPECT_EQ(failed.value("status", ""), "failed");
  EXPECT_EQ(failed.value("error_kind", ""), "scout_prompt_error");
  EXPECT_EQ(door_.deps().scout_runs.Size(), 0u);
}

TEST_F(AgentTaskRoutesTest, RunRecordsVerifiedScoutIssues) {
  std::shared_ptr<ScoutIssueRunner> runner = RegisterScoutRunner();
  // The provider is padded and comes only from the payload; the stored run must show it trimmed.
  const std::string id = CreateScout(R"(,"input_payload":{"topic":"cache","provider":" claude "})");
  (void)EventTypes();
  base::Json started = CallJson("POST", "/v1/agent-tasks/" + id + "/run", "", 200);
  EXPECT_EQ(started.value("task_id", ""), id);
  EXPECT_EQ(started.value("status", ""), "running");
  const std::string run_id = started.value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  base::Json done = WaitStatus(id, "completed");
  ASSERT_TRUE(WaitNoScoutRuns());
  EXPECT_NE(runner->Prompt().find("\nissue_source: agent_task:" + id + ":" + run_id + "\n"), std::string::npos);
  EXPECT_EQ(runner->ContextFacts(), run_id + " fresh-task-session deadline");

  base::Result<std::vector<store::Issue>> issues =
      door_.deps().issue_store->List(base::Context::Background(), {.workspace_id = Workspace()});
  ASSERT_TRUE(issues.ok());
  ASSERT_EQ(issues->size(), 1u);
  const base::Json& result = done["result_payload"];
  EXPECT_EQ(result["created_issue_ids"], base::Json::array({issues->front().id})) << result.dump();
  EXPECT_EQ(result.value("candidate_count", -1), 1);
  EXPECT_EQ(
      result.value("summary", ""), "Filed " + [&] {
        std::string u = issues->front().id;
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
      }() + ".\n\nAgain: " + issues->front().id);
  EXPECT_EQ(result.value("issue_source", ""), "agent_task:" + id + ":" + run_id);
  EXPECT_EQ(result.value("iterations", 0), 2);
  EXPECT_EQ(result.value("stop_reason", ""), "end_turn");

  auto run = door_.deps().agent_tasks->GetRun(base::Context::Background(), Workspace(), run_id);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->provider, "claude");
  EXPECT_EQ(run->trigger, "initial");
  EXPECT_EQ(base::ParseJson(run->usage).value_or(base::Json()),
            base::Json::parse(R"({"input_tokens":11,"output_tokens":7})"));

  // The start gives the first status event, the completion the second. Of the two completed events
  // one goes to the workspace and one is the chat copy for lead.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"agent.task.status_changed", "agent.task.status_changed",
                                                    "agent.task.completed", "agent.task.completed"}));
  std::vector<store::ChatEvent> chat = ChatEvents("lead");
  ASSERT_EQ(chat.size(), 1u);
  base::Json payload = base::ParseJson(chat.front().payload).value_or(base::Json());
  EXPECT_EQ(payload.value("candidate_count", -1), 1);
  EXPECT_EQ(payload["created_issue_ids"], base::Json::array({issues->front().id}));
  EXPECT_EQ(payload.value("run_id", ""), run_id);
}

TEST_F(AgentTaskRoutesTest, CancelEndsTheRunningScoutTurnConcurrency) {
  std::shared_ptr<ScoutIssueRunner> runner = RegisterScoutRunner();
  runner->gated = true;
  const std::string id = CreateScout();
  CallJson("POST", "/v1/agent-tasks/" + id + "/run", "", 200);
  // The turn must have begun before the cancel, or there would be nothing to end.
  ASSERT_TRUE(runner->WaitStarted());
  (void)EventTypes();
  base::Json cancelled = CallJson("PATCH", "/v1/agent-tasks/" + id, R"({"status":"cancelled"})", 200);
  EXPECT_EQ(cancelled.value("status", ""), "cancelled");
  EXPECT_TRUE(runner->WaitSawCancel()) << "the scout turn ran on after its task was cancelled";
  // Opened after the cancel, so a turn still held at the gate would go on; no issue may appear
  // either way.
  runner->Open();
  ASSERT_TRUE(WaitNoScoutRuns());
  base::Result<std::vector<store::Issue>> issues =
      door_.deps().issue_store->List(base::Context::Background(), {.workspace_id = Workspace()});
  ASSERT_TRUE(issues.ok());
  EXPECT_TRUE(issues->empty());
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"agent.task.status_changed", "agent.task.cancelled", "agent.task.cancelled"}));
  base::Json after = CallJson("GET", "/v1/agent-tasks/" + id, "", 200);
  EXPECT_EQ(after.value("status", ""), "cancelled");
  EXPECT_EQ(after.value("error_kind", ""), "cancelled");  // the cancel's, not a failed turn's
}

TEST_F(AgentTaskRoutesTest, ShutdownEndsScoutTurnAsFailedConcurrency) {
  std::shared_ptr<ScoutIssueRunner> runner = RegisterScoutRunner();
  runner->gated = true;
  const std::string id = CreateScout();
  CallJson("POST", "/v1/agent-tasks/" + id + "/run", "", 200);
  ASSERT_TRUE(runner->WaitStarted());
  // Ends the turn's context without recording anything on the task, unlike a cancel request, so
  // the turn's own error is what gets stored. The gate stays shut, so the turn cannot finish
  // normally.
  door_.deps().shutdown_cancel();
  base::Json failed = WaitStatus(id, "failed");
  EXPECT_EQ(failed.value("error_kind", ""), "scout_failed");
  EXPECT_EQ(failed.value("error", ""), "context canceled");
}

TEST_F(AgentTaskRoutesTest, RunHeartbeatBeatsUntilStoppedConcurrency) {
  const std::string id = CreateScout();
  // Started through the store alone, so no scout turn beats for this run and the heartbeat below
  // is the only source.
  CallJson("PATCH", "/v1/agent-tasks/" + id, R"({"status":"running"})", 200);
  base::Json task = CallJson("GET", "/v1/agent-tasks/" + id, "", 200);
  const std::string run_id = task.value("last_run_id", "");
  ASSERT_FALSE(run_id.empty());
  store::AgentTaskStore* tasks = door_.deps().agent_tasks.get();
  auto beat_at = [&] {
    auto run = tasks->GetRun(base::Context::Background(), Workspace(), run_id);
    // A run that cannot be read or has no heartbeat yet counts as 0.
    return run.ok() ? run->heartbeat_at.value_or(0) : 0;
  };
  const int64_t first = beat_at();
  base::CancellableContext turn = base::WithCancel(base::Context::Background());
  {
    // Beats each 20 ms instead of at the default interval, so a change shows quickly.
    AgentTaskRunHeartbeat heartbeat(turn.ctx, tasks, Workspace(), run_id, 20ms);
    bool moved = false;
    testsupport::WaitUntil([&] { return (moved = beat_at() > first); }, 20s, "a heartbeat");
    EXPECT_TRUE(moved);
    // The turn's end stops it without Stop; Stop afterwards is harmless.
    turn.cancel();
    heartbeat.Stop();
    heartbeat.Stop();
  }
  const int64_t last = beat_at();
  // Five intervals pass, so a heartbeat still alive would move the time.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(beat_at(), last);
  AgentTaskRunHeartbeat without_store(turn.ctx, nullptr, Workspace(), run_id);  // starts nothing
}

TEST(ScoutTaskExecution, TurnTimeoutClamp) {
  // Positive values are held between 60 and 1800 seconds, so 30 becomes 60 and 7200 becomes 1800;
  // 0 and below give 900.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{30, 60},     {61, 61}, {900, 900}, {3600, 1800},
                                                          {7200, 1800}, {0, 900}, {-5, 900},  {60, 60}};
  for (const auto& [in, want] : cases) EXPECT_EQ(ScoutTurnTimeout(in).count(), want) << in;
}

TEST(ScoutTaskExecution, ProviderFromPayload) {
  // A value of the wrong type, a payload that is not an object, an empty text and broken JSON all
  // give "" instead of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"provider":" codex "})", "codex"}, {R"({"provider":5})", ""}, {"[]", ""}, {"", ""}, {"{", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(ScoutProviderFromPayload(in), want) << in;
}

TEST_F(AgentTaskRoutesTest, CreatedIssueFilter) {
  store::AgentTask task;
  task.id = "agt-7";
  task.workspace_id = Workspace();
  store::AgentTaskRun run;
  run.id = "run-3";
  const int64_t now = base::NowUnixNanos();
  // The run began a minute ago, so issues made now fall inside it.
  run.started_at = now - int64_t{60} * 1'000'000'000;
  const std::string source = "agent_task:agt-7:run-3";
  auto make = [&](const std::string& workspace, const std::string& description) {
    auto made = door_.deps().issue_store->Create(base::Context::Background(),
                                                 {.workspace_id = workspace, .title = "t", .description = description});
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.value_or(store::Issue{}).id;
  };
  const std::string marker = issuescout::FormatMarker("cache", source, 0.5, now);
  // Only this one meets each condition. The next three each miss one: the workspace, the marker
  // around the source, and the exact source, which has an x added.
  const std::string good = make(Workspace(), marker + "\nbody");
  const std::string other_ws = make("elsewhere", marker);
  const std::string no_marker = make(Workspace(), "source=" + issuescout::MarkerValue(source));
  const std::string other_source = make(Workspace(), issuescout::FormatMarker("cache", source + "x", 0.5, now));
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // good is named in upper case, in lower case and glued behind an x, yet it must come back once
  // and in its stored spelling.
  const std::string summary = "made " + upper(good) + " and " + good + ", " + other_ws + " " + no_marker + " " +
                              other_source + " x" + good + " 00000000-0000-0000-0000-000000000000";
  store::IssueStore* issues = door_.deps().issue_store.get();
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(ScoutCreatedIssueIDs(bg, issues, task, run, summary, now), std::vector<std::string>{good});
  // A run that began after the issue was made (beyond 2 s) does not own it.
  store::AgentTaskRun late = run;
  // The check time moves along by the same 10 seconds, so that only the run's start can rule the
  // issue out.
  late.started_at = now + int64_t{10} * 1'000'000'000;
  EXPECT_TRUE(ScoutCreatedIssueIDs(bg, issues, task, late, summary, now + int64_t{10} * 1'000'000'000).empty());
  // An issue from the future of the check is not trusted either.
  EXPECT_TRUE(ScoutCreatedIssueIDs(bg, issues, task, run, summary, now - int64_t{10} * 1'000'000'000).empty());
  EXPECT_TRUE(ScoutCreatedIssueIDs(bg, nullptr, task, run, summary, now).empty());
  EXPECT_TRUE(ScoutCreatedIssueIDs(bg, issues, task, run, "  ", now).empty());

  // Payloads: [] for a blank summary, null when nothing named was verified.
  runtime::TurnSummary blank;
  EXPECT_TRUE(base::ParseJson(ScoutRunPayloads(bg, TaskServicesOf(door_.deps()), task, run, &blank).result)
                  .value_or(base::Json())["created_issue_ids"]
                  .is_array());
  runtime::TurnSummary unverified;
  runtime::Message m;
  m.role = "assistant";
  // This id belongs to an issue in another workspace, so it is named but cannot be verified.
  m.content.push_back({.type = "text", .text = other_ws});
  unverified.assistant_messages.push_back(m);
  base::Json p = base::ParseJson(ScoutRunPayloads(bg, TaskServicesOf(door_.deps()), task, run, &unverified).result)
                     .value_or(base::Json());
  EXPECT_TRUE(p["created_issue_ids"].is_null()) << p.dump();
  EXPECT_EQ(p.value("candidate_count", -1), 0);
}

}  // namespace
}  // namespace velmar::server::tasks
