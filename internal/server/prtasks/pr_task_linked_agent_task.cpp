/*
 * Mirrors each PR task into a linked agent task, so that the agent-task store shows the same
 * progress. The installed hook runs the sync, which finds or creates the linked task, brings its
 * blocked state in line, and then maps the PR task's status to one store transition. Data flows
 * one way, from the PR task to the agent task. Failures are written as warnings and not returned,
 * so a caller of the hook can't tell from it that the mirror fell behind. Transition events are
 * published only after the store call succeeded.
 */
#include "server/prtasks/pr_task_linked_agent_task.h"

#include <cstdio>

#include "agenttasks/policy.h"
#include "base/json.h"
#include "base/utf8.h"
#include "server/tasks/agent_task_events.h"
#include "server/prtasks/pr_task_command.h"

namespace velmar::server::prtasks {

namespace {

using store::AgentTaskStatus;
using store::WorkerPRTaskStatus;

std::string LinkedTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Writes to the configured stream, or to the process's stderr when none is set.
void LinkedWarn(const PRTaskServices& deps, const std::string& text) {
  std::FILE* out = deps.cfg.stderr ? deps.cfg.stderr : stderr;
  std::fprintf(out, "warning: %s\n", text.c_str());
}

// An empty list becomes JSON null, not [], so readers of the payloads must accept null for fields
// such as changed_files.
base::Json LinkedList(const std::vector<std::string>& values) {
  if (values.empty()) return nullptr;
  return base::Json(values);
}

// Compares parsed values, not the raw status text.
bool LinkedStatusIs(const store::AgentTask& t, AgentTaskStatus s) { return store::ParseAgentTaskStatus(t.status) == s; }

}  // namespace

// A summary of only whitespace counts as empty. With the title "Fix the docs" and no summary, the
// goal is "Complete PR task: Fix the docs".
std::string PRAgentTaskGoal(const store::WorkerPRTask& task) {
  const std::string summary = LinkedTrim(task.summary);
  return summary.empty() ? "Complete PR task: " + LinkedTrim(task.title) : summary;
}

// The chat that asked for the PR task is the creator; a blank chat id falls back to ceo_id.
std::string PRAgentTaskCreator(const PRTaskServices& deps, const store::WorkerPRTask& task) {
  const std::string chat = LinkedTrim(task.agent_chat_id);
  return chat.empty() ? LinkedTrim(deps.ceo_id) : chat;
}

std::string PRAgentTaskReason(const store::WorkerPRTask& task) {
  const std::string issue = LinkedTrim(task.issue_id);
  if (issue.empty()) {
    return "This repository change needs durable agent-task visibility, scheduling, and review tracking.";
  }
  return "This repository change is tied to issue " + issue +
         " and needs durable agent-task visibility, scheduling, and review tracking.";
}

// Snapshot of the PR task's outcome, stored as the agent task's result. It is rebuilt from the PR
// task on each sync, and the check output goes through CapPRTaskOutput first.
std::string PRAgentTaskResultPayload(const store::WorkerPRTask& task) {
  base::Json j = base::Json::object();  // nlohmann's object keeps keys sorted
  j["worker_pr_task_id"] = task.id;
  j["worker_status"] = task.status;
  j["scheduler_decision"] = task.scheduler_decision;
  j["pr_number"] = task.pr_number;
  j["pr_url"] = task.pr_url;
  j["merge_commit"] = task.merge_commit;
  j["changed_files"] = LinkedList(task.changed_files);
  j["last_check_status"] = task.last_check_status;
  j["last_check_output"] = CapPRTaskOutput(task.last_check_output);
  j["error_kind"] = task.error_kind;
  j["error"] = task.error;
  j["revision_count"] = task.revision_count;
  return j.dump();
}

// Returns the linked agent task, creating it on first use. With no store or a blank PR task id the
// result is ok but holds a default, empty task, so callers must rule out that case first, as the
// sync does. A task that already exists is returned as stored: later edits to the PR task's title,
// scopes or paths are not copied into it.
base::Result<store::AgentTask> EnsureLinkedPRAgentTask(const base::Context& ctx, const PRTaskServices& deps,
                                                       const store::WorkerPRTask& task) {
  if (!deps.agent_tasks || LinkedTrim(task.id).empty()) return store::AgentTask{};
  base::Result<store::AgentTask> found = deps.agent_tasks->GetByLinkedPRTaskID(ctx, task.workspace_id, task.id);
  if (found.ok()) return found;
  // Only "not found" leads on to a create. Any other lookup error is returned, since a linked task
  // may exist that could not be read.
  if (!found.error().Is(store::kErrAgentTaskNotFound)) return found.error();
  store::AgentTaskCreateOptions o;
  o.workspace_id = task.workspace_id;
  o.type = std::string(agenttasks::kTaskTypePR);
  o.mode = "write";
  o.status = std::string(ToString(AgentTaskStatus::kQueued));
  o.priority = "normal";
  // Both keys depend on the PR task id alone, so a repeated create for the same PR task carries
  // the same keys: id wpr-ok_1.2 gives "pr:wpr-ok_1.2".
  o.idempotency_key = "pr:" + task.id;
  o.dedupe_key = "pr:" + task.id;
  o.title = task.title;
  o.goal = PRAgentTaskGoal(task);
  o.reason = PRAgentTaskReason(task);
  o.created_by_agent_id = PRAgentTaskCreator(deps, task);
  o.runner_agent_id = task.agent_id;
  o.linked_pr_task_id = task.id;
  o.lock_keys = task.lock_keys;
  o.read_scope = task.read_scope;
  // Without an explicit write scope the allowed paths take its place: write_scope [] with
  // allowed_paths ["docs/"] gives ["docs/"].
  o.write_scope = task.write_scope.empty() ? task.allowed_paths : task.write_scope;
  // Agent "dev" gives the resource key "agent:dev", the form in which active runs are looked up by
  // resource. A blank agent id sets no key here.
  if (const std::string agent = LinkedTrim(task.agent_id); !agent.empty()) o.resource_keys = {"agent:" + agent};
  o.allowed_tools = {"run_pr_task_with_worker", "run_pr_task_checks", "open_pr_for_task", "cleanup_pr_task"};
  o.forbidden_tools = {"dispatch_to_agent", "write_file", "read_secret"};
  base::Json input = base::Json::object();
  input["worker_pr_task_id"] = task.id;
  input["issue_id"] = task.issue_id;
  input["summary"] = task.summary;
  input["agent_id"] = task.agent_id;
  input["agent_name"] = task.agent_name;
  input["branch"] = task.branch;
  input["worktree_path"] = task.worktree_path;
  input["base_branch"] = task.base_branch;
  input["allowed_paths"] = LinkedList(task.allowed_paths);
  input["forbidden_paths"] = LinkedList(task.forbidden_paths);
  input["changed_files"] = LinkedList(task.changed_files);
  o.input_payload = input.dump();
  // Policy normalization comes before the store sees the options; if it fails, nothing is created
  // and no event goes out.
  store::AgentTaskCreateOptions normalized = VELMAR_TRY(agenttasks::DefaultPolicyRegistry().NormalizeCreate(o));
  store::AgentTask made = VELMAR_TRY(deps.agent_tasks->Create(ctx, normalized));
  tasks::PublishAgentTaskEvent(deps.agent_task_events, ctx, "agent.task.created", made);
  return made;
}

// Brings the linked task to cleaned from whatever status it has. One that is already cleaned is
// returned unchanged, so repeating a clean-up is harmless.
base::Result<store::AgentTask> CleanLinkedPRAgentTask(const base::Context& ctx, const PRTaskServices& deps,
                                                      const std::string& result_payload,
                                                      const store::AgentTask& linked) {
  if (LinkedStatusIs(linked, AgentTaskStatus::kCleaned)) return linked;
  const std::string ws = linked.workspace_id;
  // A task that has not ended yet is completed first, with the payload as its result. Completed,
  // failed and cancelled tasks skip this, so a failed task is not turned into a completed one on
  // its way to cleaned. If completing fails, the clean step is not tried.
  if (!LinkedStatusIs(linked, AgentTaskStatus::kCompleted) && !LinkedStatusIs(linked, AgentTaskStatus::kFailed) &&
      !LinkedStatusIs(linked, AgentTaskStatus::kCancelled)) {
    VELMAR_TRY(deps.agent_tasks->CompleteReviewedTask(ctx, {.workspace_id = ws, .id = linked.id,
                                                            .result_payload = result_payload}));
  }
  return deps.agent_tasks->CleanTask(ctx, {.workspace_id = ws, .id = linked.id});
}

// Runs in two stages, blocked state first and status second. A failure in the first is only warned
// about, and the second still runs on the task as it was.
void SyncLinkedPRAgentTask(const base::Context& ctx, const PRTaskServices& deps, const store::WorkerPRTask& task) {
  if (!deps.agent_tasks || LinkedTrim(task.id).empty()) return;
  base::Result<store::AgentTask> ensured = EnsureLinkedPRAgentTask(ctx, deps, task);
  if (!ensured.ok()) return LinkedWarn(deps, "sync linked PR agent task: " + ensured.error().Message());
  store::AgentTask current = *ensured;
  const std::string ws = current.workspace_id;
  if (task.scheduler_decision == "blocked") {
    base::Result<store::AgentTask> blocked = deps.agent_tasks->BlockTask(
        ctx, {.workspace_id = ws, .id = current.id, .blocked_by_task_id = task.blocked_by_task_id,
              .blocked_reason = task.blocked_reason});
    if (!blocked.ok()) {
      LinkedWarn(deps, "block linked PR agent task: " + blocked.error().Message());
    } else {
      tasks::PublishAgentTaskTransitionEvents(deps.agent_task_events, ctx, current, *blocked);
      current = *blocked;
    }
  } else if (current.scheduler_decision == "blocked") {
    base::Result<store::AgentTask> unblocked = deps.agent_tasks->UnblockTask(ctx, {.workspace_id = ws, .id = current.id});
    if (!unblocked.ok()) {
      LinkedWarn(deps, "unblock linked PR agent task: " + unblocked.error().Message());
    } else {
      tasks::PublishAgentTaskTransitionEvents(deps.agent_task_events, ctx, current, *unblocked);
      current = *unblocked;
    }
  }
  // Taken after the blocked stage, whose events are already out; comparing with an earlier copy
  // would report that change again.
  const store::AgentTask before = current;
  const std::string payload = PRAgentTaskResultPayload(task);
  std::optional<base::Result<store::AgentTask>> after;
  const std::optional<WorkerPRTaskStatus> status = store::ParseWorkerPRTaskStatus(task.status);
  // A status text that does not parse leaves the linked task's status alone.
  if (!status) return;
  switch (*status) {
    case WorkerPRTaskStatus::kCreated:
    // The linked task is created as queued, which already covers a PR task that has not started.
    case WorkerPRTaskStatus::kAssigned:
      return;
    case WorkerPRTaskStatus::kRunning: {
      // A repeated sync of a running PR task must not start a second run.
      if (LinkedStatusIs(current, AgentTaskStatus::kRunning)) return;
      // A start from revision_requested is recorded as "revision", any other as "initial". The run
      // receives the input stored when the linked task was created, not a fresh copy of the PR
      // task.
      base::Result<store::AgentTaskWithRun> started = deps.agent_tasks->StartTask(
          ctx, {.workspace_id = ws, .id = current.id, .provider = task.cli_provider, .cli_session_id = task.cli_session_id,
                .trigger = LinkedStatusIs(current, AgentTaskStatus::kRevisionRequested) ? "revision" : "initial",
                .input_payload = current.input_payload});
      after = started.ok() ? base::Result<store::AgentTask>(started->task) : base::Result<store::AgentTask>(started.error());
      break;
    }
    case WorkerPRTaskStatus::kChecksFailed:
    case WorkerPRTaskStatus::kReadyToPush:
    case WorkerPRTaskStatus::kPushed:
    case WorkerPRTaskStatus::kPROpened:
    // From failed checks to a requested review, the worker's turn is over, so these five statuses
    // all become waiting for review; the payload's worker_status still tells them apart.
    case WorkerPRTaskStatus::kReviewRequested: {
      base::Result<store::AgentTaskWithRun> waiting =
          deps.agent_tasks->WaitForReviewTask(ctx, {.workspace_id = ws, .id = current.id, .result_payload = payload});
      after = waiting.ok() ? base::Result<store::AgentTask>(waiting->task) : base::Result<store::AgentTask>(waiting.error());
      break;
    }
    case WorkerPRTaskStatus::kRevisionRequested:
      after = deps.agent_tasks->RequestRevisionTask(ctx, {.workspace_id = ws, .id = current.id, .result_payload = payload});
      break;
    case WorkerPRTaskStatus::kMerged:
    // Closed ends as completed just like merged; worker_status in the payload keeps the
    // difference.
    case WorkerPRTaskStatus::kClosed:
      after = deps.agent_tasks->CompleteReviewedTask(ctx, {.workspace_id = ws, .id = current.id, .result_payload = payload});
      break;
    case WorkerPRTaskStatus::kFailed:
      after = deps.agent_tasks->FailReviewedTask(ctx, {.workspace_id = ws, .id = current.id, .error_kind = task.error_kind,
                                                       .error = task.error, .result_payload = payload});
      break;
    case WorkerPRTaskStatus::kCancelled:
      after = deps.agent_tasks->CancelReviewedTask(
          ctx, {.workspace_id = ws, .id = current.id, .error = task.error, .result_payload = payload});
      break;
    case WorkerPRTaskStatus::kCleaned:
      // This may take two store steps, but the events below compare only the state before the
      // first with the final one.
      after = CleanLinkedPRAgentTask(ctx, deps, payload, current);
      break;
  }
  if (!after) return;
  if (!after->ok()) return LinkedWarn(deps, "sync linked PR agent task status: " + after->error().Message());
  tasks::PublishAgentTaskTransitionEvents(deps.agent_task_events, ctx, before, **after);
}

// The hook captures deps by value because it outlives this call and the argument may be a
// temporary. The sync does nothing if that copy has no agent-task store, so set the store up
// before installing.
void InstallLinkedPRAgentTaskSync(const PRTaskServices& deps) {
  deps.sync_linked_pr_agent_task = [deps](const base::Context& ctx, const store::WorkerPRTask& task) {
    SyncLinkedPRAgentTask(ctx, deps, task);
  };
}

}  // namespace velmar::server::prtasks
