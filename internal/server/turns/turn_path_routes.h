// Every route of the turn path: the turn routes and event streams, the
// agent turn and its durable queue, and the run ledger, history and
// session routes.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/turns/turn_services.h"

namespace velmar::server::turns {

std::span<const RouteRow<TurnServices>> TurnPathRoutes();

}  // namespace velmar::server::turns
