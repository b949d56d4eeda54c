// Who the colleagues are and whether one is working: `list_agents` lists
// the agent records (active ones, or all with include_archived), and
// `get_agent_status` answers the supervisor's run state of one agent.
//
// The rows hold only shared collaborators that allow concurrent calls (the
// agent store, the supervisor), so calls may overlap.
#pragma once

#include <vector>

#include "tools/tool_table.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents
namespace velmar::runtime {
class Supervisor;
}  // namespace velmar::runtime

namespace velmar::tools {

struct AgentListingToolOptions {
  agents::Store* agents = nullptr;            // outlives the rows; absent: "list_agents: agent store unavailable"
  runtime::Supervisor* supervisor = nullptr;  // outlives the rows; absent: every state is "unknown (supervisor 미연결)"
};

// The rows, in this order: list_agents, get_agent_status.
std::vector<ToolRow> AgentListingToolRows(AgentListingToolOptions options = {});

}  // namespace velmar::tools
