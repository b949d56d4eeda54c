// The agent routes: list the agents, show them as an organisation chart,
// report their run states, hire one, change one, fire (archive) one and
// take a fired one back. They keep the agent record, the agent's
// registration with the supervisor and the event stream in step.
//
// A patch of a busy agent leaves its re-registration to the daemon's
// deferred waiters (shared with update_agent): the newest record is put in
// place once the agent's turn is over, within 30 minutes.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/org/org_services.h"

namespace velmar::server::org {

// Request bodies of the create and patch routes are capped at 1 MiB.
inline constexpr size_t kAgentBodyLimit = 1 << 20;

std::span<const RouteRow<OrgServices>> AgentRoutes();

}  // namespace velmar::server::org
