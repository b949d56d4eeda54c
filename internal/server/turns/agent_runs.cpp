/*
 * Keeps the stored record of an agent run in step with what happened to the turn. A run is opened
 * as queued or running, and closed later with a status, error and error kind worked out from the
 * turn's final error, plus token usage when a summary exists. Closing writes go through a shared
 * retry loop, so a brief store outage does not leave a run looking active. The recovery functions
 * repair what an earlier process or a silent agent left behind: interrupted queue items, orphaned
 * or stale runs, and missing token counts. Missing stores and failed reads make these functions
 * return early or skip the item instead of reporting an error.
 */
#include "server/turns/agent_runs.h"
#include "server/turns/runtime_factory.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "clirunner/failure.h"
#include "runtime/json_forms.h"

namespace velmar::server::turns {

namespace {

// Without a supervisor this is false, so new runs start as "running" and the stale sweep skips no
// run on this ground.
bool AgentIsBusy(const AgentRunServices& deps, const std::string& agent_id) {
  return deps.sup && deps.sup->GetAgentState(agent_id) == runtime::ToString(runtime::SupervisorAgentState::kBusy);
}

std::string RunFailedPayload(const std::string& agent_id, const std::string& error, const std::string& run_id) {
  base::JsonWriter w;
  w.BeginObject().Key("agent_id").String(agent_id).Key("error").String(error).Key("run_id").String(run_id);
  w.EndObject();
  return w.Take();
}

// Best effort: the append result is dropped, so a failed chat event does not change what the
// recovery functions count.
void AppendRunFailedChatEvent(const base::Context& ctx, store::ChatEventStore* chat_events,
                              const std::string& workspace_id, const store::AgentRun& run, const std::string& error) {
  if (chat_events == nullptr) return;
  store::ChatEventAppendOptions o;
  o.workspace_id = workspace_id;
  o.agent_id = run.agent_id;
  o.type = "turn.failed";
  o.source = "system";
  o.payload = RunFailedPayload(run.agent_id, error, run.id);
  (void)chat_events->Append(ctx, std::move(o));
}

}  // namespace

// Returns nullopt both when there is no run store and when the insert fails. The finish functions
// accept a null run, so a turn can go on without a record.
std::optional<store::AgentRun> StartAgentRun(const base::Context& ctx, const AgentRunServices& deps,
                                             const std::string& agent_id, const std::string& input,
                                             const std::string& source) {
  if (!deps.agent_run_store) return std::nullopt;
  store::AgentRunStartOptions o;
  o.workspace_id = deps.CurrentWorkspaceID();
  o.agent_id = agent_id;
  o.source = source;
  o.input = input;
  // The status is a snapshot taken before the insert: a busy agent means this run has to wait its
  // turn.
  o.status = AgentIsBusy(deps, agent_id) ? "queued" : "running";
  if (deps.agent_store) {
    // If the agent can't be loaded, the run is still recorded, just without provider, model and
    // session.
    if (base::Result<agents::Agent> a = deps.agent_store->Load(agent_id); a.ok()) {
      o.provider = a->provider;
      o.model = a->model_override;
      o.session_id = a->session_id;
    }
  }
  base::Result<store::AgentRun> run = deps.agent_run_store->Start(ctx, std::move(o));
  if (!run.ok()) return std::nullopt;
  return std::move(*run);
}

// Maps a turn's final error to the stored status and kind. A kind carried by a runner failure wins
// over the generic one: a plain cancellation gives "cancelled"/"cancelled", while one wrapping a
// failure of kind "x" gives "cancelled"/"x".
AgentRunOutcome AgentRunOutcomeFor(const base::Error& err) {
  if (!err) return {"completed", "", ""};
  AgentRunOutcome out;
  out.error = err.Message();
  std::string base_kind;
  if (std::optional<clirunner::FailureError> f = clirunner::AsFailureError(err)) base_kind = f->kind;
  if (err.Is(base::kErrCanceled)) {
    out.status = "cancelled";
    out.error_kind = base_kind.empty() ? "cancelled" : base_kind;
  } else {
    out.status = "failed";
    // "timeout" is only a fallback for a deadline error with no kind of its own. Other errors
    // without a kind keep an empty one.
    out.error_kind = base_kind.empty() && err.Is(base::kErrDeadlineExceeded) ? "timeout" : base_kind;
  }
  return out;
}

// Repeats the write while the store is unreachable; success or a different error returns at once.
// The callback may run many times, so it must not use up its captured data. This blocks the
// calling thread, without limit until shutdown begins.
base::Error RetryStoreWrite(const AgentRunServices& deps, const std::function<base::Error()>& write) {
  constexpr std::chrono::milliseconds kFirstWait{100};
  constexpr std::chrono::milliseconds kLongestWait{2000};
  constexpr int kTriesAfterStop = 3;
  std::chrono::milliseconds wait = kFirstWait;
  int after_stop = 0;
  for (;;) {
    base::Error err = write();
    if (!err || !err.Is(store::kErrUnreachable)) return err;
    // Tries are counted only once shutdown has begun. If it had begun before the first call, the
    // write runs three times with sleeps of 100 and 200 ms between, then the last error is
    // returned.
    if ((deps.srv_ctx.Done() || deps.IsShuttingDown()) && ++after_stop >= kTriesAfterStop) return err;
    std::this_thread::sleep_for(wait);
    // Waits double up to the cap: 100, 200, 400, 800, 1600, then 2000 ms each time.
    wait = std::min(wait * 2, kLongestWait);
  }
}

std::pair<std::string, std::string> QueueOutcomeFor(const base::Error& err) {
  if (!err) return {"completed", ""};
  if (err.Is(base::kErrCanceled)) return {"cancelled", err.Message()};
  return {"failed", err.Message()};
}

void FinishPutBackAgentRun(const AgentRunServices& deps, const store::AgentRun* run, bool not_started) {
  if (!deps.agent_run_store || run == nullptr) return;
  (void)RetryStoreWrite(deps, [&]() -> base::Error {
    // Options are built inside the callback because the move below empties them on each try.
    store::AgentRunFinishOptions o;
    o.status = "failed";
    o.error = not_started ? kNotStartedRunError : kPutBackRunError;
    o.error_kind = not_started ? "not_started" : "shutdown";
    o.context_breakdown = "{}";
    // A background context lets the write proceed even though the turn or server context may
    // already be cancelled. Being created per try, each attempt gets the full timeout.
    base::CancellableContext limit = base::WithTimeout(base::Context::Background(), kFinishAgentRunTimeout);
    return deps.agent_run_store->Finish(limit.ctx, run->id, std::move(o)).error();
  });
}

// Settles items still marked running. One without a run id goes back in the queue; one with a run
// is closed rather than repeated, since its turn may already have had effects. Only successful
// store writes are counted.
QueueRecovery RecoverInterruptedQueueItems(const base::Context& ctx, store::TurnQueueStore* queue,
                                           store::AgentRunStore* runs, const std::string& workspace) {
  QueueRecovery out;
  if (queue == nullptr) return out;
  base::Result<std::vector<store::TurnQueueItem>> running = queue->ListAllRunning(ctx);
  if (!running.ok()) return out;
  for (const store::TurnQueueItem& item : *running) {
    if (item.tenant_id != workspace) continue;
    if (item.run_id.empty()) {
      if (queue->Requeue(ctx, item.agent_id, item.id).ok()) ++out.requeued;
      continue;
    }
    // Default for a run that can't be read or has no final status. For example, an item whose run
    // still says "running" is closed as "failed" with the interrupted error, while a "completed"
    // run closes it as "completed".
    std::string status = "failed";
    std::string error = kInterruptedQueueItemError;
    if (runs != nullptr) {
      if (base::Result<store::AgentRun> run = runs->Get(ctx, item.run_id); run.ok()) {
        if (run->status == "completed" || run->status == "failed" || run->status == "cancelled") {
          status = run->status;
          error = run->error;
        }
      }
    }
    if (queue->Finish(ctx, item.agent_id, item.id, status, error).ok()) ++out.closed;
  }
  return out;
}

void FinishAgentRun(const AgentRunServices& deps, const store::AgentRun* run, const runtime::TurnSummary* summary,
                    const base::Error& err) {
  if (!deps.agent_run_store || run == nullptr) return;
  AgentRunOutcome outcome = AgentRunOutcomeFor(err);
  store::AgentRunFinishOptions o;
  o.status = outcome.status;
  o.error = outcome.error;
  o.error_kind = outcome.error_kind;
  o.context_breakdown = "{}";
  if (summary != nullptr) {
    o.output = LastAssistantText(*summary);
    o.input_tokens = summary->usage.input_tokens;
    o.output_tokens = summary->usage.output_tokens;
    runtime::ContextBreakdown breakdown = summary->context_breakdown;
    // The breakdown is a copy, so the provider totals can be set to match the run's own token
    // columns without touching the caller's summary.
    breakdown.provider_input_tokens = o.input_tokens;
    breakdown.provider_output_tokens = o.output_tokens;
    // A breakdown that can't be serialized must not stop the run from being closed, so it falls
    // back to an empty object.
    try {
      o.context_breakdown = runtime::ToJson(breakdown);
    } catch (...) {
      o.context_breakdown = "{}";
    }
  }
  (void)RetryStoreWrite(deps, [&]() -> base::Error {
    base::CancellableContext limit = base::WithTimeout(base::Context::Background(), kFinishAgentRunTimeout);
    // The options are copied, not moved, so a retry sends the same data.
    return deps.agent_run_store->Finish(limit.ctx, run->id, o).error();
  });
}

int64_t RecoverOrphanedAgentRuns(const base::Context& ctx, store::AgentRunStore* runs,
                                 store::ChatEventStore* chat_events, const std::string& workspace_id) {
  if (runs == nullptr || workspace_id.empty()) return 0;
  store::AgentRunListOptions list;
  list.workspace_id = workspace_id;
  list.statuses = {"queued", "running", "streaming"};
  list.limit = kAgentRunRepairLimit;
  // The list is read before the update, because afterwards these runs would no longer match the
  // active statuses and there would be nothing to build chat events from.
  base::Result<std::vector<store::AgentRun>> active = runs->List(ctx, list);
  if (!active.ok() || active->empty()) return 0;
  base::Result<int64_t> n = runs->RecoverOrphanedActive(ctx, workspace_id, kOrphanedRunError);
  if (!n.ok()) return 0;
  for (const store::AgentRun& run : *active) {
    AppendRunFailedChatEvent(ctx, chat_events, workspace_id, run, kOrphanedRunError);
  }
  return *n;
}

// Fills in token counts for runs where both are zero, taking them from the agent's
// "turn.completed" events. A run with either count set is left alone, so repeating the call does
// not overwrite known usage.
int64_t BackfillAgentRunUsageFromChatEvents(const base::Context& ctx, store::AgentRunStore* runs,
                                            store::ChatEventStore* chat_events, const std::string& workspace_id) {
  if (runs == nullptr || chat_events == nullptr || workspace_id.empty()) return 0;
  store::AgentRunListOptions list;
  list.workspace_id = workspace_id;
  list.limit = kAgentRunRepairLimit;
  base::Result<std::vector<store::AgentRun>> all = runs->List(ctx, list);
  if (!all.ok()) return 0;
  int64_t updated = 0;
  for (const store::AgentRun& run : *all) {
    if (run.input_tokens != 0 || run.output_tokens != 0) continue;
    base::Result<std::vector<store::ChatEvent>> evs =
        chat_events->List(ctx, {.workspace_id = workspace_id, .agent_id = run.agent_id, .limit = kAgentRunRepairLimit});
    if (!evs.ok()) continue;
    for (const store::ChatEvent& ev : *evs) {
      if (ev.type != "turn.completed") continue;
      base::Result<base::Json> p = base::ParseJson(ev.payload);
      if (!p.ok() || !p->is_object()) continue;
      auto rid = p->find("run_id");
      // Events are listed per agent, so the run id in the payload decides which one belongs to
      // this run.
      if (rid == p->end() || !rid->is_string() || rid->get<std::string>() != run.id) continue;
      auto summary = p->find("summary");
      if (summary == p->end() || !summary->is_object()) continue;
      auto usage = summary->find("Usage");
      if (usage == summary->end() || !usage->is_object()) continue;
      int64_t in = usage->value("input_tokens", int64_t{0});
      int64_t out = usage->value("output_tokens", int64_t{0});
      if (in == 0 && out == 0) continue;
      if (!runs->SetUsage(ctx, run.id, in, out)) ++updated;
      // The first matching event with nonzero usage settles the run, even if the write failed; a
      // failed write is just not counted.
      break;
    }
  }
  return updated;
}

// Fails active runs whose heartbeat is older than the threshold; a zero or negative threshold
// turns the sweep off.
int64_t RecoverStaleAgentRuns(const base::Context& ctx, const AgentRunServices& deps,
                              std::chrono::nanoseconds threshold) {
  if (!deps.agent_run_store || threshold <= std::chrono::nanoseconds::zero()) return 0;
  const std::string workspace = deps.CurrentWorkspaceID();
  if (workspace.empty()) return 0;
  const int64_t cutoff = base::NowUnixNanos() - threshold.count();
  base::Result<std::vector<store::AgentRun>> stale =
      deps.agent_run_store->ListStaleActive(ctx, workspace, cutoff, kAgentRunRepairLimit);
  if (!stale.ok()) return 0;
  // Adding half a second before the truncating cast rounds to the nearest second: 89.5 s is
  // reported as 90 s, 89.4 s as 89 s.
  const std::string error = "agent run heartbeat stale for more than " +
                            base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                                threshold + std::chrono::milliseconds(500)));
  int64_t n = 0;
  for (const store::AgentRun& run : *stale) {
    // The supervisor's live state outranks an old heartbeat, so a run of an agent still at work is
    // not failed.
    if (AgentIsBusy(deps, run.agent_id)) continue;
    store::AgentRunFinishOptions o;
    o.status = "failed";
    o.error = error;
    o.error_kind = "stale_heartbeat";
    // The chat event follows only a successful close, so chat does not announce a failure the
    // store didn't record.
    if (!deps.agent_run_store->Finish(ctx, run.id, std::move(o)).ok()) continue;
    ++n;
    AppendRunFailedChatEvent(ctx, deps.chat_event_store.get(), workspace, run, error);
  }
  return n;
}

}  // namespace velmar::server::turns
