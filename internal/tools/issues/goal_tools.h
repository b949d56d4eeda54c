// The goal family: `create_goal`, `list_goals` (each goal with the share of
// its linked issues that are done), `link_issue_to_goal` and `update_goal`.
//
// The rows hold only values fixed when built and the shared store; calls may
// overlap.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/goal_store.h"
#include "tools/tool_table.h"

namespace velmar::tools {

struct GoalToolOptions {
  std::optional<store::GoalStore> goals{};  // absent: every call fails "<tool>: goal store unavailable"
  std::string workspace_id{};               // where goals are made and listed
};

// The rows of the family, in this order: create_goal, list_goals,
// link_issue_to_goal, update_goal.
std::vector<ToolRow> GoalToolRows(GoalToolOptions options = {});

}  // namespace velmar::tools
