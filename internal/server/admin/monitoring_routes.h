// The catalogue and monitoring routes: the character classes, the tool
// catalogue (filtered by what one agent may use), the coding-CLI detection,
// token use per agent, the egress audit log and the activity feed. They
// only read.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/core/server_deps.h"

namespace velmar::server::admin {

std::span<const RouteRow<ServerDeps>> MonitoringRoutes();

}  // namespace velmar::server::admin
