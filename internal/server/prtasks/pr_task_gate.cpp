/*
 * Decides whether a worker PR task may be dispatched and records that decision on its row. The
 * gate, the explanation and the recheck assemble the same kind of contract, run the same scope
 * rules over it and only then compare the derived locks with the active ones. They differ in
 * effect: the gate takes locks before it writes the row, the recheck writes the row without taking
 * locks, and the explanation writes nothing. After a successful row update an event is published
 * and the linked agent task is synced, in that order. Releasing works the other way round from the
 * gate: locks go first, then the row's scheduling fields are cleared.
 */
#include "server/prtasks/pr_task_gate.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "server/prtasks/pr_task_events.h"

namespace velmar::server::prtasks {

namespace {

constexpr int64_t kGateNanosPerSecond = 1'000'000'000;
// Passed to the lock store as the actor both when locks are acquired and when they are released,
// so the two sides carry the same name.
constexpr std::string_view kGateActor = "scheduler";
// Used by the recheck when a scope rule stops the task; the blocked and the runnable outcomes
// replace it with their own text.
constexpr std::string_view kDefaultRecheckNextStep = "retry run_pr_task_with_worker when ready";

// Which rule of the scope evaluation stopped it.
enum class PRTaskScopeStop {
  kNone,
  kNoWriteScope,
  kHardDeny,
  kUnknownCheck,
  kInvalidScope,
  kTooBroad,
  // Shared by two decisions, needs plan and needs approval, so the decision has to be read from
  // the evaluation and not inferred from this value.
  kGuarded,
  kLockInputs,
};

// The contract the rules read, assembled alike by the gate, the
// explanation and the recheck.
struct PRTaskScheduleContract {
  scheduler::TaskContract contract;
  // Holds the same text as contract.risk_level; this copy is the one written to the task row.
  std::string risk_level;
};

PRTaskScheduleContract AssemblePRTaskContract(const std::vector<std::string>& write_scope,
                                              const std::vector<std::string>& allowed_paths,
                                              const std::vector<std::string>& read_scope,
                                              const std::vector<std::string>& lock_keys,
                                              std::vector<std::string> required_checks, std::string_view risk_level) {
  PRTaskScheduleContract out;
  // One list is taken whole and the two are not merged: write_scope {a} with allowed_paths {b}
  // gives {a}, and an empty write_scope gives {b}. If both are empty the result stays empty and
  // the first scope rule stops the task.
  out.contract.write_scope = write_scope.empty() ? allowed_paths : write_scope;
  out.contract.read_scope = read_scope;
  out.contract.lock_keys = lock_keys;
  out.contract.required_checks = std::move(required_checks);
  // Trimming comes before the empty test, so a risk level of blanks alone also becomes "normal",
  // while " high " becomes "high".
  out.risk_level = std::string(base::TrimSpace(risk_level));
  if (out.risk_level.empty()) out.risk_level = "normal";
  out.contract.risk_level = out.risk_level;
  return out;
}

// A default-constructed value means that all rules passed: no stop, decision run, empty reason.
// Stops are built by StopPRTaskScope, which leaves locks empty.
struct PRTaskScopeEvaluation {
  PRTaskScopeStop stop = PRTaskScopeStop::kNone;
  std::string decision{kSchedulerDecisionRun};
  std::string reason;
  std::vector<scheduler::DerivedLock> locks;  // when nothing stopped
};

PRTaskScopeEvaluation StopPRTaskScope(PRTaskScopeStop stop, std::string_view decision, std::string reason) {
  PRTaskScopeEvaluation out;
  out.stop = stop;
  out.decision = std::string(decision);
  out.reason = std::move(reason);
  return out;
}

std::string GuardedScopeReason(std::string_view raw, std::string_view decision) {
  return "write_scope " + base::Quote(raw) + " requires " + std::string(decision) + " before worker dispatch";
}

// Steps 1 to 5; the first that fails decides. Step 6 (blocking locks)
// belongs to the caller, which knows whether it may take locks.
PRTaskScopeEvaluation EvaluatePRTaskScopeRules(const scheduler::TaskContract& contract) {
  if (contract.write_scope.empty()) {
    return StopPRTaskScope(PRTaskScopeStop::kNoWriteScope, kSchedulerDecisionNeedsPlan,
                           "write_scope is required before worker dispatch");
  }
  // The error converts to true when validation failed. This runs over the whole contract before
  // the check ids and the single entries, so a denied task is rejected even if it also names an
  // unknown check.
  if (base::Error err = scheduler::ValidateGlobalHardDeny(contract)) {
    return StopPRTaskScope(PRTaskScopeStop::kHardDeny, kSchedulerDecisionRejected, err.Message());
  }
  if (base::Error err = scheduler::ValidateRequiredChecks(contract.required_checks)) {
    return StopPRTaskScope(PRTaskScopeStop::kUnknownCheck, kSchedulerDecisionNeedsPlan, err.Message());
  }
  // Entries are judged in list order and the first stop ends the loop. If a guarded entry comes
  // before one that is too broad, the task gets the guarded entry's decision, not a rejection.
  for (const std::string& entry : contract.write_scope) {
    base::Result<scheduler::CanonicalScope> scope = scheduler::NormalizeWriteScope(entry);
    if (!scope.ok()) {
      return StopPRTaskScope(PRTaskScopeStop::kInvalidScope, kSchedulerDecisionNeedsPlan, scope.error().Message());
    }
    // Both references point into this iteration's scope object and must not be kept beyond it.
    const std::string& path = scope->path;
    const std::string& key = scope->lock_key;
    // The path is compared for spellings of the whole tree, the lock key for one directory. These
    // are exact comparisons, so a narrower scope below that directory is not caught here.
    if (path == "." || path == "**" || path == "**/*" || key == "path:weftmap-out/**") {
      return StopPRTaskScope(PRTaskScopeStop::kTooBroad, kSchedulerDecisionRejected,
                             "write_scope " + base::Quote(entry) + " is too broad or generated-only");
    }
    if (key == "path:internal/**" || key == "path:web/src/**") {
      return StopPRTaskScope(PRTaskScopeStop::kGuarded, kSchedulerDecisionNeedsPlan,
                             GuardedScopeReason(entry, kSchedulerDecisionNeedsPlan));
    }
    if (key == scheduler::kApprovalScopeLockKey) {
      return StopPRTaskScope(PRTaskScopeStop::kGuarded, kSchedulerDecisionNeedsApproval,
                             GuardedScopeReason(entry, kSchedulerDecisionNeedsApproval));
    }
  }
  // Locks are derived only once every write entry has passed, so callers that see no stop can use
  // the list without checking the scopes again.
  base::Result<std::vector<scheduler::DerivedLock>> locks = scheduler::DeriveLockKeys(contract);
  if (!locks.ok()) {
    return StopPRTaskScope(PRTaskScopeStop::kLockInputs, kSchedulerDecisionNeedsPlan, locks.error().Message());
  }
  PRTaskScopeEvaluation out;
  out.locks = std::move(*locks);
  return out;
}

// The gate's answer for a stop of steps 1 to 5.
std::pair<std::string, std::string> GateStopAnswer(const PRTaskScopeEvaluation& eval) {
  // The pair is the worker status followed by the next step. The two stops that carry a rejected
  // decision answer "rejected"; the others answer "not_started", because a changed input can still
  // get the task through.
  switch (eval.stop) {
    case PRTaskScopeStop::kNoWriteScope:
      return {"not_started", "Add a narrow write_scope before dispatching a worker."};
    case PRTaskScopeStop::kHardDeny:
    case PRTaskScopeStop::kTooBroad:
      return {"rejected", "Scheduler rejected this task: " + eval.reason};
    case PRTaskScopeStop::kUnknownCheck:
      return {"not_started", "Use registered required check ids before dispatching a worker."};
    case PRTaskScopeStop::kInvalidScope:
      return {"not_started", "Narrow or correct write_scope before dispatching a worker."};
    case PRTaskScopeStop::kGuarded:
      return {"not_started", "Scheduler held this task: " + eval.reason};
    case PRTaskScopeStop::kLockInputs:
      return {"not_started", "Fix scheduler lock inputs before dispatching a worker."};
    case PRTaskScopeStop::kNone:
      break;
  }
  return {"", ""};
}

std::string BlockingLockReason(const store::TaskLock& lock) {
  return "blocked by active lock " + lock.lock_key + " held by " + lock.task_id;
}

// The canonical scope of a path lock key, once per key.
std::optional<scheduler::CanonicalScope> PathLockScope(std::string_view lock_key, std::string_view lock_type) {
  // Locks of other types get no scope, which leaves them to be matched by equal keys alone.
  if (lock_type != scheduler::kLockTypePath) return std::nullopt;
  // The stored lock key itself is fed to the write scope normaliser. A key that it refuses is not
  // an error here; it just falls back to matching by equality.
  base::Result<scheduler::CanonicalScope> scope = scheduler::NormalizeWriteScope(lock_key);
  if (!scope.ok()) return std::nullopt;
  return std::move(*scope);
}

void AppendGateTextList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  // An empty list drops the key from the object, unlike the event payloads, where an empty list is
  // written as null.
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void AppendGateText(base::JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

// A status that parses to none of these five counts as unfinished, so its task stays open to
// rechecks. A new final status must be added here or the recheck will keep picking up such tasks.
bool PRTaskStatusIsFinished(std::string_view status) {
  const auto parsed = store::ParseWorkerPRTaskStatus(status);
  return parsed == store::WorkerPRTaskStatus::kClosed || parsed == store::WorkerPRTaskStatus::kFailed ||
         parsed == store::WorkerPRTaskStatus::kMerged || parsed == store::WorkerPRTaskStatus::kCleaned ||
         parsed == store::WorkerPRTaskStatus::kCancelled;
}

}  // namespace

// Sorting makes the stored and reported list independent of the order of derivation: keys b, a and
// c come out as a, b, c. Duplicates are kept.
std::vector<std::string> DerivedLockKeys(const std::vector<scheduler::DerivedLock>& derived) {
  std::vector<std::string> keys;
  keys.reserve(derived.size());
  for (const scheduler::DerivedLock& l : derived) keys.push_back(l.lock_key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Equal keys overlap whatever their types are. Different keys overlap only if both are path locks
// whose scopes normalise and cover common paths.
bool TaskLocksOverlap(std::string_view lock_key, std::string_view lock_type, const store::TaskLock& active) {
  if (lock_key == active.lock_key) return true;
  const std::optional<scheduler::CanonicalScope> a = PathLockScope(lock_key, lock_type);
  if (!a) return false;
  const std::optional<scheduler::CanonicalScope> b = PathLockScope(active.lock_key, active.lock_type);
  return b && scheduler::DetectPathOverlap(*a, *b);
}

std::optional<store::TaskLock> FirstBlockingTaskLock(const std::vector<store::TaskLock>& active,
                                                     const std::vector<scheduler::DerivedLock>& derived) {
  // Same answer as TaskLocksOverlap over every pair, with each key
  // normalised once rather than once per pair.
  std::vector<std::optional<scheduler::CanonicalScope>> derived_scopes;
  derived_scopes.reserve(derived.size());
  for (const scheduler::DerivedLock& d : derived) derived_scopes.push_back(PathLockScope(d.lock_key, d.lock_type));
  // Active locks form the outer loop, so their order picks the answer. If the first active lock
  // hits the second derived one and the second active lock hits the first, the first active lock
  // is returned.
  for (const store::TaskLock& lock : active) {
    const std::optional<scheduler::CanonicalScope> held = PathLockScope(lock.lock_key, lock.lock_type);
    for (size_t i = 0; i < derived.size(); ++i) {
      // This test needs no scope and is what catches equal keys of locks that are not path locks.
      if (derived[i].lock_key == lock.lock_key) return lock;
      if (held && derived_scopes[i] && scheduler::DetectPathOverlap(*derived_scopes[i], *held)) return lock;
    }
  }
  return std::nullopt;
}

// An empty answer means no blocker was found, but also that there is no lock store or that the
// listing failed. Treat it as a hint: what guards a dispatch is the acquisition in
// ScheduleWorkerPRTaskForRun, which does its own look at the active locks.
std::optional<store::TaskLock> FindBlockingTaskLock(const base::Context& ctx, const PRTaskServices& deps,
                                                    const std::string& workspace_id,
                                                    const std::vector<scheduler::DerivedLock>& derived) {
  if (!deps.task_locks) return std::nullopt;
  base::Result<std::vector<store::TaskLock>> active = deps.task_locks->ListActiveTaskLocks(ctx, workspace_id);
  if (!active.ok()) return std::nullopt;
  return FirstBlockingTaskLock(*active, derived);
}

// A lock marked stale is stale whatever its times. Otherwise both acquisition and last heartbeat
// must lie before the cutoff, or the heartbeat be absent. With cutoff 1000, acquired at 900 and
// last heard at 950 is stale; a heartbeat at exactly 1000 is not, nor is a lock acquired at 1000
// that has no heartbeat yet.
bool TaskLockIsStale(int64_t cutoff_unix_nanos, const store::TaskLock& lock) {
  if (lock.reconcile_state == "stale") return true;
  if (lock.acquired_at >= cutoff_unix_nanos) return false;
  return !lock.last_heartbeat_at || *lock.last_heartbeat_at < cutoff_unix_nanos;
}

// Records a decision that is not a successful acquisition, then announces it. A failed update
// returns before the event, so listeners do not hear of a decision that was not stored.
base::Result<store::WorkerPRTask> UpdateWorkerPRTaskSchedulerDecision(
    const base::Context& ctx, const PRTaskServices& deps, std::string_view decision,
    const std::vector<std::string>& write_scope, const std::vector<std::string>& read_scope,
    const std::vector<std::string>& lock_keys, std::string_view risk_level, const store::WorkerPRTask& task,
    std::string_view blocking_task_id, std::string_view reason, std::optional<int64_t> next_check_unix_nanos) {
  if (!deps.worker_pr_tasks) return base::Error::New("worker PR task store unavailable");
  store::WorkerPRTaskSchedulerUpdateOptions u;
  u.workspace_id = task.workspace_id;
  u.id = task.id;
  u.write_scope = write_scope;
  u.read_scope = read_scope;
  u.lock_keys = lock_keys;
  u.risk_level = std::string(risk_level);
  u.scheduler_decision = std::string(decision);
  u.blocked_by_task_id = std::string(blocking_task_id);
  u.blocked_reason = std::string(reason);
  // Clearing needs both to be empty. A scope stop has no blocking task but does have a reason, so
  // its reason is kept on the row.
  u.clear_blocked = blocking_task_id.empty() && reason.empty();
  u.next_scheduler_check_at = next_check_unix_nanos;
  store::WorkerPRTask updated = VELMAR_TRY(deps.worker_pr_tasks->UpdateScheduler(ctx, u));
  // The event type is built from the decision text, so a new decision value also creates a new
  // event type that listeners have to know.
  PublishWorkerPRTaskEvent(deps, "worker_pr_task.scheduler_" + std::string(decision),
                           {PRTaskEventText("reason", reason)}, updated);
  SyncLinkedPRAgentTaskForPRTask(ctx, deps, updated);
  return updated;
}

// Returns an error only when a store is absent or fails. A refused task is a successful result
// whose first member holds the stop; an empty first member means that the locks are held and the
// worker may start.
base::Result<WorkerPRTaskGateResult> ScheduleWorkerPRTaskForRun(const base::Context& ctx, const PRTaskServices& deps,
                                                                const store::WorkerPRTask& task,
                                                                const WorkerPRTaskScheduleInput& input) {
  if (!deps.task_locks) return base::Error::New("task lock store unavailable");
  if (!deps.worker_pr_tasks) return base::Error::New("worker PR task store unavailable");
  const PRTaskScheduleContract c =
      AssemblePRTaskContract(input.write_scope, input.allowed_paths, input.read_scope, input.lock_keys,
                             scheduler::NormalizePRTaskRequiredCheckIDs(input.required_checks), input.risk_level);
  const PRTaskScopeEvaluation eval = EvaluatePRTaskScopeRules(c.contract);
  if (eval.stop != PRTaskScopeStop::kNone) {
    // No lock keys are stored because none were derived, and no recheck time is given: the recheck
    // sweep takes only blocked tasks, so this one waits for a new scheduling call.
    store::WorkerPRTask updated = VELMAR_TRY(
        UpdateWorkerPRTaskSchedulerDecision(ctx, deps, eval.decision, c.contract.write_scope, c.contract.read_scope, {},
                                            c.risk_level, task, "", eval.reason, std::nullopt));
    auto [worker_status, next_step] = GateStopAnswer(eval);
    return WorkerPRTaskGateResult{WorkerPRTaskScheduleStop{updated, worker_status, next_step}, updated};
  }

  // The look for blocking locks and the acquisition are one store step:
  // the store's unique index refuses only equal keys, not nested ones.
  std::vector<store::TaskLockCreateOptions> requests;
  requests.reserve(eval.locks.size());
  for (const scheduler::DerivedLock& l : eval.locks) {
    store::TaskLockCreateOptions r;
    r.lock_key = l.lock_key;
    r.lock_type = l.lock_type;
    requests.push_back(std::move(r));
  }
  std::optional<store::TaskLock> blocking;
  base::Error acquired;
  // The callback gives the store the same overlap rule that the explanation and the recheck use,
  // so the three agree on what blocks a task.
  base::Result<std::optional<store::TaskLock>> gate = deps.task_locks->AcquireTaskLocksUnlessBlocked(
      ctx, task.workspace_id, task.id, requests, std::string(kGateActor),
      [&eval](const std::vector<store::TaskLock>& active) { return FirstBlockingTaskLock(active, eval.locks); });
  // There are three outcomes to keep apart: a lock in the result means blocked, an empty result
  // means that all requested locks were acquired, and an error is either a key conflict or a store
  // failure, told apart further down.
  if (gate.ok()) {
    blocking = std::move(*gate);
  } else {
    acquired = gate.error();
  }

  const std::vector<std::string> keys = DerivedLockKeys(eval.locks);
  if (!blocking && !acquired) {
    // Read once, so scheduled_at and lock_acquired_at are identical for one dispatch.
    const int64_t now = base::NowUnixNanos();
    store::WorkerPRTaskSchedulerUpdateOptions u;
    u.workspace_id = task.workspace_id;
    u.id = task.id;
    u.write_scope = c.contract.write_scope;
    u.read_scope = c.contract.read_scope;
    u.lock_keys = keys;
    u.risk_level = c.risk_level;
    u.scheduler_decision = std::string(kSchedulerDecisionRun);
    u.scheduled_at = now;
    u.lock_acquired_at = now;
    u.clear_blocked = true;
    u.clear_next_scheduler_run = true;
    // The row is written only after the locks are held. In the reverse order the row could say run
    // for a task that then fails to get its locks.
    base::Result<store::WorkerPRTask> updated = deps.worker_pr_tasks->UpdateScheduler(ctx, u);
    if (!updated.ok()) {
      // A cancelled request must not leave the locks behind.
      (void)deps.task_locks->ReleaseTaskLocks(base::Context::Background(), task.workspace_id, task.id,
                                              std::string(kGateActor), "scheduler_update_failed");
      return updated.error();
    }
    PublishWorkerPRTaskEvent(deps, "worker_pr_task.scheduler_allowed",
                             {PRTaskEventList("lock_keys", updated->lock_keys)}, *updated);
    SyncLinkedPRAgentTaskForPRTask(ctx, deps, *updated);
    // The row is moved out last, since the event and the sync above still read it.
    return WorkerPRTaskGateResult{std::nullopt, std::move(*updated)};
  }

  std::string reason;
  if (blocking) {
    reason = BlockingLockReason(*blocking);
  } else if (acquired.Is(store::kErrTaskLockConflict)) {
    // Another daemon on the same database took a key in between.
    blocking = FindBlockingTaskLock(ctx, deps, task.workspace_id, eval.locks);
    // The second look can come up empty if the rival lock is already gone. The task is then still
    // recorded as blocked, with the store's message as the reason and no blocking task id.
    reason = blocking ? BlockingLockReason(*blocking) : std::string(base::TrimSpace(acquired.Message()));
  } else {
    // Other store errors go to the caller without touching the row, because they say nothing about
    // whether the task is blocked.
    return acquired;
  }
  // The clock is in nanoseconds and the delay in seconds. A delay of 30, for example, would add
  // 30,000,000,000.
  const int64_t next_check = base::NowUnixNanos() + kBlockedRecheckAfterSeconds * kGateNanosPerSecond;
  store::WorkerPRTask updated = VELMAR_TRY(UpdateWorkerPRTaskSchedulerDecision(
      ctx, deps, kSchedulerDecisionBlocked, c.contract.write_scope, c.contract.read_scope, keys, c.risk_level, task,
      blocking ? blocking->task_id : std::string(), reason, next_check));
  // The reason doubles as the next step here, so the caller sees which lock is in the way and
  // which task holds it.
  return WorkerPRTaskGateResult{WorkerPRTaskScheduleStop{updated, "blocked", reason}, updated};
}

std::string WorkerPRTaskScheduleExplanationJson(const WorkerPRTaskScheduleExplanation& e) {
  base::JsonWriter w;
  w.BeginObject();
  // The decision is written unconditionally; the other keys are left out when empty, so readers
  // must not rely on their presence.
  w.Key("decision").String(e.decision);
  AppendGateText(w, "reason", e.reason);
  AppendGateTextList(w, "write_scope", e.write_scope);
  AppendGateTextList(w, "read_scope", e.read_scope);
  AppendGateTextList(w, "lock_keys", e.lock_keys);
  AppendGateTextList(w, "required_checks", e.required_checks);
  AppendGateText(w, "risk_level", e.risk_level);
  AppendGateText(w, "blocking_task_id", e.blocking_task_id);
  AppendGateText(w, "blocking_lock", e.blocking_lock);
  if (!e.active_locks.empty()) {
    w.Key("active_locks").BeginArray();
    for (const store::TaskLock& l : e.active_locks) w.Raw(store::TaskLockJson(l));
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Answers what the gate would decide for this input without taking locks or writing a row. The
// answer holds only for the moment of the listing, as another task may take a lock right after it.
base::Result<WorkerPRTaskScheduleExplanation> ExplainWorkerPRTaskSchedule(const base::Context& ctx,
                                                                          const PRTaskServices& deps,
                                                                          const WorkerPRTaskScheduleInput& input) {
  if (!deps.task_locks) return base::Error::New("task lock store unavailable");
  const PRTaskScheduleContract c =
      AssemblePRTaskContract(input.write_scope, input.allowed_paths, input.read_scope, input.lock_keys,
                             scheduler::NormalizePRTaskRequiredCheckIDs(input.required_checks), input.risk_level);
  WorkerPRTaskScheduleExplanation e;
  e.decision = std::string(kSchedulerDecisionRun);
  // Filled in before the rules run, so that a stopped explanation still shows the scopes, checks
  // and risk level that were judged, after fallbacks and normalising.
  e.write_scope = c.contract.write_scope;
  e.read_scope = c.contract.read_scope;
  e.required_checks = c.contract.required_checks;
  e.risk_level = c.risk_level;
  const PRTaskScopeEvaluation eval = EvaluatePRTaskScopeRules(c.contract);
  if (eval.stop != PRTaskScopeStop::kNone) {
    e.decision = eval.decision;
    e.reason = eval.reason;
    return e;
  }
  e.lock_keys = DerivedLockKeys(eval.locks);
  // Lists the active locks of the current workspace, not only the blocking ones. A failed listing
  // is returned as an error here, while FindBlockingTaskLock treats it as no blocker.
  e.active_locks = VELMAR_TRY(deps.task_locks->ListActiveTaskLocks(ctx, deps.CurrentWorkspaceID()));
  if (std::optional<store::TaskLock> blocking = FirstBlockingTaskLock(e.active_locks, eval.locks)) {
    e.decision = std::string(kSchedulerDecisionBlocked);
    e.blocking_task_id = blocking->task_id;
    e.blocking_lock = blocking->lock_key;
    e.reason = BlockingLockReason(*blocking);
  }
  return e;
}

// Judges a stored task again from its own row instead of from a caller's input. The required
// checks are a fixed single id, so the checks of the original request play no part in this result.
base::Result<WorkerPRTaskRecheckOutcome> RecheckOneWorkerPRTaskSchedule(const base::Context& ctx,
                                                                        const PRTaskServices& deps,
                                                                        int64_t now_unix_nanos,
                                                                        const store::WorkerPRTask& task) {
  if (!deps.worker_pr_tasks) return base::Error::New("worker PR task store unavailable");
  const PRTaskScheduleContract c = AssemblePRTaskContract(task.write_scope, task.allowed_paths, task.read_scope,
                                                          task.lock_keys, {"git_diff_check"}, task.risk_level);
  const PRTaskScopeEvaluation eval = EvaluatePRTaskScopeRules(c.contract);
  WorkerPRTaskRecheckOutcome out;
  out.next_step = std::string(kDefaultRecheckNextStep);
  if (eval.stop != PRTaskScopeStop::kNone) {
    out.reason = eval.reason;
    // This moves the task from blocked to the decision of the rule that stopped it, which takes it
    // out of later sweeps.
    out.task = VELMAR_TRY(UpdateWorkerPRTaskSchedulerDecision(ctx, deps, eval.decision, c.contract.write_scope,
                                                              c.contract.read_scope, {}, c.risk_level, task, "",
                                                              eval.reason, std::nullopt));
    return out;
  }
  const std::vector<std::string> keys = DerivedLockKeys(eval.locks);
  if (std::optional<store::TaskLock> blocking = FindBlockingTaskLock(ctx, deps, task.workspace_id, eval.locks)) {
    out.reason = BlockingLockReason(*blocking);
    out.next_step = "wait for blocking task cleanup or recheck later";
    // The next check counts from the time passed in, not from a fresh clock reading, so tasks
    // still blocked in one sweep fall due together.
    out.task = VELMAR_TRY(UpdateWorkerPRTaskSchedulerDecision(
        ctx, deps, kSchedulerDecisionBlocked, c.contract.write_scope, c.contract.read_scope, keys, c.risk_level, task,
        blocking->task_id, out.reason, now_unix_nanos + kBlockedRecheckAfterSeconds * kGateNanosPerSecond));
    return out;
  }
  // The run decision is stored without acquisition times because no lock was taken. Another task
  // can still get in first, so the worker must go through ScheduleWorkerPRTaskForRun before it
  // starts.
  store::WorkerPRTaskSchedulerUpdateOptions u;
  u.workspace_id = task.workspace_id;
  u.id = task.id;
  u.write_scope = c.contract.write_scope;
  u.read_scope = c.contract.read_scope;
  u.lock_keys = keys;
  u.risk_level = c.risk_level;
  u.scheduler_decision = std::string(kSchedulerDecisionRun);
  u.clear_blocked = true;
  u.clear_next_scheduler_run = true;
  out.task = VELMAR_TRY(deps.worker_pr_tasks->UpdateScheduler(ctx, u));
  PublishWorkerPRTaskEvent(deps, "worker_pr_task.scheduler_unblocked",
                           {PRTaskEventList("lock_keys", out.task.lock_keys)}, out.task);
  SyncLinkedPRAgentTaskForPRTask(ctx, deps, out.task);
  out.reason = "no active blocking locks";
  out.next_step = "retry run_pr_task_with_worker; locks will be acquired atomically before dispatch";
  return out;
}

std::string WorkerPRTaskScheduleRecheckResponseJson(const WorkerPRTaskScheduleRecheckResponse& r) {
  base::JsonWriter w;
  w.BeginObject();
  // The four counters are written even when zero, whereas the tasks and results lists are left out
  // when empty.
  w.Key("checked").Int(r.checked);
  w.Key("unblocked").Int(r.unblocked);
  w.Key("still_blocked").Int(r.still_blocked);
  w.Key("skipped").Int(r.skipped);
  if (!r.tasks.empty()) {
    w.Key("tasks").BeginArray();
    for (const store::WorkerPRTask& t : r.tasks) w.Raw(store::WorkerPRTaskJson(t));
    w.EndArray();
  }
  if (!r.results.empty()) {
    w.Key("results").BeginArray();
    for (const WorkerPRTaskRecheckResult& x : r.results) {
      w.BeginObject();
      w.Key("id").String(x.id);
      AppendGateText(w, "before", x.before);
      AppendGateText(w, "after", x.after);
      AppendGateText(w, "reason", x.reason);
      AppendGateText(w, "next_step", x.next_step);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::Result<WorkerPRTaskScheduleRecheckResponse> RecheckWorkerPRTaskSchedules(const base::Context& ctx,
                                                                               const PRTaskServices& deps,
                                                                               bool due_only, int limit) {
  if (!deps.worker_pr_tasks) return base::Error::New("worker PR task store unavailable");
  if (!deps.task_locks) return base::Error::New("task lock store unavailable");
  store::WorkerPRTaskListOptions opts;
  opts.workspace_id = deps.CurrentWorkspaceID();
  opts.limit = 500;
  const std::vector<store::WorkerPRTask> tasks = VELMAR_TRY(deps.worker_pr_tasks->List(ctx, opts));
  // Zero and negative limits mean 50 and larger ones are capped: 0 gives 50, 20 gives 20 and 900
  // gives 500.
  const int64_t effective = limit <= 0 ? 50 : std::min(limit, 500);
  // One reading serves the whole sweep, so a task cannot become due halfway through because
  // earlier ones took long.
  const int64_t now = base::NowUnixNanos();
  WorkerPRTaskScheduleRecheckResponse out;
  for (const store::WorkerPRTask& task : tasks) {
    // The limit counts tasks that were really rechecked; finished or not yet due tasks do not use
    // it up.
    if (out.checked >= effective) break;
    // Tasks with another decision are passed over without touching any counter, skipped included.
    if (task.scheduler_decision != kSchedulerDecisionBlocked) continue;
    // With due_only a task without a check time is skipped, and one whose time equals now is due.
    // Without it the time is ignored, but finished tasks are still skipped.
    if (PRTaskStatusIsFinished(task.status) ||
        (due_only && (!task.next_scheduler_check || *task.next_scheduler_check > now))) {
      ++out.skipped;
      continue;
    }
    ++out.checked;
    // The first failure ends the sweep with that error. Tasks handled before it keep their new
    // rows and events, though the counts gathered so far are not returned.
    WorkerPRTaskRecheckOutcome one = VELMAR_TRY(RecheckOneWorkerPRTaskSchedule(ctx, deps, now, task));
    out.results.push_back({task.id, task.scheduler_decision, one.task.scheduler_decision, one.reason, one.next_step});
    if (one.task.scheduler_decision == kSchedulerDecisionRun) {
      ++out.unblocked;
    } else if (one.task.scheduler_decision == kSchedulerDecisionBlocked) {
      ++out.still_blocked;
    } else {
      // A task now stopped by a scope rule counts as both checked and skipped. Three blocked
      // tasks, of which one is finished, one becomes runnable and one needs a plan, give checked
      // 2, unblocked 1 and skipped 2.
      ++out.skipped;
    }
    // The move must stay last, because the result entry and the counters above read the decision
    // from this row.
    out.tasks.push_back(std::move(one.task));
  }
  return out;
}

// Works on a best effort basis and reports no error: the flag is true only when the locks were
// released and the row was updated. Otherwise the caller gets back the task it passed in.
ReleasedTaskLocks ReleaseWorkerPRTaskLocks(const base::Context& ctx, const PRTaskServices& deps,
                                           std::string_view reason, const store::WorkerPRTask& task) {
  ReleasedTaskLocks out{task, false};
  if (!deps.task_locks || !deps.worker_pr_tasks || task.id.empty() || task.workspace_id.empty()) return out;
  // A true value here is an error. The row is then left alone, so it does not claim a release that
  // did not happen.
  if (deps.task_locks->ReleaseTaskLocks(ctx, task.workspace_id, task.id, std::string(kGateActor),
                                        std::string(reason))) {
    return out;
  }
  store::WorkerPRTaskSchedulerUpdateOptions u;
  u.workspace_id = task.workspace_id;
  u.id = task.id;
  u.lock_released_at = base::NowUnixNanos();
  u.clear_scheduler_decision = true;
  u.clear_blocked = true;
  u.clear_next_scheduler_run = true;
  base::Result<store::WorkerPRTask> updated = deps.worker_pr_tasks->UpdateScheduler(ctx, u);
  // The locks are already released at this point although the flag stays false, so false does not
  // prove that they are still held.
  if (!updated.ok()) return out;
  PublishWorkerPRTaskEvent(deps, "worker_pr_task.locks_released", {PRTaskEventText("reason", reason)}, *updated);
  SyncLinkedPRAgentTaskForPRTask(ctx, deps, *updated);
  return {std::move(*updated), true};
}

}  // namespace velmar::server::prtasks
