/*
 * Serves the agent-task endpoints by turning each request into calls on the task store and
 * answering with the resulting task or an error. A request body is decoded first into typed fields
 * plus raw JSON text, so payloads reach the store as the client wrote them. A patch reads the
 * task, applies one transition and hands both versions to the event code, which announces what
 * differs. A run request passes a chain of guards, starts a run in the store, builds the prompt
 * from it and leaves the turn to the background. Cancelling also reaches the set of running scout
 * turns.
 */
#include "server/tasks/agent_task_routes.h"

#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agenttasks/policy.h"
#include "agenttasks/scout_prompt.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"
#include "server/tasks/agent_task_events.h"
#include "server/tasks/scout_task_execution.h"

namespace velmar::server::tasks {

namespace {

constexpr std::string_view kAgentTaskStoreUnavailable = "agent task store unavailable";
constexpr int64_t kAgentTaskDefaultListLimit = 50;

// A decoded body with its raw members, for payloads kept byte for byte.
struct AgentTaskBody {
  JsonBodyFields fields;
  std::vector<base::RawMember> raw;

  // The raw text of the key's last occurrence; "" when absent.
  std::string Raw(std::string_view key) const {
    std::string out;
    for (const base::RawMember& m : raw) {
      if (m.key == key) out = std::string(m.value);
    }
    return out;
  }
};

// Reads the same body twice, once for typed fields and once for raw members. The callers answer
// any error from here with 400 "invalid JSON", so the error texts stay inside the server.
// empty_is_object lets an empty body count as one without fields, which the run route needs.
base::Result<AgentTaskBody> DecodeAgentTaskBody(const httpserver::Request& req, bool empty_is_object) {
  if (req.BodyTooLarge()) return base::Error::New("http: request body too large");
  const bool empty = base::TrimSpace(req.Body()).empty();
  if (empty && !empty_is_object) return base::Error::New("EOF");
  base::Result<JsonBodyFields> fields = JsonBodyFields::Decode(req);
  if (!fields.ok()) return fields.error();
  std::vector<base::RawMember> raw;
  // An empty body or a literal null has no members to collect, so raw stays empty and Raw gives ""
  // for each key.
  if (!empty && base::TrimSpace(req.Body()) != "null") {
    base::Result<std::vector<base::RawMember>> members = base::RawObjectMembers(req.Body());
    if (!members.ok()) return members.error();
    raw = std::move(*members);
  }
  return AgentTaskBody{std::move(*fields), std::move(raw)};
}

// Stops at the first field of the wrong type and leaves o partly filled, so the options are usable
// only if no error comes back. Values are not judged here; that is left to the policy in
// HandleCreateAgentTask.
base::Error DecodeAgentTaskCreateOptions(const AgentTaskBody& body, store::AgentTaskCreateOptions* o) {
  const JsonBodyFields& f = body.fields;
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"id", &o->id},
           {"idempotency_key", &o->idempotency_key},
           {"dedupe_key", &o->dedupe_key},
           {"type", &o->type},
           {"title", &o->title},
           {"goal", &o->goal},
           {"reason", &o->reason},
           {"mode", &o->mode},
           {"priority", &o->priority},
           {"created_by_agent_id", &o->created_by_agent_id},
           {"runner_agent_id", &o->runner_agent_id},
           {"parent_task_id", &o->parent_task_id},
           {"linked_pr_task_id", &o->linked_pr_task_id}}) {
    VELMAR_RETURN_IF_ERROR(f.Text(key, out));
  }
  VELMAR_RETURN_IF_ERROR(f.Integer("timeout_seconds", &o->timeout_seconds));
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::vector<std::string>*>>{
           {"lock_keys", &o->lock_keys},
           {"resource_keys", &o->resource_keys},
           {"read_scope", &o->read_scope},
           {"write_scope", &o->write_scope},
           {"allowed_tools", &o->allowed_tools},
           {"forbidden_tools", &o->forbidden_tools}}) {
    std::optional<std::vector<std::string>> list;
    VELMAR_RETURN_IF_ERROR(f.TextList(key, &list));
    *out = list.value_or(std::vector<std::string>{});
  }
  // Taken as text rather than through the parsed fields, so {"b":1,"a":2} keeps its key order.
  o->input_payload = body.Raw("input_payload");
  return {};
}

// The two optionals separate an absent field from an empty one: an empty scheduler_decision
// unblocks the task, while an absent one asks for nothing. For the plain strings absent and empty
// mean the same. Which of them are used depends on the transition.
struct AgentTaskPatchRequest {
  std::optional<std::string> status;
  std::optional<std::string> scheduler_decision;
  std::string blocked_by_task_id, blocked_reason, run_id, provider, cli_session_id, agent_run_id, trigger, error_kind,
      error;
  std::string input_payload, result_payload, usage;  // raw JSON
};

base::Error DecodeAgentTaskPatch(const AgentTaskBody& body, AgentTaskPatchRequest* p) {
  const JsonBodyFields& f = body.fields;
  VELMAR_RETURN_IF_ERROR(f.Text("status", &p->status));
  VELMAR_RETURN_IF_ERROR(f.Text("scheduler_decision", &p->scheduler_decision));
  for (auto [key, out] :
       std::initializer_list<std::pair<std::string_view, std::string*>>{{"blocked_by_task_id", &p->blocked_by_task_id},
                                                                        {"blocked_reason", &p->blocked_reason},
                                                                        {"run_id", &p->run_id},
                                                                        {"provider", &p->provider},
                                                                        {"cli_session_id", &p->cli_session_id},
                                                                        {"agent_run_id", &p->agent_run_id},
                                                                        {"trigger", &p->trigger},
                                                                        {"error_kind", &p->error_kind},
                                                                        {"error", &p->error}}) {
    VELMAR_RETURN_IF_ERROR(f.Text(key, out));
  }
  p->input_payload = body.Raw("input_payload");
  p->result_payload = body.Raw("result_payload");
  p->usage = body.Raw("usage");
  return {};
}

// The store already renders a task as JSON text, so the array is joined by hand instead of being
// parsed and dumped again. No tasks give "[]", not null.
std::string AgentTaskListJson(const std::vector<store::AgentTask>& tasks) {
  std::string out = "[";
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ',';
    out += store::AgentTaskJson(tasks[i]);
  }
  out += ']';
  return out;
}

// "" and "0" mean the default; anything but a whole number >= 0 is refused.
std::optional<int64_t> ParseAgentTaskListLimit(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return kAgentTaskDefaultListLimit;
  // from_chars takes a minus sign but no plus, so one plus is removed by hand; "+5" gives 5 and
  // "++5" is refused.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: for "1.5" parsing stops at the dot. A number too large
  // for int64 fails through ec. There is no upper bound beyond that, so 5000 is passed on as it
  // is.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 0) return std::nullopt;
  return v == 0 ? kAgentTaskDefaultListLimit : v;
}

// Needs p.scheduler_decision to be set, as it is read without a check. After trimming, an empty
// decision unblocks, "blocked" blocks with the given reason and blocking task, and other text is
// refused.
base::Result<store::AgentTask> ApplyAgentTaskSchedulerDecision(const TaskServices& deps, const base::Context& ctx,
                                                               const std::string& workspace_id, const std::string& id,
                                                               const AgentTaskPatchRequest& p) {
  const std::string decision(base::TrimSpace(*p.scheduler_decision));
  if (decision.empty()) return deps.agent_tasks->UnblockTask(ctx, {.workspace_id = workspace_id, .id = id});
  if (decision == "blocked") {
    return deps.agent_tasks->BlockTask(ctx, {.workspace_id = workspace_id,
                                             .id = id,
                                             .blocked_by_task_id = p.blocked_by_task_id,
                                             .blocked_reason = p.blocked_reason});
  }
  return base::Error::New("unsupported scheduler_decision " + base::Quote(decision));
}

// Needs p.status to be set. Maps the wanted status to the store call that performs that
// transition, and the store decides whether the task may make it. The calls that also return a run
// have it dropped here, since the reply and the events use only the task.
base::Result<store::AgentTask> ApplyAgentTaskStatus(const TaskServices& deps, const base::Context& ctx,
                                                    const std::string& workspace_id, const store::AgentTask& before,
                                                    const AgentTaskPatchRequest& p) {
  const std::string status(base::TrimSpace(*p.status));
  const std::string& id = before.id;
  using store::AgentTaskStatus;
  const std::optional<AgentTaskStatus> wanted = store::ParseAgentTaskStatus(status);
  // An unknown status leaves wanted empty, and an empty optional equals none of the values
  // compared below, so it falls through to the last return.
  if (wanted == AgentTaskStatus::kCleaned) {
    return deps.agent_tasks->CleanTask(ctx, {.workspace_id = workspace_id, .id = id});
  }
  if (wanted == AgentTaskStatus::kRunning) {
    // The policy is asked before the store, so a task type that cannot be run, such as research,
    // is refused without a run being created.
    if (base::Error refused = agenttasks::DefaultPolicyRegistry().ValidateStart(before)) return refused;
    store::AgentTaskStartOptions o;
    o.workspace_id = workspace_id;
    o.id = id;
    o.provider = p.provider;
    o.cli_session_id = p.cli_session_id;
    o.agent_run_id = p.agent_run_id;
    o.trigger = p.trigger;
    o.input_payload = p.input_payload;
    base::Result<store::AgentTaskWithRun> started = deps.agent_tasks->StartTask(ctx, o);
    if (!started.ok()) return started.error();
    return std::move(started->task);
  }
  if (wanted == AgentTaskStatus::kCancelled) {
    base::Result<store::AgentTaskWithRun> cancelled = deps.agent_tasks->CancelTask(
        ctx, {.workspace_id = workspace_id, .id = id, .run_id = p.run_id, .error = p.error});
    // Only a cancellation the store accepted goes on to end the turn; a refused one leaves it
    // running. With the cancellation recorded first, the ended turn finds its task already
    // cancelled.
    if (!cancelled.ok()) return cancelled.error();
    // A scout run of this task that the daemon is executing ends now: its
    // turn must not go on filing issues for a cancelled task.
    deps.scout_runs.CancelTask(id);
    return std::move(cancelled->task);
  }
  if (wanted == AgentTaskStatus::kCompleted) {
    base::Result<store::AgentTaskWithRun> done =
        deps.agent_tasks->CompleteTask(ctx, {.workspace_id = workspace_id,
                                             .id = id,
                                             .run_id = p.run_id,
                                             .result_payload = p.result_payload,
                                             .usage = p.usage});
    if (!done.ok()) return done.error();
    return std::move(done->task);
  }
  if (wanted == AgentTaskStatus::kFailed) {
    base::Result<store::AgentTaskWithRun> failed = deps.agent_tasks->FailTask(ctx, {.workspace_id = workspace_id,
                                                                                    .id = id,
                                                                                    .run_id = p.run_id,
                                                                                    .error_kind = p.error_kind,
                                                                                    .error = p.error,
                                                                                    .result_payload = p.result_payload,
                                                                                    .usage = p.usage});
    if (!failed.ok()) return failed.error();
    return std::move(failed->task);
  }
  // Reached by real statuses with no direct route, such as waiting_review, and by unknown text
  // alike. The error kind is what turns the reply into 409 rather than 400.
  return base::Error::Of(store::kErrInvalidAgentTaskTransition,
                         std::string(store::kErrInvalidAgentTaskTransition.text) +
                             ": public API does not support direct transition to " + status);
}

void HandleListAgentTasks(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<int64_t> limit = ParseAgentTaskListLimit(req.QueryValue("limit"));
  if (!limit) return WriteError(rw, 400, "invalid limit");
  store::AgentTaskListOptions o;
  o.workspace_id = deps.CurrentWorkspaceID();
  o.type = req.QueryValue("type");
  o.status = req.QueryValue("status");
  o.scheduler_decision = req.QueryValue("scheduler_decision");
  o.runner_agent_id = req.QueryValue("runner_agent_id");
  o.parent_task_id = req.QueryValue("parent_task_id");
  o.query = req.QueryValue("q");
  o.limit = *limit;
  base::Result<std::vector<store::AgentTask>> tasks = deps.agent_tasks->List(req.Context(), o);
  if (!tasks.ok()) return WriteStoreError(rw, tasks.error(), kStoreTextOnly);
  WriteJSONText(rw, AgentTaskListJson(*tasks));
}

void HandleCreateAgentTask(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<AgentTaskBody> body = DecodeAgentTaskBody(req, false);
  store::AgentTaskCreateOptions opts;
  // The decoder's returned error counts as true when it holds one. The order matters: *body may be
  // read only after body.ok().
  if (!body.ok() || DecodeAgentTaskCreateOptions(*body, &opts)) return WriteError(rw, 400, "invalid JSON");
  // Set after decoding and not read from the body, so a client cannot pick the workspace.
  opts.workspace_id = deps.CurrentWorkspaceID();
  // The policy fills and overrides options by task type: a scout sent with mode "write" and no
  // timeout comes out as "read_only" with 900 seconds.
  base::Result<store::AgentTaskCreateOptions> normalized =
      agenttasks::DefaultPolicyRegistry().NormalizeCreate(std::move(opts));
  if (!normalized.ok()) return WriteError(rw, 400, normalized.error().Message());
  base::Result<store::AgentTask> task = deps.agent_tasks->Create(req.Context(), std::move(*normalized));
  if (!task.ok()) return WriteError(rw, 400, task.error().Message());
  // Also sent when a known idempotency_key makes the store hand back the earlier task.
  PublishAgentTaskEvent(deps.agent_task_events, req.Context(), "agent.task.created", *task);
  rw.WriteHeader(201);
  WriteJSONText(rw, store::AgentTaskJson(*task));
}

void HandleGetAgentTask(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<store::AgentTask> task =
      deps.agent_tasks->Get(req.Context(), deps.CurrentWorkspaceID(), req.PathValue("id"));
  if (!task.ok()) return WriteStoreErrorByKind(rw, task.error());
  WriteJSONText(rw, store::AgentTaskJson(*task));
}

// One request makes one transition. The task is read first, then changed, and the two versions are
// compared for the events; a request that changes nothing still gets the task back but announces
// nothing.
void HandlePatchAgentTask(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<AgentTaskBody> body = DecodeAgentTaskBody(req, false);
  AgentTaskPatchRequest p;
  if (!body.ok() || DecodeAgentTaskPatch(*body, &p)) return WriteError(rw, 400, "invalid JSON");
  // Tests for presence, not content, so a status next to an empty scheduler_decision is refused
  // too.
  if (p.status && p.scheduler_decision) {
    return WriteError(rw, 400, "status and scheduler_decision cannot be changed in one request");
  }
  const std::string workspace_id = deps.CurrentWorkspaceID();
  // This copy answers 404 for a missing task, feeds the policy check on a start and is the
  // baseline for the events, so it must be read before the change.
  base::Result<store::AgentTask> before = deps.agent_tasks->Get(req.Context(), workspace_id, req.PathValue("id"));
  if (!before.ok()) return WriteStoreErrorByKind(rw, before.error());
  base::Result<store::AgentTask> after = base::Error::New("status or scheduler_decision required");
  if (p.scheduler_decision) {
    after = ApplyAgentTaskSchedulerDecision(deps, req.Context(), workspace_id, before->id, p);
  } else if (p.status) {
    after = ApplyAgentTaskStatus(deps, req.Context(), workspace_id, *before, p);
  } else {
    return WriteError(rw, 400, "status or scheduler_decision required");
  }
  if (!after.ok()) return WriteAgentTaskTransitionError(rw, after.error());
  PublishAgentTaskTransitionEvents(deps.agent_task_events, req.Context(), *before, *after);
  WriteJSONText(rw, store::AgentTaskJson(*after));
}

// Starts a scout run and answers before its turn ends. The guards come in a fixed order, body,
// existence, type, block, policy, the task's own run, then shared resources, and the first that
// fails picks the reply. Until StartTask nothing has been changed.
void HandleRunAgentTask(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<AgentTaskBody> body = DecodeAgentTaskBody(req, true);
  std::string provider, trigger;
  if (!body.ok() || body->fields.Text("provider", &provider) || body->fields.Text("trigger", &trigger)) {
    return WriteError(rw, 400, "invalid JSON");
  }
  const base::Context& ctx = req.Context();
  const std::string workspace_id = deps.CurrentWorkspaceID();
  base::Result<store::AgentTask> before = deps.agent_tasks->Get(ctx, workspace_id, req.PathValue("id"));
  if (!before.ok()) return WriteStoreErrorByKind(rw, before.error());
  if (before->type != agenttasks::kTaskTypeScout) {
    return WriteError(rw, 400, "run_agent_task currently supports scout tasks only");
  }
  if (before->scheduler_decision == "blocked") return WriteError(rw, 409, "agent task is scheduler-blocked");
  if (base::Error refused = agenttasks::DefaultPolicyRegistry().ValidateStart(*before)) {
    return WriteError(rw, 400, refused.Message());
  }
  base::Result<std::optional<store::AgentTaskRun>> active =
      deps.agent_tasks->ActiveRunForTask(ctx, workspace_id, before->id);
  if (!active.ok()) return WriteStoreError(rw, active.error(), kStoreTextOnly);
  if (*active && (*active)->status == store::ToString(store::AgentTaskRunStatus::kRunning)) {
    return WriteError(rw, 409, "agent task already has an active run");
  }
  // Another task can hold the same resource: two scouts with runner scout-1 both have the key
  // "agent:scout-1", so the second is refused while the first one's run is running.
  if (!before->resource_keys.empty()) {
    base::Result<std::vector<store::AgentTaskRun>> busy =
        deps.agent_tasks->ActiveRunsByResource(ctx, workspace_id, before->resource_keys);
    if (!busy.ok()) return WriteStoreError(rw, busy.error(), kStoreTextOnly);
    for (const store::AgentTaskRun& r : *busy) {
      if (r.status == store::ToString(store::AgentTaskRunStatus::kRunning)) {
        return WriteError(rw, 409, "agent task resource is already running");
      }
    }
  }
  provider = std::string(base::TrimSpace(provider));
  // A provider in the request wins over the one in the task's payload; blanks count as not given.
  if (provider.empty()) provider = ScoutProviderFromPayload(before->input_payload);
  store::AgentTaskStartOptions start;
  start.workspace_id = workspace_id;
  start.id = before->id;
  start.provider = provider;
  start.trigger = std::string(base::TrimSpace(trigger));
  start.input_payload = before->input_payload;
  base::Result<store::AgentTaskWithRun> started = deps.agent_tasks->StartTask(ctx, start);
  if (!started.ok()) return WriteAgentTaskTransitionError(rw, started.error());
  // Published before the prompt is built, so that a failure below is announced as a second step,
  // from running to failed.
  PublishAgentTaskTransitionEvents(deps.agent_task_events, ctx, *before, started->task);
  // The prompt carries the run's id in its issue_source line, so it cannot be built before the run
  // exists.
  base::Result<std::string> prompt = agenttasks::BuildScoutPrompt(started->task, started->run);
  if (!prompt.ok()) {
    store::AgentTaskFailOptions fail;
    fail.workspace_id = workspace_id;
    fail.id = started->task.id;
    fail.run_id = started->run.id;
    fail.error_kind = "scout_prompt_error";
    fail.error = prompt.error().Message();
    fail.result_payload = "{}";
    // Without this the task would stay running with no turn behind it, and the guards above would
    // answer 409 to further run requests. The client gets the prompt's error even if recording the
    // failure does not succeed.
    base::Result<store::AgentTaskWithRun> failed = deps.agent_tasks->FailTask(ctx, fail);
    if (failed.ok()) PublishAgentTaskTransitionEvents(deps.agent_task_events, ctx, started->task, failed->task);
    return WriteError(rw, 500, prompt.error().Message());
  }
  // From here the turn goes on in the background; the reply below shows the status from the start,
  // not the outcome.
  StartScoutAgentTask(deps, workspace_id, *prompt, started->task, started->run);
  base::OrderedJson answer;
  answer["task_id"] = started->task.id;
  answer["run_id"] = started->run.id;
  answer["status"] = started->task.status;
  WriteJSON(rw, answer);
}

}  // namespace

// The rows and the needs they refer to are static, so the returned span stays valid after the
// call. Reading takes the observe scope and changing takes control; the run route also needs the
// supervisor, as it starts a turn.
std::span<const RouteRow<TaskServices>> AgentTaskRoutes() {
  static constexpr std::array<Need, 2> kNeedsAgentTaskStore = Needs(kAgentTaskStore, kAgentTaskStoreUnavailable);
  static constexpr RouteRow<TaskServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/agent-tasks",
       .scope = AuthScope::kObserve,
       .needs = kNeedsAgentTaskStore,
       .serve = HandleListAgentTasks},
      {.method = "POST",
       .pattern = "/v1/agent-tasks",
       .scope = AuthScope::kControl,
       .needs = kNeedsAgentTaskStore,
       .serve = HandleCreateAgentTask,
       .max_body_bytes = kAgentTaskBodyLimit},
      {.method = "GET",
       .pattern = "/v1/agent-tasks/{id}",
       .scope = AuthScope::kObserve,
       .needs = kNeedsAgentTaskStore,
       .serve = HandleGetAgentTask},
      {.method = "PATCH",
       .pattern = "/v1/agent-tasks/{id}",
       .scope = AuthScope::kControl,
       .needs = kNeedsAgentTaskStore,
       .serve = HandlePatchAgentTask,
       .max_body_bytes = kAgentTaskBodyLimit},
      {.method = "POST",
       .pattern = "/v1/agent-tasks/{id}/run",
       .scope = AuthScope::kControl,
       .needs = {{{kAgentTaskStore, kAgentTaskStoreUnavailable}, {kSupervisor, "supervisor unavailable"}}},
       .serve = HandleRunAgentTask,
       .max_body_bytes = kAgentTaskBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::tasks
