/*
 * Drives the workflow routes over HTTP through a test front door, with a database, a workflow
 * engine and an issue-completed consumer behind it. A test submits and decides workflows with
 * requests, then closes step issues and announces them on the bus; the consumer passes each
 * completion to the engine on a task of its own. The effects therefore appear with a delay, and
 * tests poll for a status before they check what depends on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "server/workflows/issue_completed_consumer.h"
#include "server/server_test_fixture.h"
#include "server/workflows/workflow_routes.h"
#include "server/workflows/workflow_wiring.h"
#include "store/event_log.h"
#include "tools/issues/issue_tools.h"
#include "tools/tool_table.h"
#include "workflow/workflow.h"

namespace velmar::server::workflows {
namespace {

using testing::FrontDoor;

// Both the id routes and the collection routes must refuse before any handler runs, since the
// handlers use the engine without checking it.
TEST(WorkflowRoutes, EveryRouteAnswers503WithoutTheEngine) {
  FrontDoor without;
  without.Start();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v1/workflows"},          {"POST", "/v1/workflows"},
      {"GET", "/v1/workflows/x"},        {"PUT", "/v1/workflows/x"},
      {"DELETE", "/v1/workflows/x"},     {"POST", "/v1/workflows/x/approve"},
      {"POST", "/v1/workflows/x/reject"}};
  for (const auto& [method, path] : routes) {
    // The id "x" and the body "{}" would give other errors in a handler, so a 503 shows that the
    // missing engine is found first.
    auto resp = without.Do(method, path, without.Auth(), "{}");
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 503) << method << " " << path;
    EXPECT_EQ(resp->body, "workflow engine unavailable\n") << method << " " << path;
  }
}

// The daemon's front door with a workflow engine over the database and the
// issue-completed consumer on the bus.
class WorkflowRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerDeps& deps = door_.deps();
    // Set so that the approval test can tell the configured id from the "user" it sends.
    deps.ceo_id = "ceo-1";
    WorkflowEngineParts parts;
    parts.database = deps.database;
    parts.issues = deps.issue_store.get();
    parts.sup = deps.sup.get();
    parts.bus = deps.bus;
    parts.workspace_id = deps.workspace;
    parts.tenant_id = deps.default_tid;
    deps.workflow_engine = NewWorkflowEngine(parts);
    event_log_ = std::make_unique<store::EventLog>(*deps.database);
    // The callback holds its own shared pointer, which keeps the engine alive for as long as the
    // consumer keeps the callback.
    std::shared_ptr<workflow::Engine> engine = deps.workflow_engine;
    StartIssueCompletedConsumer(*deps.tasks, stderr, deps.bus, event_log_.get(), deps.default_tid,
                                [engine](const base::Context& c, const std::string& wf, const std::string& step) {
                                  return engine->OnIssueCompleted(c, wf, step);
                                });
    // Started last, so the engine and the consumer are in place before the first request can
    // arrive.
    door_.Start();
  }

  // Sends one authorised request and checks its status. A success returns the parsed record; a
  // reply of 300 or above returns its text as a JSON string, which is why error texts are compared
  // with base::Json("...").
  base::Json Call(const std::string& method, const std::string& path, const std::string& body, int want_status) {
    auto resp = door_.Do(method, path, door_.Auth(), body);
    EXPECT_TRUE(resp.ok());
    // The expectation above has already failed the test; null only lets the caller go on without
    // reading a missing reply.
    if (!resp.ok()) return nullptr;
    EXPECT_EQ(resp->status, want_status) << method << " " << path << ": " << resp->body;
    if (resp->status >= 300) return base::Json(resp->body);
    EXPECT_EQ(resp->Header("Content-Type"), "application/json");
    auto parsed = base::ParseJson(resp->body);
    EXPECT_TRUE(parsed.ok()) << resp->body;
    return parsed.ok() ? *parsed : base::Json();
  }

  std::string IssueStatus(const std::string& id) {
    auto issue = door_.deps().issue_store->Get(base::Context(), id);
    // "?" makes a failed lookup show up as a mismatch in the caller's comparison.
    return issue.ok() ? issue->status : "?";
  }

  // Waits (at most 10 s) until the workflow has the status.
  bool WaitStatus(const std::string& id, const std::string& status) {
    return testsupport::WaitUntil(
        [&] {
          // Each poll goes through the GET route and so also expects a 200 from it.
          base::Json wf = Call("GET", "/v1/workflows/" + id, "", 200);
          return wf.is_object() && wf["status"] == status;
        },
        std::chrono::seconds(20), "the workflow's status " + status);
  }

  // What update_issue publishes when an agent closes a step issue.
  void PublishCompleted(const std::string& wf_id, const std::string& step, const std::string& issue_id) {
    // The issue is marked done before the event goes out, so whoever handles the event already
    // finds the new status in the store.
    door_.deps().issue_store->Update(base::Context(), issue_id, {.status = "done"});
    base::Json payload = {{"issue_id", issue_id}, {"workflow_id", wf_id}, {"step_id", step}};
    door_.deps().bus->Publish(events::NewEvent("agent-1", "agent-1", "issue.completed",
                                               events::Payload(base::Dump(payload))));
  }

  FrontDoor door_{{.with_database = true}};
  std::unique_ptr<store::EventLog> event_log_;
};

TEST_F(WorkflowRoutesTest, BlogTemplateFromSubmitToCompletedThroughEvents) {
  std::optional<workflow::Template> blog = workflow::LookupTemplate("blog-post-v1");
  ASSERT_TRUE(blog.has_value());
  base::Json created = Call("POST", "/v1/workflows", base::Dump(base::Json{{"yaml", blog->yaml}}), 201);
  ASSERT_TRUE(created.is_object());
  // The id is read from the reply, as the later requests and events must name this workflow.
  const std::string id = created["id"];
  EXPECT_EQ(created["status"], "pending_approval");
  EXPECT_EQ(created["template_id"], "blog-post-v1");
  EXPECT_EQ(created["tenant_id"], "default");
  EXPECT_TRUE(created["created_at"].is_number_integer());
  // Before a decision the approval keys are missing altogether, not null or zero.
  EXPECT_FALSE(created.contains("approved_at"));
  EXPECT_FALSE(created.contains("approved_by"));
  ASSERT_EQ(created["steps"].size(), 3u);
  EXPECT_EQ(created["steps"][1]["depends_on"], base::Json::array({"research"}));
  ASSERT_EQ(created["step_issues"].size(), 3u);
  // Submitting creates the steps' issues at once but keeps them blocked; nothing may be worked on
  // before the approval.
  for (const auto& [step, issue] : created["step_issues"].items()) EXPECT_EQ(IssueStatus(issue), "blocked") << step;

  base::Json approved = Call("POST", "/v1/workflows/" + id + "/approve", R"({"approver":"user"})", 200);
  // The request said "user", and the handler recorded deps.ceo_id in its place.
  EXPECT_EQ(approved["approved_by"], "ceo-1");
  EXPECT_TRUE(approved["approved_at"].is_number_integer());
  const base::Json issues = approved["step_issues"];
  // Approval opens only the step without dependencies; draft stays blocked until the step it waits
  // for is completed.
  EXPECT_EQ(IssueStatus(issues["research"]), "open");
  EXPECT_EQ(IssueStatus(issues["draft"]), "blocked");
  EXPECT_EQ(Call("POST", "/v1/workflows/" + id + "/approve", "", 409),
            base::Json("workflow: already approved or rejected\n"));
  // The two refusals differ in status: a second approval is a conflict (409), while a revision
  // after approval is an ordinary engine error (400).
  EXPECT_EQ(Call("PUT", "/v1/workflows/" + id, base::Dump(base::Json{{"yaml", blog->yaml}}), 400),
            base::Json("workflow update: status \"approved\" is final (only pending_approval/rejected can be "
                       "revised)\n"));

  // The agent closes its step through the issue tool, which announces it.
  tools::IssueToolOptions tool_opts;
  tool_opts.issues.emplace(*door_.deps().database);
  tool_opts.workspace_id = door_.deps().workspace;
  // The tool publishes on the same bus the consumer listens to, which links the tool call to the
  // engine.
  tool_opts.bus = door_.deps().bus.get();
  tool_opts.caller_id = "agent-cmo";
  std::shared_ptr<runtime::Tool> update_issue = tools::MakeToolNamed(tools::IssueToolRows(tool_opts), "update_issue");
  ASSERT_TRUE(update_issue);
  const std::string research_issue = issues["research"];
  base::Result<std::string> updated =
      update_issue->Execute(base::Context(), R"({"id":")" + research_issue + R"(","status":"done"})");
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  ASSERT_TRUE(WaitStatus(id, "running"));
  // The engine marks the workflow running before it opens the next step.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return IssueStatus(issues["draft"]) == "open"; }, std::chrono::seconds(20),
                                     "the draft step's issue open"));
  // Both completions go out back to back, without waiting for the review step's issue to open; the
  // final status shows that the engine took both.
  PublishCompleted(id, "draft", issues["draft"]);
  PublishCompleted(id, "review", issues["review"]);
  ASSERT_TRUE(WaitStatus(id, "completed"));
}

TEST_F(WorkflowRoutesTest, ListFiltersBodiesAndErrors) {
  // One step is enough here, and the same text is submitted three times, so the records differ in
  // id and status but not in title.
  const std::string yaml = "title: One\nsteps:\n  - id: a\n    title: A\n    assignee_role: CTO\n";
  const std::string first = Call("POST", "/v1/workflows", base::Dump(base::Json{{"yaml", yaml}}), 201)["id"];
  const std::string second = Call("POST", "/v1/workflows", base::Dump(base::Json{{"yaml", yaml}}), 201)["id"];
  const std::string third = Call("POST", "/v1/workflows", base::Dump(base::Json{{"yaml", yaml}}), 201)["id"];
  // After these two calls first is approved, second is rejected and third is still pending, which
  // the expected lists below rest on.
  Call("POST", "/v1/workflows/" + first + "/approve", R"({"approver":"cto-7"})", 200);
  Call("POST", "/v1/workflows/" + second + "/reject", R"({"reason":"later"})", 200);

  struct ListCase {
    std::string query;
    std::vector<std::string> want;  // newest first
  };
  // The combined status has an encoded space and a trailing comma, which must be trimmed and
  // skipped. The search also finds a workflow by its id, and a created_from that is no number sets
  // no bound.
  const std::vector<ListCase> lists = {
      {"", {third, second, first}},
      {"?status=approved", {first}},
      {"?status=approved,%20rejected,", {second, first}},
      {"?q=One", {third, second, first}},
      {"?q=one", {}},  // LIKE is case-sensitive
      {"?q=" + second, {second}},
      {"?created_from=notanumber", {third, second, first}},
      {"?status=running", {}},
  };
  for (const ListCase& c : lists) {
    base::Json listed = Call("GET", "/v1/workflows" + c.query, "", 200);
    ASSERT_TRUE(listed.is_array()) << c.query;
    std::vector<std::string> ids;
    for (const base::Json& wf : listed) ids.push_back(wf["id"]);
    // Compares the whole sequence, so a wrong order fails as well as a wrong selection.
    EXPECT_EQ(ids, c.want) << c.query;
  }

  struct ErrorCase {
    std::string method, path, body;
    int status;
    std::string want;  // the body, or its start when it ends with "*"
  };
  // None of these requests may change a record. The cases cover the body checks, a spec the engine
  // refuses, an unknown id and a decision on a workflow that is already decided.
  const std::vector<ErrorCase> errors = {
      {"POST", "/v1/workflows", "{}", 400, "yaml required\n"},
      {"POST", "/v1/workflows", "[1]", 400, "bad request: *"},
      {"POST", "/v1/workflows", R"({"yaml":"x","extra":1})", 400, "bad request: json: unknown field \"extra\"\n"},
      {"POST", "/v1/workflows",
       base::Dump(base::Json{{"yaml", "title: T\nsteps:\n  - id: a\n    title: A\n    assignee_role: CMO\n"
                                      "    assignee_dept: marketing\n"}}),
       400, "workflow: step \"a\" has multiple assignees — pick exactly one (role > class > dept)\n"},
      {"GET", "/v1/workflows/wf-none", "", 404, "workflow: not found\n"},
      {"POST", "/v1/workflows/" + first + "/reject", R"({"reason":"no"})", 409, "workflow: not pending approval\n"},
      {"POST", "/v1/workflows/" + third + "/reject", "{}", 400, "reason required\n"},
      {"PUT", "/v1/workflows/" + third, "{}", 400, "yaml required\n"},
  };
  // Sent without Call, because the exact text and the content type of the error replies are
  // checked too.
  for (const ErrorCase& c : errors) {
    auto resp = door_.Do(c.method, c.path, door_.Auth(), c.body);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path << " " << c.body;
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(resp->body.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << resp->body;
    } else {
      EXPECT_EQ(resp->body, c.want);
    }
    // Error replies are plain text, unlike the JSON of the successful ones.
    EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
  }

  // A revision of a rejected workflow; cancelling twice answers the same record.
  base::Json revised = Call("PUT", "/v1/workflows/" + second, base::Dump(base::Json{{"yaml", yaml}}), 200);
  // Revising a rejected workflow puts it back up for approval and drops the old reason, so the key
  // is gone from the record.
  EXPECT_EQ(revised["status"], "pending_approval");
  EXPECT_FALSE(revised.contains("rejection_reason"));
  base::Json cancelled = Call("DELETE", "/v1/workflows/" + second, "", 200);
  EXPECT_EQ(cancelled["status"], "cancelled");
  // The whole record is compared, so a second cancel may not alter any field, a time included.
  EXPECT_EQ(Call("DELETE", "/v1/workflows/" + second, "", 200), cancelled);
}

// A completion delivered live and again by a catch-up leaves one end state.
TEST_F(WorkflowRoutesTest, DuplicateCompletionsLeaveTheSameEndState) {
  // Step b waits for a, so the completion of a has a visible effect: it opens b. A repeated
  // completion must not disturb that.
  const std::string yaml =
      "title: Two\nsteps:\n  - id: a\n    title: A\n    assignee_role: CMO\n"
      "  - id: b\n    title: B\n    assignee_role: CMO\n    depends_on: [a]\n";
  const std::string id = Call("POST", "/v1/workflows", base::Dump(base::Json{{"yaml", yaml}}), 201)["id"];
  // An empty body is accepted for an approval; the reply's step_issues gives the issue ids used
  // below.
  base::Json issues = Call("POST", "/v1/workflows/" + id + "/approve", "", 200)["step_issues"];
  PublishCompleted(id, "a", issues["a"]);
  // The first delivery has to be handled before the snapshot, or the comparison at the end would
  // see its effect as a change.
  ASSERT_TRUE(WaitStatus(id, "running"));
  const base::Json before = Call("GET", "/v1/workflows/" + id, "", 200);

  // The same completion, logged, reaches the engine again through a catch-up.
  const base::Context tenant = store::WithTenantID(base::Context(), "default");
  base::Json payload = {{"issue_id", issues["a"]}, {"workflow_id", id}, {"step_id", "a"}};
  ASSERT_TRUE(event_log_->Append(tenant, "agent-1", "issue.completed", base::Dump(payload)).ok());
  std::shared_ptr<workflow::Engine> engine = door_.deps().workflow_engine;
  // A second consumer that is never run: it acts only through the explicit CatchUp calls, which
  // makes the replay happen at a known moment.
  IssueCompletedConsumer replay(stderr, door_.deps().bus, event_log_.get(), "default",
                                [engine](const base::Context& c, const std::string& wf, const std::string& step) {
                                  return engine->OnIssueCompleted(c, wf, step);
                                });
  replay.CatchUp(base::Context());
  replay.CatchUp(base::Context());
  // Neither catch-up may change the record, compared here with the state after the live delivery.
  EXPECT_EQ(Call("GET", "/v1/workflows/" + id, "", 200), before);
  // Step b keeps the status the first completion gave it.
  EXPECT_EQ(IssueStatus(issues["b"]), "open");
}

}  // namespace
}  // namespace velmar::server::workflows
