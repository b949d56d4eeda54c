// The scheduler gate of worker PR tasks and the task locks around it.
//
// Before a worker is dispatched on a new task, the gate walks the write
// scope through the write-scope rules (scheduler/write_scope.h), derives the
// task's locks, looks for overlapping active locks of other tasks and, when
// none blocks, takes all the task's locks in one store transaction and
// records the decision "run". A task that cannot run records "rejected",
// "needs_plan", "needs_approval" or "blocked" with a reason. The explanation
// walks the same steps without writing anything; the recheck re-evaluates
// blocked tasks without taking locks.
//
// Thread safety: any thread may call these. The store's unique index only
// catches equal keys, so the gate's look for blocking locks and its
// acquisition are one store transaction under the workspace's advisory
// lock: two gates whose keys only nest (docs/** and docs/a.md) cannot both
// pass the look before either acquires, in this daemon or another one on
// the same database. Nothing else is serialised (scheduler-field updates are
// read, merged and written by the store; the last writer wins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scheduler/write_scope.h"
#include "server/prtasks/pr_task_services.h"
#include "store/task_lock_store.h"
#include "store/worker_pr_task_store.h"

namespace velmar::server::prtasks {

inline constexpr std::string_view kSchedulerDecisionRun = "run";
inline constexpr std::string_view kSchedulerDecisionRejected = "rejected";
inline constexpr std::string_view kSchedulerDecisionNeedsPlan = "needs_plan";
inline constexpr std::string_view kSchedulerDecisionNeedsApproval = "needs_approval";
inline constexpr std::string_view kSchedulerDecisionBlocked = "blocked";

// A lock is stale 6 hours after its acquisition (or its last heartbeat).
inline constexpr int64_t kTaskLockStaleAfterSeconds = 6 * 60 * 60;
// A blocked task is looked at again 15 minutes later.
inline constexpr int64_t kBlockedRecheckAfterSeconds = 15 * 60;

// The scheduling fields of a worker-run or explain request.
struct WorkerPRTaskScheduleInput {
  std::vector<std::string> allowed_paths{};  // the write scope when write_scope is empty
  std::vector<std::string> write_scope{};
  std::vector<std::string> read_scope{};
  std::vector<std::string> lock_keys{};
  std::vector<std::string> required_checks{};
  std::string risk_level{};
};

// How the gate stops a run: the task as the decision left it and the run
// answer's worker status and next step.
struct WorkerPRTaskScheduleStop {
  store::WorkerPRTask task{};
  std::string worker_status{};
  std::string next_step{};
};

struct WorkerPRTaskGateResult {
  std::optional<WorkerPRTaskScheduleStop> stop{};  // none: locks held, decision "run"
  store::WorkerPRTask task{};
};

// For a task just created by a worker run. An error fails the request.
base::Result<WorkerPRTaskGateResult> ScheduleWorkerPRTaskForRun(const base::Context& ctx, const PRTaskServices& deps,
                                                                const store::WorkerPRTask& task,
                                                                const WorkerPRTaskScheduleInput& input);

struct WorkerPRTaskScheduleExplanation {
  std::string decision{};
  std::string reason{};
  std::vector<std::string> write_scope{};
  std::vector<std::string> read_scope{};
  std::vector<std::string> lock_keys{};
  std::vector<std::string> required_checks{};
  std::string risk_level{};
  std::string blocking_task_id{};
  std::string blocking_lock{};
  std::vector<store::TaskLock> active_locks{};
};
std::string WorkerPRTaskScheduleExplanationJson(const WorkerPRTaskScheduleExplanation& e);

// What the gate would decide, in the current workspace; writes nothing.
base::Result<WorkerPRTaskScheduleExplanation> ExplainWorkerPRTaskSchedule(const base::Context& ctx,
                                                                          const PRTaskServices& deps,
                                                                          const WorkerPRTaskScheduleInput& input);

struct WorkerPRTaskRecheckResult {
  std::string id{};
  std::string before{};
  std::string after{};
  std::string reason{};
  std::string next_step{};
};
struct WorkerPRTaskScheduleRecheckResponse {
  int64_t checked = 0;
  int64_t unblocked = 0;
  int64_t still_blocked = 0;
  int64_t skipped = 0;
  std::vector<store::WorkerPRTask> tasks{};
  std::vector<WorkerPRTaskRecheckResult> results{};
};
std::string WorkerPRTaskScheduleRecheckResponseJson(const WorkerPRTaskScheduleRecheckResponse& r);

// Re-evaluates the current workspace's blocked tasks (at most `limit`: 50
// when 0 or less, at most 500); due_only passes over tasks whose next check
// is missing or ahead. Takes no lock.
base::Result<WorkerPRTaskScheduleRecheckResponse> RecheckWorkerPRTaskSchedules(const base::Context& ctx,
                                                                               const PRTaskServices& deps,
                                                                               bool due_only, int limit);

struct WorkerPRTaskRecheckOutcome {
  std::string reason{};
  std::string next_step{};
  store::WorkerPRTask task{};
};
base::Result<WorkerPRTaskRecheckOutcome> RecheckOneWorkerPRTaskSchedule(const base::Context& ctx,
                                                                        const PRTaskServices& deps,
                                                                        int64_t now_unix_nanos,
                                                                        const store::WorkerPRTask& task);

// Records a decision other than the gate's "run" and publishes
// worker_pr_task.scheduler_<decision>. Absent lock keys replace the stored
// ones with none; the blocked fields are cleared only when both the
// blocking task id and the reason are empty.
base::Result<store::WorkerPRTask> UpdateWorkerPRTaskSchedulerDecision(
    const base::Context& ctx, const PRTaskServices& deps, std::string_view decision,
    const std::vector<std::string>& write_scope, const std::vector<std::string>& read_scope,
    const std::vector<std::string>& lock_keys, std::string_view risk_level, const store::WorkerPRTask& task,
    std::string_view blocking_task_id, std::string_view reason, std::optional<int64_t> next_check_unix_nanos);

// The first active lock of the workspace (in the store's order) that
// overlaps one of the derived locks (in key order); none without a lock
// store or when listing fails. Stale locks block like fresh ones.
std::optional<store::TaskLock> FindBlockingTaskLock(const base::Context& ctx, const PRTaskServices& deps,
                                                    const std::string& workspace_id,
                                                    const std::vector<scheduler::DerivedLock>& derived);
// The same over an active-lock list already read.
std::optional<store::TaskLock> FirstBlockingTaskLock(const std::vector<store::TaskLock>& active,
                                                     const std::vector<scheduler::DerivedLock>& derived);
// Equal keys overlap; otherwise only two path locks can, when their scopes
// overlap. A semantic lock never overlaps a path lock.
bool TaskLocksOverlap(std::string_view lock_key, std::string_view lock_type, const store::TaskLock& active);
std::vector<std::string> DerivedLockKeys(const std::vector<scheduler::DerivedLock>& derived);

struct ReleasedTaskLocks {
  store::WorkerPRTask task{};
  bool released = false;
};
// Ends every active lock of the task and clears its decision; publishes
// worker_pr_task.locks_released. Any failure leaves the task as it was
// (released false). Callers pass a context no request ends.
ReleasedTaskLocks ReleaseWorkerPRTaskLocks(const base::Context& ctx, const PRTaskServices& deps,
                                           std::string_view reason, const store::WorkerPRTask& task);

// A lock marked "stale", or acquired before the cutoff without a heartbeat
// since.
bool TaskLockIsStale(int64_t cutoff_unix_nanos, const store::TaskLock& lock);

}  // namespace velmar::server::prtasks
