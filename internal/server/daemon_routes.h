// The daemon's lifecycle routes: GET /healthz (public readiness probe),
// GET /v1/daemon/status and POST /v1/daemon/shutdown (a graceful drain or a
// forced stop), and the counts they report.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "httpserver/response.h"
#include "server/core/route_table.h"
#include "server/core/server_deps.h"

namespace velmar::server {

httpserver::Handler HandleHealthz(ServerDeps&);
httpserver::Handler HandleDaemonStatus(ServerDeps& deps);
httpserver::Handler HandleDaemonShutdown(ServerDeps& deps);
std::span<const RouteRow<ServerDeps>> DaemonRoutes();

// Agent runs of the workspace in "queued", "running" or "streaming", at
// most 200; 0 without a run store or when the listing fails.
int64_t CountActiveAgentRuns(const base::Context& ctx, const ServerDeps& deps);
// Turn-queue items "queued" over all agents; 0 without a queue store.
int64_t CountQueuedTurns(const base::Context& ctx, const ServerDeps& deps);
// Registered agents whose turn is running.
int64_t CountBusyAgents(const ServerDeps& deps);
// Flags the active runs of every agent that has one for cancellation.
void MarkActiveRunsCancelRequested(const base::Context& ctx, const ServerDeps& deps);
// Cancels the running turn of every busy agent.
void CancelSupervisorTurns(const ServerDeps& deps);
// Ends the server context 150 ms from now, so the reply goes out first.
void TriggerServerShutdown(ServerDeps& deps);

}  // namespace velmar::server
