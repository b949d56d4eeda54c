#include "server/turn_path_routes.h"

#include "server/agent_run_routes.h"
#include "server/agent_turns.h"
#include "server/turn_routes.h"

namespace velmar::server {

std::vector<RouteHandler> TurnPathRouteHandlers(ServerDeps& deps) {
  std::vector<RouteHandler> out;
  for (RouteHandler& h : TurnRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : AgentTurnRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : AgentRunRouteHandlers(deps)) out.push_back(std::move(h));
  return out;
}

}  // namespace velmar::server
