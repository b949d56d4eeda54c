/*
 * Runs the periodic check over workflows, issues, agents and agent runs. StartWorkflowWatchdog
 * fills in defaults and hands a loop to the background tasks; the loop calls DoWatchdogTick, which
 * runs the passes one after another and publishes their counts. The passes share no state beyond
 * the services and options they are given, and a failed lookup in one of them lowers its count
 * instead of ending the tick. Settings for push mode are read again at each tick, while the stuck
 * threshold is fixed when the loop starts.
 */
#include "server/org/watchdog.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"
#include "base/json_text.h"
#include "events/event_bus.h"
#include "runtime/turn_context.h"
#include "settings/settings.h"
#include "store/store.h"

namespace velmar::server::org {

namespace {

constexpr int64_t kNanosPerHour = int64_t{3600} * 1'000'000'000;

// Sums the steps dispatched over both statuses. A failed listing skips that status and a failed
// reconcile skips that workflow, so one bad workflow does not hold up the rest. The running list
// is read after the approved ones were reconciled, so a workflow that moved to running in between
// is visited twice in a tick.
int64_t ReconcileWorkflows(const base::Context& ctx, const OrgServices& deps, const WatchdogOptions& options) {
  const base::Context tenant_ctx = store::WithTenantID(ctx, deps.default_tid);
  int64_t dispatched = 0;
  for (const char* status : {"approved", "running"}) {
    base::Result<std::vector<std::string>> ids = options.workflows->ListIDs(tenant_ctx, status);
    if (!ids.ok()) continue;
    for (const std::string& id : *ids) {
      if (base::Result<int64_t> n = options.workflows->Reconcile(tenant_ctx, id); n.ok()) dispatched += *n;
    }
  }
  return dispatched;
}

// Returns the number of stale issues found, whether or not a nudge or an event went out for them.
// Nothing here remembers earlier ticks, so an issue that stays stale is counted and published
// again each time.
int64_t DetectStuckIssues(const base::Context& ctx, const OrgServices& deps, std::chrono::nanoseconds threshold) {
  base::Result<std::vector<store::Issue>> stale = deps.issue_store->ListStale(ctx, "", "in_progress", threshold);
  if (!stale.ok() || stale->empty()) return 0;
  const int64_t now = base::NowUnixNanos();
  for (const store::Issue& issue : *stale) {
    if (deps.reliability) (void)deps.reliability->HandleStuckIssue(ctx, issue.id);
    if (!deps.bus) continue;
    base::Result<store::IssueWorkflowMeta> meta = deps.issue_store->GetWorkflowMeta(ctx, issue.id);
    // When the workflow lookup fails the event still goes out, with empty step and workflow ids.
    const store::IssueWorkflowMeta ids = meta.ok() ? *meta : store::IssueWorkflowMeta{};
    base::JsonWriter payload;  // keys in sorted order
    payload.BeginObject();
    payload.Key("assignee_id").String(issue.assignee_id);
    payload.Key("issue_id").String(issue.id);
    payload.Key("step_id").String(ids.step_id);
    payload.Key("stuck_since_h").Int(RoundedHoursSince(issue.updated_at, now));
    payload.Key("title").String(issue.title);
    payload.Key("workflow_id").String(ids.workflow_id);
    payload.Key("workspace_id").String(issue.workspace_id);
    payload.EndObject();
    deps.bus->Publish(events::NewEvent(deps.default_tid, issue.assignee_id, "step.stuck",
                                       events::Payload(base::EscapeHTMLInJSON(payload.str()))));
  }
  return static_cast<int64_t>(stale->size());
}

// Counts the turns handed to fire_turn. An agent gets one only if it is not archived, its state is
// idle and it has at least one open or in-progress issue.
int64_t PushHeartbeats(const base::Context& ctx, const OrgServices& deps, const WatchdogOptions& options) {
  if (!deps.sup || !deps.agent_store || !deps.issue_store) return 0;
  // Loading the file here lets a change of push_mode take effect at the next tick without a
  // restart.
  base::Result<settings::Settings> s = settings::Load(deps.settings_path);
  if (!s.ok() || !s->push_mode) return 0;
  const std::map<std::string, runtime::AgentState> states =
      options.agent_states ? options.agent_states() : deps.sup->AgentStates();
  base::Result<std::vector<agents::Agent>> all = deps.agent_store->ListAll();
  if (!all.ok()) return 0;
  // Without a configured workspace folder there is no queue to remind of.
  const std::string workspace = deps.cfg.workspace;
  int64_t pushed = 0;
  for (const agents::Agent& agent : *all) {
    if (agent.archived) continue;
    auto state = states.find(agent.id);
    if (state == states.end() || state->second != runtime::ToString(runtime::SupervisorAgentState::kIdle)) continue;
    if (workspace.empty()) continue;
    store::IssueListOptions list{.workspace_id = workspace, .status = "open", .assignee_id = agent.id};
    base::Result<std::vector<store::Issue>> open = deps.issue_store->List(ctx, list);
    list.status = "in_progress";
    base::Result<std::vector<store::Issue>> in_progress = deps.issue_store->List(ctx, list);
    // Both lists must load, since the message states both counts and the choice of an expected
    // issue depends on their sum.
    if (!open.ok() || !in_progress.ok()) continue;
    const size_t total = open->size() + in_progress->size();
    if (total == 0 || !options.fire_turn) continue;
    // Starts from the tick's context for each agent, so an expected issue set for one agent does
    // not carry over to the next.
    base::Context push_ctx = ctx;
    // With a total of 1 exactly one list is empty and the other has a front element. With two or
    // more issues no single one can be expected, so the context stays plain.
    if (total == 1)
      push_ctx = runtime::WithExpectedIssue(ctx, open->empty() ? in_progress->front().id : open->front().id);
    options.fire_turn(push_ctx, agent.id, HeartbeatMessage(*open, *in_progress));
    ++pushed;
  }
  return pushed;
}

// Writes a heading and one line per issue, or nothing at all for an empty list. The title is
// quoted, so quote marks inside it come out escaped.
void AppendHeartbeatIssues(std::string& out, const char* status, const std::vector<store::Issue>& issues) {
  if (issues.empty()) return;
  out += fmt::format("{} 이슈:\n", status);
  for (const store::Issue& issue : issues) {
    out += fmt::format("- id={} title={} status={}\n", issue.id, base::Quote(issue.title), issue.status);
  }
}

}  // namespace

std::chrono::nanoseconds StuckThresholdFromSettings(const std::string& settings_path) {
  base::Result<settings::Settings> s = settings::Load(settings_path);
  if (!s.ok() || !s->task_reliability) return kDefaultStuckThreshold;
  const int64_t hours = s->task_reliability->stuck_threshold_hours;
  // A configured 0 or negative value would make nearly any issue in progress count as stuck, so it
  // falls back to the default.
  if (hours < 1) return kDefaultStuckThreshold;
  return std::chrono::hours(hours);
}

// Adds half an hour and lets integer division cut the rest: 7 h 40 min is 460 minutes, plus 30 is
// 490, and 490 / 60 gives 8. Division truncates toward zero, so a negative span is rounded as a
// positive one and negated: minus 90 minutes gives -2, where the plain formula would give -1.
int64_t RoundedHoursSince(int64_t since_unix_nanos, int64_t now_unix_nanos) {
  const int64_t elapsed = now_unix_nanos - since_unix_nanos;
  const int64_t half = kNanosPerHour / 2;
  return elapsed >= 0 ? (elapsed + half) / kNanosPerHour : -((-elapsed + half) / kNanosPerHour);
}

// The Korean text tells the agent how many issues are left in its queue, asks it to look them up
// and carry on, and names the update_issue calls that end an issue as done or cancelled. It also
// says that a text answer alone does not count. The tool names and status values are literal and
// must match what the agent can call.
std::string HeartbeatMessage(const std::vector<store::Issue>& open, const std::vector<store::Issue>& in_progress) {
  std::string out = "[heartbeat — 시스템]\n";
  out +=
      fmt::format("내 큐에 아직 남은 이슈가 있습니다: open {}건, in_progress {}건.\n", open.size(), in_progress.size());
  out +=
      "앱이 재시작되었거나 중단된 뒤의 복구일 수 있습니다. list_issues(assignee_id=self)로 지금 맡은 작업을 "
      "확인하고 이어서 진행하세요.\n\n";
  out += "같은 heartbeat가 반복되지 않게 하려면 이슈마다 상태를 갱신해 마무리해야 합니다.\n";
  AppendHeartbeatIssues(out, "open", open);
  AppendHeartbeatIssues(out, "in_progress", in_progress);
  out += "\n작업을 마친 이슈는 각각 update_issue(id=<issue_id>, status=done)을 호출하세요.\n";
  out +=
      "권한이나 환경, 요구사항 때문에 끝낼 수 없다면 update_issue(id=<issue_id>, status=cancelled, "
      "description=<차단 사유>)를 호출하세요.\n";
  out +=
      "텍스트 답변만으로는 완료로 인정되지 않습니다. 상태를 바꾸지 않으면 다음 watchdog 틱에 heartbeat가 다시 "
      "옵니다.";
  return out;
}

WatchdogTickCounts DoWatchdogTick(const base::Context& ctx, const OrgServices& deps, const WatchdogOptions& options) {
  WatchdogTickCounts counts;
  const std::chrono::nanoseconds threshold =
      options.stuck_threshold.count() > 0 ? options.stuck_threshold : std::chrono::nanoseconds(kDefaultStuckThreshold);
  // Whole hours only, cut and not rounded: a threshold of 90 minutes is reported as 1, though the
  // stale search uses the full 90 minutes.
  counts.stuck_threshold_hours = std::chrono::duration_cast<std::chrono::hours>(threshold).count();
  if (options.workflows) counts.reconciled_dispatch_count = ReconcileWorkflows(ctx, deps, options);
  if (deps.issue_store) counts.stuck_count = DetectStuckIssues(ctx, deps, threshold);
  counts.heartbeat_pushed = PushHeartbeats(ctx, deps, options);
  if (options.recover_stale_runs) counts.stale_run_count = options.recover_stale_runs(ctx, kStaleRunThreshold);
  if (deps.bus) {
    base::JsonWriter payload;  // keys in sorted order
    payload.BeginObject();
    payload.Key("heartbeat_pushed").Int(counts.heartbeat_pushed);
    payload.Key("reconciled_dispatch_count").Int(counts.reconciled_dispatch_count);
    payload.Key("stale_run_count").Int(counts.stale_run_count);
    payload.Key("stuck_count").Int(counts.stuck_count);
    payload.Key("stuck_threshold_hours").Int(counts.stuck_threshold_hours);
    payload.EndObject();
    // Published last so that it carries the final counts. Tenant and agent are left empty because
    // the tick concerns no single one.
    deps.bus->Publish(events::NewEvent("", "", "watchdog.tick", events::Payload(payload.str())));
  }
  return counts;
}

void StartWorkflowWatchdog(OrgServices deps, BackgroundTasks& tasks, WatchdogOptions options) {
  // Stricter than DoWatchdogTick, which skips a pass whose service is absent; the loop is not
  // started at all without these two.
  if (!options.workflows || !deps.issue_store) return;
  // Must be positive before the loop starts, since this wait is the only pause between ticks.
  if (options.interval.count() <= 0) options.interval = kWatchdogInterval;
  if (options.stuck_threshold.count() <= 0) options.stuck_threshold = kDefaultStuckThreshold;
  tasks.Start("workflow watchdog", [deps = std::move(deps), options = std::move(options)](const base::Context& ctx) {
    while (!ctx.Done()) {
      DoWatchdogTick(ctx, deps, options);
      // The wait also ends when the context does, so shutdown need not sit out a full interval.
      if (ctx.WaitFor(options.interval)) break;
    }
  });
}

}  // namespace velmar::server::org
