#include "server/turns/turn_path_routes.h"

#include "server/turns/agent_run_routes.h"
#include "server/turns/agent_turns.h"
#include "server/turns/turn_routes.h"

namespace velmar::server::turns {

std::span<const RouteSpec> TurnPathRoutes() {
  static const std::vector<RouteSpec> rows = JoinRoutes({TurnRoutes(), AgentTurnRoutes(), AgentRunRoutes()});
  return rows;
}

}  // namespace velmar::server::turns
