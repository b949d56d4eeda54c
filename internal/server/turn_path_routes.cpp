/*
 * Joins the rows of three route groups into one vector, built on the first call, and returns a
 * view of it.
 */
#include "server/turn_path_routes.h"

#include "server/agent_run_routes.h"
#include "server/agent_turns.h"
#include "server/turn_routes.h"

namespace velmar::server {

std::span<const RouteSpec> TurnPathRoutes() {
  static const std::vector<RouteSpec> rows = JoinRoutes({TurnRoutes(), AgentTurnRoutes(), AgentRunRoutes()});
  return rows;
}

}  // namespace velmar::server
