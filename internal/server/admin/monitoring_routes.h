// The catalogue and monitoring routes: the character classes, the tool
// catalogue (filtered by what one agent may use), the coding-CLI detection,
// token use per agent, the egress audit log and the activity feed. They
// only read.
#pragma once

#include <vector>

#include "server/admin/admin_services.h"
#include "server/core/route_table.h"

namespace velmar::server::admin {

std::span<const RouteRow<AdminServices>> MonitoringRoutes();

}  // namespace velmar::server::admin
