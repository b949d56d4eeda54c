/*
 * Serves the workflow routes as a thin layer between HTTP and the workflow engine. A handler
 * checks the path id and the body first, calls the engine under the daemon's tenant, and turns the
 * result into a JSON record or a plain error reply. The handlers use the engine pointer without a
 * null check, since each row of the route table names the engine as a need. They keep no state of
 * their own between requests.
 */
#include "server/workflows/workflow_routes.h"

#include <array>
#include <charconv>

#include "base/json.h"
#include "base/utf8.h"
#include "server/core/http_replies.h"
#include "store/store.h"
#include "workflow/engine.h"

namespace velmar::server::workflows {

namespace {

// 1 << 20 is 1,048,576 bytes, applied to the routes that read a body.
constexpr size_t kWorkflowBodyLimit = 1 << 20;

// Optional fields are left out when empty or zero, so a client must read a missing key as "not
// set". Only id and title are present in each step.
base::OrderedJson WorkflowStepDTO(const workflow::Step& step) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = step.id;
  j["title"] = step.title;
  if (!step.assignee_role.empty()) j["assignee_role"] = step.assignee_role;
  if (!step.assignee_class.empty()) j["assignee_class"] = step.assignee_class;
  if (!step.assignee_dept.empty()) j["assignee_dept"] = step.assignee_dept;
  if (!step.priority.empty()) j["priority"] = step.priority;
  if (!step.depends_on.empty()) j["depends_on"] = step.depends_on;
  if (step.estimated_minutes != 0) j["estimated_minutes"] = step.estimated_minutes;
  return j;
}

// The decoded body's text fields; unknown keys and non-text values are refused.
base::Result<std::string> WorkflowBodyText(const httpserver::Request& req, const char* key) {
  base::Json body = VELMAR_TRY(DecodeJSONObjectBody(req));
  std::string value;
  for (auto it = body.begin(); it != body.end(); ++it) {
    // Refusing other keys turns a misspelt field into an error instead of a silently empty value:
    // {"yaml":"x","extra":1} fails on "extra".
    if (it.key() != key) return base::Error::New("json: unknown field " + base::Quote(it.key()));
    // A null counts like a missing key: both give an empty string, and the caller decides whether
    // that is an error.
    if (it->is_null()) continue;
    if (!it->is_string()) {
      return base::Error::New(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key +
                              " of type string");
    }
    value = it->get<std::string>();
  }
  return value;
}

// What the handlers share: the tenant context, the path id check and the reply. It only refers to
// deps, so the handlers build one on the spot for a single call.
struct WorkflowRouteContext {
  WorkflowServices& deps;

  // Adds the tenant to the request's own context, so the engine call keeps whatever else that
  // context carries.
  base::Context Ctx(const httpserver::Request& req) const {
    return store::WithTenantID(req.Context(), deps.default_tid);
  }
  // The path's id, or the 400 reply already written.
  static bool PathID(httpserver::Request& req, httpserver::ResponseWriter& rw, std::string* id) {
    *id = req.PathValue("id");
    if (id->empty()) {
      WriteError(rw, 400, "id required");
      return false;
    }
    return true;
  }
  // The status argument applies to success only; a failed result takes its status from
  // WorkflowErrorStatus and its text from the error.
  static void Reply(httpserver::ResponseWriter& rw, const base::Result<workflow::Workflow>& wf, int status = 200) {
    if (!wf.ok()) {
      WriteError(rw, WorkflowErrorStatus(wf.error()), wf.error().Message());
      return;
    }
    // The status goes out before the body is written, as HTTP puts it ahead of the body.
    rw.WriteHeader(status);
    WriteJSON(rw, WorkflowDTO(*wf));
  }
};

// Zero stands for "no bound": an empty, malformed or overflowing number is not reported as an
// error.
int64_t WorkflowQueryNanos(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the text's end refuses trailing characters, so "12x" gives 0 and not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

// Keys are added in the order the API shows them, so moving an assignment changes the output.
// Unset optional fields are omitted, not sent as empty strings.
base::OrderedJson WorkflowDTO(const workflow::Workflow& wf) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = wf.id;
  j["tenant_id"] = wf.tenant_id;
  if (!wf.goal_id.empty()) j["goal_id"] = wf.goal_id;
  if (!wf.template_id.empty()) j["template_id"] = wf.template_id;
  j["title"] = wf.title;
  j["yaml_spec"] = wf.yaml_spec;
  j["status"] = wf.status;
  if (wf.steps.empty()) {
    // A workflow without steps gives null rather than an empty array or a missing key.
    j["steps"] = nullptr;
  } else {
    base::OrderedJson steps = base::OrderedJson::array();
    for (const workflow::Step& step : wf.steps) steps.push_back(WorkflowStepDTO(step));
    j["steps"] = std::move(steps);
  }
  if (!wf.step_issues.empty()) {
    base::OrderedJson issues = base::OrderedJson::object();
    for (const auto& [step, issue] : wf.step_issues) issues[step] = issue;
    j["step_issues"] = std::move(issues);
  }
  if (!wf.approved_by.empty()) j["approved_by"] = wf.approved_by;
  if (!wf.rejection_reason.empty()) j["rejection_reason"] = wf.rejection_reason;
  j["created_at"] = wf.created_at;
  // An absent time and a stored zero are treated alike, and both leave the key out.
  if (wf.approved_at.value_or(0) != 0) j["approved_at"] = *wf.approved_at;
  return j;
}

// Matches the kind of error, not its text. What is not listed falls to 400, such as a PUT on an
// approved workflow, whose error is none of these four.
int WorkflowErrorStatus(const base::Error& err) {
  if (err.Is(workflow::kErrNotFound)) return 404;
  if (err.Is(workflow::kErrNotPending) || err.Is(workflow::kErrAlreadyDecided) || err.Is(workflow::kErrDuplicateID)) {
    return 409;
  }
  return 400;
}

namespace {

void HandleListWorkflows(WorkflowServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  workflow::Engine* engine = deps.workflow_engine.get();
  workflow::ListFilter filter;
  filter.status = req.QueryValue("status");
  // A single status stays in filter.status; a comma switches to the list form, which fills
  // filter.statuses and clears the single field so that only one of them is set.
  if (filter.status.find(',') != std::string::npos) {
    size_t start = 0;
    // With "approved, rejected," the commas stand at 8 and 18 and the size is 19: the parts are
    // "approved", "rejected" after trimming, and an empty one at 19 that is skipped. Then start is
    // 20 and the loop ends.
    while (start <= filter.status.size()) {
      size_t comma = filter.status.find(',', start);
      if (comma == std::string::npos) comma = filter.status.size();
      std::string part(base::TrimSpace(std::string_view(filter.status).substr(start, comma - start)));
      if (!part.empty()) filter.statuses.push_back(std::move(part));
      start = comma + 1;
    }
    filter.status.clear();
  }
  filter.goal_id = req.QueryValue("goal_id");
  filter.template_id = req.QueryValue("template_id");
  filter.query = req.QueryValue("q");
  filter.created_from = WorkflowQueryNanos(req.QueryValue("created_from"));
  filter.created_to = WorkflowQueryNanos(req.QueryValue("created_to"));
  base::Result<std::vector<workflow::Workflow>> listed = engine->List(WorkflowRouteContext{deps}.Ctx(req), filter);
  if (!listed.ok()) {
    // No mapping through WorkflowErrorStatus here: a listing that fails is answered as a server
    // error.
    WriteError(rw, 500, listed.error().Message());
    return;
  }
  // Starting from an explicit array makes an empty result read as [] and not null.
  base::OrderedJson all = base::OrderedJson::array();
  for (const workflow::Workflow& wf : *listed) all.push_back(WorkflowDTO(wf));
  WriteJSON(rw, all);
}

void HandleCreateWorkflow(WorkflowServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  workflow::Engine* engine = deps.workflow_engine.get();
  base::Result<std::string> yaml = WorkflowBodyText(req, "yaml");
  if (!yaml.ok()) return WriteError(rw, 400, "bad request: " + yaml.error().Message());
  if (yaml->empty()) return WriteError(rw, 400, "yaml required");
  base::Result<workflow::Workflow> wf = engine->Submit(WorkflowRouteContext{deps}.Ctx(req), *yaml);
  // Each Submit error answers 400, also those that WorkflowErrorStatus would map to 409; Reply
  // below therefore sees only a success.
  if (!wf.ok()) return WriteError(rw, 400, wf.error().Message());
  WorkflowRouteContext::Reply(rw, wf, 201);
}

void HandleGetWorkflow(WorkflowServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  workflow::Engine* engine = deps.workflow_engine.get();
  std::string id;
  if (!WorkflowRouteContext::PathID(req, rw, &id)) return;
  WorkflowRouteContext::Reply(rw, engine->Get(WorkflowRouteContext{deps}.Ctx(req), id));
}

// The path id and the body are checked before the engine is asked, so an empty yaml answers 400
// even for an id that does not exist.
void HandlePutWorkflow(WorkflowServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  workflow::Engine* engine = deps.workflow_engine.get();
  std::string id;
  if (!WorkflowRouteContext::PathID(req, rw, &id)) return;
  base::Result<std::string> yaml = WorkflowBodyText(req, "yaml");
  if (!yaml.ok()) return WriteError(rw, 400, "bad request: " + yaml.error().Message());
  if (yaml->empty()) return WriteError(rw, 400, "yaml required");
  WorkflowRouteContext::Reply(rw, engine->Update(WorkflowRouteContext{deps}.Ctx(req), id, *yaml));
}

// Deleting means cancelling: the reply is the workflow's record after Cancel, with status 200.
void HandleDeleteWorkflow(WorkflowServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  workflow::Engine* engine = deps.workflow_engine.get();
  std::string id;
  if (!WorkflowRouteContext::PathID(req, rw, &id)) return;
  WorkflowRouteContext::Reply(rw, engine->Cancel(WorkflowRouteContext{deps}.Ctx(req), id));
}

// The one handler that goes on after a bad body: the approver then falls back to deps.ceo_id, as
// it does for an empty name or "user".
void HandleApproveWorkflow(WorkflowServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  workflow::Engine* engine = deps.workflow_engine.get();
  std::string id;
  if (!WorkflowRouteContext::PathID(req, rw, &id)) return;
  // The body is optional; one that does not decode is ignored.
  std::string approver = WorkflowBodyText(req, "approver").value_or("");
  // Approval in the user interface is recorded as the CEO's.
  if (approver.empty() || approver == "user") approver = deps.ceo_id;
  WorkflowRouteContext::Reply(rw, engine->Approve(WorkflowRouteContext{deps}.Ctx(req), id, approver));
}

void HandleRejectWorkflow(WorkflowServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  workflow::Engine* engine = deps.workflow_engine.get();
  std::string id;
  if (!WorkflowRouteContext::PathID(req, rw, &id)) return;
  base::Result<std::string> reason = WorkflowBodyText(req, "reason");
  if (!reason.ok()) return WriteError(rw, 400, "bad request: " + reason.error().Message());
  // A missing key, a null and an empty string all arrive here as empty, so a rejection cannot
  // reach the engine without a reason.
  if (reason->empty()) return WriteError(rw, 400, "reason required");
  WorkflowRouteContext::Reply(rw, engine->Reject(WorkflowRouteContext{deps}.Ctx(req), id, *reason));
}

}  // namespace

// The returned span points into the static table, so it stays valid after the call. Reading routes
// ask for the observe scope and changing ones for control.
std::span<const RouteRow<WorkflowServices>> WorkflowRoutes() {
  static constexpr std::array<Need, 2> kNeedsWorkflowEngine = Needs(kWorkflowEngine, "workflow engine unavailable");
  static constexpr RouteRow<WorkflowServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/workflows",
       .scope = AuthScope::kObserve,
       .needs = kNeedsWorkflowEngine,
       .serve = HandleListWorkflows},

      {.method = "POST",
       .pattern = "/v1/workflows",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkflowEngine,
       .serve = HandleCreateWorkflow,
       .max_body_bytes = kWorkflowBodyLimit},

      {.method = "GET",
       .pattern = "/v1/workflows/{id}",
       .scope = AuthScope::kObserve,
       .needs = kNeedsWorkflowEngine,
       .serve = HandleGetWorkflow},

      {.method = "PUT",
       .pattern = "/v1/workflows/{id}",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkflowEngine,
       .serve = HandlePutWorkflow,
       .max_body_bytes = kWorkflowBodyLimit},

      {.method = "DELETE",
       .pattern = "/v1/workflows/{id}",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkflowEngine,
       .serve = HandleDeleteWorkflow},

      {.method = "POST",
       .pattern = "/v1/workflows/{id}/approve",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkflowEngine,
       .serve = HandleApproveWorkflow,
       .max_body_bytes = kWorkflowBodyLimit},

      {.method = "POST",
       .pattern = "/v1/workflows/{id}/reject",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkflowEngine,
       .serve = HandleRejectWorkflow,
       .max_body_bytes = kWorkflowBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::workflows
