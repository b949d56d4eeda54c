// WorkingStateStore: each agent's short note of what it is doing now (table
// agent_working_states), one per workspace and agent, changed field by field.
//
// Thread safety: stateless over the shared Store; any thread may call it.
// Upsert is one statement that writes only the fields it is given: two
// concurrent upserts of different fields both keep theirs; of two writes
// of one field the later wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

struct WorkingState {
  std::string workspace_id{};
  std::string agent_id{};
  std::string current_goal{};
  std::string current_work{};
  std::string recent_decisions{};
  std::string open_questions{};
  std::string next_actions{};
  std::string source{};  // who made the last change
  int64_t updated_at = 0;  // Unix nanoseconds
};

// Absent texts keep the stored value; present ones are written, "" included.
struct WorkingStateUpdateOptions {
  std::string workspace_id{};
  std::string agent_id{};
  std::optional<std::string> current_goal{};
  std::optional<std::string> current_work{};
  std::optional<std::string> recent_decisions{};
  std::optional<std::string> open_questions{};
  std::optional<std::string> next_actions{};
  std::string source{};  // empty = keep the stored source
};

class WorkingStateStore {
 public:
  explicit WorkingStateStore(Store& s) : s_(s) {}

  // An agent without a state gives kErrNoRows, passed on unwrapped so
  // callers can treat it as an empty state.
  Result<WorkingState> Get(const base::Context& ctx, const std::string& workspace_id, const std::string& agent_id);
  // Merges the present fields into the stored state (or an empty one) and writes it.
  Result<WorkingState> Upsert(const base::Context& ctx, const WorkingStateUpdateOptions& opts);

 private:
  Store& s_;
};

inline WorkingStateStore NewWorkingStateStore(Store& s) { return WorkingStateStore(s); }

}  // namespace velmar::store
