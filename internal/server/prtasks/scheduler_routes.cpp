/*
 * Four JSON handlers and the table that binds them to their routes. A request reaches a handler
 * through its row in the table, which also gives the scope, the stores that must be present and
 * the body limit. The handler reads its input, calls the lock store, the task store or the gate
 * functions, and writes the result as JSON. An error from any of these calls ends the handler with
 * a 400 that carries the error's message.
 */
#include "server/prtasks/scheduler_routes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json_text.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"
#include "server/prtasks/pr_task_gate.h"

namespace velmar::server::prtasks {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// 1 << 20 is 1,048,576 bytes, the limit both POST rows give for their bodies.
constexpr size_t kSchedulerBodyLimit = 1 << 20;
constexpr int64_t kSchedulerNanosPerSecond = 1'000'000'000;

// Joins the JSON of each lock with commas by hand; no locks give "[]", so the reply is still a
// valid array.
std::string SchedulerTaskLocksJson(const std::vector<store::TaskLock>& locks) {
  std::string out = "[";
  for (size_t i = 0; i < locks.size(); ++i) {
    if (i > 0) out += ",";
    out += store::TaskLockJson(locks[i]);
  }
  return out + "]";
}

// Reads one list and turns an unset one into an empty vector, so callers need not tell the two
// apart. On an error it returns early and leaves *out as it was.
base::Error ReadSchedulerList(const JsonBodyFields& body, std::string_view key, std::vector<std::string>* out) {
  std::optional<std::vector<std::string>> list;
  VELMAR_RETURN_IF_ERROR(body.TextList(key, &list));
  *out = list.value_or(std::vector<std::string>{});
  return {};
}

base::Result<WorkerPRTaskScheduleInput> DecodeExplainScheduleBody(const Request& req) {
  // Unlike most bodies, a missing one is no request at all.
  if (!req.BodyTooLarge() && req.Body().find_first_not_of(" \t\r\n") == std::string::npos) {
    // The handler sends this text back as the message of its 400.
    return base::Error::New("EOF");
  }
  const JsonBodyFields body =
      VELMAR_TRY(JsonBodyFields::Decode(req, {"title", "allowed_paths", "forbidden_paths", "write_scope", "read_scope",
                                              "lock_keys", "required_checks", "risk_level"}));
  WorkerPRTaskScheduleInput in;
  // These two fields go through the same reads as the others, so an error in them refuses the
  // request, but their values are dropped and take no part in the explanation.
  std::optional<std::string> unused_title;
  std::vector<std::string> unused_forbidden;
  VELMAR_RETURN_IF_ERROR(body.Text("title", &unused_title));
  VELMAR_RETURN_IF_ERROR(ReadSchedulerList(body, "forbidden_paths", &unused_forbidden));
  VELMAR_RETURN_IF_ERROR(ReadSchedulerList(body, "allowed_paths", &in.allowed_paths));
  VELMAR_RETURN_IF_ERROR(ReadSchedulerList(body, "write_scope", &in.write_scope));
  VELMAR_RETURN_IF_ERROR(ReadSchedulerList(body, "read_scope", &in.read_scope));
  VELMAR_RETURN_IF_ERROR(ReadSchedulerList(body, "lock_keys", &in.lock_keys));
  VELMAR_RETURN_IF_ERROR(ReadSchedulerList(body, "required_checks", &in.required_checks));
  VELMAR_RETURN_IF_ERROR(body.Text("risk_level", &in.risk_level));
  return in;
}

void HandleSchedulerStatus(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  // Taken once, so that the locks and the blocked tasks below belong to the same workspace.
  const std::string workspace = deps.CurrentWorkspaceID();
  base::Result<std::vector<store::TaskLock>> locks = deps.task_locks->ListActiveTaskLocks(req.Context(), workspace);
  if (!locks.ok()) return WriteError(rw, 400, locks.error().Message());
  store::WorkerPRTaskListOptions opts;
  opts.workspace_id = workspace;
  opts.scheduler_decision = std::string(kSchedulerDecisionBlocked);
  // The blocked count and the oldest blocked age below are computed from the list this query
  // returns, not from a separate count.
  opts.limit = 100;
  base::Result<std::vector<store::WorkerPRTask>> blocked = deps.worker_pr_tasks->List(req.Context(), opts);
  if (!blocked.ok()) return WriteError(rw, 400, blocked.error().Message());

  // One clock reading serves the cutoff and every age, so the numbers in one reply agree with each
  // other.
  const int64_t now = base::NowUnixNanos();
  const int64_t cutoff = now - kTaskLockStaleAfterSeconds * kSchedulerNanosPerSecond;
  int64_t oldest_lock = 0;
  std::vector<store::TaskLock> stale;
  for (const store::TaskLock& l : *locks) {
    // Whole seconds, rounded toward zero: a lock held for 1.9 s counts as 1. Starting the maximum
    // at 0 also hides the negative age of a lock stamped later than now.
    oldest_lock = std::max(oldest_lock, (now - l.acquired_at) / kSchedulerNanosPerSecond);
    if (TaskLockIsStale(cutoff, l)) stale.push_back(l);
  }
  int64_t oldest_blocked = 0;
  for (const store::WorkerPRTask& t : *blocked) {
    // The age runs from the last update of the task, so a later write to updated_at starts it
    // again.
    oldest_blocked = std::max(oldest_blocked, (now - t.updated_at) / kSchedulerNanosPerSecond);
  }

  base::JsonWriter w;
  w.BeginObject();
  w.Key("active_lock_count").Int(static_cast<int64_t>(locks->size()));
  w.Key("blocked_task_count").Int(static_cast<int64_t>(blocked->size()));
  w.Key("stale_lock_count").Int(static_cast<int64_t>(stale.size()));
  w.Key("stale_threshold_seconds").Int(kTaskLockStaleAfterSeconds);
  // Zero means no lock or none a full second old; the key is then left out, as are the empty lists
  // below.
  if (oldest_lock != 0) w.Key("oldest_lock_age_seconds").Int(oldest_lock);
  if (oldest_blocked != 0) w.Key("oldest_blocked_seconds").Int(oldest_blocked);
  if (!blocked->empty()) {
    w.Key("blocked_tasks").BeginArray();
    for (const store::WorkerPRTask& t : *blocked) w.Raw(store::WorkerPRTaskJson(t));
    w.EndArray();
  }
  if (!stale.empty()) w.Key("stale_locks").Raw(SchedulerTaskLocksJson(stale));
  w.EndObject();
  WriteJSONText(rw, w.str());
}

void HandleListTaskLocks(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<std::vector<store::TaskLock>> locks =
      deps.task_locks->ListActiveTaskLocks(req.Context(), deps.CurrentWorkspaceID());
  if (!locks.ok()) return WriteError(rw, 400, locks.error().Message());
  WriteJSONText(rw, SchedulerTaskLocksJson(*locks));
}

void HandleExplainSchedule(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<WorkerPRTaskScheduleInput> in = DecodeExplainScheduleBody(req);
  if (!in.ok()) return WriteError(rw, 400, in.error().Message());
  base::Result<WorkerPRTaskScheduleExplanation> e = ExplainWorkerPRTaskSchedule(req.Context(), deps, *in);
  if (!e.ok()) return WriteError(rw, 400, e.error().Message());
  WriteJSONText(rw, WorkerPRTaskScheduleExplanationJson(*e));
}

void HandleRecheckSchedules(PRTaskServices& deps, Request& req, ResponseWriter& rw) {
  std::optional<bool> due_only;
  std::optional<int64_t> limit;
  base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req, {"due_only", "limit"});
  base::Error err = body.ok() ? body->Boolean("due_only", &due_only) : body.error();
  // body may be dereferenced here because a failed decode has already set err, which skips this
  // line.
  if (!err) err = body->Integer("limit", &limit);
  if (err) return WriteError(rw, 400, err.Message());
  // A missing limit asks for 50. The clamp then turns 5,000,000,000 into 501 and -7 into -1, while
  // 0 passes unchanged.
  const int64_t asked = limit.value_or(50);
  // Beyond 500 the recheck reads 500 anyway; the clamp only keeps the int.
  const int bounded = static_cast<int>(std::clamp<int64_t>(asked, -1, 501));
  // Without due_only in the body, the recheck is asked for due tasks only.
  base::Result<WorkerPRTaskScheduleRecheckResponse> r =
      RecheckWorkerPRTaskSchedules(req.Context(), deps, due_only.value_or(true), bounded);
  if (!r.ok()) return WriteError(rw, 400, r.error().Message());
  WriteJSONText(rw, WorkerPRTaskScheduleRecheckResponseJson(*r));
}

}  // namespace

// The rows are static, so the returned span stays valid after the call.
std::span<const RouteRow<PRTaskServices>> SchedulerRoutes() {
  static constexpr std::array<Need, 2> kNeedsTaskLockStore = Needs(kTaskLockStore, "task lock store unavailable");
  // The status row puts both stores into one need with a shared text, while the recheck row lists
  // two needs, so that each store has its own text when it is missing.
  static constexpr RouteRow<PRTaskServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/scheduler/status",
       .scope = AuthScope::kObserve,
       .needs = Needs(kWorkerPRTaskStore | kTaskLockStore, "scheduler stores unavailable"),
       .serve = HandleSchedulerStatus},
      {.method = "GET",
       .pattern = "/v1/task-locks",
       .scope = AuthScope::kObserve,
       .needs = kNeedsTaskLockStore,
       .serve = HandleListTaskLocks},
      {.method = "POST",
       .pattern = "/v1/pr-tasks/actions/explain-schedule",
       .scope = AuthScope::kControl,
       .needs = kNeedsTaskLockStore,
       .serve = HandleExplainSchedule,
       .max_body_bytes = kSchedulerBodyLimit},
      {.method = "POST",
       .pattern = "/v1/pr-tasks/actions/recheck-schedules",
       .scope = AuthScope::kControl,
       .needs = {{{kWorkerPRTaskStore, "worker PR task store unavailable"},
                  {kTaskLockStore, "task lock store unavailable"}}},
       .serve = HandleRecheckSchedules,
       .max_body_bytes = kSchedulerBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::prtasks
