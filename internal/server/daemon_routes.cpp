/*
 * Serves the daemon's health, status and shutdown routes. A shutdown request is decoded and
 * checked, then recorded in the deps so that turn loops stop taking work. Force then flags runs,
 * cancels busy turns and replies at once, whereas graceful polls until no run or agent is active.
 * Both end in TriggerServerShutdown, which cancels the server context after the reply is written.
 * A drain that times out or loses its client withdraws the request, and the daemon carries on.
 */
#include "server/daemon_routes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/product_version.h"
#include "httpserver/request.h"
#include "server/core/background_tasks.h"
#include "server/core/daemon_state.h"
#include "server/core/http_replies.h"

namespace velmar::server {

namespace {

const std::vector<std::string> kActiveRunStatuses = {"queued", "running", "streaming"};
// Caps the reported count too: 350 active runs read as 200. The drain is unaffected, as it only
// asks whether the count is zero.
constexpr int kActiveRunLimit = 200;
constexpr std::chrono::milliseconds kDrainPoll{200};
constexpr std::chrono::milliseconds kShutdownDelay{150};

// Callers check agent_run_store for null first; it is dereferenced here without a test.
base::Result<std::vector<store::AgentRun>> ListActiveRuns(const base::Context& ctx, const ServerDeps& deps) {
  store::AgentRunListOptions opts;
  opts.workspace_id = deps.CurrentWorkspaceID();
  opts.statuses = kActiveRunStatuses;
  opts.limit = kActiveRunLimit;
  return deps.agent_run_store->List(ctx, opts);
}

struct ShutdownBody {
  std::string mode;
  int64_t timeout_seconds = 0;
};

// Exactly the two known fields; anything else is a bad request.
base::Result<ShutdownBody> DecodeShutdownBody(const httpserver::Request& req) {
  base::Json j = VELMAR_TRY(DecodeJSONObjectBody(req));
  ShutdownBody out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "mode") {
      // A null value counts as an absent field and leaves the default, here an empty mode that the
      // handler turns into "graceful".
      if (it->is_null()) continue;
      if (!it->is_string())
        return base::Error::New("json: cannot unmarshal " + std::string(it->type_name()) +
                                " into field mode of type string");
      out.mode = it->get<std::string>();
    } else if (it.key() == "timeout_seconds") {
      if (it->is_null()) continue;
      // Rejects 1.5 and "5" instead of rounding or converting them.
      if (!it->is_number_integer()) {
        return base::Error::New("json: cannot unmarshal " + std::string(it->type_name()) +
                                " into field timeout_seconds of type int");
      }
      out.timeout_seconds = it->get<int64_t>();
    } else {
      return base::Error::New("json: unknown field " + base::Quote(it.key()));
    }
  }
  return out;
}

// Makes " FORCE " equal to "force"; the unsigned char casts are needed because the ctype functions
// are undefined for negative values.
std::string TrimLowerMode(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys are written in insertion order, which clients and tests see. force_available and error
// appear only when set, so a successful reply has neither.
std::string ShutdownResponseJson(bool accepted, const std::string& mode, bool drained, int64_t active_runs,
                                 int64_t queued_turns, int64_t timeout_seconds, bool force_available,
                                 const std::string& error) {
  base::OrderedJson j;
  j["accepted"] = accepted;
  j["mode"] = mode;
  j["drained"] = drained;
  j["active_runs"] = active_runs;
  j["queued_turns"] = queued_turns;
  j["timeout_seconds"] = timeout_seconds;
  if (force_available) j["force_available"] = true;
  if (!error.empty()) j["error"] = error;
  return base::Dump(j);
}

}  // namespace

int64_t CountActiveAgentRuns(const base::Context& ctx, const ServerDeps& deps) {
  if (!deps.agent_run_store) return 0;
  base::Result<std::vector<store::AgentRun>> runs = ListActiveRuns(ctx, deps);
  // A failed listing reads as no runs, so status still answers and a drain does not hang on a
  // store error.
  return runs.ok() ? static_cast<int64_t>(runs->size()) : 0;
}

int64_t CountQueuedTurns(const base::Context& ctx, const ServerDeps& deps) {
  if (!deps.turn_queue_store) return 0;
  base::Result<int64_t> n = deps.turn_queue_store->CountAllByStatus(ctx, "queued");
  return n.ok() ? *n : 0;
}

int64_t CountBusyAgents(const ServerDeps& deps) {
  if (!deps.sup) return 0;
  int64_t busy = 0;
  for (const auto& [id, info] : deps.sup->AgentStateInfos()) {
    // States arrive as text, so the comparison goes through the same ToString that names them.
    if (info.state == runtime::ToString(runtime::SupervisorAgentState::kBusy)) ++busy;
  }
  return busy;
}

void MarkActiveRunsCancelRequested(const base::Context& ctx, const ServerDeps& deps) {
  if (!deps.agent_run_store) return;
  base::Result<std::vector<store::AgentRun>> runs = ListActiveRuns(ctx, deps);
  if (!runs.ok()) return;
  // The set reduces several runs of one agent to a single cancel request, because a request covers
  // the agent's active runs together.
  std::set<std::string> agents;
  for (const store::AgentRun& run : *runs) agents.insert(run.agent_id);
  for (const std::string& agent : agents) {
    (void)deps.agent_run_store->RequestCancelActive(ctx, deps.CurrentWorkspaceID(), agent);
  }
}

void CancelSupervisorTurns(const ServerDeps& deps) {
  if (!deps.sup) return;
  for (const auto& [id, info] : deps.sup->AgentStateInfos()) {
    // Only busy agents are cancelled; the others have no turn to stop.
    if (info.state == runtime::ToString(runtime::SupervisorAgentState::kBusy)) deps.sup->CancelTurn(id);
  }
}

void TriggerServerShutdown(ServerDeps& deps) {
  // Copied so that the delayed task needs no reference to the deps or to the handler that started
  // it.
  base::CancelFunc cancel = deps.shutdown_cancel;
  auto delayed = [cancel](const base::Context&) {
    std::this_thread::sleep_for(kShutdownDelay);
    cancel();
  };
  if (deps.tasks != nullptr) {
    deps.tasks->Start("shutdown", delayed);
  } else {
    // Without a task runner there is nothing to wait on, so the context ends before this call
    // returns.
    cancel();
  }
}

httpserver::Handler HandleHealthz(ServerDeps&) {
  return [](httpserver::Request&, httpserver::ResponseWriter& rw) {
    rw.Header().Set("Content-Type", "text/plain; charset=utf-8");
    rw.Write("ok\n");
  };
}

httpserver::Handler HandleDaemonStatus(ServerDeps& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    int64_t started = deps.daemon_started_at_unix_nanos;
    const int64_t now = base::NowUnixNanos();
    // An unset start time is taken as now, which gives an uptime of 0 instead of the seconds since
    // 1970.
    if (started == 0) started = now;
    base::OrderedJson j;
    j["pid"] = static_cast<int64_t>(::getpid());
    j["addr"] = deps.DaemonAddr();
    j["workspace"] = deps.CurrentWorkspaceID();
    j["version"] = std::string(base::ProductVersion());
    j["started_at"] = base::FormatRFC3339Nano(started, base::Zone::kUTC);
    // Integer division drops the fraction: 3.9 seconds are reported as 3.
    j["uptime_seconds"] = (now - started) / 1'000'000'000;
    j["mode"] = "attached";
    j["active_runs"] = CountActiveAgentRuns(req.Context(), deps);
    j["queued_turns"] = CountQueuedTurns(req.Context(), deps);
    j["mcp_ready"] = deps.MCPReady();
    // What answers an agent that has no provider of its own: the flags with
    // the settings laid over them at start, which the page cannot tell from
    // the settings alone (the demo's stub, a -provider flag).
    j["provider"] = deps.cfg.provider_name;
    j["model"] = deps.cfg.model;
    WriteJSON(rw, j);
  };
}

httpserver::Handler HandleDaemonShutdown(ServerDeps& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    base::Result<ShutdownBody> body = DecodeShutdownBody(req);
    if (!body.ok()) {
      WriteError(rw, 400, "bad request: " + body.error().Message());
      return;
    }
    std::string mode = TrimLowerMode(body->mode);
    if (mode.empty()) mode = kShutdownGraceful;
    if (mode != kShutdownGraceful && mode != kShutdownForce) {
      WriteError(rw, 400, "bad request: mode must be graceful or force");
      return;
    }
    // Must precede the counting below, so that loops which honour the request take no new work
    // while the drain waits. It comes after validation, so a 400 leaves no request pending.
    deps.BeginShutdown(mode);
    int64_t timeout = body->timeout_seconds;
    // Absent, zero and negative values become 30 seconds, and anything above 300 becomes 300.
    if (timeout <= 0) timeout = 30;
    if (timeout > 300) timeout = 300;
    const base::Context& ctx = req.Context();

    if (mode == kShutdownForce) {
      MarkActiveRunsCancelRequested(ctx, deps);
      CancelSupervisorTurns(deps);
      // The counts are taken right after cancelling and may still include runs that are winding
      // down, which is why drained is false.
      WriteJSONText(rw, ShutdownResponseJson(true, kShutdownForce, false, CountActiveAgentRuns(ctx, deps),
                                             CountQueuedTurns(ctx, deps), timeout, false, ""));
      TriggerServerShutdown(deps);
      return;
    }

    // A drain waits for the agent runs of the ledger and for every busy
    // agent: turns without a run record (pushes, the default tenant's) must
    // not be cut off by a drain that reports success.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    int64_t active = 0;
    for (;;) {
      // The larger count, not the sum, because a busy agent usually has a run in the ledger as
      // well: one run and two busy agents give 2.
      active = std::max(CountActiveAgentRuns(ctx, deps), CountBusyAgents(deps));
      if (active == 0) break;
      // Checked after counting, so work that ends just before the deadline still counts as
      // drained.
      if (std::chrono::steady_clock::now() > deadline) {
        // Withdrawn before the 409 goes out, so by the time the client reads it the daemon accepts
        // turns again.
        deps.ClearShutdownRequest();
        WriteError(rw, 409,
                   ShutdownResponseJson(false, mode, false, active, CountQueuedTurns(ctx, deps), timeout, true,
                                        "drain_timeout"));
        return;
      }
      // True means the request's context ended during the pause; otherwise the loop counts again
      // after 200 ms.
      if (ctx.WaitFor(kDrainPoll)) {
        deps.ClearShutdownRequest();  // the client left: no answer
        return;
      }
    }
    WriteJSONText(
        rw, ShutdownResponseJson(true, kShutdownGraceful, true, 0, CountQueuedTurns(ctx, deps), timeout, false, ""));
    TriggerServerShutdown(deps);
  };
}

std::span<const RouteRow<ServerDeps>> DaemonRoutes() {
  // Static, because the returned span only points at the rows and must stay valid after the call.
  static constexpr RouteRow<ServerDeps> kRows[] = {
      {.method = "GET",
       .pattern = "/healthz",
       .scope = AuthScope::kPublic,
       .make = HandleHealthz,
       .dispatch = httpserver::Dispatch::kInline},
      {.method = "GET", .pattern = "/v1/daemon/status", .scope = AuthScope::kObserve, .make = HandleDaemonStatus},
      {.method = "POST",
       .pattern = "/v1/daemon/shutdown",
       .scope = AuthScope::kDaemon,
       .make = HandleDaemonShutdown,
       .max_body_bytes = 1 << 20},
  };
  return kRows;
}

}  // namespace velmar::server
