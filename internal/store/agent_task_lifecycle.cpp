// The status machine of AgentTaskStore: starting (a new run attempt),
// finishing a run, the review moves that touch no run, clean-up, the
// scheduler's block flag and run heartbeats.
//
// Each status change is one transaction that first locks the task row and
// then checks the transition against what it locked; the attempt number of a
// start is computed under that lock too. A failure anywhere rolls back the
// run row and the task update together.
#include <algorithm>
#include <memory>
#include <utility>

#include "base/format.h"
#include "store/agent_task_store.h"
#include "store/encoding.h"
#include "store/record_helpers.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

struct FinishAgentTaskRunOpts {
  std::string run_id{};
  std::string task_status{};
  std::string run_status{};
  std::string result_payload{};
  std::string usage{};
  std::string error_kind{};
  std::string error{};
};

struct AgentTaskStatusUpdateOpts {
  std::string status{};
  std::vector<std::string_view> allowed_from{};
  std::string error_kind{};
  std::string error{};
  std::string result_payload{};  // empty keeps the stored payload
};

Error TransitionError(std::string_view detail) {
  return Error::Of(kErrInvalidAgentTaskTransition,
                   std::string(kErrInvalidAgentTaskTransition.text) + ": " + std::string(detail));
}

Error StatusTransitionError(std::string_view from, std::string_view to) {
  return TransitionError(std::string(from) + " -> " + std::string(to));
}

// A transaction that holds the task's row lock, and the task as locked.
struct LockedTask {
  std::unique_ptr<Tx> tx;
  AgentTask task;
};

// step names the operation in the begin failure: "store: <step> tx: ...".
Result<LockedTask> LockTask(const Context& ctx, Store& s, const std::string& workspace_id, const std::string& id,
                            std::string_view step) {
  if (workspace_id.empty()) return RequiredError("agent task", "workspace_id");
  if (id.empty()) return RequiredError("agent task", "id");
  auto tx = s.Begin(ctx);
  if (!tx.ok()) return Error::Wrap("store: " + std::string(step) + " tx", tx.error());
  auto task = detail::ReadAgentTask(ctx, **tx, workspace_id, id, true);
  if (!task.ok()) return task.error();
  return LockedTask{std::move(*tx), std::move(*task)};
}

Error Commit(Tx& tx, std::string_view step) {
  return Error::Wrap("store: " + std::string(step) + " commit", tx.Commit());
}

// Finishes a run of the locked task and moves the task; returns the run id.
Result<std::string> FinishTaskRun(const Context& ctx, Tx& tx, const AgentTask& task,
                                  const FinishAgentTaskRunOpts& o) {
  if (!AllowedAgentTaskTransition(task.status, o.task_status)) return StatusTransitionError(task.status, o.task_status);
  const std::string run_id = o.run_id.empty() ? task.last_run_id : o.run_id;
  if (run_id.empty()) return RequiredError("agent task run", "id");
  auto result = NormalizeRawJSON(o.result_payload);
  if (!result.ok()) return Error::Wrap("store: invalid agent task result payload", result.error());
  auto usage = NormalizeRawJSON(o.usage);
  if (!usage.ok()) return Error::Wrap("store: invalid agent task usage payload", usage.error());

  const int64_t now = base::NowUnixNanos();
  auto run = tx.Exec(ctx,
                     "UPDATE agent_task_runs SET status = ?, result_payload_json = ?, usage_json = ?, error_kind = ?, "
                     "error = ?, completed_at = ?, updated_at = ? WHERE workspace_id = ? AND id = ? AND task_id = ?",
                     o.run_status, *result, *usage, o.error_kind, o.error, now, now, task.workspace_id, run_id, task.id);
  if (!run.ok()) return Error::Wrap("store: finish agent task run", run.error());
  if (*run == 0) return Error::New("store: agent task run not found");
  const bool done = o.task_status == "completed" || o.task_status == "failed";
  const bool cancelled = o.task_status == "cancelled";
  auto updated = tx.Exec(ctx,
                         "UPDATE agent_tasks SET status = ?, result_payload_json = ?, error_kind = ?, error = ?, "
                         "version = version + 1, updated_at = ?, completed_at = ?, cancelled_at = ? "
                         "WHERE workspace_id = ? AND id = ?",
                         o.task_status, *result, o.error_kind, o.error, now, done ? now : int64_t{0},
                         cancelled ? now : int64_t{0}, task.workspace_id, task.id);
  if (!updated.ok()) return Error::Wrap("store: finish agent task", updated.error());
  return run_id;
}

// Moves the locked task without touching a run, from one of the allowed
// source statuses.
Error UpdateTaskStatusWithoutRun(const Context& ctx, Tx& tx, const AgentTask& task,
                                 const AgentTaskStatusUpdateOpts& o) {
  if (std::find(o.allowed_from.begin(), o.allowed_from.end(), task.status) == o.allowed_from.end()) {
    return StatusTransitionError(task.status, o.status);
  }
  std::string result = task.result_payload;
  if (!o.result_payload.empty()) {
    auto normalized = NormalizeRawJSON(o.result_payload);
    if (!normalized.ok()) return Error::Wrap("store: invalid agent task result payload", normalized.error());
    result = std::move(*normalized);
  }
  const int64_t now = base::NowUnixNanos();
  int64_t completed_at = task.completed_at.value_or(0);
  int64_t cancelled_at = task.cancelled_at.value_or(0);
  if (completed_at == 0 && (o.status == "completed" || o.status == "failed")) completed_at = now;
  if (cancelled_at == 0 && o.status == "cancelled") cancelled_at = now;
  auto updated = tx.Exec(ctx,
                         "UPDATE agent_tasks SET status = ?, result_payload_json = ?, error_kind = ?, error = ?, "
                         "version = version + 1, completed_at = ?, cancelled_at = ?, updated_at = ? "
                         "WHERE workspace_id = ? AND id = ?",
                         o.status, result, o.error_kind, o.error, completed_at, cancelled_at, now, task.workspace_id,
                         task.id);
  if (!updated.ok()) return Error::Wrap("store: update agent task status", updated.error());
  return Error();
}

// CancelTask under the lock: a queued task that never ran is cancelled
// directly (no run id returned), any other through its run.
Result<std::string> CancelLocked(const Context& ctx, Tx& tx, const AgentTask& task, const std::string& run_id,
                                 const std::string& error) {
  if (task.status == "queued" && task.last_run_id.empty()) {
    const int64_t now = base::NowUnixNanos();
    auto updated = tx.Exec(ctx,
                           "UPDATE agent_tasks SET status = 'cancelled', error_kind = 'cancelled', error = ?, "
                           "cancelled_at = ?, updated_at = ?, version = version + 1 WHERE workspace_id = ? AND id = ?",
                           error, now, now, task.workspace_id, task.id);
    if (!updated.ok()) return Error::Wrap("store: cancel queued agent task", updated.error());
    return std::string();
  }
  return FinishTaskRun(ctx, tx, task,
                       {.run_id = run_id, .task_status = "cancelled", .run_status = "cancelled",
                        .error_kind = "cancelled", .error = error});
}

constexpr std::string_view kFinishStep = "finish agent task";
constexpr std::string_view kStatusStep = "update agent task status";

}  // namespace

Result<AgentTaskWithRun> AgentTaskStore::ReadBack(const Context& ctx, const std::string& workspace_id,
                                                  const std::string& id, const std::string& run_id) {
  AgentTaskWithRun out;
  out.task = VELMAR_TRY(Get(ctx, workspace_id, id));
  if (!run_id.empty()) out.run = VELMAR_TRY(GetRun(ctx, workspace_id, run_id));
  return out;
}

Result<AgentTaskWithRun> AgentTaskStore::StartTask(const Context& ctx, const AgentTaskStartOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, "start agent task"));
  const AgentTask& task = locked.task;
  Tx& tx = *locked.tx;
  if (!AllowedAgentTaskTransition(task.status, "running")) return StatusTransitionError(task.status, "running");
  if (task.scheduler_decision == "blocked") return TransitionError("task is scheduler-blocked");
  auto input = NormalizeRawJSON(o.input_payload);
  if (!input.ok()) return Error::Wrap("store: invalid agent task run input payload", input.error());
  const int64_t start = o.heartbeat_time.value_or(base::NowUnixNanos());
  std::string trigger = detail::TrimSpace(o.trigger);
  if (trigger.empty()) trigger = "initial";

  // Under the row lock, so concurrent starts of one task number their runs
  // one after another.
  auto max_attempt = tx.QueryRow(ctx, "SELECT COALESCE(MAX(attempt), 0) FROM agent_task_runs "
                                      "WHERE workspace_id = ? AND task_id = ?",
                                 task.workspace_id, task.id);
  if (!max_attempt.ok()) return Error::Wrap("store: next agent task run attempt", max_attempt.error());
  const int64_t attempt = max_attempt->Int64(0) + 1;
  const std::string run_id = NewPrefixedID(kAgentTaskRunIDPrefix);

  auto inserted = tx.Exec(ctx,
                          "INSERT INTO agent_task_runs (id, workspace_id, task_id, attempt, runner_agent_id, provider, "
                          "cli_session_id, agent_run_id, status, trigger, heartbeat_at, input_payload_json, "
                          "result_payload_json, usage_json, started_at, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'running', ?, ?, ?, '{}', '{}', ?, ?, ?)",
                          run_id, task.workspace_id, task.id, attempt, task.runner_agent_id, o.provider,
                          o.cli_session_id, o.agent_run_id, trigger, start, *input, start, start, start);
  if (!inserted.ok()) return Error::Wrap("store: create agent task run", inserted.error());
  auto updated = tx.Exec(ctx,
                         "UPDATE agent_tasks SET status = 'running', scheduler_decision = '', blocked_by_task_id = '', "
                         "blocked_reason = '', last_run_id = ?, error_kind = '', error = '', version = version + 1, "
                         "started_at = ?, updated_at = ? WHERE workspace_id = ? AND id = ?",
                         run_id, task.started_at.value_or(start), start, task.workspace_id, task.id);
  if (!updated.ok()) return Error::Wrap("store: start agent task", updated.error());
  VELMAR_CHECK(Commit(tx, "start agent task"));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

Result<AgentTaskWithRun> AgentTaskStore::CompleteTask(const Context& ctx, const AgentTaskCompleteOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kFinishStep));
  const std::string run_id = VELMAR_TRY(FinishTaskRun(
      ctx, *locked.tx, locked.task,
      {.run_id = o.run_id, .task_status = "completed", .run_status = "succeeded", .result_payload = o.result_payload,
       .usage = o.usage}));
  VELMAR_CHECK(Commit(*locked.tx, kFinishStep));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

Result<AgentTaskWithRun> AgentTaskStore::FailTask(const Context& ctx, const AgentTaskFailOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kFinishStep));
  const std::string run_id = VELMAR_TRY(FinishTaskRun(
      ctx, *locked.tx, locked.task,
      {.run_id = o.run_id, .task_status = "failed", .run_status = "failed", .result_payload = o.result_payload,
       .usage = o.usage, .error_kind = o.error_kind, .error = o.error}));
  VELMAR_CHECK(Commit(*locked.tx, kFinishStep));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

Result<AgentTaskWithRun> AgentTaskStore::CancelTask(const Context& ctx, const AgentTaskCancelOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kFinishStep));
  const std::string run_id = VELMAR_TRY(CancelLocked(ctx, *locked.tx, locked.task, o.run_id, o.error));
  VELMAR_CHECK(Commit(*locked.tx, kFinishStep));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

Result<AgentTaskWithRun> AgentTaskStore::WaitForReviewTask(const Context& ctx, const AgentTaskWaitForReviewOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kFinishStep));
  std::string run_id;
  if (locked.task.status == "running") {
    run_id = VELMAR_TRY(FinishTaskRun(ctx, *locked.tx, locked.task,
                                      {.run_id = o.run_id, .task_status = "waiting_review", .run_status = "succeeded",
                                       .result_payload = o.result_payload, .usage = o.usage}));
  } else {
    std::vector<std::string_view> from = {"queued", "revision_requested"};
    if (locked.task.status == "waiting_review") from = {"waiting_review"};
    VELMAR_CHECK(UpdateTaskStatusWithoutRun(
        ctx, *locked.tx, locked.task,
        {.status = "waiting_review", .allowed_from = std::move(from), .result_payload = o.result_payload}));
  }
  VELMAR_CHECK(Commit(*locked.tx, kFinishStep));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

Result<AgentTask> AgentTaskStore::RequestRevisionTask(const Context& ctx, const AgentTaskRequestRevisionOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kStatusStep));
  VELMAR_CHECK(UpdateTaskStatusWithoutRun(ctx, *locked.tx, locked.task,
                                          {.status = "revision_requested",
                                           .allowed_from = {"queued", "waiting_review", "revision_requested"},
                                           .result_payload = o.result_payload}));
  VELMAR_CHECK(Commit(*locked.tx, kStatusStep));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::CompleteReviewedTask(const Context& ctx, const AgentTaskCompleteReviewedOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kStatusStep));
  if (locked.task.status == "running") {
    // Finishes the task's last run.
    VELMAR_TRY(FinishTaskRun(ctx, *locked.tx, locked.task,
                             {.task_status = "completed", .run_status = "succeeded",
                              .result_payload = o.result_payload}));
  } else {
    VELMAR_CHECK(UpdateTaskStatusWithoutRun(
        ctx, *locked.tx, locked.task,
        {.status = "completed", .allowed_from = {"queued", "waiting_review", "revision_requested", "completed"},
         .result_payload = o.result_payload}));
  }
  VELMAR_CHECK(Commit(*locked.tx, kStatusStep));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::FailReviewedTask(const Context& ctx, const AgentTaskFailReviewedOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kStatusStep));
  if (locked.task.status == "running") {
    VELMAR_TRY(FinishTaskRun(ctx, *locked.tx, locked.task,
                             {.task_status = "failed", .run_status = "failed", .result_payload = o.result_payload,
                              .error_kind = o.error_kind, .error = o.error}));
  } else {
    VELMAR_CHECK(UpdateTaskStatusWithoutRun(
        ctx, *locked.tx, locked.task,
        {.status = "failed", .allowed_from = {"queued", "waiting_review", "revision_requested", "failed"},
         .error_kind = o.error_kind, .error = o.error, .result_payload = o.result_payload}));
  }
  VELMAR_CHECK(Commit(*locked.tx, kStatusStep));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::CancelReviewedTask(const Context& ctx, const AgentTaskCancelReviewedOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kStatusStep));
  if (locked.task.status == "running" || locked.task.status == "queued") {
    VELMAR_TRY(CancelLocked(ctx, *locked.tx, locked.task, "", o.error));
  } else {
    VELMAR_CHECK(UpdateTaskStatusWithoutRun(
        ctx, *locked.tx, locked.task,
        {.status = "cancelled", .allowed_from = {"waiting_review", "revision_requested", "cancelled"},
         .error_kind = "cancelled", .error = o.error, .result_payload = o.result_payload}));
  }
  VELMAR_CHECK(Commit(*locked.tx, kStatusStep));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::CleanTask(const Context& ctx, const AgentTaskCleanOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, "clean agent task"));
  if (!AllowedAgentTaskTransition(locked.task.status, "cleaned")) {
    return StatusTransitionError(locked.task.status, "cleaned");
  }
  const int64_t now = base::NowUnixNanos();
  auto updated = locked.tx->Exec(ctx,
                                 "UPDATE agent_tasks SET status = 'cleaned', version = version + 1, cleaned_at = ?, "
                                 "updated_at = ? WHERE workspace_id = ? AND id = ?",
                                 now, now, o.workspace_id, o.id);
  if (!updated.ok()) return Error::Wrap("store: clean agent task", updated.error());
  VELMAR_CHECK(Commit(*locked.tx, "clean agent task"));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::BlockTask(const Context& ctx, const AgentTaskBlockOpts& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, "block agent task"));
  if (IsTerminalAgentTaskStatus(locked.task.status)) return TransitionError("terminal task cannot be blocked");
  auto updated = locked.tx->Exec(ctx,
                                 "UPDATE agent_tasks SET scheduler_decision = 'blocked', blocked_by_task_id = ?, "
                                 "blocked_reason = ?, version = version + 1, updated_at = ? "
                                 "WHERE workspace_id = ? AND id = ?",
                                 o.blocked_by_task_id, o.blocked_reason, base::NowUnixNanos(), o.workspace_id, o.id);
  if (!updated.ok()) return Error::Wrap("store: block agent task", updated.error());
  VELMAR_CHECK(Commit(*locked.tx, "block agent task"));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::UnblockTask(const Context& ctx, const AgentTaskUnblockOpts& o) {
  if (o.workspace_id.empty()) return RequiredError("agent task", "workspace_id");
  if (o.id.empty()) return RequiredError("agent task", "id");
  auto updated = s_.Exec(ctx,
                         "UPDATE agent_tasks SET scheduler_decision = '', blocked_by_task_id = '', blocked_reason = '', "
                         "version = version + 1, updated_at = ? WHERE workspace_id = ? AND id = ?",
                         base::NowUnixNanos(), o.workspace_id, o.id);
  if (!updated.ok()) return Error::Wrap("store: unblock agent task", updated.error());
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTaskRun> AgentTaskStore::HeartbeatRun(const Context& ctx, const std::string& workspace_id,
                                                  const std::string& run_id, int64_t instant) {
  const std::string ws = detail::TrimSpace(workspace_id);
  const std::string id = detail::TrimSpace(run_id);
  if (ws.empty()) return RequiredError("agent task", "workspace_id");
  if (id.empty()) return RequiredError("agent task run", "id");
  if (instant == 0) instant = base::NowUnixNanos();
  auto updated = s_.Exec(ctx,
                         "UPDATE agent_task_runs SET heartbeat_at = ?, updated_at = ? "
                         "WHERE workspace_id = ? AND id = ? AND status = 'running'",
                         instant, instant, ws, id);
  if (!updated.ok()) return Error::Wrap("store: heartbeat agent task run", updated.error());
  if (*updated == 0) return Error::New("store: active agent task run not found");
  return GetRun(ctx, ws, id);
}

}  // namespace velmar::store
