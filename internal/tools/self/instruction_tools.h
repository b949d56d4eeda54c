// The instruction tools: `read_instructions`, `update_instructions` and
// `revert_instructions` read and edit the five instruction files of the
// calling agent or, for the CEO and executives, of another agent.
//
// Targets are loaded through the agent store, which refuses ids that are not
// plain file names, and the files are read and written through
// instructions::Manager, which never follows a link in a managed folder.
// Every overwritten text is first copied into
// <workspace>/.velmar/agents/<id>/.history/<FILE>-<yyyymmdd-hhmmss>.md (UTC;
// folder 0700, file 0600, no link followed), which revert_instructions
// restores from.
//
// The rows hold only values fixed when built; calls may overlap (the last
// write of one file wins).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/tool_table.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents

namespace velmar::tools {

struct InstructionToolOptions {
  agents::Store* store = nullptr;  // outlives the rows; absent: "<tool>: store not initialised"
  std::string workspace{};         // empty: "<tool>: workspace not configured"
  std::string caller_id{};         // the agent that owns the runtime
  // Unix seconds of the backups' names; empty: the system clock.
  std::function<int64_t()> now_unix{};
};

// read_instructions, update_instructions, revert_instructions.
std::vector<ToolRow> InstructionToolRows(InstructionToolOptions options);

}  // namespace velmar::tools
