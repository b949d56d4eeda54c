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

// One outcome for both the run row and the task row, written by FinishTaskRun. An empty run_id
// means the task's last run. The default statuses are placeholders, not outcomes, so callers set
// both. Callers use designated initialisers, which must follow the order of these fields.
struct FinishAgentTaskRunOptions {
  std::string run_id{};
  AgentTaskStatus task_status = AgentTaskStatus::kQueued;
  AgentTaskRunStatus run_status = AgentTaskRunStatus::kRunning;
  std::string result_payload{};
  std::string usage{};
  std::string error_kind{};
  std::string error{};
};

// A move of the task alone, for UpdateTaskStatusWithoutRun. An empty allowed_from permits no move
// at all. The error fields are written even when empty and so clear stored ones, unlike the
// payload.
struct AgentTaskStatusUpdateOptions {
  AgentTaskStatus status = AgentTaskStatus::kQueued;
  std::vector<AgentTaskStatus> allowed_from{};
  std::string error_kind{};
  std::string error{};
  std::string result_payload{};  // empty keeps the stored payload
};

// Keeps the shared transition error as the kind and puts its text in front of the detail, so
// callers can match the kind while the message says what was refused.
Error TransitionError(std::string_view detail) {
  return Error::Of(kErrInvalidAgentTaskTransition,
                   std::string(kErrInvalidAgentTaskTransition.text) + ": " + std::string(detail));
}

// from is the stored text (it may be unknown to this build).
Error StatusTransitionError(std::string_view from, AgentTaskStatus to) {
  return TransitionError(std::string(from) + " -> " + std::string(ToString(to)));
}

// Compares the stored text, so a status unknown to this build matches nothing and needs no
// parsing.
bool HasAgentTaskStatus(const AgentTask& task, AgentTaskStatus status) { return task.status == ToString(status); }

// A stored status that does not parse yields false, so the moves that ask here (starting,
// finishing a run, cleaning) are refused for it. UpdateTaskStatusWithoutRun does not use this
// table; it goes by its caller's list.
bool AllowedFromStored(std::string_view stored, AgentTaskStatus to) {
  const auto from = ParseAgentTaskStatus(stored);
  return from && AllowedAgentTaskTransition(*from, to);
}

// A transaction that holds the task's row lock, and the task as locked.
struct LockedTask {
  // Owns the open transaction. Dropping the struct without a commit undoes the work, and the early
  // returns in the callers depend on that.
  std::unique_ptr<Tx> tx;
  AgentTask task;
};

// step names the operation in the begin failure: "store: <step> tx: ...".
Result<LockedTask> LockTask(const Context& ctx, Store& s, const std::string& workspace_id, const std::string& id,
                            std::string_view step) {
  // Both ids are checked before Begin, so a call without them opens no transaction.
  if (workspace_id.empty()) return RequiredError("agent task", "workspace_id");
  if (id.empty()) return RequiredError("agent task", "id");
  auto tx = VELMAR_TRY_WRAP(s.Begin(ctx), "store: " + std::string(step) + " tx");
  // The read goes through tx, and the final true asks for the row lock. The lock then lasts as
  // long as the transaction, so the status checked by the caller cannot change before its update.
  auto task = VELMAR_TRY(detail::ReadAgentTask(ctx, *tx, workspace_id, id, true));
  return LockedTask{std::move(tx), std::move(task)};
}

// Names the step in a commit failure, as in "store: finish agent task commit". Callers return on
// that error, so they read back only after a commit that succeeded.
Error Commit(Tx& tx, std::string_view step) {
  return Error::Wrap("store: " + std::string(step) + " commit", tx.Commit());
}

// Closes every run of the task still open, but keep_run_id: a task has at
// most one open run, and a run nobody finishes would count as active for
// its resources for good.
Error CloseOtherOpenRuns(const Context& ctx, Tx& tx, const AgentTask& task, const std::string& keep_run_id,
                         int64_t now) {
  // The status filter leaves runs that have already ended with their own outcome. StartTask passes
  // the id of a run it has not inserted yet, so there every open run is closed; FinishTaskRun
  // passes the run it has just finished. No matching row is the normal case, so the count is not
  // checked.
  VELMAR_TRY_WRAP(tx.Exec(ctx,
                          "UPDATE agent_task_runs SET status = ?, error_kind = 'superseded', "
                          "error = 'another run of the task took its place', completed_at = ?, updated_at = ? "
                          "WHERE workspace_id = ? AND task_id = ? AND status = ? AND id <> ?",
                          ToString(AgentTaskRunStatus::kCancelled), now, now, task.workspace_id, task.id,
                          ToString(AgentTaskRunStatus::kRunning), keep_run_id),
                  "store: close open agent task runs");
  return Error();
}

// Finishes a run of the locked task and moves the task; returns the run id.
Result<std::string> FinishTaskRun(const Context& ctx, Tx& tx, const AgentTask& task,
                                  const FinishAgentTaskRunOptions& o) {
  // Checked against the status read under the lock, before any write.
  if (!AllowedFromStored(task.status, o.task_status)) return StatusTransitionError(task.status, o.task_status);
  // The caller's run id wins over the task's last run. A task that never ran has no last run, so
  // without an id from the caller it ends in the "required" error below.
  const std::string run_id = o.run_id.empty() ? task.last_run_id : o.run_id;
  if (run_id.empty()) return RequiredError("agent task run", "id");
  // Both payloads are normalised before the first UPDATE, so malformed JSON is reported before
  // either row is touched.
  auto result = VELMAR_TRY_WRAP(NormalizeRawJSON(o.result_payload), "store: invalid agent task result payload");
  auto usage = VELMAR_TRY_WRAP(NormalizeRawJSON(o.usage), "store: invalid agent task usage payload");

  // One instant serves the run, the task and any run closed on the way, so their times agree
  // exactly.
  const int64_t now = base::NowUnixNanos();
  auto run = VELMAR_TRY_WRAP(
      tx.Exec(ctx,
              "UPDATE agent_task_runs SET status = ?, result_payload_json = ?, usage_json = ?, error_kind = ?, "
              "error = ?, completed_at = ?, updated_at = ? WHERE workspace_id = ? AND id = ? AND task_id = ?",
              ToString(o.run_status), result, usage, o.error_kind, o.error, now, now, task.workspace_id, run_id,
              task.id),
      "store: finish agent task run");
  // The UPDATE also matches on task_id, so an id that belongs to another task changes no row and
  // ends here as "not found".
  if (run == 0) return Error::Of(kErrAgentTaskRunNotFound);
  // Needed when the caller names a run other than the open one. If run 1 is finished while run 2
  // is still open, run 2 is closed as superseded, and the task does not leave its running state
  // with an open run behind.
  VELMAR_RETURN_IF_ERROR(CloseOtherOpenRuns(ctx, tx, task, run_id, now));
  // These decide which end time is set. Completed and failed set completed_at, cancelled sets
  // cancelled_at, and the other column gets 0. For a move to waiting for review both are false, so
  // both columns are written as 0.
  const bool done = o.task_status == AgentTaskStatus::kCompleted || o.task_status == AgentTaskStatus::kFailed;
  const bool cancelled = o.task_status == AgentTaskStatus::kCancelled;
  // The task gets the same normalised result and error as the run. The version goes up with every
  // change of the task row, here as in the other updates.
  VELMAR_TRY_WRAP(tx.Exec(ctx,
                          "UPDATE agent_tasks SET status = ?, result_payload_json = ?, error_kind = ?, error = ?, "
                          "version = version + 1, updated_at = ?, completed_at = ?, cancelled_at = ? "
                          "WHERE workspace_id = ? AND id = ?",
                          ToString(o.task_status), result, o.error_kind, o.error, now, done ? now : int64_t{0},
                          cancelled ? now : int64_t{0}, task.workspace_id, task.id),
                  "store: finish agent task");
  // This may be the task's last run rather than an id the caller gave, so callers need it to read
  // the right run back.
  return run_id;
}

// Moves the locked task without touching a run, from one of the allowed
// source statuses.
Error UpdateTaskStatusWithoutRun(const Context& ctx, Tx& tx, const AgentTask& task,
                                 const AgentTaskStatusUpdateOptions& o) {
  // The source statuses come from the caller's list, not from the shared transition table, so each
  // review method sets its own rule. Unknown stored text is refused too.
  const auto from = ParseAgentTaskStatus(task.status);
  if (!from || std::find(o.allowed_from.begin(), o.allowed_from.end(), *from) == o.allowed_from.end()) {
    return StatusTransitionError(task.status, o.status);
  }
  // Starts from the stored payload, so a move without a new one writes the old value back
  // unchanged.
  std::string result = task.result_payload;
  if (!o.result_payload.empty()) {
    auto normalized = VELMAR_TRY_WRAP(NormalizeRawJSON(o.result_payload), "store: invalid agent task result payload");
    result = std::move(normalized);
  }
  const int64_t now = base::NowUnixNanos();
  // A missing time and 0 both count as "not set", and only such a time is filled in. A task
  // completed at 100 and completed again at 200 keeps 100 as completed_at, while updated_at
  // becomes 200. FinishTaskRun, by contrast, writes both end times anew.
  int64_t completed_at = task.completed_at.value_or(0);
  int64_t cancelled_at = task.cancelled_at.value_or(0);
  if (completed_at == 0 && (o.status == AgentTaskStatus::kCompleted || o.status == AgentTaskStatus::kFailed)) {
    completed_at = now;
  }
  if (cancelled_at == 0 && o.status == AgentTaskStatus::kCancelled) cancelled_at = now;
  VELMAR_TRY_WRAP(tx.Exec(ctx,
                          "UPDATE agent_tasks SET status = ?, result_payload_json = ?, error_kind = ?, error = ?, "
                          "version = version + 1, completed_at = ?, cancelled_at = ?, updated_at = ? "
                          "WHERE workspace_id = ? AND id = ?",
                          ToString(o.status), result, o.error_kind, o.error, completed_at, cancelled_at, now,
                          task.workspace_id, task.id),
                  "store: update agent task status");
  return Error();
}

// CancelTask under the lock: a queued task that never ran is cancelled
// directly (no run id returned), any other through its run.
Result<std::string> CancelLocked(const Context& ctx, Tx& tx, const AgentTask& task, const std::string& run_id,
                                 const std::string& error) {
  // Such a task has no run to finish, and FinishTaskRun would refuse it for lack of a run id. A
  // queued task that has run before has a last run and takes the path below. On this path run_id
  // is not used.
  if (HasAgentTaskStatus(task, AgentTaskStatus::kQueued) && task.last_run_id.empty()) {
    const int64_t now = base::NowUnixNanos();
    VELMAR_TRY_WRAP(tx.Exec(ctx,
                            "UPDATE agent_tasks SET status = ?, error_kind = 'cancelled', error = ?, "
                            "cancelled_at = ?, updated_at = ?, version = version + 1 WHERE workspace_id = ? AND id = ?",
                            ToString(AgentTaskStatus::kCancelled), error, now, now, task.workspace_id, task.id),
                    "store: cancel queued agent task");
    // The empty id tells ReadBack that there is no run to load.
    return std::string();
  }
  // This path is still subject to the transition table, so a status that may not move to cancelled
  // returns a transition error and nothing is written.
  return FinishTaskRun(ctx, tx, task,
                       {.run_id = run_id,
                        .task_status = AgentTaskStatus::kCancelled,
                        .run_status = AgentTaskRunStatus::kCancelled,
                        .error_kind = "cancelled",
                        .error = error});
}

// Used for both the begin and the commit message. Completing, failing, cancelling and waiting for
// review share this step name, so the message alone does not tell which of them failed.
constexpr std::string_view kFinishStep = "finish agent task";
constexpr std::string_view kStatusStep = "update agent task status";

}  // namespace

// Called after the commit, outside the transaction, so it may already show a later change by
// another writer. An error from here does not mean that the change was undone. With an empty
// run_id the run in the result keeps its defaults.
Result<AgentTaskWithRun> AgentTaskStore::ReadBack(const Context& ctx, const std::string& workspace_id,
                                                  const std::string& id, const std::string& run_id) {
  AgentTaskWithRun out;
  out.task = VELMAR_TRY(Get(ctx, workspace_id, id));
  if (!run_id.empty()) out.run = VELMAR_TRY(GetRun(ctx, workspace_id, run_id));
  return out;
}

// Opens a new attempt under the task's lock: check the task, pick the attempt number, close an
// open run, insert the new run, point the task at it. The insert and the task update share one
// transaction, so last_run_id cannot name a run that was never stored.
Result<AgentTaskWithRun> AgentTaskStore::StartTask(const Context& ctx, const AgentTaskStartOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, "start agent task"));
  const AgentTask& task = locked.task;
  Tx& tx = *locked.tx;
  if (!AllowedFromStored(task.status, AgentTaskStatus::kRunning)) {
    return StatusTransitionError(task.status, AgentTaskStatus::kRunning);
  }
  // The block is a flag beside the status, so a task whose status allows a start is still refused
  // until UnblockTask clears it.
  if (task.scheduler_decision == "blocked") return TransitionError("task is scheduler-blocked");
  auto input = VELMAR_TRY_WRAP(NormalizeRawJSON(o.input_payload), "store: invalid agent task run input payload");
  // The caller's heartbeat time, if given, also becomes the start, creation and update time of the
  // run, and the end time of a run it replaces.
  const int64_t start = o.heartbeat_time.value_or(base::NowUnixNanos());
  // Trimmed first, so a trigger of nothing but spaces also becomes "initial".
  std::string trigger = detail::TrimSpace(o.trigger);
  if (trigger.empty()) trigger = "initial";

  // Under the row lock, so concurrent starts of one task number their runs
  // one after another.
  auto max_attempt = VELMAR_TRY_WRAP(tx.QueryRow(ctx,
                                                 "SELECT COALESCE(MAX(attempt), 0) FROM agent_task_runs "
                                                 "WHERE workspace_id = ? AND task_id = ?",
                                                 task.workspace_id, task.id),
                                     "store: next agent task run attempt");
  // With no earlier runs COALESCE gives 0 and the first attempt is 1; after attempts 1 and 2 the
  // next is 3.
  const int64_t attempt = max_attempt.Int64(0) + 1;
  const std::string run_id = NewPrefixedID(kAgentTaskRunIDPrefix);
  // A second start of a running task closes the run it replaces.
  VELMAR_RETURN_IF_ERROR(CloseOtherOpenRuns(ctx, tx, task, run_id, start));

  // The runner is copied from the locked task, while the provider and session come from the
  // options. Result and usage hold '{}' until the run is finished.
  VELMAR_TRY_WRAP(
      tx.Exec(ctx,
              "INSERT INTO agent_task_runs (id, workspace_id, task_id, attempt, runner_agent_id, provider, "
              "cli_session_id, agent_run_id, status, trigger, heartbeat_at, input_payload_json, "
              "result_payload_json, usage_json, started_at, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '{}', '{}', ?, ?, ?)",
              run_id, task.workspace_id, task.id, attempt, task.runner_agent_id, o.provider, o.cli_session_id,
              o.agent_run_id, ToString(AgentTaskRunStatus::kRunning), trigger, start, input, start, start, start),
      "store: create agent task run");
  // started_at keeps the first start: a task first started at 100 and restarted at 200 still shows
  // 100. The error of an earlier attempt is cleared, since it does not describe the new one.
  VELMAR_TRY_WRAP(tx.Exec(ctx,
                          "UPDATE agent_tasks SET status = ?, scheduler_decision = '', blocked_by_task_id = '', "
                          "blocked_reason = '', last_run_id = ?, error_kind = '', error = '', version = version + 1, "
                          "started_at = ?, updated_at = ? WHERE workspace_id = ? AND id = ?",
                          ToString(AgentTaskStatus::kRunning), run_id, task.started_at.value_or(start), start,
                          task.workspace_id, task.id),
                  "store: start agent task");
  VELMAR_RETURN_IF_ERROR(Commit(tx, "start agent task"));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

// Ends the run as succeeded and the task as completed. No error fields are passed, so the finish
// writes them empty and clears what an earlier failure left on the task.
Result<AgentTaskWithRun> AgentTaskStore::CompleteTask(const Context& ctx, const AgentTaskCompleteOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kFinishStep));
  const std::string run_id = VELMAR_TRY(FinishTaskRun(ctx, *locked.tx, locked.task,
                                                      {.run_id = o.run_id,
                                                       .task_status = AgentTaskStatus::kCompleted,
                                                       .run_status = AgentTaskRunStatus::kSucceeded,
                                                       .result_payload = o.result_payload,
                                                       .usage = o.usage}));
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, kFinishStep));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

// Stores the result and usage as well as the error, so a failed attempt can still record what it
// produced and consumed.
Result<AgentTaskWithRun> AgentTaskStore::FailTask(const Context& ctx, const AgentTaskFailOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kFinishStep));
  const std::string run_id = VELMAR_TRY(FinishTaskRun(ctx, *locked.tx, locked.task,
                                                      {.run_id = o.run_id,
                                                       .task_status = AgentTaskStatus::kFailed,
                                                       .run_status = AgentTaskRunStatus::kFailed,
                                                       .result_payload = o.result_payload,
                                                       .usage = o.usage,
                                                       .error_kind = o.error_kind,
                                                       .error = o.error}));
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, kFinishStep));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

// A queued task that never ran comes back without a run; otherwise the result includes the run
// that was cancelled.
Result<AgentTaskWithRun> AgentTaskStore::CancelTask(const Context& ctx, const AgentTaskCancelOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kFinishStep));
  const std::string run_id = VELMAR_TRY(CancelLocked(ctx, *locked.tx, locked.task, o.run_id, o.error));
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, kFinishStep));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

// A running task ends its run as succeeded while the task itself goes on to review. From other
// statuses only the task moves, and the run id and usage in the options are not used.
Result<AgentTaskWithRun> AgentTaskStore::WaitForReviewTask(const Context& ctx, const AgentTaskWaitForReviewOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kFinishStep));
  // Stays empty when no run is finished, so ReadBack then returns the task alone.
  std::string run_id;
  if (HasAgentTaskStatus(locked.task, AgentTaskStatus::kRunning)) {
    run_id = VELMAR_TRY(FinishTaskRun(ctx, *locked.tx, locked.task,
                                      {.run_id = o.run_id,
                                       .task_status = AgentTaskStatus::kWaitingReview,
                                       .run_status = AgentTaskRunStatus::kSucceeded,
                                       .result_payload = o.result_payload,
                                       .usage = o.usage}));
  } else {
    // Together with the next line this admits queued, revision-requested and already waiting
    // tasks. Repeating the call on a waiting task succeeds and can replace its payload; a
    // completed task, for example, is refused.
    std::vector<AgentTaskStatus> from = {AgentTaskStatus::kQueued, AgentTaskStatus::kRevisionRequested};
    if (HasAgentTaskStatus(locked.task, AgentTaskStatus::kWaitingReview)) from = {AgentTaskStatus::kWaitingReview};
    VELMAR_RETURN_IF_ERROR(UpdateTaskStatusWithoutRun(ctx, *locked.tx, locked.task,
                                            {.status = AgentTaskStatus::kWaitingReview,
                                             .allowed_from = std::move(from),
                                             .result_payload = o.result_payload}));
  }
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, kFinishStep));
  return ReadBack(ctx, o.workspace_id, o.id, run_id);
}

// A running task is refused, because this move would leave its run open. Asking again while a
// revision is already requested is allowed and raises the version once more. Error text stored on
// the task is cleared.
Result<AgentTask> AgentTaskStore::RequestRevisionTask(const Context& ctx, const AgentTaskRequestRevisionOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kStatusStep));
  VELMAR_RETURN_IF_ERROR(UpdateTaskStatusWithoutRun(
      ctx, *locked.tx, locked.task,
      {.status = AgentTaskStatus::kRevisionRequested,
       .allowed_from = {AgentTaskStatus::kQueued, AgentTaskStatus::kWaitingReview, AgentTaskStatus::kRevisionRequested},
       .result_payload = o.result_payload}));
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, kStatusStep));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::CompleteReviewedTask(const Context& ctx, const AgentTaskCompleteReviewedOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kStatusStep));
  // A running task has to end through its run; moving only the task would leave that run open.
  if (HasAgentTaskStatus(locked.task, AgentTaskStatus::kRunning)) {
    // Finishes the task's last run.
    VELMAR_TRY(FinishTaskRun(ctx, *locked.tx, locked.task,
                             {.task_status = AgentTaskStatus::kCompleted,
                              .run_status = AgentTaskRunStatus::kSucceeded,
                              .result_payload = o.result_payload}));
  } else {
    // Completed is among its own sources, so repeating the call succeeds: the first completion
    // time stays, and the payload changes only if a new one is given.
    VELMAR_RETURN_IF_ERROR(
        UpdateTaskStatusWithoutRun(ctx, *locked.tx, locked.task,
                                   {.status = AgentTaskStatus::kCompleted,
                                    .allowed_from = {AgentTaskStatus::kQueued, AgentTaskStatus::kWaitingReview,
                                                     AgentTaskStatus::kRevisionRequested, AgentTaskStatus::kCompleted},
                                    .result_payload = o.result_payload}));
  }
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, kStatusStep));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::FailReviewedTask(const Context& ctx, const AgentTaskFailReviewedOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kStatusStep));
  if (HasAgentTaskStatus(locked.task, AgentTaskStatus::kRunning)) {
    // No run id is given, so FinishTaskRun takes the task's last run.
    VELMAR_TRY(FinishTaskRun(ctx, *locked.tx, locked.task,
                             {.task_status = AgentTaskStatus::kFailed,
                              .run_status = AgentTaskRunStatus::kFailed,
                              .result_payload = o.result_payload,
                              .error_kind = o.error_kind,
                              .error = o.error}));
  } else {
    // A task that has already failed may be failed again: the error kind and text are replaced,
    // the first completed_at stays. A completed or cancelled task is refused.
    VELMAR_RETURN_IF_ERROR(
        UpdateTaskStatusWithoutRun(ctx, *locked.tx, locked.task,
                                   {.status = AgentTaskStatus::kFailed,
                                    .allowed_from = {AgentTaskStatus::kQueued, AgentTaskStatus::kWaitingReview,
                                                     AgentTaskStatus::kRevisionRequested, AgentTaskStatus::kFailed},
                                    .error_kind = o.error_kind,
                                    .error = o.error,
                                    .result_payload = o.result_payload}));
  }
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, kStatusStep));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::CancelReviewedTask(const Context& ctx, const AgentTaskCancelReviewedOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, kStatusStep));
  // Queued belongs here because CancelLocked decides whether there is a run to cancel or only the
  // task.
  if (HasAgentTaskStatus(locked.task, AgentTaskStatus::kRunning) ||
      HasAgentTaskStatus(locked.task, AgentTaskStatus::kQueued)) {
    // The empty id selects the last run. The returned run id is dropped, since this method returns
    // only the task.
    VELMAR_TRY(CancelLocked(ctx, *locked.tx, locked.task, "", o.error));
  } else {
    // A repeated cancel is accepted and replaces the error text but keeps the first cancelled_at.
    VELMAR_RETURN_IF_ERROR(
        UpdateTaskStatusWithoutRun(ctx, *locked.tx, locked.task,
                                   {.status = AgentTaskStatus::kCancelled,
                                    .allowed_from = {AgentTaskStatus::kWaitingReview,
                                                     AgentTaskStatus::kRevisionRequested, AgentTaskStatus::kCancelled},
                                    .error_kind = "cancelled",
                                    .error = o.error,
                                    .result_payload = o.result_payload}));
  }
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, kStatusStep));
  return Get(ctx, o.workspace_id, o.id);
}

// Cleaning only marks the task: its row, payload, error and runs all stay.
Result<AgentTask> AgentTaskStore::CleanTask(const Context& ctx, const AgentTaskCleanOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, "clean agent task"));
  if (!AllowedFromStored(locked.task.status, AgentTaskStatus::kCleaned)) {
    return StatusTransitionError(locked.task.status, AgentTaskStatus::kCleaned);
  }
  const int64_t now = base::NowUnixNanos();
  // The row count is not checked, because LockTask has already read this row and holds its lock.
  VELMAR_TRY_WRAP(locked.tx->Exec(ctx,
                                  "UPDATE agent_tasks SET status = ?, version = version + 1, cleaned_at = ?, "
                                  "updated_at = ? WHERE workspace_id = ? AND id = ?",
                                  ToString(AgentTaskStatus::kCleaned), now, now, o.workspace_id, o.id),
                  "store: clean agent task");
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, "clean agent task"));
  return Get(ctx, o.workspace_id, o.id);
}

// Sets the scheduler's flag and leaves the status alone, so a queued task stays queued and a
// running one keeps its run. StartTask is where the flag takes effect. Blocking again replaces the
// blocker and the reason.
Result<AgentTask> AgentTaskStore::BlockTask(const Context& ctx, const AgentTaskBlockOptions& o) {
  LockedTask locked = VELMAR_TRY(LockTask(ctx, s_, o.workspace_id, o.id, "block agent task"));
  if (IsTerminalAgentTaskStatus(locked.task.status)) return TransitionError("terminal task cannot be blocked");
  VELMAR_TRY_WRAP(locked.tx->Exec(ctx,
                                  "UPDATE agent_tasks SET scheduler_decision = 'blocked', blocked_by_task_id = ?, "
                                  "blocked_reason = ?, version = version + 1, updated_at = ? "
                                  "WHERE workspace_id = ? AND id = ?",
                                  o.blocked_by_task_id, o.blocked_reason, base::NowUnixNanos(), o.workspace_id, o.id),
                  "store: block agent task");
  VELMAR_RETURN_IF_ERROR(Commit(*locked.tx, "block agent task"));
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::UnblockTask(const Context& ctx, const AgentTaskUnblockOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("agent task", "workspace_id");
  if (o.id.empty()) return RequiredError("agent task", "id");
  // One statement is enough without LockTask, since the new values do not depend on the old ones.
  // The status is not checked, and the version goes up even if the task was not blocked. The row
  // count is ignored; the Get below answers for an id that matched nothing.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "UPDATE agent_tasks SET scheduler_decision = '', blocked_by_task_id = '', blocked_reason = '', "
              "version = version + 1, updated_at = ? WHERE workspace_id = ? AND id = ?",
              base::NowUnixNanos(), o.workspace_id, o.id),
      "store: unblock agent task");
  return Get(ctx, o.workspace_id, o.id);
}

// Records a sign of life on the run row only; the task row and its version do not change.
Result<AgentTaskRun> AgentTaskStore::HeartbeatRun(const Context& ctx, const std::string& workspace_id,
                                                  const std::string& run_id, int64_t instant) {
  // Both ids are trimmed before the checks, so one made of spaces is reported as missing.
  // LockTask, by contrast, takes its ids as they are.
  const std::string ws = detail::TrimSpace(workspace_id);
  const std::string id = detail::TrimSpace(run_id);
  if (ws.empty()) return RequiredError("agent task", "workspace_id");
  if (id.empty()) return RequiredError("agent task run", "id");
  // An instant of 0 stands for "now", so 0 cannot be recorded as a heartbeat.
  if (instant == 0) instant = base::NowUnixNanos();
  // Having the status in the WHERE makes check and write a single statement. A run that has ended
  // meanwhile is not touched, and no transaction is needed.
  auto updated = VELMAR_TRY_WRAP(s_.Exec(ctx,
                                         "UPDATE agent_task_runs SET heartbeat_at = ?, updated_at = ? "
                                         "WHERE workspace_id = ? AND id = ? AND status = ?",
                                         instant, instant, ws, id, ToString(AgentTaskRunStatus::kRunning)),
                                 "store: heartbeat agent task run");
  // Zero rows covers an unknown id, another workspace and a run that has ended. The error kind is
  // the one FinishTaskRun uses, but the text says that an active run was wanted.
  if (updated == 0) return Error::Of(kErrAgentTaskRunNotFound, "store: active agent task run not found");
  return GetRun(ctx, ws, id);
}

}  // namespace velmar::store
