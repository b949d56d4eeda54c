#include "server/prtasks/pr_task_action_routes.h"

#include <string>

#include "base/utf8.h"
#include "server/http_replies.h"
#include "server/json_body_fields.h"
#include "server/prtasks/pr_task_checks.h"
#include "server/prtasks/pr_task_publish.h"
#include "server/prtasks/pr_task_worker_run.h"

namespace velmar::server::prtasks {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kActionPRTaskStoreUnavailable = "worker PR task store unavailable";
constexpr size_t kActionPRTaskBodyLimit = 1 << 20;

// The task of the path's id, or the 404 answer already written.
std::optional<store::WorkerPRTask> ActionRouteTask(ServerDeps& deps, Request& req, ResponseWriter& rw) {
  const std::string id(base::TrimSpace(req.PathValue("id")));
  base::Result<store::WorkerPRTask> task = deps.worker_pr_tasks->Get(req.Context(), deps.CurrentWorkspaceID(), id);
  if (!task.ok()) {
    WriteError(rw, 404, task.error().Message());
    return std::nullopt;
  }
  return *task;
}

void HandleRunPRTaskChecks(ServerDeps& deps, Request& req, ResponseWriter& rw) {
  if (!deps.worker_pr_tasks) return WriteError(rw, 503, kActionPRTaskStoreUnavailable);
  base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req, {"execution_mode", "docker_image", "docker_network"});
  if (!body.ok()) return WriteError(rw, 400, body.error().Message());
  PRTaskCheckSettings settings;
  for (auto [key, out] : {std::pair{"execution_mode", &settings.execution_mode},
                          std::pair{"docker_image", &settings.docker_image},
                          std::pair{"docker_network", &settings.docker_network}}) {
    if (base::Error err = body->Text(key, out); err) return WriteError(rw, 400, err.Message());
  }
  std::optional<store::WorkerPRTask> task = ActionRouteTask(deps, req, rw);
  if (!task) return;
  base::Result<store::WorkerPRTask> checked = RunWorkerPRTaskChecksWithOptions(req.Context(), deps, settings, *task);
  if (!checked.ok()) return WriteError(rw, 400, checked.error().Message());
  WriteJSONText(rw, store::WorkerPRTaskJson(*checked));
}

// 409 when the store refused the move, else 400; the task otherwise.
void WriteActionOutcome(ResponseWriter& rw, const PRTaskActionOutcome& outcome) {
  if (outcome.error) {
    const int status = outcome.error.Is(store::kErrInvalidWorkerPRTaskTransition) ? 409 : 400;
    return WriteError(rw, status, outcome.error.Message());
  }
  WriteJSONText(rw, store::WorkerPRTaskJson(outcome.task));
}

void HandleOpenPRTaskPR(ServerDeps& deps, Request& req, ResponseWriter& rw) {
  if (!deps.worker_pr_tasks) return WriteError(rw, 503, kActionPRTaskStoreUnavailable);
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
  WriteActionOutcome(rw, OpenWorkerPRTaskPR(req.Context(), deps, title, text, draft.value_or(false), *task));
}

void HandleCleanupPRTask(ServerDeps& deps, Request& req, ResponseWriter& rw) {
  if (!deps.worker_pr_tasks) return WriteError(rw, 503, kActionPRTaskStoreUnavailable);
  base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req, {"delete_remote_branch", "force"});
  if (!body.ok()) return WriteError(rw, 400, body.error().Message());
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

void HandleRunWorkerPRTaskWithWorker(ServerDeps& deps, Request& req, ResponseWriter& rw) {
  if (!deps.worker_pr_tasks) return WriteError(rw, 503, kActionPRTaskStoreUnavailable);
  if (!deps.sup) return WriteError(rw, 503, "supervisor unavailable");
  base::Result<WorkerPRTaskRunRequest> request = DecodeWorkerPRTaskRunRequest(req.Body());
  if (!request.ok()) return WriteError(rw, 400, request.error().Message());
  base::Result<WorkerPRTaskRunResponse> ran = RunWorkerPRTaskWithWorker(req.Context(), deps, *request);
  if (!ran.ok()) return WriteError(rw, 400, ran.error().Message());
  WriteJSONText(rw, WorkerPRTaskRunResponseJson(*ran));
}

}  // namespace

std::vector<RouteHandler> PRTaskActionRouteHandlers(ServerDeps& deps) {
  std::vector<RouteHandler> out;
  const httpserver::RouteOptions with_body{.max_body_bytes = kActionPRTaskBodyLimit};
  out.push_back({"POST", "/v1/pr-tasks/actions/run-with-worker",
                 [&deps](Request& req, ResponseWriter& rw) { HandleRunWorkerPRTaskWithWorker(deps, req, rw); },
                 with_body});
  out.push_back({"POST", "/v1/pr-tasks/{id}/checks",
                 [&deps](Request& req, ResponseWriter& rw) { HandleRunPRTaskChecks(deps, req, rw); }, with_body});
  out.push_back({"POST", "/v1/pr-tasks/{id}/open-pr",
                 [&deps](Request& req, ResponseWriter& rw) { HandleOpenPRTaskPR(deps, req, rw); }, with_body});
  out.push_back({"POST", "/v1/pr-tasks/{id}/cleanup",
                 [&deps](Request& req, ResponseWriter& rw) { HandleCleanupPRTask(deps, req, rw); }, with_body});
  return out;
}

}  // namespace velmar::server::prtasks
