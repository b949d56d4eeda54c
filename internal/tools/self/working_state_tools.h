// The agent's own bookkeeping: `get_working_state` and `update_working_state`
// (the short record of what the agent is doing now, kept in the database)
// and `TodoWrite` (its to-do checklist, kept in memory only).
//
// TodoStore is shared by every agent's TodoWrite and by the daemon's to-do
// route; its lock makes each Set and Get atomic and both copy the list.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "events/event_bus.h"
#include "store/working_state_store.h"
#include "tools/tool_table.h"

namespace velmar::tools {

struct TodoEntry {
  std::string content{};
  std::string status{};  // "pending", "in_progress" or "completed"
};

class TodoStore {
 public:
  // A non-empty list replaces the agent's list (copied); an empty one removes it.
  void Set(const std::string& agent_id, const std::vector<TodoEntry>& todos);
  // A copy of the agent's list; empty when it has none.
  std::vector<TodoEntry> Get(const std::string& agent_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<TodoEntry>> lists_ VELMAR_GUARDED_BY(mu_);
};

struct WorkingStateToolOptions {
  std::optional<store::WorkingStateStore> states{};  // absent: "<tool>: store not initialised"
  std::string workspace_id{};
  std::string agent_id{};
};

// get_working_state, update_working_state.
std::vector<ToolRow> WorkingStateToolRows(WorkingStateToolOptions options);

struct TodoToolOptions {
  std::shared_ptr<TodoStore> todos{};  // shared with the to-do route
  events::EventBus* bus = nullptr;     // may be null: no todos.updated; outlives the row
  std::string agent_id{};
};

// TodoWrite.
ToolRow TodoWriteToolRow(TodoToolOptions options);

}  // namespace velmar::tools
