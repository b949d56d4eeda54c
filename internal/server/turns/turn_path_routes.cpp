/*
 * Joins three route tables into one vector, built on the first call and kept static so the
 * returned span stays valid.
 */
#include "server/turns/turn_path_routes.h"

#include "server/turns/agent_run_routes.h"
#include "server/turns/agent_turns.h"
#include "server/turns/turn_routes.h"

namespace velmar::server::turns {

std::span<const RouteRow<TurnServices>> TurnPathRoutes() {
  static const std::vector<RouteRow<TurnServices>> rows =
      JoinRoutes<TurnServices>({TurnRoutes(), AgentTurnRoutes(), AgentRunRoutes()});
  return rows;
}

}  // namespace velmar::server::turns
