/*
 * Serves worker PR tasks over HTTP: listing, reading, creating, moving to a new status, and
 * creating together with a worktree. A request that carries a body goes through a decoder, which
 * names the accepted fields and fills an options struct; the handler adds the workspace, calls the
 * store or the worktree step and answers with the task as JSON. Events are published only after
 * the change has succeeded. The route table at the end ties each handler to its scope and to the
 * store it needs, and the handlers use that store without a null check of their own.
 */
#include "server/prtasks/pr_task_routes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"
#include "server/prtasks/pr_task_events.h"
#include "server/prtasks/pr_task_worktree.h"

namespace velmar::server::prtasks {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kPRTaskStoreUnavailable = "worker PR task store unavailable";
// 1,048,576 bytes, set on the POST rows of the table; the GET rows name no limit.
constexpr size_t kPRTaskBodyLimit = 1 << 20;

// Returns a string of its own, so the result can be assigned over the very text it was trimmed
// from, as ReadPRTaskTrimmedText does.
std::string PRTaskTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A positive decimal integer (an optional "+" as strconv.Atoi takes it);
// the store reads at most 500 whatever the value.
std::optional<int> ParsePRTaskListLimit(std::string_view text) {
  // std::from_chars does not take a leading plus, so one is removed here. "+5" gives 5, "++5"
  // fails to parse, and "+-5" parses as -5 and is refused for not being positive.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text refuses trailing characters, as in "50x". A number too
  // large for 64 bits is refused as out of range and not cut to 500.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  // The cap is applied in 64 bits before the cast: 5000000000 would not fit an int, but becomes
  // 500 first.
  return static_cast<int>(std::min<int64_t>(value, 500));
}

// Joins the JSON text the store makes for each task, with a comma before every element but the
// first. No tasks give "[]", so a client can rely on an array.
std::string PRTaskListJsonText(const std::vector<store::WorkerPRTask>& tasks) {
  if (tasks.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ",";
    out += store::WorkerPRTaskJson(tasks[i]);
  }
  return out + "]";
}

base::Error ReadPRTaskTrimmedText(const JsonBodyFields& body, std::string_view key, std::string* out) {
  // Returns at once on an error, so trimming happens only after a successful read.
  VELMAR_RETURN_IF_ERROR(body.Text(key, out));
  *out = PRTaskTrimmed(*out);
  return {};
}

// Turns an unset list into an empty one, so the caller cannot tell the two apart. Where the
// difference has to survive, as for changed_files in a status update, TextList is called directly.
base::Error ReadPRTaskList(const JsonBodyFields& body, std::string_view key, std::vector<std::string>* out) {
  std::optional<std::vector<std::string>> list;
  VELMAR_RETURN_IF_ERROR(body.TextList(key, &list));
  *out = list.value_or(std::vector<std::string>{});
  return {};
}

// The names passed to Decode are the accepted fields, so a new field has to be added there as well
// as read below. The workspace is not among them: the handler sets it, and a client cannot choose
// it.
base::Result<store::WorkerPRTaskCreateOptions> DecodePRTaskCreate(const Request& req) {
  const JsonBodyFields body = VELMAR_TRY(JsonBodyFields::Decode(
      req, {"id", "issue_id", "title", "summary", "agent_id", "agent_name", "branch", "worktree_path", "base_branch",
            "status", "allowed_paths", "forbidden_paths", "changed_files"}));
  store::WorkerPRTaskCreateOptions o;
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "id", &o.id));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "issue_id", &o.issue_id));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "title", &o.title));
  // Free text is kept as sent, while the identifiers, names and refs around it are trimmed.
  VELMAR_RETURN_IF_ERROR(body.Text("summary", &o.summary));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "agent_id", &o.agent_id));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "agent_name", &o.agent_name));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "branch", &o.branch));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "worktree_path", &o.worktree_path));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "base_branch", &o.base_branch));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "status", &o.status));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskList(body, "allowed_paths", &o.allowed_paths));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskList(body, "forbidden_paths", &o.forbidden_paths));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskList(body, "changed_files", &o.changed_files));
  // Checked after trimming, so the values tested are exactly the ones handed to the store.
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskID(o.id));
  // Later steps hand these to git as arguments.
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskRefField("branch", o.branch));
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskRefField("base_branch", o.base_branch));
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskPathField("worktree_path", o.worktree_path));
  return o;
}

// Reads the request for a task whose worktree is still to be made. Apart from issue_id the texts
// are passed on untrimmed, and no ref or path is checked at this point; the handler itself only
// looks for a blank title.
base::Result<WorkerPRTaskCreateRequest> DecodePRTaskWorktreeCreate(const Request& req) {
  const JsonBodyFields body = VELMAR_TRY(JsonBodyFields::Decode(
      req,
      {"id", "issue_id", "title", "summary", "agent_id", "agent_name", "repo_root", "worktree_root", "branch",
       "base_branch", "allowed_paths", "forbidden_paths", "write_scope", "read_scope", "lock_keys", "risk_level"}));
  WorkerPRTaskCreateRequest r;
  VELMAR_RETURN_IF_ERROR(body.Text("id", &r.id));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "issue_id", &r.issue_id));
  VELMAR_RETURN_IF_ERROR(body.Text("title", &r.title));
  VELMAR_RETURN_IF_ERROR(body.Text("summary", &r.summary));
  VELMAR_RETURN_IF_ERROR(body.Text("agent_id", &r.agent_id));
  VELMAR_RETURN_IF_ERROR(body.Text("agent_name", &r.agent_name));
  VELMAR_RETURN_IF_ERROR(body.Text("repo_root", &r.repo_root));
  VELMAR_RETURN_IF_ERROR(body.Text("worktree_root", &r.worktree_root));
  VELMAR_RETURN_IF_ERROR(body.Text("branch", &r.branch));
  VELMAR_RETURN_IF_ERROR(body.Text("base_branch", &r.base_branch));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskList(body, "allowed_paths", &r.allowed_paths));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskList(body, "forbidden_paths", &r.forbidden_paths));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskList(body, "write_scope", &r.write_scope));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskList(body, "read_scope", &r.read_scope));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskList(body, "lock_keys", &r.lock_keys));
  VELMAR_RETURN_IF_ERROR(body.Text("risk_level", &r.risk_level));
  return r;
}

// Neither the task id nor the workspace is a field of the body: the handler fills in both, the id
// from the path.
base::Result<store::WorkerPRTaskUpdateOptions> DecodePRTaskStatus(const Request& req) {
  const JsonBodyFields body =
      VELMAR_TRY(JsonBodyFields::Decode(req, {"status", "pr_url", "merge_commit", "last_check_status", "error_kind",
                                              "last_check_output", "error", "pr_number", "changed_files"}));
  store::WorkerPRTaskUpdateOptions o;
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "status", &o.status));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "pr_url", &o.pr_url));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "merge_commit", &o.merge_commit));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "last_check_status", &o.last_check_status));
  VELMAR_RETURN_IF_ERROR(ReadPRTaskTrimmedText(body, "error_kind", &o.error_kind));
  // Command output and error text keep their white space, since line breaks and indentation are
  // part of them.
  VELMAR_RETURN_IF_ERROR(body.Text("last_check_output", &o.last_check_output));
  VELMAR_RETURN_IF_ERROR(body.Text("error", &o.error));
  VELMAR_RETURN_IF_ERROR(body.Integer("pr_number", &o.pr_number));
  // Stays optional, so an update that does not mention the files differs from one that sends an
  // empty list.
  VELMAR_RETURN_IF_ERROR(body.TextList("changed_files", &o.changed_files));
  return o;
}

void HandleListPRTasks(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  store::WorkerPRTaskListOptions opts;
  // Used when the limit is missing or blank; a limit that is given can raise it to 500 at most.
  opts.limit = 50;
  const std::string limit = PRTaskTrimmed(req.QueryValue("limit"));
  // Tested after trimming, so a limit of spaces counts as not given, whereas "0" or "abc" is
  // answered with 400.
  if (!limit.empty()) {
    const std::optional<int> parsed = ParsePRTaskListLimit(limit);
    if (!parsed) return WriteError(rw, 400, "bad request: invalid limit");
    opts.limit = *parsed;
  }
  // The workspace comes from the daemon and not from the query, so a client cannot list another
  // one by naming it.
  opts.workspace_id = deps.CurrentWorkspaceID();
  opts.status = PRTaskTrimmed(req.QueryValue("status"));
  opts.scheduler_decision = PRTaskTrimmed(req.QueryValue("scheduler_decision"));
  opts.agent_id = PRTaskTrimmed(req.QueryValue("agent_id"));
  opts.issue_id = PRTaskTrimmed(req.QueryValue("issue_id"));
  opts.query = PRTaskTrimmed(req.QueryValue("q"));
  base::Result<std::vector<store::WorkerPRTask>> list = deps.worker_pr_tasks->List(req.Context(), opts);
  if (!list.ok()) return WriteStoreError(rw, list.error(), kStoreTextOnly);
  WriteJSONText(rw, PRTaskListJsonText(*list));
}

void HandleCreatePRTask(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<store::WorkerPRTaskCreateOptions> opts = DecodePRTaskCreate(req);
  if (!opts.ok()) return WriteError(rw, 400, opts.error().Message());
  // Set after decoding and before the store call, so the new row belongs to the daemon's current
  // workspace.
  opts->workspace_id = deps.CurrentWorkspaceID();
  base::Result<store::WorkerPRTask> made = deps.worker_pr_tasks->Create(req.Context(), *opts);
  if (!made.ok()) return WriteError(rw, 400, made.error().Message());
  // Runs once the row exists and uses the stored task, which has whatever the store filled in. Its
  // outcome is not looked at, so the answer stays 201.
  SyncLinkedPRAgentTaskForPRTask(req.Context(), deps, *made);
  PublishWorkerPRTaskEvent(deps, "worker_pr_task.created", {}, *made);
  // The status has to be set before any of the body is written.
  rw.WriteHeader(201);
  WriteJSONText(rw, store::WorkerPRTaskJson(*made));
}

void HandleGetPRTask(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  // Looks up by workspace and id together, so an id from another workspace is not enough to read a
  // task.
  base::Result<store::WorkerPRTask> task =
      deps.worker_pr_tasks->Get(req.Context(), deps.CurrentWorkspaceID(), PRTaskTrimmed(req.PathValue("id")));
  if (!task.ok()) return WriteError(rw, 404, task.error().Message());
  WriteJSONText(rw, store::WorkerPRTaskJson(*task));
}

void HandleUpdatePRTaskStatus(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<store::WorkerPRTaskUpdateOptions> opts = DecodePRTaskStatus(req);
  if (!opts.ok()) return WriteError(rw, 400, opts.error().Message());
  opts->workspace_id = deps.CurrentWorkspaceID();
  // The update below and the read before it use the same trimmed id, so both address the same row.
  opts->id = PRTaskTrimmed(req.PathValue("id"));
  // Not reported when it fails: the update below reports the same fault.
  base::Result<store::WorkerPRTask> before = deps.worker_pr_tasks->Get(req.Context(), opts->workspace_id, opts->id);
  base::Result<store::WorkerPRTask> after = deps.worker_pr_tasks->UpdateStatus(req.Context(), *opts);
  if (!after.ok()) {
    // 409 tells the client that the request was well formed but the task's present status does not
    // allow the move; other failures of the update give 400.
    const int status = after.error().Is(store::kErrInvalidWorkerPRTaskTransition) ? 409 : 400;
    return WriteError(rw, status, after.error().Message());
  }
  // The events are worked out from the task before and after the update. If the first read failed,
  // an empty task takes the place of the earlier one, and the update is still announced.
  PublishWorkerPRTaskStatusEvents(deps, before.ok() ? *before : store::WorkerPRTask{}, *after);
  WriteJSONText(rw, store::WorkerPRTaskJson(*after));
}

void HandleCreatePRTaskWorktree(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<WorkerPRTaskCreateRequest> request = DecodePRTaskWorktreeCreate(req);
  if (!request.ok()) return WriteError(rw, 400, request.error().Message());
  // Tested before the worktree step is called, so a request with a blank title leaves nothing
  // behind on disk or in the store.
  if (base::TrimSpace(request->title).empty()) return WriteError(rw, 400, "title required");
  base::Result<CreatedPRTaskWorktree> created = CreateWorkerPRTaskWorktree(req.Context(), deps, *request);
  if (!created.ok()) return WriteError(rw, 400, created.error().Message());
  SyncLinkedPRAgentTaskForPRTask(req.Context(), deps, created->task);
  // Carries the repository root that the worktree step settled on, which the same event from plain
  // creation does not have.
  PublishWorkerPRTaskEvent(deps, "worker_pr_task.created", {PRTaskEventText("repo_root", created->repo_root)},
                           created->task);
  rw.WriteHeader(201);
  WriteJSONText(rw, store::WorkerPRTaskJson(created->task));
}

}  // namespace

// The rows and the needs they refer to are static, so the returned span stays valid for the life
// of the program.
std::span<const RouteRow<PRTaskServices>> PRTaskRoutes() {
  static constexpr std::array<Need, 2> kNeedsWorkerPRTaskStore = Needs(kWorkerPRTaskStore, kPRTaskStoreUnavailable);
  // Reading asks for the observe scope and changing for the control scope; a new row that writes
  // should follow this and set the body limit. The fixed path actions/create-worktree cannot be
  // taken for {id}/status, as their last segments differ.
  static constexpr RouteRow<PRTaskServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/pr-tasks",
       .scope = AuthScope::kObserve,
       .needs = kNeedsWorkerPRTaskStore,
       .serve = HandleListPRTasks},
      {.method = "POST",
       .pattern = "/v1/pr-tasks",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkerPRTaskStore,
       .serve = HandleCreatePRTask,
       .max_body_bytes = kPRTaskBodyLimit},
      {.method = "POST",
       .pattern = "/v1/pr-tasks/actions/create-worktree",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkerPRTaskStore,
       .serve = HandleCreatePRTaskWorktree,
       .max_body_bytes = kPRTaskBodyLimit},
      {.method = "GET",
       .pattern = "/v1/pr-tasks/{id}",
       .scope = AuthScope::kObserve,
       .needs = kNeedsWorkerPRTaskStore,
       .serve = HandleGetPRTask},
      {.method = "POST",
       .pattern = "/v1/pr-tasks/{id}/status",
       .scope = AuthScope::kControl,
       .needs = kNeedsWorkerPRTaskStore,
       .serve = HandleUpdatePRTaskStatus,
       .max_body_bytes = kPRTaskBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::prtasks
