// GoalStore: the goals of every workspace (table goals) and their links to
// issues (goal_issues). A goal's progress is the share of its linked issues
// that are "done"; links whose issue no longer exists do not count.
//
// Thread safety: stateless over the shared Store; any thread may call it.
// Update writes only the fields it changes, in one statement: concurrent
// updates of different fields all land; of two writes of one field the
// later wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/issue_store.h"
#include "store/store.h"

namespace velmar::store {

// Times are Unix nanoseconds.
struct Goal {
  std::string id{};
  std::string workspace_id{};
  std::string title{};
  std::string description{};
  std::string status{};  // "active" on create
  std::optional<int64_t> target_date{};
  std::string owner_agent_id{};
  int64_t created_at = 0;
  int64_t updated_at = 0;
  // Filled by ListWithProgress only.
  int64_t issue_count = 0;
  int64_t done_issue_count = 0;
  int64_t progress = 0;  // whole percent done, rounded down
};

// The API form: the field names as keys, TargetDate null when absent, the
// three counts left out when 0.
std::string GoalJson(const Goal& goal);
// A JSON array of GoalJson; [] when the list is empty.
std::string GoalListJson(const std::vector<Goal>& goals);

struct GoalCreateOptions {
  std::string workspace_id{};
  std::string title{};
  std::string description{};
  std::optional<int64_t> target_date{};
  std::string owner_agent_id{};
};

// Empty texts keep the stored value.
struct GoalUpdateOptions {
  std::string title{};
  std::string description{};
  std::string status{};
  std::string owner_agent_id{};
  // Absent = keep; present and empty = clear; present with a time = set.
  std::optional<std::optional<int64_t>> target_date{};
};

class GoalStore {
 public:
  explicit GoalStore(Store& s) : s_(s) {}

  Result<Goal> Create(const base::Context& ctx, const GoalCreateOptions& opts);
  Result<Goal> Get(const base::Context& ctx, const std::string& id);
  Result<Goal> Update(const base::Context& ctx, const std::string& id, const GoalUpdateOptions& opts);
  // Newest first.
  Result<std::vector<Goal>> List(const base::Context& ctx, const std::string& workspace_id);
  Result<std::vector<Goal>> ListWithProgress(const base::Context& ctx, const std::string& workspace_id);
  // Removes the goal's links, then the goal.
  Error Delete(const base::Context& ctx, const std::string& id);
  // Every goal the agent owns, in every workspace; returns how many. An
  // empty agent id is refused rather than taken to mean "goals without owner".
  Result<int64_t> DeleteByAgent(const base::Context& ctx, const std::string& agent_id);
  // Linking twice keeps the first link.
  Error LinkIssue(const base::Context& ctx, const std::string& goal_id, const std::string& issue_id);
  Error UnlinkIssue(const base::Context& ctx, const std::string& goal_id, const std::string& issue_id);
  // The linked issues that exist, newest first (department and parent not read).
  Result<std::vector<Issue>> IssuesForGoal(const base::Context& ctx, const std::string& goal_id);

 private:
  struct ProgressCounts {
    int64_t linked = 0;
    int64_t done = 0;
  };
  Result<ProgressCounts> CountProgress(const base::Context& ctx, const std::string& goal_id);
  Store& s_;
};

inline GoalStore NewGoalStore(Store& s) { return GoalStore(s); }

}  // namespace velmar::store
