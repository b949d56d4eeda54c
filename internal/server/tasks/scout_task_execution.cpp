/*
 * Runs one scout turn for an agent task and records how it ended. A run is first prepared
 * (time-out, context values, cancel handle), then the supervisor runs the turn while a heartbeat
 * thread marks the run alive, and last the outcome is written and announced. The summary text is
 * searched for issue ids, and those that check out against the store go into the result payload.
 * The turn's context ends the work, while recording uses a background context. The cancel handle
 * is registered before the turn starts and removed after the recording.
 */
#include "server/tasks/scout_task_execution.h"

#include <condition_variable>
#include <string_view>
#include <utility>

#include "agenttasks/scout_prompt.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "clirunner/execution_options.h"
#include "issuescout/issue_scout.h"
#include "runtime/turn_context.h"
#include "server/core/background_tasks.h"
#include "server/tasks/agent_task_events.h"
#include "server/turns/turn_routes.h"

namespace velmar::server::tasks {

// ---- heartbeat ----

struct AgentTaskRunHeartbeat::State {
  // The state is held by shared pointer in both the heartbeat object and its thread. The mutex
  // guards stopped and pairs with cv, so a wake-up cannot slip in between the check and the wait.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped VELMAR_GUARDED_BY(mu) = false;
};

AgentTaskRunHeartbeat::AgentTaskRunHeartbeat(const base::Context& ctx, store::AgentTaskStore* tasks,
                                             std::string workspace_id, std::string run_id,
                                             std::chrono::milliseconds interval) {
  // With no store there is neither state nor thread, and Stop returns at once.
  if (tasks == nullptr) return;
  state_ = std::make_shared<State>();
  // The ids and the context are copied into the thread, but the store is a plain pointer and must
  // outlive it. Joining in Stop keeps that so.
  thread_ = std::thread(
      [st = state_, ctx, tasks, workspace_id = std::move(workspace_id), run_id = std::move(run_id), interval] {
        // Without this the thread would notice the end of ctx only when the interval runs out. It
        // is registered before this thread locks mu, since the callback locks mu too. The lock
        // below is declared later and so released before the registration is dropped.
        base::CancelRegistration wake = ctx.OnCancel([st] {
          std::lock_guard<std::mutex> l(st->mu);
          st->cv.notify_all();
        });
        std::unique_lock<std::mutex> l(st->mu);
        for (;;) {
          // The wait comes before the beat, so the first beat falls one full interval after the
          // start. The predicate also covers spurious wake-ups.
          st->cv.wait_for(l, interval, [&] { return st->stopped || ctx.Done(); });
          if (st->stopped || ctx.Done()) return;
          // The store is called without the lock, so Stop and the cancel callback need not wait
          // for the write to take it.
          l.unlock();
          // A missed beat only makes the run look stale sooner; nothing to do.
          (void)tasks->HeartbeatRun(base::Context::Background(), workspace_id, run_id, base::NowUnixNanos());
          l.lock();
        }
      });
}

void AgentTaskRunHeartbeat::Stop() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->stopped = true;
    state_->cv.notify_all();
  }
  // After the first join the thread is no longer joinable, which makes the destructor's call after
  // an explicit Stop harmless.
  if (thread_.joinable()) thread_.join();
}

// ---- payloads ----

std::chrono::seconds ScoutTurnTimeout(int64_t timeout_seconds) {
  // Zero and below mean "not set" and give the default, not the minimum: 0 gives 900 s, but 30 is
  // raised to 60 s and 3600 lowered to 1800 s.
  if (timeout_seconds <= 0) return kScoutDefaultTurnTimeout;
  if (timeout_seconds < kScoutMinTurnTimeout.count()) return kScoutMinTurnTimeout;
  if (timeout_seconds > kScoutMaxTurnTimeout.count()) return kScoutMaxTurnTimeout;
  return std::chrono::seconds(timeout_seconds);
}

std::string ScoutSummaryText(const runtime::TurnSummary* summary) {
  if (summary == nullptr) return "";
  std::string out;
  for (const runtime::Message& m : summary->assistant_messages) {
    for (const runtime::ContentBlock& b : m.content) {
      if (b.type != "text") continue;
      const std::string_view text = base::TrimSpace(b.text);
      if (text.empty()) continue;
      // The separator is added only ahead of a kept text that follows another, so skipped blocks
      // leave no stray blank lines.
      if (!out.empty()) out += "\n\n";
      out += text;
    }
  }
  return out;
}

namespace {

bool ScoutIDWordByte(char c) {
  // Only ASCII letters, digits and the underscore count, so a UUID directly after a Korean letter
  // is still word-bounded.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool ScoutIDHexByte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID (8-4-4-4-12 hexadecimal digits of either case) starting at pos.
bool ScoutUUIDAt(std::string_view s, size_t pos) {
  constexpr size_t kLen = 36;
  // Checked first, so the loop below can index all 36 bytes without going past the end.
  if (pos + kLen > s.size()) return false;
  for (size_t i = 0; i < kLen; ++i) {
    const char c = s[pos + i];
    // The groups of 8, 4, 4, 4 and 12 digits put the hyphens at offsets 8, 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !ScoutIDHexByte(c)) return false;
  }
  return true;
}

// Every word-bounded UUID in text, in order.
std::vector<std::string> ScoutUUIDMatches(std::string_view text) {
  constexpr size_t kLen = 36;
  std::vector<std::string> out;
  // Written as a sum because size() - kLen would wrap around for a text shorter than 36 bytes.
  for (size_t i = 0; i + kLen <= text.size();) {
    const bool bounded_before = i == 0 || !ScoutIDWordByte(text[i - 1]);
    // Both neighbours are checked, so 36 matching bytes inside a longer word, such as a UUID
    // followed by one more digit, are not taken.
    if (bounded_before && ScoutUUIDAt(text, i) && (i + kLen == text.size() || !ScoutIDWordByte(text[i + kLen]))) {
      out.emplace_back(text.substr(i, kLen));
      i += kLen;
    } else {
      ++i;
    }
  }
  return out;
}

// An id in the summary is only the agent's word, so the issue itself has to show that it came from
// this run.
bool ValidScoutCreatedIssueForRun(const store::Issue& issue, const store::AgentTask& task,
                                  const store::AgentTaskRun& run, int64_t now_unix_nanos) {
  constexpr int64_t kTolerance = std::chrono::nanoseconds(kScoutCreatedIssueTolerance).count();
  if (issue.workspace_id != task.workspace_id) return false;
  if (issue.description.find(issuescout::kMarkerOpening) == std::string::npos) return false;
  // The source is built from the task id and the run id, so an issue that carries another run's
  // source does not count.
  const std::string source = "source=" + issuescout::MarkerValue(agenttasks::ScoutIssueSource(task.id, run.id));
  if (issue.description.find(source) == std::string::npos) return false;
  // A run without a start time has no lower bound; the upper bound below still applies.
  if (run.started_at && issue.created_at < *run.started_at - kTolerance) return false;
  if (issue.created_at > now_unix_nanos + kTolerance) return false;
  return true;
}

}  // namespace

std::vector<std::string> ScoutCreatedIssueIDs(const base::Context& ctx, store::IssueStore* issues,
                                              const store::AgentTask& task, const store::AgentTaskRun& run,
                                              const std::string& summary_text, int64_t now_unix_nanos) {
  std::vector<std::string> accepted;
  if (issues == nullptr || base::TrimSpace(summary_text).empty()) return accepted;
  std::vector<std::string> seen;
  // Taken by value, since the id is lower-cased in place before it is compared and looked up.
  for (std::string id : ScoutUUIDMatches(summary_text)) {
    for (char& c : id) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    bool known = false;
    for (const std::string& s : seen) known = known || s == id;
    if (known) continue;
    // Remembered before the lookup, so an id that is refused or not found is not read again when
    // the summary repeats it.
    seen.push_back(id);
    base::Result<store::Issue> issue = issues->Get(ctx, id);
    // An id without a readable issue is skipped, and the others are still checked.
    if (!issue.ok()) continue;
    if (ValidScoutCreatedIssueForRun(*issue, task, run, now_unix_nanos)) accepted.push_back(id);
  }
  return accepted;
}

ScoutRunPayloadTexts ScoutRunPayloads(const base::Context& ctx, const TaskServices& deps, const store::AgentTask& task,
                                      const store::AgentTaskRun& run, const runtime::TurnSummary* summary) {
  const std::string text = ScoutSummaryText(summary);
  // Stays an empty array when no lookup is made, that is without an issue store or with a blank
  // summary. A lookup that accepts nothing gives null instead. The candidate count is 0 either
  // way.
  base::Json ids = base::Json::array();
  if (deps.issue_store && !base::TrimSpace(text).empty()) {
    const std::vector<std::string> found =
        ScoutCreatedIssueIDs(ctx, deps.issue_store.get(), task, run, text, base::NowUnixNanos());
    ids = found.empty() ? base::Json(nullptr) : base::Json(found);
  }
  // Taken before ids is moved into the result below.
  const size_t count = ids.is_array() ? ids.size() : 0;
  base::Json result = base::Json::object();  // keys sorted
  result["candidate_count"] = count;
  result["created_issue_ids"] = std::move(ids);
  result["issue_source"] = agenttasks::ScoutIssueSource(task.id, run.id);
  result["iterations"] = summary ? summary->iterations : 0;
  result["run_id"] = run.id;
  result["runner_agent_id"] = task.runner_agent_id;
  result["stop_reason"] = summary ? summary->stop_reason : std::string();
  result["summary"] = text;
  base::Json usage = base::Json::object();
  usage["input_tokens"] = summary ? summary->usage.input_tokens : 0;
  usage["output_tokens"] = summary ? summary->usage.output_tokens : 0;
  return {base::Dump(result), base::Dump(usage)};
}

std::string ScoutProviderFromPayload(const std::string& raw) {
  base::Result<base::Json> parsed = base::ParseJsonText(raw);
  // Unparsable text, a value that is not an object, and a missing or non-text provider all give
  // the empty string, so callers cannot tell them apart.
  if (!parsed.ok() || !parsed->is_object()) return "";
  auto it = parsed->find("provider");
  if (it == parsed->end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

// ---- execution ----

namespace {

// What preparation hands to the run: the turn's context with its cancel function, and the
// registered cancel handle. It is passed on by value or move, so it can cross to a background
// thread.
struct PreparedScoutTurn {
  base::CancellableContext turn;
  std::shared_ptr<ScoutRunHandle> handle;
};

PreparedScoutTurn PrepareScoutTurn(const TaskServices& deps, const store::AgentTask& task,
                                   const store::AgentTaskRun& run) {
  PreparedScoutTurn p;
  // deps.srv_ctx is the background context (never ending) until Run sets it.
  p.turn = base::WithTimeout(deps.srv_ctx, ScoutTurnTimeout(task.timeout_seconds));
  base::Context ctx = turns::WithMessageTraceSettings(p.turn.ctx, deps.settings_path);
  if (!run.id.empty()) ctx = runtime::WithRunID(ctx, run.id);
  // A coding agent runs the scout in a fresh session of its own, never in
  // the agent's chat session.
  ctx = clirunner::WithTaskSession(ctx, "");
  // The enriched context replaces the plain one, so the run uses the added values along with the
  // same cancel function.
  p.turn.ctx = ctx;
  // The handle gets the turn's cancel function, which is how a cancel of the task reaches the
  // running turn.
  p.handle = deps.scout_runs.Add(task.id, run.id, p.turn.cancel);
  return p;
}

void RunPreparedScoutTurn(const TaskServices& deps, const std::string& workspace_id, const std::string& prompt,
                          const store::AgentTask& task, const store::AgentTaskRun& run, PreparedScoutTurn p,
                          const ScoutExecutionOptions& options) {
  const base::Context ctx = p.turn.ctx;
  // The handle stays until the outcome is written, so a caller that waits
  // for no registered run also waits for the recording.
  struct ScoutHandleRelease {
    // A local guard, so the handle is removed on every return path, and only after the last store
    // write and event of that path.
    const TaskServices& deps;
    std::shared_ptr<ScoutRunHandle> handle;
    ~ScoutHandleRelease() { deps.scout_runs.Remove(handle); }
  } release{deps, p.handle};
  // Stands as the result when there is no supervisor, so the run is recorded as failed and not
  // left open.
  base::Result<runtime::TurnSummary> result = base::Error::New("supervisor unavailable");
  {
    AgentTaskRunHeartbeat heartbeat(ctx, deps.agent_tasks.get(), workspace_id, run.id, options.heartbeat_interval);
    if (deps.sup) result = deps.sup->RunTurn(ctx, task.runner_agent_id, prompt);
    // Joins the thread before any outcome is written, so no beat can follow the final state of the
    // run.
    heartbeat.Stop();
  }
  // Cancelled through the API: that cancel is the outcome, recorded already.
  if (p.handle->cancelled.load()) {
    p.turn.cancel();
    return;
  }
  const base::Context record = base::Context::Background();
  if (!result.ok()) {
    // Only a passed deadline gives scout_timeout. A failure through the end of the server context
    // or an error of the supervisor gives scout_failed.
    const std::string kind = ctx.Err().Is(base::kErrDeadlineExceeded) ? "scout_timeout" : "scout_failed";
    p.turn.cancel();
    // Read before the write, because the transition events are made from the task's state before
    // and after it. If this read fails, an empty task stands in for the earlier state.
    base::Result<store::AgentTask> before = deps.agent_tasks->Get(record, workspace_id, task.id);
    store::AgentTaskFailOptions fail;
    fail.workspace_id = workspace_id;
    fail.id = task.id;
    fail.run_id = run.id;
    fail.error_kind = kind;
    fail.error = result.error().Message();
    fail.result_payload = "{}";
    base::Result<store::AgentTaskWithRun> failed = deps.agent_tasks->FailTask(record, fail);
    // When the store does not accept the outcome, nothing is announced.
    if (failed.ok()) {
      PublishAgentTaskTransitionEvents(deps.agent_task_events, record, before.ok() ? *before : store::AgentTask{},
                                       failed->task);
    }
    return;
  }
  p.turn.cancel();
  // Uses the recording context, since the turn's context was cancelled just above and the issue
  // lookups still have to run.
  const ScoutRunPayloadTexts payloads = ScoutRunPayloads(record, deps, task, run, &*result);
  base::Result<store::AgentTask> before = deps.agent_tasks->Get(record, workspace_id, task.id);
  store::AgentTaskCompleteOptions done;
  done.workspace_id = workspace_id;
  done.id = task.id;
  done.run_id = run.id;
  done.result_payload = payloads.result;
  done.usage = payloads.usage;
  base::Result<store::AgentTaskWithRun> completed = deps.agent_tasks->CompleteTask(record, done);
  if (completed.ok()) {
    PublishAgentTaskTransitionEvents(deps.agent_task_events, record, before.ok() ? *before : store::AgentTask{},
                                     completed->task);
  }
}

}  // namespace

void ExecuteScoutAgentTask(const TaskServices& deps, const std::string& workspace_id, const std::string& prompt,
                           const store::AgentTask& task, const store::AgentTaskRun& run,
                           const ScoutExecutionOptions& options) {
  // Without a store no outcome could be written, so this returns before a handle is registered.
  if (!deps.agent_tasks) return;
  RunPreparedScoutTurn(deps, workspace_id, prompt, task, run, PrepareScoutTurn(deps, task, run), options);
}

void StartScoutAgentTask(const TaskServices& deps, const std::string& workspace_id, const std::string& prompt,
                         const store::AgentTask& task, const store::AgentTaskRun& run,
                         const ScoutExecutionOptions& options) {
  if (!deps.agent_tasks) return;
  // Prepared on the calling thread, so the cancel handle is registered by the time this function
  // returns, even if the background task has not begun.
  PreparedScoutTurn prepared = PrepareScoutTurn(deps, task, run);
  if (deps.tasks == nullptr) {
    RunPreparedScoutTurn(deps, workspace_id, prompt, task, run, std::move(prepared), options);
    return;
  }
  // The closure owns copies of its arguments, but the copied services still refer to the
  // container's fields, which must outlive the task. It is mutable so that prepared can be moved
  // out, which allows a single run. The context passed in is ignored, as the prepared one already
  // follows the server context.
  deps.tasks->Start("scout run", [deps, workspace_id, prompt, task, run, prepared = std::move(prepared),
                                  options](const base::Context&) mutable {
    RunPreparedScoutTurn(deps, workspace_id, prompt, task, run, std::move(prepared), options);
  });
}

}  // namespace velmar::server::tasks
