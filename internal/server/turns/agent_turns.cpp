/*
 * Serves the agent turn routes and works through each agent's queue of waiting turns. A posted
 * turn runs at once through the supervisor, answered as one JSON reply or as an event stream, or
 * becomes a queue item when the agent is busy. A mark per agent in drain_passes says that its
 * queue may hold work; enqueuing, the supervisor's free hook and the store watcher turn marks into
 * background drain passes, which claim and run items one by one. Both paths open a run record
 * before the turn, then close the run first and the queue item second. A turn cut off by a daemon
 * stop is queued again.
 */
#include "server/turns/agent_turns.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"
#include "server/core/background_tasks.h"
#include "server/core/http_replies.h"
#include "server/turns/agent_runs.h"
#include "server/turns/turn_routes.h"
#include "settings/settings.h"
#include "store/database.h"
#include "store/store.h"

namespace velmar::server::turns {

namespace {

// 2 << 20 is 2,097,152 bytes (2 MiB); the POST turn route is the one row in the table below that
// sets it.
constexpr size_t kAgentTurnBodyCap = 2 << 20;
constexpr int64_t kSweepAtCurrentTime = 0;

// Marks the agent's queue as maybe holding work (defined with the drain
// passes below).
void NoteQueuedWork(const TurnServices& deps, const std::string& agent_id);

// Decides two things below: which timeout setting applies to a turn, and whether the runner's
// session id is saved with the agent.
bool IsCodingAgentProvider(std::string_view provider) {
  return provider == "claude-code" || provider == "codex-cli" || provider == "gemini-cli";
}

std::string AgentState(const TurnServices& deps, const std::string& agent_id) {
  return deps.sup ? deps.sup->GetAgentState(agent_id) : std::string("unknown");
}

// Zero stands for a time that is not set and is written as the year-1 zero time, so an unfinished
// item shows "0001-01-01T00:00:00Z" rather than a believable date in 1970.
std::string QueueTime(int64_t unix_nanos) {
  return unix_nanos == 0 ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339Nano(unix_nanos);
}

// Returns the string quoted and escaped, ready for the raw members of TurnQueueEventPayload: a"b
// comes out as "a\"b". A plain string passed there without this would break the payload's JSON.
std::string JsonText(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

void PublishTurnFailed(const TurnServices& deps, const std::string& agent_id, const base::Error& err,
                       const std::string& run_id) {
  if (!deps.bus) return;
  base::JsonWriter w;
  w.BeginObject().Key("agent_id").String(agent_id).Key("error").String(err.Message()).Key("run_id").String(run_id);
  w.EndObject();
  deps.bus->Publish(events::NewEvent(agent_id, "", "turn.failed", events::Payload(w.Take())));
}

// The context whose end stops running turns at shutdown.
const base::Context& TurnStopContext(const TurnServices& deps) {
  // Without a turn context of its own, the end of the server context is what cuts turns off.
  return deps.has_turn_stop_ctx ? deps.turn_stop_ctx : deps.srv_ctx;
}

// The turn ended because the daemon stopped, not by the user's cancel nor
// the force mode: its work goes back to the queue instead of being lost.
bool TurnCutOffByStop(const TurnServices& deps, const base::Error& err) {
  if (!err) return false;
  // A user's cancel can end a turn with kErrCanceled too, so the error alone proves nothing; the
  // next line also asks that the stop context has ended.
  const bool stop_error = err.Is(base::kErrCanceled) || err.Is(runtime::kErrSupervisorClosed);
  if (!stop_error || !TurnStopContext(deps).Done()) return false;
  // In force mode the turn is not put back: the callers then close its run and its item with the
  // error as the outcome.
  return deps.Shutdown().mode != kShutdownForce;
}

// Counts a running turn-route handler for the shutdown order.
class TurnHandlerScope {
 public:
  explicit TurnHandlerScope(const TurnServices& deps) : handlers_(deps.agent_turn_handlers) { handlers_.fetch_add(1); }
  ~TurnHandlerScope() { handlers_.fetch_sub(1); }
  // A copy would run the destructor's decrement a second time without an increment of its own, and
  // the handler count would fall too low.
  TurnHandlerScope(const TurnHandlerScope&) = delete;
  TurnHandlerScope& operator=(const TurnHandlerScope&) = delete;

 private:
  std::atomic<int>& handlers_;
};

// Finishes a queue item with the turn's outcome, retried while the
// database is away; the finished item, or none.
std::optional<store::TurnQueueItem> FinishQueueItem(const TurnServices& deps, const store::TurnQueueItem& item,
                                                    const std::string& status, const std::string& error_text) {
  // Set from inside the write, which RetryStoreWrite may call several times; it stays empty unless
  // one of the tries succeeds.
  std::optional<store::TurnQueueItem> finished;
  (void)RetryStoreWrite(deps.agent_runs, [&]() -> base::Error {
    // Uses the background context, because the outcome must be stored even when the client has
    // left or the turn's own context was cancelled.
    base::Result<store::TurnQueueItem> r =
        deps.turn_queue_store->Finish(base::Context::Background(), item.agent_id, item.id, status, error_text);
    if (r.ok()) finished = std::move(*r);
    return r.error();
  });
  return finished;
}

std::optional<store::TurnQueueItem> RequeueItem(const TurnServices& deps, const store::TurnQueueItem& item) {
  std::optional<store::TurnQueueItem> requeued;
  (void)RetryStoreWrite(deps.agent_runs, [&]() -> base::Error {
    base::Result<store::TurnQueueItem> r =
        deps.turn_queue_store->Requeue(base::Context::Background(), item.agent_id, item.id);
    if (r.ok()) requeued = std::move(*r);
    return r.error();
  });
  // The mark follows the stored change. Set earlier, it could be taken by a pass that finds
  // nothing to claim, and the item would then wait without a mark.
  if (requeued) NoteQueuedWork(deps, item.agent_id);
  return requeued;
}

// Builds the receipt shared by three cases: a newly queued turn, a repeated client id
// (already_exists, with the earlier run if it can be read) and a turn put back by a stop
// (requeued).
std::string QueuedTurnResponseJson(const TurnServices& deps, const std::string& agent_id, const store::EnqueueResult& r,
                                   bool put_back = false) {
  base::JsonWriter w;
  w.BeginObject();
  // Always true: the receipt says the message went to the queue, even when
  // a repeated client id finds its item finished (its status says so).
  w.Key("queued").Bool(true);
  w.Key("queue_id").String(r.item.id);
  if (!r.item.client_id.empty()) w.Key("client_id").String(r.item.client_id);
  w.Key("agent_id").String(agent_id);
  w.Key("position").Int(r.item.position);
  w.Key("status").String(r.item.status);
  w.Key("queue_item").Raw(store::TurnQueueItemJson(r.item));
  if (!r.created) w.Key("already_exists").Bool(true);
  // A repeated client id answers with the earlier turn's run, so a client
  // that lost the first answer reads the outcome here.
  if (!r.created && !r.item.run_id.empty() && deps.agent_run_store) {
    // The lookup has its own limit of 3 seconds, and a failure merely leaves "run" out: the
    // receipt is valid without it.
    base::CancellableContext limit = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
    if (base::Result<store::AgentRun> run = deps.agent_run_store->Get(limit.ctx, r.item.run_id); run.ok()) {
      w.Key("run").Raw(store::AgentRunJson(*run));
    }
  }
  if (put_back) w.Key("requeued").Bool(true);
  w.EndObject();
  return w.Take();
}

void ReplyQueueStoreError(httpserver::ResponseWriter& rw, const base::Error& err) {
  if (err.Is(store::kErrTurnQueueFull)) {
    // The max in this body is literal text and is not read from store::kDefaultTurnQueueMax, which
    // EnqueueAgentTurn passes to the store; a change of that limit has to be made here as well.
    WriteError(rw, 422, R"({"error":"queue_full","max":50})");
  } else if (err.Is(store::kErrUnreachable)) {
    StatusForError(rw, err);
  } else {
    WriteError(rw, 500, "turn queue: " + err.Message());
  }
}

void ReplyQueued(httpserver::ResponseWriter& rw, const TurnServices& deps, const std::string& agent_id,
                 const base::Context& ctx, const std::string& input, const std::string& client_id) {
  base::Result<store::EnqueueResult> queued = EnqueueAgentTurn(ctx, deps, agent_id, input, client_id);
  if (!queued.ok()) {
    ReplyQueueStoreError(rw, queued.error());
    return;
  }
  // A repeated client id gets its receipt but no second event, since nothing new entered the
  // queue.
  if (queued->created)
    PublishTurnQueueEvent(deps, "agent.turn_queue.enqueued", {{"position", std::to_string(queued->item.position)}},
                          queued->item);
  WriteJSONText(rw, QueuedTurnResponseJson(deps, agent_id, *queued));
}

// A turn the stop cut off goes back to the queue: its own item when it has
// one (a client id), else a new item; the receipt, or none when the store
// could not take it.
std::optional<std::string> PutTurnBack(const TurnServices& deps, const std::string& agent_id, const std::string& input,
                                       const std::optional<store::TurnQueueItem>& item, const store::AgentRun* run) {
  // Ends the record of this attempt. When a drain pass later runs the item, it opens a new record,
  // so one message can have several runs.
  FinishPutBackAgentRun(deps.agent_runs, run);
  if (!deps.turn_queue_store) return std::nullopt;
  store::EnqueueResult receipt;
  // For a requeued item this keeps "already_exists" and the earlier run out of the receipt; the
  // put_back flag tells the client what happened. The other branch overwrites the whole receipt.
  receipt.created = true;
  if (item) {
    std::optional<store::TurnQueueItem> requeued = RequeueItem(deps, *item);
    if (!requeued) return std::nullopt;
    receipt.item = std::move(*requeued);
  } else {
    std::optional<store::EnqueueResult> added;
    (void)RetryStoreWrite(deps.agent_runs, [&]() -> base::Error {
      // The client id is empty because a turn with one already has its item here:
      // RunImmediateAgentTurn claims it whenever the queue store exists. The background context
      // lets the enqueue go on after the request has ended.
      base::Result<store::EnqueueResult> r = EnqueueAgentTurn(base::Context::Background(), deps, agent_id, input, "");
      if (r.ok()) added = std::move(*r);
      return r.error();
    });
    if (!added) return std::nullopt;
    receipt = std::move(*added);
  }
  PublishTurnQueueEvent(deps, "agent.turn_queue.enqueued", {{"position", std::to_string(receipt.item.position)}},
                        receipt.item);
  return QueuedTurnResponseJson(deps, agent_id, receipt, /*put_back=*/true);
}

// Runs the turn within the request. The steps are: claim an item if there is a client id, open the
// run, link the two, run the turn, then either put it back (a stop) or close the run and the item,
// and answer. The streaming branch does the closing in its hooks, the plain branch inline.
void RunImmediateAgentTurn(httpserver::Request& req, httpserver::ResponseWriter& rw, const TurnServices& deps,
                           const std::string& agent_id, const std::string& input, const std::string& client_id) {
  base::Context ctx = req.Context();
  if (std::optional<int64_t> depth = MCPDepthFromRequest(req)) ctx = runtime::WithMCPDepth(ctx, *depth);
  // With a client id the turn is recorded as a claimed queue item first: a
  // repeat of the id finds it whatever happens to the turn, and a crash
  // leaves it for the start-up recovery.
  std::optional<store::TurnQueueItem> item;
  if (!client_id.empty() && deps.turn_queue_store) {
    // The last argument, claimed, asks for an item already taken for this request. Its status is
    // then not "queued", so EnqueueAgentTurn sets no mark and starts no drain pass for it.
    base::Result<store::EnqueueResult> claimed = EnqueueAgentTurn(ctx, deps, agent_id, input, client_id, true);
    if (!claimed.ok()) {
      ReplyQueueStoreError(rw, claimed.error());
      return;
    }
    // The id was used before, so the turn must not run a second time; the client gets the state of
    // the earlier item instead.
    if (!claimed->created) {
      WriteJSONText(rw, QueuedTurnResponseJson(deps, agent_id, *claimed));
      return;
    }
    item = claimed->item;
  }
  std::optional<store::AgentRun> run = StartAgentRun(ctx, deps.agent_runs, agent_id, input, "user");
  const std::string run_id = AgentRunID(run);
  if (!run_id.empty()) ctx = runtime::WithRunID(ctx, run_id);
  if (item && !run_id.empty()) {
    // The link lets start-up recovery tell a turn that had begun from one that never started.
    // Should the write fail, the turn still runs and the item keeps its earlier form.
    if (auto updated = deps.turn_queue_store->SetRunID(ctx, agent_id, item->id, run_id); updated.ok()) item = *updated;
  }
  // Points into the local optional, which must therefore stay unchanged while the hooks below use
  // the pointer.
  const store::AgentRun* run_ptr = run ? &*run : nullptr;
  // Does nothing for a turn without a client id, which has no queue item to close.
  auto finish_item = [&deps, &item](const base::Error& err) {
    if (!item) return;
    auto [status, error_text] = QueueOutcomeFor(err);
    (void)FinishQueueItem(deps, *item, status, error_text);
  };

  if (WantsEventStream(req)) {
    base::CancellableContext limited = WithAgentTurnTimeout(ctx, deps, agent_id);
    // The turn's context descends from the request, not from the stop context, so this
    // registration carries a daemon stop over to it. Without it a stop would not cut the turn off
    // through this context.
    base::CancelRegistration on_stop = TurnStopContext(deps).OnCancel(limited.cancel);
    std::optional<std::string> put_back;
    TurnStreamHooks hooks;
    // Has to run before put_back_frame and on_error, because both read the put_back value set
    // here: the first hands out the receipt, the second stays silent when there is one.
    hooks.after_turn = [&](const base::Result<runtime::TurnSummary>& r) {
      const base::Error err = r.ok() ? base::Error() : r.error();
      if (TurnCutOffByStop(deps, err)) {
        put_back = PutTurnBack(deps, agent_id, input, item, run_ptr);
        // PutTurnBack has closed the run and the item is queued again; going on would finish an
        // item that still has to run. When the store could not take it back, the turn is closed
        // below as an ordinary failure.
        if (put_back) return;
      }
      FinishAgentRun(deps.agent_runs, run_ptr, r.has_value() ? &*r : nullptr, err);
      finish_item(err);
    };
    // Captures the agent id and the cancel function by value, unlike after_turn, which refers to
    // this function's locals.
    hooks.after_close = [&deps, agent_id, release = limited.cancel] {
      StartDrainPassIfQueued(deps, agent_id);
      release();
    };
    hooks.put_back_frame = [&put_back](const base::Error&) { return put_back; };
    hooks.on_error = [&deps, agent_id, run_id, &put_back](const base::Error& err) {
      if (!put_back) PublishTurnFailed(deps, agent_id, err, run_id);
    };
    hooks.on_success = [&deps, agent_id](const runtime::TurnSummary&) { PersistAgentActivity(deps, agent_id); };
    StreamTurnAsSSE(rw, req, deps, agent_id, input, limited.ctx, hooks);
    limited.cancel();
    StartDrainPassIfQueued(deps, agent_id);
    return;
  }

  base::CancellableContext limited = WithAgentTurnTimeout(ctx, deps, agent_id);
  base::CancelRegistration on_stop = TurnStopContext(deps).OnCancel(limited.cancel);
  // A missing supervisor is turned into the error of a closed one, so the code below needs no
  // separate case for it.
  base::Result<runtime::TurnSummary> result = deps.sup
                                                  ? deps.sup->RunTurn(limited.ctx, agent_id, input)
                                                  : base::Result<runtime::TurnSummary>(base::Error::Of(
                                                        runtime::kErrSupervisorClosed, "runtime: supervisor closed"));
  const base::Error err = result.ok() ? base::Error() : result.error();
  if (TurnCutOffByStop(deps, err)) {
    // The client receives a queue receipt with "requeued" instead of an error. If no receipt comes
    // back, control falls through and the turn is reported as failed.
    if (std::optional<std::string> receipt = PutTurnBack(deps, agent_id, input, item, run_ptr)) {
      WriteJSONText(rw, *receipt);
      limited.cancel();
      return;
    }
  }
  // The run is closed before the item on purpose. If the daemon dies between the two writes,
  // recovery finds an item still "running" whose run has finished and gives it that outcome; in
  // the other order the run would be left open.
  FinishAgentRun(deps.agent_runs, run_ptr, result.has_value() ? &*result : nullptr, err);
  finish_item(err);
  // Items may have been queued while this turn held the agent. The check comes before the reply,
  // so they do not wait for a slow client to read it.
  StartDrainPassIfQueued(deps, agent_id);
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

// The handler keeps a reference to deps, so the services must outlive the registered routes.
httpserver::Handler HandleAgentTurn(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    // Counted before the shutdown test: a request that passes the test is then already in the
    // count, and a shutdown that sets its flag and afterwards reads the count cannot overlook it.
    TurnHandlerScope counted(deps);
    if (deps.IsShuttingDown()) {
      WriteError(rw, 503, "service unavailable: daemon is shutting down");
      return;
    }
    base::Result<TurnRequest> body = DecodeTurnRequest(req);
    if (!body.ok()) {
      WriteError(rw, 400, "bad request: " + body.error().Message());
      return;
    }
    // Trimming serves this test alone; the agent receives the input with its spaces as sent.
    if (base::TrimSpace(body->input).empty()) {
      WriteError(rw, 400, "bad request: input is empty");
      return;
    }
    const std::string agent_id = req.PathValue("id");
    // " a1 " and "a1" become the same id, and an id of spaces counts as none, so such a turn gets
    // no duplicate detection.
    const std::string client_id(base::TrimSpace(body->client_id));
    // The state is a snapshot. Queuing needs both the store and a supervisor; without the store, a
    // turn for a busy agent goes to RunTurn like any other.
    if (deps.turn_queue_store && deps.sup &&
        AgentState(deps, agent_id) == runtime::ToString(runtime::SupervisorAgentState::kBusy)) {
      ReplyQueued(rw, deps, agent_id, req.Context(), body->input, client_id);
      return;
    }
    RunImmediateAgentTurn(req, rw, deps, agent_id, body->input, client_id);
  };
}

// Asks for a cancel in two places: on the active run records in the store and on the turn the
// supervisor is running. It does not touch the turn queue, so waiting items stay and can run next.
httpserver::Handler HandleCancelAgentTurn(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    const std::string agent_id = req.PathValue("id");
    std::string run_id;
    int64_t marked = 0;
    if (deps.agent_run_store) {
      // One limit of 3 seconds covers both store calls. Their errors are dropped, so an
      // unreachable store does not keep the supervisor's turn from being cancelled below.
      base::CancellableContext limit = base::WithTimeout(req.Context(), std::chrono::seconds(3));
      store::AgentRunListOptions list;
      list.workspace_id = deps.CurrentWorkspaceID();
      list.agent_id = agent_id;
      list.statuses = {"queued", "running", "streaming"};
      list.limit = 1;
      // At most one active run is fetched; its id serves as run_id in the event and stays empty if
      // there is none.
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
    // Either place is enough. With one record marked but no turn running, the reply has
    // cancel_requested true, marked_runs 1 and supervisor_was_running false, and no event is
    // published.
    w.Key("cancel_requested").Bool(was_running || marked > 0);
    w.Key("marked_runs").Int(marked).Key("supervisor_was_running").Bool(was_running);
    w.EndObject();
    WriteJSONText(rw, w.Take());
  };
}

httpserver::Handler HandleAgentTurnQueue(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (!deps.turn_queue_store) {
      WriteJSONText(rw, "[]");
      return;
    }
    auto items = deps.turn_queue_store->ListAgent(req.Context(), req.PathValue("id"));
    if (!items.ok()) return WriteStoreError(rw, items.error(), kStoreTextOnly);
    base::JsonWriter w;
    w.BeginArray();
    for (const store::TurnQueueItem& item : *items) w.Raw(store::TurnQueueItemJson(item));
    w.EndArray();
    WriteJSONText(rw, w.Take());
  };
}

httpserver::Handler HandleCancelQueuedAgentTurn(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    // Taken before the store call so that it can be compared with cancelled_at. An item cancelled
    // at 100 and asked for again at 200 fails 100 >= 200 and is not announced twice. The store
    // pointer is used untested because the route row declares that it needs the store.
    const int64_t asked_at = base::NowUnixNanos();
    auto item = deps.turn_queue_store->Cancel(req.Context(), req.PathValue("id"), req.PathValue("queue_id"));
    if (!item.ok()) return WriteStoreError(rw, item.error(), kStoreTextOnly);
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
// turn. If the agent cannot be loaded the provider stays empty and the general setting is used; if
// the settings cannot be loaded their built-in defaults are.
std::chrono::seconds AgentTurnTimeout(const TurnServices& deps, const std::string& agent_id) {
  std::string provider;
  if (deps.agent_store) {
    if (auto a = deps.agent_store->Load(agent_id); a.ok()) provider = a->provider;
  }
  settings::Settings s;
  if (!deps.settings_path.empty()) {
    if (auto loaded = settings::Load(deps.settings_path); loaded.ok()) s = std::move(*loaded);
  }
  const int64_t value = IsCodingAgentProvider(provider) ? s.cli_turn_timeout_seconds : s.turn_timeout_seconds;
  // Zero or a negative number means the default, not "no limit"; a value above the maximum is cut
  // to it, so every turn has an end.
  if (value <= 0) return kDefaultAgentTurnTimeout;
  if (value > kMaxAgentTurnTimeout.count()) return kMaxAgentTurnTimeout;
  return std::chrono::seconds(value);
}

base::CancellableContext WithAgentTurnTimeout(const base::Context& parent, const TurnServices& deps,
                                              const std::string& agent_id) {
  base::CancellableContext limited = base::WithTimeout(parent, AgentTurnTimeout(deps, agent_id));
  limited.ctx = WithMessageTraceSettings(limited.ctx, deps.settings_path);
  return limited;
}

std::optional<int64_t> MCPDepthFromRequest(const httpserver::Request& req) {
  const std::string text(base::TrimSpace(req.Header().Get("X-Velmar-MCP-Depth")));
  // Eighteen digits are at most 999,999,999,999,999,999, which fits in int64_t, so the loop below
  // cannot overflow. A longer text is treated as no depth at all.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    // Signs and inner spaces are refused too: "-1" and "+3" give none, while "42" goes through 4
    // to 4 * 10 + 2 = 42.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

void PersistAgentActivity(const TurnServices& deps, const std::string& agent_id) {
  if (!deps.agent_store) return;
  const int64_t now = base::NowUnixNanos();
  base::Result<agents::Agent> a = deps.agent_store->Load(agent_id);
  if (!a.ok()) return;
  // A coding agent's new session id must survive a restart at once; the
  // time alone is coalesced by the store.
  if (IsCodingAgentProvider(a->provider) && deps.sup) {
    std::string session = deps.sup->RunnerSessionID(agent_id);
    // An empty or unchanged session id needs no full update and falls through to NoteActivity.
    if (!session.empty() && session != a->session_id) {
      a->session_id = session;
      // The update carries the time as well, which is why this path returns without calling
      // NoteActivity.
      a->last_active_at = now;
      (void)deps.agent_store->Update(*a);
      return;
    }
  }
  deps.agent_store->NoteActivity(agent_id, now);
}

base::Result<store::EnqueueResult> EnqueueAgentTurn(const base::Context& ctx, const TurnServices& deps,
                                                    const std::string& agent_id, const std::string& input,
                                                    const std::string& client_id, bool claimed) {
  if (!deps.turn_queue_store) return base::Error::New("turn queue unavailable");
  store::TurnQueueEnqueueOptions o;
  // The workspace is stored as the item's tenant, the key by which start-up recovery picks the
  // items it may settle.
  o.tenant_id = deps.CurrentWorkspaceID();
  o.agent_id = agent_id;
  o.client_id = client_id;
  o.source = "user_chat";
  o.submitted_by = "user";
  o.input = input;
  o.metadata = "{}";
  o.priority = 0;
  o.max_queued = store::kDefaultTurnQueueMax;
  o.claimed = claimed;
  base::Result<store::EnqueueResult> r = deps.turn_queue_store->Enqueue(ctx, std::move(o));
  // The status is tested rather than created: a repeated id whose item still waits sets the mark
  // again, while a claimed or finished item has nothing for a drain pass to do.
  if (r.ok() && r->item.status == "queued") NoteQueuedWork(deps, agent_id);
  return r;
}

// Builds the payload from a sorted map, so the members come out in alphabetical order. The values,
// those in extra included, must already be JSON text because they are written raw.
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
  // An extra replaces a member of the same name or adds a new one: "position" overrides the item's
  // own, while "run_id" is added and lands between queue_id and source.
  for (const auto& [key, value] : extra) members[key] = value;
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : members) w.Key(key).Raw(value);
  w.EndObject();
  return w.Take();
}

void PublishTurnQueueEvent(const TurnServices& deps, const std::string& type, const QueueEventExtra& extra,
                           const store::TurnQueueItem& item) {
  if (!deps.bus) return;
  deps.bus->Publish(events::NewEvent(item.agent_id, "", type, events::Payload(TurnQueueEventPayload(item, extra))));
}

ForwardingSink AttachTurnQueueStreamSink(const TurnServices& deps, const std::string& agent_id) {
  return ForwardStreamToBus(deps.bus, agent_id);
}

namespace {

void MarkQueuedWork(const TurnServices& deps, const std::string& agent_id) { deps.drain_passes.Mark(agent_id); }

bool TakeQueuedWorkMark(const TurnServices& deps, const std::string& agent_id) {
  return deps.drain_passes.TakeMark(agent_id);
}

bool HasQueuedWorkMark(const TurnServices& deps, const std::string& agent_id) {
  return deps.drain_passes.HasMark(agent_id);
}

bool AgentIsIdle(const TurnServices& deps, const std::string& agent_id) {
  return AgentState(deps, agent_id) == runtime::ToString(runtime::SupervisorAgentState::kIdle);
}

// The mark is set before the agent's state is read, and a worker sets its
// state free before its free hook reads the mark: whichever comes second
// sees the other, so an item queued as its agent frees never waits.
void NoteQueuedWork(const TurnServices& deps, const std::string& agent_id) {
  MarkQueuedWork(deps, agent_id);
  // For an agent that is not idle the mark alone is left behind, to be found when the agent
  // becomes free.
  if (deps.sup && AgentIsIdle(deps, agent_id)) StartDrainPass(deps, agent_id);
}

void DrainAgentTurnQueueOnce(const TurnServices& deps, const std::string& agent_id);

}  // namespace

void DrainAgentTurnQueue(const TurnServices& deps, const std::string& agent_id) {
  if (!deps.turn_queue_store || !deps.sup || agent_id.empty() || deps.IsShuttingDown()) return;
  // Begin and End bracket the work for one agent, so two passes do not claim for it side by side.
  // When End returns false the pass is not over and another round runs.
  if (!deps.drain_passes.Begin(agent_id)) return;
  do {
    DrainAgentTurnQueueOnce(deps, agent_id);
  } while (!deps.drain_passes.End(agent_id));
}

namespace {

void DrainAgentTurnQueueOnce(const TurnServices& deps, const std::string& agent_id) {
  // Store calls use the background context, so a stop does not break off a claim or an outcome
  // half-way; the loop condition ends the pass between items instead.
  const base::Context bg = base::Context::Background();
  bool swept = false;
  while (!deps.IsShuttingDown() && !deps.srv_ctx.Done()) {
    // An agent that is busy takes its next item when that turn ends (its
    // free hook); one that is not registered when it is registered again.
    // The mark stays for them.
    if (!AgentIsIdle(deps, agent_id)) return;
    // The mark is taken before the claim. EnqueueAgentTurn stores its item first and marks second,
    // so an item arriving about now is either seen by the claim or leaves a new mark; clearing
    // after the claim could wipe out that mark.
    if (!TakeQueuedWorkMark(deps, agent_id)) return;
    // One sweep per round, ahead of the first claim, so that items it ends are announced and not
    // run.
    if (!swept) {
      swept = true;
      if (auto expired = deps.turn_queue_store->Sweep(bg, agent_id, kSweepAtCurrentTime); expired.ok()) {
        for (const store::TurnQueueItem& item : *expired) {
          PublishTurnQueueEvent(
              deps, item.status == "cancelled" ? "agent.turn_queue.expired" : "agent.turn_queue.failed", {}, item);
        }
      }
    }
    auto claimed = deps.turn_queue_store->DequeueNext(bg, agent_id, "");
    if (!claimed.ok()) {
      // The store watcher starts the pass again, at once when the database
      // is back or at its next poll.
      MarkQueuedWork(deps, agent_id);
      deps.drain_passes.NoteFailedClaim(agent_id);
      return;
    }
    // The queue is empty and the mark stays cleared, so later free hooks start no pass until
    // something is marked again.
    if (!claimed->found) return;
    // More items may follow this one.
    MarkQueuedWork(deps, agent_id);
    store::TurnQueueItem item = claimed->item;
    std::optional<store::AgentRun> run = StartAgentRun(bg, deps.agent_runs, agent_id, item.input, "user_queue");
    const std::string run_id = AgentRunID(run);
    if (!run_id.empty()) {
      if (auto updated = deps.turn_queue_store->SetRunID(bg, agent_id, item.id, run_id); updated.ok()) item = *updated;
    }
    // run_id goes through JsonText because extras are written raw; when no record could be opened
    // it is the empty string "".
    PublishTurnQueueEvent(deps, "agent.turn_queue.started", {{"run_id", JsonText(run_id)}}, item);
    ForwardingSink forward = AttachTurnQueueStreamSink(deps, agent_id);
    // No request can cancel a queued turn; the end of the stop's patience
    // for turns does, and the item then goes back to the queue.
    base::CancellableContext limited = WithAgentTurnTimeout(TurnStopContext(deps), deps, agent_id);
    base::Context ctx = limited.ctx;
    if (!run_id.empty()) ctx = runtime::WithRunID(ctx, run_id);
    // Gives the turn a sink that passes its stream to the bus, as there is no client connection to
    // write to. It is closed right after RunTurn returns, before the outcome events go out.
    ctx = WithForwardingSink(ctx, agent_id, forward);
    base::Result<runtime::TurnSummary> result = deps.sup->RunTurn(ctx, agent_id, item.input);
    limited.cancel();
    forward.close();
    const base::Error err = result.ok() ? base::Error() : result.error();
    // A turn that never started (the agent was between two registrations)
    // waits for the agent's registration.
    const bool not_started = err && !deps.IsShuttingDown() &&
                             (err.Is(runtime::kErrAgentNotRegistered) || err.Is(runtime::kErrSupervisorClosed));
    if (TurnCutOffByStop(deps, err) || not_started) {
      // A stop takes precedence: the run gets the kind "not_started" only if the stop did not cut
      // the turn off.
      FinishPutBackAgentRun(deps.agent_runs, run ? &*run : nullptr, not_started && !TurnCutOffByStop(deps, err));
      if (std::optional<store::TurnQueueItem> requeued = RequeueItem(deps, item)) {
        PublishTurnQueueEvent(deps, "agent.turn_queue.enqueued", {{"position", std::to_string(requeued->position)}},
                              *requeued);
      }
      // Ends this pass with the item back in the queue. RequeueItem has set the mark again, which
      // a later registration or free hook can pick up.
      return;
    }
    // Same order as in RunImmediateAgentTurn: the run is closed first, so that recovery can copy
    // its outcome to an item left "running".
    FinishAgentRun(deps.agent_runs, run ? &*run : nullptr, result.has_value() ? &*result : nullptr, err);
    auto [status, error_text] = QueueOutcomeFor(err);
    // The status becomes part of the event name, so "completed" is published as
    // "agent.turn_queue.completed"; a new status in QueueOutcomeFor would also create a new event
    // type.
    const std::string event = "agent.turn_queue." + status;
    if (std::optional<store::TurnQueueItem> finished = FinishQueueItem(deps, item, status, error_text)) {
      PublishTurnQueueEvent(deps, event, {{"run_id", JsonText(run_id)}}, *finished);
    }
    if (!err) PersistAgentActivity(deps, agent_id);
  }
}

// Starts the agent's pass again for each claim that failed since the last
// look.
void RetryFailedClaims(const TurnServices& deps) {
  for (const std::string& id : deps.drain_passes.TakeFailedClaims()) StartDrainPass(deps, id);
}

}  // namespace

// Sets the mark itself, whether or not work is known to wait, so the pass gets as far as asking
// the store. Without a task runner the mark still stays for later.
void StartDrainPass(const TurnServices& deps, const std::string& agent_id) {
  if (!deps.turn_queue_store || agent_id.empty()) return;
  MarkQueuedWork(deps, agent_id);
  if (deps.tasks == nullptr) return;
  // The task may run after the caller has returned, so it holds its own copies of deps and the
  // agent id.
  deps.tasks->Start("turn queue drain",
                    [deps, agent_id](const base::Context&) { DrainAgentTurnQueue(deps, agent_id); });
}

// Unlike StartDrainPass it does not set the mark but requires one, so calling it after each turn
// costs no store query when nothing was queued.
void StartDrainPassIfQueued(const TurnServices& deps, const std::string& agent_id) {
  if (!deps.turn_queue_store || agent_id.empty() || deps.tasks == nullptr) return;
  if (!HasQueuedWorkMark(deps, agent_id) || deps.IsShuttingDown()) return;
  deps.tasks->Start("turn queue drain",
                    [deps, agent_id](const base::Context&) { DrainAgentTurnQueue(deps, agent_id); });
}

// Asks the store itself, not the marks, which agents have queued items, so it also finds items
// that no mark stands for. If the query fails or takes over 5 seconds, no pass is started.
void StartDrainPassesForQueuedAgents(const TurnServices& deps) {
  if (!deps.turn_queue_store) return;
  base::CancellableContext limit = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::Result<std::vector<std::string>> agents = deps.turn_queue_store->AgentsWithQueued(limit.ctx);
  if (!agents.ok()) return;
  for (const std::string& id : *agents) StartDrainPass(deps, id);
}

// Brings the queues back to life after a database outage. Needs the database handle for its probe
// and does nothing without one.
void StartTurnQueueStoreWatcher(const TurnServices& deps, BackgroundTasks& tasks, std::chrono::milliseconds poll) {
  if (!deps.turn_queue_store || deps.database == nullptr) return;
  tasks.Start("turn queue store watcher", [deps, poll](const base::Context& ctx) {
    bool was_down = false;
    while (!ctx.WaitFor(poll)) {
      // While all is well a poll just retries claims that failed. Once an outage has been seen,
      // was_down sends each poll to the probe, even if the flag already reads reachable, so the
      // full restart below is not skipped.
      if (store::DatabaseReachable() && !was_down) {
        RetryFailedClaims(deps);
        continue;
      }
      // Away, or seen away: a probe tells when it is back.
      was_down = true;
      base::CancellableContext limit = base::WithTimeout(ctx, std::chrono::seconds(2));
      // A failed probe leaves was_down set, and the next poll tries again.
      if (!deps.database->QueryRow(limit.ctx, "SELECT 1").ok()) continue;
      // After an outage every agent with queued items gets a pass, not just those whose claim
      // failed; the failed claims follow, and then normal polling resumes.
      StartDrainPassesForQueuedAgents(deps);
      RetryFailedClaims(deps);
      was_down = false;
    }
  });
}

// Connects the supervisor to the queue for as long as this object lives: each time it reports an
// agent free, a marked queue gets a drain pass. The hook holds a copy of deps.
TurnQueueDrainTrigger::TurnQueueDrainTrigger(const TurnServices& deps) : sup_(deps.sup) {
  if (!sup_ || !deps.turn_queue_store) return;
  sup_->SetFreeHook([deps](const std::string& agent_id) { StartDrainPassIfQueued(deps, agent_id); });
}

TurnQueueDrainTrigger::~TurnQueueDrainTrigger() {
  // Removes the hook, so the supervisor starts no more passes through it once the trigger is gone.
  if (sup_) sup_->SetFreeHook(nullptr);
}

std::span<const RouteRow<TurnServices>> AgentTurnRoutes() {
  // Static storage keeps the rows alive behind the returned span. Only the DELETE row requires the
  // queue store; the list handler answers "[]" without it, and the turn handler runs turns
  // directly.
  static constexpr RouteRow<TurnServices> kRows[] = {
      {.method = "POST",
       .pattern = "/v1/agents/{id}/turn",
       .scope = AuthScope::kControl,
       .make = HandleAgentTurn,
       .max_body_bytes = kAgentTurnBodyCap},
      {.method = "POST",
       .pattern = "/v1/agents/{id}/turn/cancel",
       .scope = AuthScope::kControl,
       .make = HandleCancelAgentTurn},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/turn-queue",
       .scope = AuthScope::kObserve,
       .make = HandleAgentTurnQueue},
      {.method = "DELETE",
       .pattern = "/v1/agents/{id}/turn-queue/{queue_id}",
       .scope = AuthScope::kControl,
       .needs = Needs(kTurnQueueStore, "turn queue unavailable"),
       .make = HandleCancelQueuedAgentTurn},
  };
  return kRows;
}

}  // namespace velmar::server::turns
