#include "server/prtasks/pr_task_worker_run.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "clirunner/failure.h"
#include "server/prtasks/pr_task_checks.h"
#include "server/prtasks/pr_task_command.h"
#include "server/prtasks/pr_task_events.h"
#include "server/prtasks/pr_task_gate.h"
#include "server/prtasks/pr_task_publish.h"
#include "server/turns/turn_routes.h"

namespace velmar::server::prtasks {

namespace {

using store::WorkerPRTaskStatus;

std::string WorkerRunTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string WorkerRunLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool WorkerRunStatusIs(const store::WorkerPRTask& task, WorkerPRTaskStatus status) {
  return store::ParseWorkerPRTaskStatus(task.status) == status;
}

base::Error WorkerRunFieldType(const std::string& key, const char* type) {
  return base::Error::New("json: field \"" + key + "\" must be a " + type);
}

// Typed reads of the decoded request object; null counts as absent.
struct WorkerRunFields {
  const base::Json& j;
  base::Error Text(const std::string& key, std::string* out) const {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return WorkerRunFieldType(key, "string");
    *out = j[key].get<std::string>();
    return {};
  }
  base::Error Bool(const std::string& key, bool* out) const {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_boolean()) return WorkerRunFieldType(key, "boolean");
    *out = j[key].get<bool>();
    return {};
  }
  base::Error Int(const std::string& key, int64_t* out) const {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_number_integer()) return WorkerRunFieldType(key, "integer");
    *out = j[key].get<int64_t>();
    return {};
  }
  base::Error List(const std::string& key, std::vector<std::string>* out) const {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_array()) return WorkerRunFieldType(key, "list of strings");
    for (const auto& v : j[key]) {
      if (!v.is_string()) return WorkerRunFieldType(key, "list of strings");
      out->push_back(v.get<std::string>());
    }
    return {};
  }
};

const std::set<std::string>& WorkerRunKnownKeys() {
  static const std::set<std::string> kKeys = {
      "id", "issue_id", "title", "summary", "agent_id", "agent_name", "repo_root", "worktree_root", "branch",
      "base_branch", "allowed_paths", "forbidden_paths", "write_scope", "read_scope", "lock_keys", "risk_level",
      "task_id", "revision_feedback", "required_checks", "open_pr", "draft", "max_wait_seconds", "execution_mode",
      "docker_image", "docker_network", "docker_env_allowlist", "check_execution_mode", "check_docker_image",
      "check_docker_network", "auto_commit"};
  return kKeys;
}

std::string WorkerRunPromptCut(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.size() <= kPRTaskOutputLimit) return std::string(trimmed);
  return std::string(base::TruncateBytes(trimmed, kPRTaskOutputLimit)) + std::string(kPRTaskOutputTruncatedMarker);
}

// A status move of the run and its events; the moved task.
base::Result<store::WorkerPRTask> WorkerRunMove(const base::Context& ctx, const PRTaskServices& deps,
                                                const store::WorkerPRTask& task, WorkerPRTaskStatus status) {
  store::WorkerPRTaskUpdateOptions o;
  o.workspace_id = deps.CurrentWorkspaceID();
  o.id = task.id;
  o.status = std::string(ToString(status));
  store::WorkerPRTask moved = VELMAR_TRY(deps.worker_pr_tasks->UpdateStatus(ctx, o));
  PublishWorkerPRTaskStatusEvents(deps, task, moved);
  return moved;
}

struct WorkerRunPrepared {
  bool revision = false;
  std::optional<WorkerPRTaskRunResponse> early{};
  store::WorkerPRTask task{};
};

base::Result<WorkerRunPrepared> PrepareWorkerPRTaskForWorkerRun(const base::Context& ctx, const PRTaskServices& deps,
                                                                const WorkerPRTaskRunRequest& request) {
  WorkerRunPrepared out;
  const std::string task_id = WorkerRunTrim(request.task_id);
  if (!task_id.empty()) {
    out.revision = true;
    out.task = VELMAR_TRY(deps.worker_pr_tasks->Get(ctx, deps.CurrentWorkspaceID(), task_id));
    const store::WorkerPRTask& t = out.task;
    if (!WorkerRunStatusIs(t, WorkerPRTaskStatus::kRevisionRequested)) {
      return base::Error::New("task " + t.id + " is " + base::Quote(t.status) + ", want revision_requested");
    }
    const std::string agent = WorkerRunTrim(request.create.agent_id);
    if (!agent.empty() && agent != t.agent_id) {
      return base::Error::New("agent_id " + base::Quote(agent) + " does not match task agent " +
                              base::Quote(t.agent_id));
    }
    if (WorkerRunTrim(t.agent_id).empty()) return base::Error::New("task " + t.id + " has no agent_id");
    if (WorkerRunTrim(t.worktree_path).empty()) return base::Error::New("task " + t.id + " has no worktree_path");
    if (!IsDir(t.worktree_path)) return base::Error::New("task " + t.id + " worktree_path is not available");
    return out;
  }
  if (WorkerRunTrim(request.create.title).empty()) return base::Error::New("title required");
  if (WorkerRunTrim(request.create.agent_id).empty()) return base::Error::New("agent_id required");
  CreatedPRTaskWorktree created = VELMAR_TRY(CreateWorkerPRTaskWorktree(ctx, deps, request.create));
  PublishWorkerPRTaskEvent(
      deps, "worker_pr_task.created",
      {PRTaskEventText("repo_root", created.repo_root), PRTaskEventBool("orchestrated", true)}, created.task);
  SyncLinkedPRAgentTaskForPRTask(ctx, deps, created.task);
  WorkerPRTaskScheduleInput input;
  input.allowed_paths = request.create.allowed_paths;
  input.write_scope = request.create.write_scope;
  input.read_scope = request.create.read_scope;
  input.lock_keys = request.create.lock_keys;
  input.required_checks = request.required_checks;
  input.risk_level = request.create.risk_level;
  WorkerPRTaskGateResult gate = VELMAR_TRY(ScheduleWorkerPRTaskForRun(ctx, deps, created.task, input));
  if (gate.stop) {
    WorkerPRTaskRunResponse early;
    early.task = gate.stop->task;
    early.worker_status = gate.stop->worker_status;
    early.next_step = gate.stop->next_step;
    out.early = std::move(early);
    return out;
  }
  out.task = VELMAR_TRY(WorkerRunMove(ctx, deps, gate.task, WorkerPRTaskStatus::kAssigned));
  return out;
}

}  // namespace

std::string WorkerPRTaskRunResponseJson(const WorkerPRTaskRunResponse& r) {
  std::string out = "{\"task\":" + store::WorkerPRTaskJson(r.task);
  auto add = [&out](const char* key, const std::string& value, bool omit_empty) {
    if (omit_empty && value.empty()) return;
    out += ",\"" + std::string(key) + "\":" + base::Json(value).dump();
  };
  add("worker_status", r.worker_status, false);
  add("worker_error", r.worker_error, true);
  add("checks_status", r.checks_status, true);
  add("pr_url", r.pr_url, true);
  add("next_step", r.next_step, false);
  return out + "}";
}

base::Result<WorkerPRTaskRunRequest> DecodeWorkerPRTaskRunRequest(std::string_view body) {
  base::Json j = base::Json::object();
  if (!base::TrimSpace(body).empty()) {
    j = VELMAR_TRY(base::ParseJson(body));
    if (!j.is_object()) return base::Error::New("json: cannot unmarshal into an object");
  }
  for (const auto& [key, value] : j.items()) {
    if (!WorkerRunKnownKeys().contains(key)) return base::Error::New("json: unknown field \"" + key + "\"");
  }
  const WorkerRunFields f{j};
  WorkerPRTaskRunRequest r;
  WorkerPRTaskCreateRequest& c = r.create;
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &c.id}, {"issue_id", &c.issue_id}, {"title", &c.title}, {"summary", &c.summary},
           {"agent_id", &c.agent_id}, {"agent_name", &c.agent_name}, {"repo_root", &c.repo_root},
           {"worktree_root", &c.worktree_root}, {"branch", &c.branch}, {"base_branch", &c.base_branch},
           {"risk_level", &c.risk_level}, {"task_id", &r.task_id}, {"revision_feedback", &r.revision_feedback},
           {"execution_mode", &r.execution_mode}, {"docker_image", &r.docker_image},
           {"docker_network", &r.docker_network}, {"check_execution_mode", &r.check_execution_mode},
           {"check_docker_image", &r.check_docker_image}, {"check_docker_network", &r.check_docker_network}}) {
    VELMAR_RETURN_IF_ERROR(f.Text(key, out));
  }
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::vector<std::string>*>>{
           {"allowed_paths", &c.allowed_paths}, {"forbidden_paths", &c.forbidden_paths},
           {"write_scope", &c.write_scope}, {"read_scope", &c.read_scope}, {"lock_keys", &c.lock_keys},
           {"required_checks", &r.required_checks}, {"docker_env_allowlist", &r.docker_env_allowlist}}) {
    VELMAR_RETURN_IF_ERROR(f.List(key, out));
  }
  VELMAR_RETURN_IF_ERROR(f.Bool("open_pr", &r.open_pr));
  VELMAR_RETURN_IF_ERROR(f.Bool("draft", &r.draft));
  VELMAR_RETURN_IF_ERROR(f.Bool("auto_commit", &r.auto_commit));
  VELMAR_RETURN_IF_ERROR(f.Int("max_wait_seconds", &r.max_wait_seconds));
  c.issue_id = WorkerRunTrim(c.issue_id);
  return r;
}

std::chrono::seconds WorkerTurnWait(int64_t max_wait_seconds) {
  if (max_wait_seconds <= 0) return kWorkerTurnDefaultWait;
  return std::chrono::seconds(std::min<int64_t>(max_wait_seconds, kWorkerTurnMaxWait.count()));
}

bool IsStaleCLISessionError(const base::Error& err) { return err && clirunner::IsStaleCLISessionText(err.Message()); }

std::string IndentForPrompt(std::string_view text, std::string_view prefix) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string out;
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    if (!out.empty()) out += "\n";
    out += std::string(prefix) + std::string(trimmed.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string BuildWorkerPRTaskPrompt(const store::WorkerPRTask& task, const WorkerPRTaskRunRequest& request,
                                    std::string_view main_checkout) {
  std::string p = "You are executing a velmar worker PR task.\n\n";
  p += "Task title: " + task.title + "\n";
  if (!base::TrimSpace(task.summary).empty()) p += "Task summary:\n" + WorkerRunTrim(task.summary) + "\n\n";
  const bool revision = WorkerRunStatusIs(task, WorkerPRTaskStatus::kRevisionRequested) ||
                        !base::TrimSpace(request.revision_feedback).empty();
  if (revision) {
    p += "Revision mode:\n";
    p += "- Continue in this worktree and this task-scoped CLI session; do not start a new branch or pull request.\n";
    p += "- Requested revision:\n" + IndentForPrompt(request.revision_feedback, "  ") + "\n";
    if (!base::TrimSpace(task.last_check_output).empty()) {
      p += "- Previous check output summary:\n" + IndentForPrompt(WorkerRunPromptCut(task.last_check_output), "  ") +
           "\n";
    }
    p += "\n";
  }
  p += "Workspace rules:\n";
  p += "- Edit only inside the task worktree: " + task.worktree_path + "\n";
  p += "- Do not edit the operator's main checkout (" + std::string(main_checkout) + ") or any other checkout.\n";
  p += "- Do not touch these forbidden paths:\n";
  const std::vector<std::string>& forbidden =
      task.forbidden_paths.empty() ? DefaultWorkerPRTaskForbiddenPaths() : task.forbidden_paths;
  for (const std::string& f : forbidden) p += "  - " + f + "\n";
  if (!task.allowed_paths.empty()) {
    p += "- Stay inside these allowed paths:\n";
    for (const std::string& a : task.allowed_paths) p += "  - " + a + "\n";
  }
  p += "- Keep the change small: a soft limit of about 10 files and 300 changed lines.\n";
  p += "- Make exactly one git commit in the worktree whose first line is the task title.\n";
  p += "- Do not push, open, merge, close or delete branches; the control path does that.\n\n";
  p += "Required checks to run before reporting:\n";
  if (request.required_checks.empty()) {
    p += "- git diff --check\n";
  } else {
    for (const std::string& c : request.required_checks) p += "- " + c + "\n";
  }
  p += "\nIn your final response, list the changed files, the checks you ran, whether the worktree is committed "
       "and clean, and any blockers.\n";
  return p;
}

clirunner::DockerExecutionConfig DockerExecutionConfigForTask(const store::WorkerPRTask& task,
                                                              const WorkerPRTaskRunRequest& request) {
  clirunner::DockerExecutionConfig c;
  c.image = WorkerRunTrim(request.docker_image);
  c.container_name = "velmar-worker-" + SlugPart(task.id);
  c.host_work_dir = task.worktree_path;
  c.container_work_dir = "/workspace";
  c.network = WorkerRunTrim(request.docker_network);
  c.env_allowlist = request.docker_env_allowlist;
  c.env = {{"VELMAR_WORKTREE", "/workspace"}};
  return c;
}

base::Result<runtime::TurnSummary> RunWorkerPRTaskTurn(const base::Context& worker_ctx, const PRTaskServices& deps,
                                                       const std::string& prompt, const store::WorkerPRTask& task) {
  const base::Context traced = turns::WithMessageTraceSettings(worker_ctx, deps.settings_path);
  base::Result<runtime::TurnSummary> first =
      deps.sup->RunTurn(clirunner::WithTaskSession(traced, task.cli_session_id), task.agent_id, prompt);
  if (first.ok() || !IsStaleCLISessionError(first.error()) || WorkerRunTrim(task.cli_session_id).empty()) {
    return first;
  }
  store::WorkerPRTaskSessionUpdateOptions o;
  o.workspace_id = deps.CurrentWorkspaceID();
  o.id = task.id;
  o.cli_provider = task.cli_provider;
  o.increment_fresh_fallback = true;
  (void)deps.worker_pr_tasks->UpdateTaskSession(base::WithoutCancel(worker_ctx), o);
  return deps.sup->RunTurn(clirunner::WithTaskSession(traced, ""), task.agent_id, prompt);
}

base::Result<WorkerPRTaskRunResponse> RunWorkerPRTaskWithWorker(const base::Context& ctx, const PRTaskServices& deps,
                                                                const WorkerPRTaskRunRequest& request) {
  const std::string mode = WorkerRunLower(WorkerRunTrim(request.execution_mode));
  if (!mode.empty() && mode != "host" && mode != "docker") {
    return base::Error::New("unsupported execution_mode " + base::Quote(request.execution_mode));
  }
  if (mode == "docker") VELMAR_RETURN_IF_ERROR(ValidateWorkerDockerRuntime(ctx));
  WorkerRunPrepared prepared = VELMAR_TRY(PrepareWorkerPRTaskForWorkerRun(ctx, deps, request));
  if (prepared.early) return *prepared.early;
  store::WorkerPRTask task = prepared.task;
  WorkerPRTaskRunResponse resp;
  if (task.scheduler_decision == kSchedulerDecisionBlocked) {
    resp.task = task;
    resp.worker_status = "blocked";
    resp.next_step = "Wait for blocking task cleanup or recheck schedules before retrying this revision.";
    return resp;
  }
  base::CancellableContext deadline = base::WithTimeout(ctx, WorkerTurnWait(request.max_wait_seconds));
  base::Context worker_ctx = clirunner::WithWorkDir(deadline.ctx, task.worktree_path);
  if (WorkerRunTrim(task.cli_session_id).empty()) worker_ctx = clirunner::WithFreshSession(worker_ctx);
  if (mode == "docker") {
    worker_ctx = clirunner::WithDockerExecution(worker_ctx, DockerExecutionConfigForTask(task, request));
  }
  const std::string prompt = BuildWorkerPRTaskPrompt(task, request, PRTaskMainCheckout(deps));
  task = VELMAR_TRY(WorkerRunMove(ctx, deps, task, WorkerPRTaskStatus::kRunning));

  base::Result<runtime::TurnSummary> turn = RunWorkerPRTaskTurn(worker_ctx, deps, prompt, task);
  if (!turn.ok()) {
    std::string kind = "worker_failed";
    const base::Error worker_err = worker_ctx.Err();
    if (worker_err && worker_err.Is(base::kErrDeadlineExceeded)) {
      kind = "worker_timeout";
    } else if (worker_err) {
      kind = "cancelled";
    } else if (std::optional<clirunner::FailureError> f = clirunner::AsFailureError(turn.error());
               f && !f->kind.empty()) {
      kind = f->kind;
    }
    deadline.cancel();
    resp.task = MarkWorkerPRTaskActionFailed(base::WithoutCancel(ctx), deps, kind, turn.error().Message(), task);
    resp.worker_status = "failed";
    resp.worker_error = turn.error().Message();
    resp.next_step = "Inspect the worker failure, then retry in a fresh worktree or clean up this task.";
    return resp;
  }
  deadline.cancel();
  const auto& extra = turn->context_breakdown.extra;
  if (auto it = extra.find("task_cli_session_id"); it != extra.end() && !base::TrimSpace(it->second).empty()) {
    store::WorkerPRTaskSessionUpdateOptions o;
    o.workspace_id = deps.CurrentWorkspaceID();
    o.id = task.id;
    o.cli_session_id = WorkerRunTrim(it->second);
    o.cli_provider = WorkerRunTrim(turn->context_breakdown.provider);
    VELMAR_TRY(deps.worker_pr_tasks->UpdateTaskSession(ctx, o));
  }
  task = VELMAR_TRY(deps.worker_pr_tasks->Get(ctx, deps.CurrentWorkspaceID(), task.id));
  const PRTaskCheckSettings checks{request.check_execution_mode, request.check_docker_image,
                                   request.check_docker_network};
  task = VELMAR_TRY(RunWorkerPRTaskChecksWithOptions(ctx, deps, checks, task));

  if (request.auto_commit && WorkerRunStatusIs(task, WorkerPRTaskStatus::kChecksFailed) &&
      task.error_kind == "uncommitted_changes") {
    PRTaskCheckStep commit = AutoCommitWorkerPRTaskChanges(ctx, task.changed_files, task);
    if (commit.error) {
      resp.task = UpdateTaskChecksFailed(ctx, deps, task.changed_files, "auto_commit_failed",
                                         commit.output + "\n" + commit.error.Message(), task);
      resp.worker_status = "completed";
      resp.worker_error = commit.error.Message();
      resp.checks_status = "failed";
      resp.next_step = "Auto-commit failed. Inspect the worktree before retrying or cleaning up.";
      return resp;
    }
    task = VELMAR_TRY(deps.worker_pr_tasks->Get(ctx, deps.CurrentWorkspaceID(), task.id));
    task = VELMAR_TRY(RunWorkerPRTaskChecksWithOptions(ctx, deps, checks, task));
    if (task.last_check_status == "passed") {
      store::WorkerPRTaskUpdateOptions o;
      o.workspace_id = deps.CurrentWorkspaceID();
      o.id = task.id;
      o.last_check_status = task.last_check_status;
      o.last_check_output = WorkerRunTrim("auto_commit:\n" + commit.output + "\n\n" + task.last_check_output);
      task = VELMAR_TRY(deps.worker_pr_tasks->UpdateStatus(ctx, o));
      SyncLinkedPRAgentTaskForPRTask(ctx, deps, task);
    }
  }

  resp.task = task;
  resp.worker_status = "completed";
  resp.checks_status = task.last_check_status;
  if (WorkerRunStatusIs(task, WorkerPRTaskStatus::kChecksFailed)) {
    resp.next_step = "Checks failed. Inspect last_check_output and decide whether to retry or clean up.";
  } else if (request.open_pr && WorkerRunStatusIs(task, WorkerPRTaskStatus::kReadyToPush)) {
    PRTaskActionOutcome opened = OpenWorkerPRTaskPR(ctx, deps, "", "", request.draft, task);
    resp.task = opened.task;
    if (!opened.error) {
      resp.pr_url = opened.task.pr_url;
      resp.next_step = "PR opened. Run first-pass review, then ask the user for merge approval.";
    } else {
      resp.checks_status = "passed";
      resp.worker_error = opened.error.Message();
      resp.next_step =
          "Checks passed but PR creation is waiting on an external dependency. Retry open_pr_for_task when "
          "network/GitHub recovers.";
    }
  } else if (prepared.revision) {
    resp.next_step = "Review the revision diff and update the existing PR after approval.";
  } else {
    resp.next_step = "Review changed_files and open a PR manually after approval.";
  }
  return resp;
}

}  // namespace velmar::server::prtasks
