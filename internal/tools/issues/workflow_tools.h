// The workflow family, the CEO's tools over the workflow engine:
// `create_workflow`, `list_workflows`, `get_workflow`, `update_workflow`,
// `approve_workflow` (refused to the CEO: approval is the user's),
// `reject_workflow`, `list_workflow_templates` and `get_workflow_template`.
// They answer plain text.
//
// The rows hold only values fixed when built and the shared engine, which
// allows concurrent calls; calls may overlap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/issues/workflow_engine.h"
#include "tools/tool_table.h"

namespace velmar::tools {

struct WorkflowToolOptions {
  std::shared_ptr<WorkflowEngine> engine{};  // null: every call fails "<tool>: workflow engine unavailable"
  std::string approver_id{};                 // the agent the tools belong to
  std::string approver_class{};              // its class; "ceo" (any case) may not approve
};

// The rows of the family, in the order above.
std::vector<ToolRow> WorkflowToolRows(WorkflowToolOptions options = {});

namespace detail {
// "<prefix>: id=... status=... steps=N" and a line per step with its issue.
std::string FormatWorkflowSummary(const WorkflowEngine::Workflow& workflow, std::string_view prefix);
}  // namespace detail

}  // namespace velmar::tools
