/*
 * Decides whether a scout task could run automatically, without starting one, and turns the
 * verdict into JSON and stored decisions. Request fields are completed from the stored task, then
 * a series of guards checks them against the policy, a shared listing of scout tasks and the
 * active runs. A failed guard adds its message to the reasons, and an empty reasons list is what
 * makes the verdict "would_run". The guards read the policy and the check time from the response
 * itself, so both must be set before they run. The scheduled pass sends queued scout tasks through
 * this same evaluation at one common time and records the outcomes.
 */
#include "server/tasks/scout_automation_guards.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "server/tasks/scout_round.h"
#include "server/tasks/scout_task_execution.h"
#include "server/tasks/task_services.h"

namespace velmar::server::tasks {

namespace {

// Used both to build a topic's lock key and to recognise one when a topic is read back from lock
// keys, so both directions must share this exact text.
constexpr const char* kScoutTopicLockPrefix = "scout:topic:";
// The daily counts, the cooldown and the topic lock are worked out from a listing requested with
// this limit, so it bounds how far back they can see.
constexpr int64_t kScoutGuardListLimit = 500;

std::string ScoutGuardTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The text under key of a JSON object payload, trimmed; empty otherwise.
std::string ScoutPayloadText(const std::string& payload, const char* key) {
  // Blank, malformed or non-object payloads, a missing key and a non-string value all give empty
  // text, so a bad payload reads as "no value" and the caller can try its next source.
  if (base::TrimSpace(payload).empty()) return {};
  base::Result<base::Json> doc = base::ParseJsonText(payload);
  if (!doc.ok() || !doc->is_object()) return {};
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) return {};
  return ScoutGuardTrimmed(it->get<std::string>());
}

// The number of entries under created_issue_ids of a result payload.
int64_t CountScoutCreatedIssueIDs(const std::string& payload) {
  // A payload that cannot be read counts as zero and does not fail the guard. Entries are counted
  // without looking at them, so ["a","a"] gives 2.
  if (base::TrimSpace(payload).empty()) return 0;
  base::Result<base::Json> doc = base::ParseJsonText(payload);
  if (!doc.ok() || !doc->is_object()) return 0;
  auto it = doc->find("created_issue_ids");
  if (it == doc->end() || !it->is_array()) return 0;
  return static_cast<int64_t>(it->size());
}

// Local providers pass the budget guard without a budget. The match is on the normalized key:
// "omlx" and "gemma" may appear anywhere in it, while "local" must be the whole key, so "my-gemma"
// is local and "my-local" is not.
bool IsLocalScoutProvider(const std::string& provider) {
  const std::string key = NormalizeAgentTaskKey(provider);
  return key == "omlx" || key == "local" || key.find("omlx") != std::string::npos ||
         key.find("gemma") != std::string::npos;
}

// Zero stands for "no limit" and is returned for a blank provider, a policy without limits and a
// provider that has no entry. The lookup uses the normalized name, so the map's keys must be in
// normalized form to be found.
int64_t ScoutProviderLimit(const ScoutAutomationPolicy& policy, const std::string& provider) {
  if (base::TrimSpace(provider).empty() || !policy.provider_limits) return 0;
  auto it = policy.provider_limits->find(NormalizeAgentTaskKey(provider));
  return it == policy.provider_limits->end() ? 0 : it->second;
}

// The comparison is exact, so a stored lock key matches only if it was built with the same prefix
// and normalization.
bool ScoutTaskHoldsLock(const store::AgentTask& task, const std::string& lock_key) {
  return std::find(task.lock_keys.begin(), task.lock_keys.end(), lock_key) != task.lock_keys.end();
}

// Statuses in which a task still owns its topic. The two review states are included, so a topic
// stays taken while its result waits for review or rework, not just while a run is going on.
bool ScoutTaskIsActive(const store::AgentTask& task) {
  return task.status == "queued" || task.status == "running" || task.status == "waiting_review" ||
         task.status == "revision_requested";
}

// The workspace's recent scout tasks, listed once per evaluation and shared
// by the guards that look at them.
class ScoutGuardListing {
 public:
  ScoutGuardListing(const base::Context& ctx, const TaskServices& deps) : ctx_(ctx), deps_(deps) {}
  // The first call fetches the list or stores the error, and later calls return that same result.
  // The guards therefore judge one snapshot, and a failed listing is not retried within an
  // evaluation.
  const base::Result<std::vector<store::AgentTask>>& Tasks() {
    if (!tasks_) {
      // A missing store is kept as an error result, so the guards that need tasks fail with this
      // message while the others still run.
      if (deps_.agent_tasks == nullptr) {
        tasks_ = base::Result<std::vector<store::AgentTask>>(base::Error::New("agent task store unavailable"));
      } else {
        store::AgentTaskListOptions opts;
        opts.workspace_id = deps_.CurrentWorkspaceID();
        opts.type = "scout";
        opts.limit = kScoutGuardListLimit;
        tasks_ = deps_.agent_tasks->List(ctx_, opts);
      }
    }
    return *tasks_;
  }

 private:
  // Held by reference, so the listing must not outlive the context and services it was built from.
  // It lives only inside RunScoutGuards.
  const base::Context& ctx_;
  const TaskServices& deps_;
  std::optional<base::Result<std::vector<store::AgentTask>>> tasks_;
};

// Since the reasons decide the verdict, a guard that fails with an empty message would not block
// the run; callers must pass text with a failure. Text given with a passing guard is stored on the
// guard but adds no reason. The reason is copied before the message is moved away.
void AppendScoutGuard(ScoutAutomationDryRunResponse& out, std::string name, bool passed, std::string message) {
  if (!passed && !message.empty()) out.reasons.push_back(message);
  out.guards.push_back({std::move(name), passed, std::move(message)});
}

// Guards do not stop at the first failure, so the caller sees the full set of blockers at once. A
// lookup that fails also fails its guard, which keeps an unknown state from counting as
// permission. The task is null when the request names none.
void RunScoutGuards(const base::Context& ctx, const TaskServices& deps, const ScoutAutomationFields& f,
                    const store::AgentTask* task, ScoutAutomationDryRunResponse& out) {
  const ScoutAutomationPolicy& policy = out.policy;
  const int64_t now = out.checked_at;
  ScoutGuardListing listing(ctx, deps);
  // Without a stored task this stays empty, so the cooldown and lock checks have no task of their
  // own to leave out.
  const std::string own_id = task != nullptr ? task->id : std::string();

  AppendScoutGuard(out, "policy_enabled", policy.enabled, "Scout automation policy is disabled");
  AppendScoutGuard(out, "kill_switch", !policy.kill_switch, "Scout automation kill switch is enabled");
  ScoutScheduleCheck window = ScoutAutomationInSchedule(now, policy);
  AppendScoutGuard(out, "schedule_window", window.inside, window.inside ? std::string() : window.message);

  // The day is taken in the policy's time zone, so the daily counts roll over at that zone's day
  // boundary.
  base::Result<std::pair<int64_t, int64_t>> day = ScoutLocalDayBounds(now, policy.schedule_window.timezone);
  // The range includes its start and excludes its end, so a time on the boundary belongs to one
  // day only. An unset time is in no day. Call this only after day.ok() has been checked, as it
  // reads the bounds directly.
  auto in_day = [&day](const std::optional<int64_t>& t) {
    return t && *t >= day->first && *t < day->second;
  };
  // Tasks started on the check day.
  if (!day.ok()) {
    AppendScoutGuard(out, "daily_task_limit", false, day.error().Message());
  } else if (const auto& tasks = listing.Tasks(); !tasks.ok()) {
    AppendScoutGuard(out, "daily_task_limit", false, tasks.error().Message());
  } else {
    int64_t count = 0;
    // Counts by start time whatever the status is now, so finished tasks still use up the day's
    // allowance.
    for (const store::AgentTask& t : *tasks) count += in_day(t.started_at) ? 1 : 0;
    // Set only when counting succeeded, so an absent metric means "not known" and differs from a
    // count of zero.
    out.metrics.daily_task_count = count;
    // The limit is the number allowed per day: with a limit of 3, a count of 2 passes and a count
    // of 3 blocks.
    AppendScoutGuard(out, "daily_task_limit", count < policy.daily_task_limit,
                     fmt::format("daily Scout task limit reached: {}/{}", count, policy.daily_task_limit));
  }
  // Issues created by scout tasks that finished on the check day.
  if (!day.ok()) {
    AppendScoutGuard(out, "daily_issue_limit", false, day.error().Message());
  } else if (const auto& tasks = listing.Tasks(); !tasks.ok()) {
    AppendScoutGuard(out, "daily_issue_limit", false, tasks.error().Message());
  } else {
    int64_t count = 0;
    for (const store::AgentTask& t : *tasks) {
      // Issues belong to the day their task finished: one started yesterday and completed today
      // adds its issues to today's count.
      if (in_day(t.completed_at)) count += CountScoutCreatedIssueIDs(t.result_payload);
    }
    out.metrics.daily_issue_count = count;
    AppendScoutGuard(out, "daily_issue_limit", count < policy.daily_issue_limit,
                     fmt::format("daily Scout issue limit reached: {}/{}", count, policy.daily_issue_limit));
  }

  if (f.provider.empty()) {
    AppendScoutGuard(out, "provider_budget", false, "provider is required before automatic Scout can run");
  } else {
    // A positive cost or token budget in the policy is enough here; this guard compares no
    // spending with it.
    const bool budgeted = IsLocalScoutProvider(f.provider) || policy.daily_cost_budget_usd > 0 ||
                          policy.daily_token_budget > 0;
    AppendScoutGuard(out, "provider_budget", budgeted,
                     budgeted ? std::string() : "non-local provider has no daily cost or token budget");
  }

  {
    const int64_t limit = ScoutProviderLimit(policy, f.provider);
    // Starts as an empty list, so a request without resource keys counts zero runs and passes
    // here. The missing keys are reported by the resource_keys guard below.
    base::Result<std::vector<store::AgentTaskRun>> runs = std::vector<store::AgentTaskRun>{};
    if (!f.resource_keys.empty()) {
      if (deps.agent_tasks == nullptr) {
        runs = base::Error::New("agent task store unavailable");
      } else {
        runs = deps.agent_tasks->ActiveRunsByResource(ctx, deps.CurrentWorkspaceID(), f.resource_keys);
      }
    }
    if (!runs.ok()) {
      AppendScoutGuard(out, "provider_resource_limit", false, runs.error().Message());
    } else {
      const int64_t running = static_cast<int64_t>(runs->size());
      out.metrics.active_resource_runs = running;
      // A limit under 1 means unlimited. With a limit of 2, one active run passes and two block.
      AppendScoutGuard(out, "provider_resource_limit", limit < 1 || running < limit,
                       fmt::format("provider/resource limit reached: {}/{}", running, limit));
    }
  }

  const std::string topic_key = NormalizeAgentTaskKey(f.topic);
  const std::string lock_key = kScoutTopicLockPrefix + topic_key;
  // Tests the normalized topic, because that is the part the lock key is built from.
  AppendScoutGuard(out, "topic", !topic_key.empty(),
                   topic_key.empty() ? "topic is required before automatic Scout can run" : "");

  // A missing topic already failed the guard above, so the cooldown passes here and the topic lock
  // below does too, leaving one reason for one cause. A cooldown of zero or less turns the check
  // off.
  if (topic_key.empty() || policy.topic_cooldown_hours <= 0) {
    AppendScoutGuard(out, "topic_cooldown", true, "");
  } else if (const auto& tasks = listing.Tasks(); !tasks.ok()) {
    AppendScoutGuard(out, "topic_cooldown", false, tasks.error().Message());
  } else {
    // Timestamps are Unix nanoseconds, so the hours are converted first: 24 hours become
    // 86,400,000,000,000. A completion exactly that long ago no longer blocks, as the comparison
    // below is strict.
    const int64_t since = now - std::chrono::nanoseconds(std::chrono::hours(policy.topic_cooldown_hours)).count();
    bool blocked = false;
    for (const store::AgentTask& t : *tasks) {
      if (t.id == own_id || !ScoutTaskHoldsLock(t, lock_key)) continue;
      // Looks at the completion time and not the status, so the outcome of the earlier task makes
      // no difference to the cooldown.
      if (t.completed_at && *t.completed_at > since) blocked = true;
    }
    AppendScoutGuard(out, "topic_cooldown", !blocked, blocked ? "topic cooldown active for " + lock_key : "");
  }

  if (topic_key.empty()) {
    AppendScoutGuard(out, "topic_lock", true, "");
  } else if (const auto& tasks = listing.Tasks(); !tasks.ok()) {
    AppendScoutGuard(out, "topic_lock", false, tasks.error().Message());
  } else {
    bool blocked = false;
    for (const store::AgentTask& t : *tasks) {
      // The evaluated task is skipped because it is usually queued and holds this very key, so it
      // would otherwise block itself.
      if (t.id != own_id && ScoutTaskHoldsLock(t, lock_key) && ScoutTaskIsActive(t)) blocked = true;
    }
    AppendScoutGuard(out, "topic_lock", !blocked, blocked ? "another active Scout task owns " + lock_key : "");
  }

  // An unset mode is accepted as read_only.
  AppendScoutGuard(out, "read_only_mode", f.mode.empty() || f.mode == "read_only",
                   "Scout automation only supports read_only tasks");
  AppendScoutGuard(out, "empty_write_scope", f.write_scope.empty(), "Scout automation requires an empty write_scope");
  AppendScoutGuard(out, "resource_keys", !f.resource_keys.empty(),
                   "resource_keys are required before automatic Scout can run");
  // Lock keys were derived from the topic where possible, so this fails only when neither a key
  // nor a topic was found.
  AppendScoutGuard(out, "lock_keys", !f.lock_keys.empty(), "lock_keys are required before automatic Scout can run");
  // These two checks depend on the state of a stored row, so they are left out entirely when no
  // task was named.
  if (task != nullptr) {
    AppendScoutGuard(out, "task_queued", task->status == "queued", "Scout automation only considers queued tasks");
    const std::string reason = ScoutGuardTrimmed(task->blocked_reason);
    // The blocked reason matters only if the scheduler decision is "blocked". The fallback text
    // keeps the message from being empty, which would let a blocked task through without a reason.
    AppendScoutGuard(out, "scheduler_unblocked", task->scheduler_decision != "blocked",
                     reason.empty() ? "task is scheduler-blocked" : reason);
  }
}

void WriteScoutMetricsJson(base::JsonWriter& w, const ScoutAutomationMetrics& m) {
  // Keys in alphabetical order, like any map written as JSON here.
  w.BeginObject();
  // Presence is tested, not value: a count of 0 is written, an unset one is left out.
  if (m.active_resource_runs) w.Key("active_resource_runs").Int(*m.active_resource_runs);
  if (m.daily_issue_count) w.Key("daily_issue_count").Int(*m.daily_issue_count);
  if (m.daily_task_count) w.Key("daily_task_count").Int(*m.daily_task_count);
  w.EndObject();
}

bool ScoutMetricsEmpty(const ScoutAutomationMetrics& m) {
  return !m.active_resource_runs && !m.daily_issue_count && !m.daily_task_count;
}

std::string ScoutReasonsJson(const std::vector<std::string>& reasons) {
  base::JsonWriter w;
  w.BeginArray();
  for (const std::string& r : reasons) w.String(r);
  w.EndArray();
  return w.Take();
}

// Used for both the response and the stored decision, so the two show guards in the same form and
// order.
std::string ScoutGuardsJson(const std::vector<ScoutAutomationGuard>& guards) {
  base::JsonWriter w;
  w.BeginArray();
  for (const ScoutAutomationGuard& g : guards) {
    w.BeginObject();
    w.Key("name").String(g.name);
    w.Key("passed").Bool(g.passed);
    if (!g.message.empty()) w.Key("message").String(g.message);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

// Must build the key exactly as RunScoutGuards does, or tasks given this key would not be seen by
// its cooldown and lock checks.
std::string ScoutTopicLockKey(const std::string& topic) { return kScoutTopicLockPrefix + NormalizeAgentTaskKey(topic); }

// Sources are tried in order: the request, then the stored task, then values derived from other
// fields. The later steps use the results of the earlier ones, so their order matters.
ScoutAutomationFields DeriveScoutAutomationFields(const ScoutAutomationDryRunRequest& r,
                                                  const store::AgentTask* task) {
  ScoutAutomationFields f;
  f.topic = ScoutGuardTrimmed(r.topic);
  f.provider = ScoutGuardTrimmed(r.provider);
  f.runner_agent_id = ScoutGuardTrimmed(r.runner_agent_id);
  f.mode = ScoutGuardTrimmed(r.mode);
  f.lock_keys = CompactStringList(r.lock_keys);
  f.resource_keys = CompactStringList(r.resource_keys);
  f.write_scope = CompactStringList(r.write_scope);
  // Only blank fields are filled. An empty list in the request therefore cannot clear the task's
  // own: a task with a write scope keeps it and fails the empty_write_scope guard.
  if (task != nullptr) {
    if (f.topic.empty()) f.topic = ScoutPayloadText(task->input_payload, "topic");
    if (f.provider.empty()) f.provider = ScoutProviderFromPayload(task->input_payload);
    if (f.runner_agent_id.empty()) f.runner_agent_id = task->runner_agent_id;
    if (f.mode.empty()) f.mode = task->mode;
    if (f.lock_keys.empty()) f.lock_keys = task->lock_keys;
    if (f.resource_keys.empty()) f.resource_keys = task->resource_keys;
    if (f.write_scope.empty()) f.write_scope = task->write_scope;
  }
  if (f.topic.empty()) {
    for (const std::string& key : f.lock_keys) {
      // A prefix test at position 0. The first matching key wins, so "scout:topic:abc" gives the
      // topic "abc".
      if (key.rfind(kScoutTopicLockPrefix, 0) == 0) {
        f.topic = key.substr(std::string_view(kScoutTopicLockPrefix).size());
        break;
      }
    }
  }
  // Comes after the search above, so a topic can come from a lock key or a lock key from a topic,
  // but a key already present is never replaced.
  if (f.lock_keys.empty() && !f.topic.empty()) f.lock_keys = {ScoutTopicLockKey(f.topic)};
  // Needs the final runner and provider. Runner "r1" adds "agent:r1" with the id unchanged, while
  // the provider name is normalized first. If both are blank the list stays empty and the
  // resource_keys guard fails.
  if (f.resource_keys.empty()) {
    if (!f.runner_agent_id.empty()) f.resource_keys.push_back("agent:" + f.runner_agent_id);
    if (!f.provider.empty()) f.resource_keys.push_back("provider:" + NormalizeAgentTaskKey(f.provider));
  }
  return f;
}

// An error is returned only when the check cannot be made: a bad time, or a task that cannot be
// loaded or has the wrong type. Failed guards are a normal result with the decision "blocked".
base::Result<ScoutAutomationDryRunResponse> EvaluateScoutAutomationDryRun(const base::Context& ctx,
                                                                          const TaskServices& deps,
                                                                          const ScoutAutomationDryRunRequest& r) {
  ScoutAutomationDryRunResponse out;
  // A policy in the request replaces the stored one for this evaluation, which lets a caller try
  // out settings before saving them.
  out.policy = r.policy ? NormalizeScoutAutomationPolicy(*r.policy) : LoadScoutAutomationPolicy(ctx, deps).policy;
  const std::string now_text = ScoutGuardTrimmed(r.now);
  if (now_text.empty()) {
    out.checked_at = base::NowUnixNanos();
  } else {
    base::Result<int64_t> parsed = base::ParseRFC3339(now_text);
    if (!parsed.ok()) return base::Error::Wrap("dry_run_scout_automation: invalid now", parsed.error());
    out.checked_at = *parsed;
  }
  std::optional<store::AgentTask> task;
  out.task_id = ScoutGuardTrimmed(r.task_id);
  if (!out.task_id.empty()) {
    if (deps.agent_tasks == nullptr) return base::Error::New("agent task store unavailable");
    base::Result<store::AgentTask> got = deps.agent_tasks->Get(ctx, deps.CurrentWorkspaceID(), out.task_id);
    if (!got.ok()) return base::Error::Wrap("dry_run_scout_automation: get task", got.error());
    if (got->type != "scout") {
      return base::Error::New("dry_run_scout_automation: task " + got->id + " is " + got->type + ", want scout");
    }
    // The loaded row is moved from here, so the id below is read from the task and not from the
    // lookup result.
    task = std::move(*got);
    out.task_id = task->id;
  }
  const ScoutAutomationFields fields = DeriveScoutAutomationFields(r, task ? &*task : nullptr);
  // Provisional: it stands only if no guard adds a reason below.
  out.decision = "would_run";
  out.topic = fields.topic;
  out.provider = fields.provider;
  out.runner_agent_id = fields.runner_agent_id;
  RunScoutGuards(ctx, deps, fields, task ? &*task : nullptr, out);
  out.would_run = out.reasons.empty();
  if (!out.would_run) out.decision = "blocked";
  return out;
}

// Blank text fields, empty reasons and unset metrics are left out, while the guards are written in
// either case. The Raw parts are already complete JSON and must not be quoted again.
std::string ScoutAutomationDryRunResponseJson(const ScoutAutomationDryRunResponse& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("would_run").Bool(r.would_run);
  w.Key("decision").String(r.decision);
  if (!r.reasons.empty()) w.Key("reasons").Raw(ScoutReasonsJson(r.reasons));
  w.Key("policy").Raw(ScoutAutomationPolicyJson(r.policy));
  w.Key("checked_at").String(base::FormatRFC3339Nano(r.checked_at));
  if (!r.task_id.empty()) w.Key("task_id").String(r.task_id);
  if (!r.topic.empty()) w.Key("topic").String(r.topic);
  if (!r.provider.empty()) w.Key("provider").String(r.provider);
  if (!r.runner_agent_id.empty()) w.Key("runner_agent_id").String(r.runner_agent_id);
  w.Key("guards").Raw(ScoutGuardsJson(r.guards));
  if (!ScoutMetricsEmpty(r.metrics)) {
    w.Key("metrics");
    WriteScoutMetricsJson(w, r.metrics);
  }
  if (!r.decision_id.empty()) w.Key("decision_id").String(r.decision_id);
  w.EndObject();
  return w.Take();
}

// Stores a finished verdict without evaluating anything again. It does not touch the response, so
// callers copy the new row's id into decision_id themselves.
base::Result<store::ScoutAutomationDecision> RecordScoutAutomationDecision(const base::Context& ctx,
                                                                           const TaskServices& deps,
                                                                           const std::string& source,
                                                                           const ScoutAutomationDryRunResponse& r) {
  if (deps.scout_automation_decisions == nullptr) {
    return base::Error::New("scout automation decision store unavailable");
  }
  // The time goes through its answer form, as the ledger keeps what was shown.
  base::Result<int64_t> checked = base::ParseRFC3339(base::FormatRFC3339Nano(r.checked_at));
  if (!checked.ok()) return base::Error::Wrap("record scout automation decision: invalid checked_at", checked.error());
  store::ScoutAutomationDecisionCreateOptions o;
  o.workspace_id = deps.CurrentWorkspaceID();
  o.task_id = r.task_id;
  o.topic = r.topic;
  o.provider = r.provider;
  o.runner_agent_id = r.runner_agent_id;
  o.decision = r.decision;
  o.reasons = ScoutReasonsJson(r.reasons);
  o.guards = ScoutGuardsJson(r.guards);
  base::JsonWriter metrics;
  WriteScoutMetricsJson(metrics, r.metrics);
  // Unlike the response, which drops the key, the stored row gets an empty object when no metric
  // is set.
  o.metrics = metrics.Take();
  o.policy = ScoutAutomationPolicyJson(r.policy);
  o.source = ScoutGuardTrimmed(source);
  if (o.source.empty()) o.source = "manual_dry_run";
  o.checked_at = *checked;
  return deps.scout_automation_decisions->Create(ctx, std::move(o));
}

// Turns an evaluation error into a recorded decision, so a task that could not be checked still
// leaves a trace. The error text serves as the only reason and as the message of a single failed
// guard.
base::Result<ScoutAutomationDryRunResponse> RecordScoutAutomationFailedDecision(
    const base::Context& ctx, const TaskServices& deps, const std::string& source, int64_t checked_at,
    const base::Error& cause, const store::AgentTask& task) {
  ScoutAutomationDryRunResponse out;
  out.would_run = false;
  out.decision = "failed";
  out.reasons = {cause.Message()};
  out.guards = {{"scheduled_dry_run", false, cause.Message()}};
  // An error result carries no policy, so the default one fills the field; it is not the policy
  // the evaluation used.
  out.policy = DefaultScoutAutomationPolicy();
  out.checked_at = checked_at;
  out.task_id = task.id;
  // With an empty request, the fields come only from the task already in hand, so nothing has to
  // be loaded again after the failure.
  const ScoutAutomationFields fields = DeriveScoutAutomationFields({}, &task);
  out.topic = fields.topic;
  out.provider = fields.provider;
  out.runner_agent_id = fields.runner_agent_id;
  store::ScoutAutomationDecision row = VELMAR_TRY(RecordScoutAutomationDecision(ctx, deps, source, out));
  out.decision_id = row.id;
  return out;
}

std::string ScoutAutomationScheduledDryRunResponseJson(const ScoutAutomationScheduledDryRunResponse& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("source").String(r.source);
  w.Key("checked_at").String(base::FormatRFC3339Nano(r.checked_at));
  w.Key("candidate_count").Int(r.candidate_count);
  w.Key("recorded_count").Int(r.recorded_count);
  w.Key("skipped_recent_count").Int(r.skipped_recent_count);
  // Each entry has the same form as a single dry-run answer.
  w.Key("decisions").BeginArray();
  for (const ScoutAutomationDryRunResponse& d : r.decisions) w.Raw(ScoutAutomationDryRunResponseJson(d));
  w.EndArray();
  w.Key("message").String(r.message);
  w.EndObject();
  return w.Take();
}

// One task's evaluation error becomes a "failed" decision and the pass goes on. An error while
// reading or recording decisions ends the pass, and the response gathered so far is dropped.
base::Result<ScoutAutomationScheduledDryRunResponse> RunScoutAutomationScheduledDryRun(
    const base::Context& ctx, const TaskServices& deps, const std::string& source, int limit,
    std::chrono::nanoseconds min_record_interval, int64_t now) {
  if (deps.agent_tasks == nullptr) {
    return base::Error::New("scout automation scheduled dry-run: agent task store unavailable");
  }
  if (deps.scout_automation_decisions == nullptr) {
    return base::Error::New("scout automation scheduled dry-run: decision store unavailable");
  }
  ScoutAutomationScheduledDryRunResponse out;
  out.source = ScoutGuardTrimmed(source);
  if (out.source.empty()) out.source = "scheduled_dry_run";
  // Zero asks for the current time.
  out.checked_at = now != 0 ? now : base::NowUnixNanos();
  out.message = "Scheduled dry-run recorded decisions only. No Scout worker was started.";
  store::AgentTaskListOptions list;
  list.workspace_id = deps.CurrentWorkspaceID();
  list.type = "scout";
  list.status = "queued";
  // Zero or less gives 25 and larger values stop at 100, so 60 stays 60 and 500 becomes 100.
  list.limit = limit <= 0 ? 25 : std::min(limit, 100);
  base::Result<std::vector<store::AgentTask>> candidates = deps.agent_tasks->List(ctx, list);
  if (!candidates.ok()) {
    return base::Error::Wrap("scout automation scheduled dry-run: list candidates", candidates.error());
  }
  out.candidate_count = static_cast<int64_t>(candidates->size());
  // One time for the whole pass, so later candidates are judged at the same moment as the first,
  // however long the pass takes.
  const std::string now_text = base::FormatRFC3339Nano(out.checked_at);
  for (const store::AgentTask& task : *candidates) {
    // An interval of zero or less turns the skipping off, and each candidate is recorded.
    if (min_record_interval.count() > 0) {
      store::ScoutAutomationDecisionListOptions recent;
      recent.workspace_id = list.workspace_id;
      recent.task_id = task.id;
      // Only decisions from the same source count, so a manual dry run does not delay a scheduled
      // one.
      recent.source = out.source;
      recent.limit = 1;
      base::Result<std::vector<store::ScoutAutomationDecision>> rows =
          deps.scout_automation_decisions->List(ctx, recent);
      if (!rows.ok()) {
        return base::Error::Wrap("scout automation scheduled dry-run: list recent decision", rows.error());
      }
      // Both sides are in nanoseconds. With a 10-minute interval, a decision 9 minutes old skips
      // the task and one exactly 10 minutes old does not.
      if (!rows->empty() && out.checked_at - rows->front().created_at < min_record_interval.count()) {
        ++out.skipped_recent_count;
        continue;
      }
    }
    ScoutAutomationDryRunRequest request;
    // Only the id and time are given, so the fields come from the stored task and the policy from
    // the stored settings.
    request.task_id = task.id;
    request.now = now_text;
    base::Result<ScoutAutomationDryRunResponse> evaluated = EvaluateScoutAutomationDryRun(ctx, deps, request);
    if (!evaluated.ok()) {
      ScoutAutomationDryRunResponse failed = VELMAR_TRY(
          RecordScoutAutomationFailedDecision(ctx, deps, out.source, out.checked_at, evaluated.error(), task));
      out.decisions.push_back(std::move(failed));
    } else {
      store::ScoutAutomationDecision row =
          VELMAR_TRY(RecordScoutAutomationDecision(ctx, deps, out.source, *evaluated));
      // The id exists only after recording, and it must be copied before the response is moved
      // into the list.
      evaluated->decision_id = row.id;
      out.decisions.push_back(std::move(*evaluated));
    }
    // Counts failed evaluations too, so in a completed pass recorded plus skipped equals the
    // candidates: 25 candidates with 5 skipped give 20.
    ++out.recorded_count;
  }
  return out;
}

}  // namespace velmar::server::tasks
