// The issue family: `create_issue`, `create_scout_issue` (an issue from a
// read-only finding, duplicates suppressed), `list_issues`, `update_issue`
// (which, on "done", announces issue.completed and tells the assignee of the
// parent issue) and `list_stuck_issues` (in-progress issues untouched for
// longer than a threshold).
//
// The rows hold only values fixed when built and the shared store, bus and
// trigger, which allow concurrent calls; calls may overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/issue_store.h"
#include "tools/push_trigger.h"
#include "tools/tool_table.h"

namespace velmar::events {
class EventBus;
}  // namespace velmar::events

namespace velmar::tools {

struct IssueToolOptions {
  std::optional<store::IssueStore> issues{};  // absent: every call fails "<tool>: issue store unavailable"
  std::string workspace_id{};                 // where issues are made and listed
  events::EventBus* bus = nullptr;            // may be null (no issue.completed); outlives the rows
  std::string caller_id{};                    // the agent the tools belong to
  std::shared_ptr<PushTrigger> push{};        // may be null: no parent notice
};

// The rows of the family, in this order: create_issue, create_scout_issue,
// list_issues, update_issue, list_stuck_issues.
std::vector<ToolRow> IssueToolRows(IssueToolOptions options = {});

namespace detail {
// What the assignee of the parent issue is told when `issue` is done.
std::string FormatCompletionNotice(const store::Issue& issue);
}  // namespace detail

}  // namespace velmar::tools
