// The routes of what an agent carries besides its record: its five
// instruction files (read, write, backup history, revert), its working
// state, its token use, its to-do list and its run state.
//
// Agent ids come from the path and become file names: the agent store and
// the instructions manager refuse unsafe ones, and every path these routes
// make themselves (the backup folder) goes through the same rule first. A
// revert names its backup by a version that is only looked up among the
// listed backups, never joined into a path.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/org/org_services.h"

namespace velmar::server::org {

// The instruction write and revert bodies are capped at 8 MiB; working-state
// patches at 1 MiB.
inline constexpr size_t kInstructionsBodyLimit = 8 << 20;
inline constexpr size_t kWorkingStateBodyLimit = 1 << 20;

std::span<const RouteRow<OrgServices>> AgentStateRoutes();

}  // namespace velmar::server::org
