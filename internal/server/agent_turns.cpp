/*
 * Runs agent turns asked for over HTTP, either at once on the request or later from a stored queue
 * per agent. A turn posted to a busy agent becomes a queue item when there is a queue store;
 * otherwise it runs inside the request and is answered as an event stream or as one JSON reply.
 * When such a turn ends, a drain pass is started in the background, and TurnQueueDrainTrigger
 * starts one for turn.completed bus events as well. A pass claims items one by one while the agent
 * is idle and, like the immediate path, opens a run record before the turn and closes it after.
 */
#include "server/agent_turns.h"

#include <map>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"
#include "server/agent_runs.h"
#include "server/background_tasks.h"
#include "server/http_replies.h"
#include "server/turn_routes.h"
#include "settings/settings.h"
#include "store/store.h"

namespace velmar::server {

namespace {

// 2 << 20 is 2 * 1,048,576 = 2,097,152 bytes (2 MiB), the body limit of the POST turn route.
constexpr size_t kAgentTurnBodyCap = 2 << 20;
constexpr int64_t kSweepAtCurrentTime = 0;

// An exact, case-sensitive match, so the empty provider of an agent that could not be loaded
// counts as no match. The answer picks the timeout setting and decides whether a runner session id
// is saved.
bool IsCodingAgentProvider(std::string_view provider) {
  return provider == "claude-code" || provider == "codex-cli" || provider == "gemini-cli";
}

std::string AgentState(const ServerDeps& deps, const std::string& agent_id) {
  return deps.sup ? deps.sup->GetAgentState(agent_id) : std::string("unknown");
}

// Zero stands for a time that was not set. It is written as the year 1 value because formatting 0
// nanoseconds would give a believable date in 1970.
std::string QueueTime(int64_t unix_nanos) {
  return unix_nanos == 0 ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339Nano(unix_nanos);
}

// Quotes and escapes s as a JSON string. Queue event members are spliced in raw, so text has to
// pass through here first.
std::string JsonText(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

// Announces a failure of an immediate turn; the drain pass reports its failures as queue events
// instead. The run_id is empty when no run record could be opened.
void PublishTurnFailed(const ServerDeps& deps, const std::string& agent_id, const base::Error& err,
                       const std::string& run_id) {
  if (!deps.bus) return;
  base::JsonWriter w;
  w.BeginObject().Key("agent_id").String(agent_id).Key("error").String(err.Message()).Key("run_id").String(run_id);
  w.EndObject();
  deps.bus->Publish(events::NewEvent(agent_id, "", "turn.failed", events::Payload(w.Take())));
}

// The item appears twice: its main fields at the top level and the whole of it under queue_item.
// The already_exists key is present only when Enqueue handed back an item it did not create.
std::string QueuedTurnResponseJson(const std::string& agent_id, const store::EnqueueResult& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("queued").Bool(true);
  w.Key("queue_id").String(r.item.id);
  if (!r.item.client_id.empty()) w.Key("client_id").String(r.item.client_id);
  w.Key("agent_id").String(agent_id);
  w.Key("position").Int(r.item.position);
  w.Key("status").String(r.item.status);
  w.Key("queue_item").Raw(store::TurnQueueItemJson(r.item));
  if (!r.created) w.Key("already_exists").Bool(true);
  w.EndObject();
  return w.Take();
}

void ReplyQueued(httpserver::ResponseWriter& rw, ServerDeps& deps, const std::string& agent_id,
                 const base::Context& ctx, const TurnRequest& body) {
  base::Result<store::EnqueueResult> queued =
      EnqueueAgentTurn(ctx, deps, agent_id, body.input, std::string(base::TrimSpace(body.client_id)));
  if (!queued.ok()) {
    if (queued.error().Is(store::kErrTurnQueueFull)) {
      // The 50 is literal text, not derived from kDefaultTurnQueueMax, the limit EnqueueAgentTurn
      // passes to the store. A change of that limit has to be repeated here.
      WriteError(rw, 422, R"({"error":"queue_full","max":50})");
    } else {
      WriteError(rw, 500, "turn queue: " + queued.error().Message());
    }
    return;
  }
  // An item that already existed is not announced a second time. The position goes in as bare
  // digits, since extra members are raw JSON.
  if (queued->created)
    PublishTurnQueueEvent(deps, "agent.turn_queue.enqueued", {{"position", std::to_string(queued->item.position)}},
                          queued->item);
  WriteJSONText(rw, QueuedTurnResponseJson(agent_id, *queued));
}

void RunImmediateAgentTurn(httpserver::Request& req, httpserver::ResponseWriter& rw, ServerDeps& deps,
                           const std::string& agent_id, const std::string& input) {
  base::Context ctx = req.Context();
  // A missing or malformed depth header leaves the context as it was; it does not reject the turn.
  if (std::optional<int64_t> depth = MCPDepthFromRequest(req)) ctx = runtime::WithMCPDepth(ctx, *depth);
  // The record is opened before the turn so that its id can travel in the context the turn runs
  // with. Without a record the turn still runs, with an empty run id.
  std::optional<store::AgentRun> run = StartAgentRun(ctx, deps, agent_id, input, "user");
  const std::string run_id = AgentRunID(run);
  if (!run_id.empty()) ctx = runtime::WithRunID(ctx, run_id);
  // Points into the local run, so it is valid only until this function returns; the after_turn
  // hook relies on that too.
  const store::AgentRun* run_ptr = run ? &*run : nullptr;

  if (WantsEventStream(req)) {
    base::CancellableContext limited = WithAgentTurnTimeout(ctx, deps, agent_id);
    TurnStreamHooks hooks;
    // FinishAgentRun gets either a summary with an empty error, or the error with whatever summary
    // the result still holds, null if none.
    hooks.after_turn = [&deps, run_ptr](const base::Result<runtime::TurnSummary>& r) {
      FinishAgentRun(deps, run_ptr, r.has_value() ? &*r : nullptr, r.ok() ? base::Error() : r.error());
    };
    // The cancel function is copied into the hook as release, so the hook does not depend on the
    // local limited.
    hooks.after_close = [&deps, agent_id, release = limited.cancel] {
      StartDrainPass(deps, agent_id);
      release();
    };
    hooks.on_error = [&deps, agent_id, run_id](const base::Error& err) {
      PublishTurnFailed(deps, agent_id, err, run_id);
    };
    hooks.on_success = [&deps, agent_id](const runtime::TurnSummary&) { PersistAgentActivity(deps, agent_id); };
    StreamTurnAsSSE(rw, req, deps, agent_id, input, limited.ctx, hooks);
    // The cancel and the drain are asked for here as well as in after_close. A repeated drain
    // request either flags the pass that is running or looks at the queue once more.
    limited.cancel();
    StartDrainPass(deps, agent_id);
    return;
  }

  base::CancellableContext limited = WithAgentTurnTimeout(ctx, deps, agent_id);
  // Without a supervisor the result is made to look like a closed one, so the record, the event
  // and the error reply below need no separate case.
  base::Result<runtime::TurnSummary> result = deps.sup
                                                  ? deps.sup->RunTurn(limited.ctx, agent_id, input)
                                                  : base::Result<runtime::TurnSummary>(base::Error::Of(
                                                        runtime::kErrSupervisorClosed, "runtime: supervisor closed"));
  FinishAgentRun(deps, run_ptr, result.has_value() ? &*result : nullptr, result.ok() ? base::Error() : result.error());
  // Started before the reply is written, so queued items do not wait for a slow client to take its
  // answer.
  StartDrainPass(deps, agent_id);
  if (!result.ok()) {
    PublishTurnFailed(deps, agent_id, result.error(), run_id);
    StatusForError(rw, result.error());
    limited.cancel();
    return;
  }
  PersistAgentActivity(deps, agent_id);
  WriteJSONText(rw, TurnResponseJson(agent_id, *result));
  limited.cancel();
}

httpserver::Handler HandleAgentTurn(ServerDeps& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (deps.IsShuttingDown()) {
      WriteError(rw, 503, "service unavailable: daemon is shutting down");
      return;
    }
    base::Result<TurnRequest> body = DecodeTurnRequest(req);
    if (!body.ok()) {
      WriteError(rw, 400, "bad request: " + body.error().Message());
      return;
    }
    // Trimming serves only this test: an input of blanks is refused, while any other input is
    // passed on with its surrounding whitespace.
    if (base::TrimSpace(body->input).empty()) {
      WriteError(rw, 400, "bad request: input is empty");
      return;
    }
    const std::string agent_id = req.PathValue("id");
    // Queueing needs both a queue store and a supervisor that reports the agent busy. In every
    // other state, an unregistered agent included, the turn goes to the immediate path, where
    // RunTurn's error becomes the reply.
    if (deps.turn_queue_store && deps.sup &&
        AgentState(deps, agent_id) == runtime::ToString(runtime::SupervisorAgentState::kBusy)) {
      ReplyQueued(rw, deps, agent_id, req.Context(), *body);
      return;
    }
    RunImmediateAgentTurn(req, rw, deps, agent_id, body->input);
  };
}

// Cancels on two levels: active run records are marked in the store, and the supervisor is told to
// stop the turn it is running. Store failures are ignored, so they cannot keep the supervisor from
// being asked.
httpserver::Handler HandleCancelAgentTurn(ServerDeps& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    const std::string agent_id = req.PathValue("id");
    std::string run_id;
    int64_t marked = 0;
    if (deps.agent_run_store) {
      // One limit of three seconds covers both store calls together, so a slow store delays the
      // supervisor's cancel by a bounded time.
      base::CancellableContext limit = base::WithTimeout(req.Context(), std::chrono::seconds(3));
      store::AgentRunListOptions list;
      list.workspace_id = deps.CurrentWorkspaceID();
      list.agent_id = agent_id;
      list.statuses = {"queued", "running", "streaming"};
      // One run is enough, because its id is used only in the bus event. RequestCancelActive works
      // from the workspace and agent, not from this list.
      list.limit = 1;
      if (auto runs = deps.agent_run_store->List(limit.ctx, list); runs.ok() && !runs->empty()) run_id = (*runs)[0].id;
      if (auto n = deps.agent_run_store->RequestCancelActive(limit.ctx, deps.CurrentWorkspaceID(), agent_id); n.ok()) {
        marked = *n;
      }
    }
    const bool was_running = deps.sup && deps.sup->CancelTurn(agent_id);
    if (was_running && deps.bus) {
      base::JsonWriter w;
      w.BeginObject().Key("agent_id").String(agent_id).Key("marked_runs").Int(marked).Key("run_id").String(run_id);
      w.EndObject();
      deps.bus->Publish(events::NewEvent(agent_id, "", "turn.cancel_requested", events::Payload(w.Take())));
    }
    base::JsonWriter w;
    w.BeginObject().Key("agent_id").String(agent_id);
    // Either level is enough. With one marked record and no running turn, the reply has
    // cancel_requested true, marked_runs 1 and supervisor_was_running false, and no event is
    // published.
    w.Key("cancel_requested").Bool(was_running || marked > 0);
    w.Key("marked_runs").Int(marked).Key("supervisor_was_running").Bool(was_running);
    w.EndObject();
    WriteJSONText(rw, w.Take());
  };
}

httpserver::Handler HandleAgentTurnQueue(ServerDeps& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    // Reading without a queue store gives an empty list, whereas cancelling an item without one is
    // answered with 503.
    if (!deps.turn_queue_store) {
      WriteJSONText(rw, "[]");
      return;
    }
    auto items = deps.turn_queue_store->ListAgent(req.Context(), req.PathValue("id"));
    if (!items.ok()) {
      WriteError(rw, 500, items.error().Message());
      return;
    }
    base::JsonWriter w;
    w.BeginArray();
    for (const store::TurnQueueItem& item : *items) w.Raw(store::TurnQueueItemJson(item));
    w.EndArray();
    WriteJSONText(rw, w.Take());
  };
}

httpserver::Handler HandleCancelQueuedAgentTurn(ServerDeps& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (!deps.turn_queue_store) {
      WriteError(rw, 503, "turn queue unavailable");
      return;
    }
    // Read before Cancel, so a cancellation made by this call is stamped at or after it. Asked at
    // 1000, an item stamped 1005 is announced below and one stamped 900 is not.
    const int64_t asked_at = base::NowUnixNanos();
    auto item = deps.turn_queue_store->Cancel(req.Context(), req.PathValue("id"), req.PathValue("queue_id"));
    if (!item.ok()) {
      if (item.error().Is(store::kErrTurnQueueNotFound)) {
        WriteError(rw, 404, "not found");
      } else if (item.error().Is(store::kErrTurnQueueAlreadyProcessing)) {
        WriteError(rw, 409, R"({"error":"already_processing"})");
      } else {
        WriteError(rw, 500, item.error().Message());
      }
      return;
    }
    // Only this call's cancel is announced: an item that had already ended
    // (cancelled before, or finished) comes back unchanged.
    if (item->status == "cancelled" && item->cancelled_at >= asked_at) {
      PublishTurnQueueEvent(deps, "agent.turn_queue.cancelled", {}, *item);
    }
    WriteJSONText(rw, store::TurnQueueItemJson(*item));
  };
}

}  // namespace

// Reads the agent and the settings file on every call, so a changed timeout applies from the next
// turn. If the agent cannot be loaded the general timeout is used, and if the settings cannot be
// loaded their default values are.
std::chrono::seconds AgentTurnTimeout(const ServerDeps& deps, const std::string& agent_id) {
  std::string provider;
  if (deps.agent_store) {
    if (auto a = deps.agent_store->Load(agent_id); a.ok()) provider = a->provider;
  }
  settings::Settings s;
  if (!deps.settings_path.empty()) {
    if (auto loaded = settings::Load(deps.settings_path); loaded.ok()) s = std::move(*loaded);
  }
  const int64_t value = IsCodingAgentProvider(provider) ? s.cli_turn_timeout_seconds : s.turn_timeout_seconds;
  // Zero or a negative number selects the default, not an unlimited turn; larger values are cut to
  // the maximum.
  if (value <= 0) return kDefaultAgentTurnTimeout;
  if (value > kMaxAgentTurnTimeout.count()) return kMaxAgentTurnTimeout;
  return std::chrono::seconds(value);
}

// The time starts running at this call, so it belongs directly before the turn. The caller must
// call cancel once the turn is over.
base::CancellableContext WithAgentTurnTimeout(const base::Context& parent, const ServerDeps& deps,
                                              const std::string& agent_id) {
  base::CancellableContext limited = base::WithTimeout(parent, AgentTurnTimeout(deps, agent_id));
  limited.ctx = WithMessageTraceSettings(limited.ctx, deps);
  return limited;
}

std::optional<int64_t> MCPDepthFromRequest(const httpserver::Request& req) {
  const std::string text(base::TrimSpace(req.Header().Get("X-Velmar-MCP-Depth")));
  // Eighteen digits reach at most 999,999,999,999,999,999, which fits in int64_t, so the loop
  // below cannot overflow. Nineteen digits could.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    // Only plain digits pass, so "-1", "+2" and "1.5" all count as no depth. "12" is built as 1,
    // then 1 * 10 + 2.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Best effort, called after successful turns: a failed load or update is dropped, since the turn
// itself has already succeeded.
void PersistAgentActivity(const ServerDeps& deps, const std::string& agent_id) {
  if (!deps.agent_store) return;
  base::Result<agents::Agent> a = deps.agent_store->Load(agent_id);
  if (!a.ok()) return;
  a->last_active_at = base::NowUnixNanos();
  if (IsCodingAgentProvider(a->provider) && deps.sup) {
    std::string session = deps.sup->RunnerSessionID(agent_id);
    // An empty id from the runner must not erase the stored one.
    if (!session.empty() && session != a->session_id) a->session_id = session;
  }
  (void)deps.agent_store->Update(*a);
}

base::Result<store::EnqueueResult> EnqueueAgentTurn(const base::Context& ctx, const ServerDeps& deps,
                                                    const std::string& agent_id, const std::string& input,
                                                    const std::string& client_id) {
  // An error rather than an assumption, because callers outside the turn route may not have
  // checked for the store.
  if (!deps.turn_queue_store) return base::Error::New("turn queue unavailable");
  store::TurnQueueEnqueueOptions o;
  o.tenant_id = deps.CurrentWorkspaceID();
  o.agent_id = agent_id;
  o.client_id = client_id;
  o.source = "user_chat";
  o.submitted_by = "user";
  o.input = input;
  o.metadata = "{}";
  o.priority = 0;
  o.max_queued = store::kDefaultTurnQueueMax;
  return deps.turn_queue_store->Enqueue(ctx, std::move(o));
}

std::string TurnQueueEventPayload(const store::TurnQueueItem& item, const QueueEventExtra& extra) {
  std::map<std::string, std::string> members = {
      {"agent_id", JsonText(item.agent_id)},
      {"cancelled_at", JsonText(QueueTime(item.cancelled_at))},
      {"client_id", JsonText(item.client_id)},
      {"created_at", JsonText(QueueTime(item.created_at))},
      {"error", JsonText(item.error)},
      {"finished_at", JsonText(QueueTime(item.finished_at))},
      {"input", JsonText(item.input)},
      {"position", std::to_string(item.position)},
      {"queue_id", JsonText(item.id)},
      {"source", JsonText(item.source)},
      {"started_at", JsonText(QueueTime(item.started_at))},
      {"status", JsonText(item.status)},
  };
  // Extra members replace standard ones of the same name, and their values must already be JSON. A
  // position of "3" is written as the number 3, while a run id needs JsonText. The map also puts
  // the keys in alphabetical order.
  for (const auto& [key, value] : extra) members[key] = value;
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : members) w.Key(key).Raw(value);
  w.EndObject();
  return w.Take();
}

void PublishTurnQueueEvent(const ServerDeps& deps, const std::string& type, const QueueEventExtra& extra,
                           const store::TurnQueueItem& item) {
  if (!deps.bus) return;
  deps.bus->Publish(events::NewEvent(item.agent_id, "", type, events::Payload(TurnQueueEventPayload(item, extra))));
}

ForwardingSink AttachTurnQueueStreamSink(const ServerDeps& deps, const std::string& agent_id) {
  return ForwardStreamToBus(deps.bus, agent_id);
}

namespace {

// One drain pass per agent at a time, so queued items start in queue
// order; a pass asked for while one runs makes the running one look again
// before it ends, so no item is left behind.
std::mutex& DrainPassMutex() {
  static std::mutex mu;
  return mu;
}
// Agents with a pass running (keyed by container too: tests run several);
// the flag asks for one more round.
std::map<std::pair<const ServerDeps*, std::string>, bool>& RunningDrainPasses() {
  static std::map<std::pair<const ServerDeps*, std::string>, bool> running;
  return running;
}

void DrainAgentTurnQueueOnce(ServerDeps& deps, const std::string& agent_id);

}  // namespace

void DrainAgentTurnQueue(ServerDeps& deps, const std::string& agent_id) {
  if (!deps.turn_queue_store || !deps.sup || agent_id.empty() || deps.IsShuttingDown()) return;
  const std::pair<const ServerDeps*, std::string> key{&deps, agent_id};
  {
    std::lock_guard<std::mutex> l(DrainPassMutex());
    // Looks for a running pass and claims the slot in one step under the lock, so two callers
    // cannot both become the running pass.
    auto [it, inserted] = RunningDrainPasses().try_emplace(key, false);
    if (!inserted) {
      it->second = true;
      return;
    }
  }
  for (;;) {
    // Runs without the mutex, because a round can last for several whole turns and other agents'
    // passes need the map meanwhile.
    DrainAgentTurnQueueOnce(deps, agent_id);
    std::lock_guard<std::mutex> l(DrainPassMutex());
    auto it = RunningDrainPasses().find(key);
    // The flag is tested and the entry erased under one lock. A request therefore either sets the
    // flag before this test or finds no entry and runs its own pass.
    if (!it->second) {
      RunningDrainPasses().erase(it);
      return;
    }
    // Cleared before the next round, so a request made during that round counts again. Several
    // requests during one round lead to just one more.
    it->second = false;
  }
}

namespace {

void DrainAgentTurnQueueOnce(ServerDeps& deps, const std::string& agent_id) {
  // Store calls use the background context so that the outcome of a turn can still be recorded
  // after the daemon's stop has cancelled srv_ctx.
  const base::Context bg = base::Context::Background();
  // Runs before any claim. A swept item with status cancelled is announced as expired, any other
  // as failed; a failed sweep does not stop the pass.
  if (auto swept = deps.turn_queue_store->Sweep(bg, agent_id, kSweepAtCurrentTime); swept.ok()) {
    for (const store::TurnQueueItem& item : *swept) {
      PublishTurnQueueEvent(deps, item.status == "cancelled" ? "agent.turn_queue.expired" : "agent.turn_queue.failed",
                            {}, item);
    }
  }
  // Checked again before each item, so a shutdown leaves the remaining items unclaimed in the
  // queue.
  while (!deps.IsShuttingDown() && !deps.srv_ctx.Done()) {
    // An agent that is busy takes its next item when that turn ends; one
    // that is not registered could not run it, so the item waits.
    const std::string state = AgentState(deps, agent_id);
    if (state != runtime::ToString(runtime::SupervisorAgentState::kIdle)) return;
    // A store error ends the round just as an empty queue does; a later drain request tries again.
    auto claimed = deps.turn_queue_store->DequeueNext(bg, agent_id, "");
    if (!claimed.ok() || !claimed->found) return;
    store::TurnQueueItem item = claimed->item;
    std::optional<store::AgentRun> run = StartAgentRun(bg, deps, agent_id, item.input, "user_queue");
    const std::string run_id = AgentRunID(run);
    if (!run_id.empty()) {
      // If the run id cannot be stored, the claimed copy is kept and the turn goes ahead.
      if (auto updated = deps.turn_queue_store->SetRunID(bg, agent_id, item.id, run_id); updated.ok()) item = *updated;
    }
    PublishTurnQueueEvent(deps, "agent.turn_queue.started", {{"run_id", JsonText(run_id)}}, item);
    ForwardingSink forward = AttachTurnQueueStreamSink(deps, agent_id);
    // No request can cancel a queued turn; the daemon's stop does, so a
    // shutdown never waits for the rest of a long turn.
    base::CancellableContext limited = WithAgentTurnTimeout(deps.srv_ctx, deps, agent_id);
    base::Context ctx = limited.ctx;
    if (!run_id.empty()) ctx = runtime::WithRunID(ctx, run_id);
    ctx = WithForwardingSink(ctx, agent_id, forward);
    base::Result<runtime::TurnSummary> result = deps.sup->RunTurn(ctx, agent_id, item.input);
    limited.cancel();
    // Closed before the final queue event is published.
    forward.close();
    const base::Error err = result.ok() ? base::Error() : result.error();
    FinishAgentRun(deps, run ? &*run : nullptr, result.has_value() ? &*result : nullptr, err);
    std::string status = "completed";
    std::string event = "agent.turn_queue.completed";
    // Cancellation is kept apart from failure, so a turn ended by the daemon's stop is stored as
    // cancelled. Every other error is stored as failed with its message.
    if (err && err.Is(base::kErrCanceled)) {
      status = "cancelled";
      event = "agent.turn_queue.cancelled";
    } else if (err) {
      status = "failed";
      event = "agent.turn_queue.failed";
    }
    // The closing event carries the item as the store returns it, so nothing is announced when the
    // store could not record the end.
    if (auto finished = deps.turn_queue_store->Finish(bg, agent_id, item.id, status, err ? err.Message() : "");
        finished.ok()) {
      PublishTurnQueueEvent(deps, event, {{"run_id", JsonText(run_id)}}, *finished);
    }
    if (!err) PersistAgentActivity(deps, agent_id);
  }
}

}  // namespace

// Returns at once and leaves the pass to a background task. The task holds deps by reference, so
// the container must outlive it. Its own context goes unused because the pass watches
// deps.srv_ctx.
void StartDrainPass(ServerDeps& deps, const std::string& agent_id) {
  if (!deps.turn_queue_store || agent_id.empty()) return;
  if (deps.tasks == nullptr) return;
  deps.tasks->Start("turn queue drain",
                    [&deps, agent_id](const base::Context&) { DrainAgentTurnQueue(deps, agent_id); });
}

TurnQueueDrainTrigger::TurnQueueDrainTrigger(ServerDeps& deps) : bus_(deps.bus) {
  if (!bus_ || !deps.turn_queue_store) return;
  // The event's tenant_id is handed on as the agent id, so an event without one names no queue to
  // drain and is filtered out.
  sub_ = bus_->Subscribe(64, [](const events::Event& e) { return e.type == "turn.completed" && !e.tenant_id.empty(); });
  // The callback is stored in the subscription itself; a shared pointer captured there would keep
  // the subscription alive through its own callback.
  std::weak_ptr<events::Subscription> weak = sub_;
  sub_->SetNotify([&deps, weak] {
    std::shared_ptr<events::Subscription> sub = weak.lock();
    if (!sub) return;
    while (std::optional<events::Event> e = sub->TryReceive()) StartDrainPass(deps, e->tenant_id);
  });
}

// The callback is cleared before unsubscribing because it refers to deps. A set sub_ implies a
// bus, so bus_ needs no test of its own.
TurnQueueDrainTrigger::~TurnQueueDrainTrigger() {
  if (!sub_) return;
  sub_->SetNotify(nullptr);
  bus_->Unsubscribe(sub_);
}

std::vector<RouteHandler> AgentTurnRouteHandlers(ServerDeps& deps) {
  std::vector<RouteHandler> out;
  out.push_back({"POST", "/v1/agents/{id}/turn", HandleAgentTurn(deps), {.max_body_bytes = kAgentTurnBodyCap}});
  out.push_back({"POST", "/v1/agents/{id}/turn/cancel", HandleCancelAgentTurn(deps)});
  out.push_back({"GET", "/v1/agents/{id}/turn-queue", HandleAgentTurnQueue(deps)});
  out.push_back({"DELETE", "/v1/agents/{id}/turn-queue/{queue_id}", HandleCancelQueuedAgentTurn(deps)});
  return out;
}

}  // namespace velmar::server
