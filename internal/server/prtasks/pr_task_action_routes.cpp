/*
 * Serves the POST actions on worker pull request tasks: run the checks, open the pull request,
 * clean up, and run a task with a worker. The three handlers with an id in the path decode the
 * body first, then find the task through ActionRouteTask, then call the function that does the
 * work and write the task back as JSON. The run handler takes its whole request from the body.
 * Each failure path writes one error answer and returns at once, so a response is not written
 * twice. PRTaskActionRoutes ties the handlers to their paths, scope, needs and body limit.
 */
#include "server/prtasks/pr_task_action_routes.h"

#include <array>
#include <string>

#include "base/utf8.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"
#include "server/prtasks/pr_task_checks.h"
#include "server/prtasks/pr_task_publish.h"
#include "server/prtasks/pr_task_worker_run.h"

namespace velmar::server::prtasks {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kActionPRTaskStoreUnavailable = "worker PR task store unavailable";
// 1 << 20 is 1,048,576 bytes; the same limit applies to the four routes.
constexpr size_t kActionPRTaskBodyLimit = 1 << 20;

// The task of the path's id, or the 404 answer already written.
std::optional<store::WorkerPRTask> ActionRouteTask(const PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  const std::string id(base::TrimSpace(req.PathValue("id")));
  // The store is used without a null check, so a route that comes through here has to list it
  // among its needs. The lookup is bound to the current workspace.
  base::Result<store::WorkerPRTask> task = deps.worker_pr_tasks->Get(req.Context(), deps.CurrentWorkspaceID(), id);
  // Any lookup error is answered with 404, whatever its kind.
  if (!task.ok()) {
    WriteError(rw, 404, task.error().Message());
    return std::nullopt;
  }
  return *task;
}

void HandleRunPRTaskChecks(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req, {"execution_mode", "docker_image", "docker_network"});
  if (!body.ok()) return WriteError(rw, 400, body.error().Message());
  PRTaskCheckSettings settings;
  // Pairs each body key with the setting it fills, so a new text setting needs an entry here and
  // in the key list given to Decode.
  for (auto [key, out] : {std::pair{"execution_mode", &settings.execution_mode},
                          std::pair{"docker_image", &settings.docker_image},
                          std::pair{"docker_network", &settings.docker_network}}) {
    if (base::Error err = body->Text(key, out); err) return WriteError(rw, 400, err.Message());
  }
  // Looked up only after the body was accepted, so a malformed body gets 400 even when the id is
  // unknown.
  std::optional<store::WorkerPRTask> task = ActionRouteTask(deps, req, rw);
  if (!task) return;
  base::Result<store::WorkerPRTask> checked = RunWorkerPRTaskChecksWithOptions(req.Context(), deps, settings, *task);
  if (!checked.ok()) return WriteError(rw, 400, checked.error().Message());
  WriteJSONText(rw, store::WorkerPRTaskJson(*checked));
}

// 409 when the store refused the move, else 400; the task otherwise.
void WriteActionOutcome(ResponseWriter& rw, const PRTaskActionOutcome& outcome) {
  if (outcome.error) {
    // The separate status lets a client tell a task in the wrong state from a request that failed
    // for another reason.
    const int status = outcome.error.Is(store::kErrInvalidWorkerPRTaskTransition) ? 409 : 400;
    return WriteError(rw, status, outcome.error.Message());
  }
  WriteJSONText(rw, store::WorkerPRTaskJson(outcome.task));
}

void HandleOpenPRTaskPR(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  // A blank body is refused before decoding; the checks and cleanup handlers have no such step and
  // leave the body to Decode.
  if (base::TrimSpace(req.Body()).empty()) return WriteError(rw, 400, "EOF");
  base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req, {"title", "body", "draft"});
  if (!body.ok()) return WriteError(rw, 400, body.error().Message());
  std::string title;
  std::string text;
  std::optional<bool> draft;
  if (base::Error err = body->Text("title", &title); err) return WriteError(rw, 400, err.Message());
  if (base::Error err = body->Text("body", &text); err) return WriteError(rw, 400, err.Message());
  if (base::Error err = body->Boolean("draft", &draft); err) return WriteError(rw, 400, err.Message());
  std::optional<store::WorkerPRTask> task = ActionRouteTask(deps, req, rw);
  if (!task) return;
  // A draft flag that was not given counts as false.
  WriteActionOutcome(rw, OpenWorkerPRTaskPR(req.Context(), deps, title, text, draft.value_or(false), *task));
}

void HandleCleanupPRTask(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req, {"delete_remote_branch", "force"});
  if (!body.ok()) return WriteError(rw, 400, body.error().Message());
  // Passed on as an optional, so the cleanup can tell "not given" from an explicit false; force
  // has no such third state and falls back to false.
  std::optional<bool> delete_remote;
  std::optional<bool> force;
  if (base::Error err = body->Boolean("delete_remote_branch", &delete_remote); err) {
    return WriteError(rw, 400, err.Message());
  }
  if (base::Error err = body->Boolean("force", &force); err) return WriteError(rw, 400, err.Message());
  std::optional<store::WorkerPRTask> task = ActionRouteTask(deps, req, rw);
  if (!task) return;
  WriteActionOutcome(rw, CleanupWorkerPRTask(req.Context(), deps, delete_remote, force.value_or(false), *task));
}

// Has no id in its path and so does not use ActionRouteTask. The body goes to a decoder of its
// own, and both a bad request and a failed run are answered with 400.
void HandleRunWorkerPRTaskWithWorker(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<WorkerPRTaskRunRequest> request = DecodeWorkerPRTaskRunRequest(req.Body());
  if (!request.ok()) return WriteError(rw, 400, request.error().Message());
  base::Result<WorkerPRTaskRunResponse> ran = RunWorkerPRTaskWithWorker(req.Context(), deps, *request);
  if (!ran.ok()) return WriteError(rw, 400, ran.error().Message());
  WriteJSONText(rw, WorkerPRTaskRunResponseJson(*ran));
}

}  // namespace

// The rows are static, so the returned span stays valid for the life of the program. The
// run-with-worker path cannot clash with the {id} patterns, because their last segments differ.
std::span<const RouteRow<PRTaskServices>> PRTaskActionRoutes() {
  // Shared by the three {id} routes; the run route spells out its own list because it needs the
  // supervisor too.
  static constexpr std::array<Need, 2> kNeedsWorkerPRTaskStore =
      Needs(kWorkerPRTaskStore, kActionPRTaskStoreUnavailable);
  static constexpr RouteRow<PRTaskServices> kRows[] = {
      {.method = "POST",
       .pattern = "/v1/pr-tasks/actions/run-with-worker",
       .scope = AuthScope::kControl,
       .needs = {{{kWorkerPRTaskStore, kActionPRTaskStoreUnavailable}, {kSupervisor, "supervisor unavailable"}}},
       .serve = HandleRunWorkerPRTaskWithWorker,
       .max_body_bytes = kActionPRTaskBodyLimit},
      {.method = "POST",
       .pattern = "/v1/pr-tasks/{id}/checks",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkerPRTaskStore,
       .serve = HandleRunPRTaskChecks,
       .max_body_bytes = kActionPRTaskBodyLimit},
      {.method = "POST",
       .pattern = "/v1/pr-tasks/{id}/open-pr",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkerPRTaskStore,
       .serve = HandleOpenPRTaskPR,
       .max_body_bytes = kActionPRTaskBodyLimit},
      {.method = "POST",
       .pattern = "/v1/pr-tasks/{id}/cleanup",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkerPRTaskStore,
       .serve = HandleCleanupPRTask,
       .max_body_bytes = kActionPRTaskBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::prtasks
