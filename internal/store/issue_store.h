// IssueStore: the issues of every workspace (table issues), ordinary ones
// and the step issues of workflows, which also carry the workflow and step
// ids, the steps they wait for and the time they first became ready.
//
// Statuses and priorities are the callers' vocabulary; the store checks none.
//
// Thread safety: stateless over the shared Store; any thread may call it.
// Update writes only the fields it changes, in one statement: concurrent
// updates of different fields all land; of two writes of one field the
// later wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

// Times are Unix nanoseconds.
struct Issue {
  std::string id{};
  std::string workspace_id{};
  std::string title{};
  std::string description{};
  std::string status{};
  std::string priority{};
  std::string assignee_id{};
  std::string department_id{};
  std::string parent_issue_id{};
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The API form: the field names as keys (ID, WorkspaceID, ...), times in
// RFC 3339 UTC.
std::string IssueJson(const Issue& issue);
// A JSON array of IssueJson; [] when the list is empty.
std::string IssueListJson(const std::vector<Issue>& issues);

struct IssueCreateOptions {
  std::string workspace_id{};
  std::string title{};
  std::string description{};
  std::string priority{};  // empty = "normal"
  std::string assignee_id{};
  std::string department_id{};
  std::string workflow_id{};
  std::string step_id{};
  std::vector<std::string> depends_on{};  // step ids this step waits for
  std::string initial_status{};           // empty = "open"
  std::string parent_issue_id{};
};

// Empty texts keep the stored value; only the assignee and the department
// can be cleared.
struct IssueUpdateOptions {
  std::string title{};
  std::string description{};
  std::string status{};
  std::string priority{};
  std::string assignee_id{};
  std::optional<std::string> department_id{};  // absent = keep; present = write, "" clears
  bool clear_assignee = false;                 // unassigns, whatever assignee_id says
};

struct IssueListOptions {
  std::string workspace_id{};  // always compared, so "" lists the issues without one
  std::string status{};
  std::string assignee_id{};
  std::string department_id{};
  // Keep ordinary issues and those of pending, approved or running workflows.
  bool active_workflow_only = false;
};

struct IssueWorkflowMeta {
  std::string workflow_id{};
  std::string step_id{};
};

class IssueStore {
 public:
  explicit IssueStore(Store& s) : s_(s) {}

  Result<Issue> Create(const base::Context& ctx, const IssueCreateOptions& opts);
  Result<Issue> Get(const base::Context& ctx, const std::string& id);
  Result<Issue> Update(const base::Context& ctx, const std::string& id, const IssueUpdateOptions& opts);
  // Newest first.
  Result<std::vector<Issue>> List(const base::Context& ctx, const IssueListOptions& opts);
  Error Delete(const base::Context& ctx, const std::string& id);
  // Issues in `status` untouched for longer than `threshold`, longest
  // untouched first; an empty workspace id searches every workspace.
  Result<std::vector<Issue>> ListStale(const base::Context& ctx, const std::string& workspace_id,
                                       const std::string& status, std::chrono::nanoseconds threshold);
  // Open and in-progress issues of the agent, over all workspaces.
  Result<int64_t> CountByAssignee(const base::Context& ctx, const std::string& agent_id);
  Result<IssueWorkflowMeta> GetWorkflowMeta(const base::Context& ctx, const std::string& issue_id);
  // Step id -> status of the workflow's step issues: per step the newest
  // issue that is not cancelled, else the newest one (a revision leaves the
  // cancelled issues of the old steps in place).
  Result<std::unordered_map<std::string, std::string>> LoadStepStatuses(const base::Context& ctx,
                                                                        const std::string& workflow_id);
  // Reopens the issue and keeps the first time it became ready.
  Error MarkReady(const base::Context& ctx, const std::string& issue_id);

 private:
  Store& s_;
};

inline IssueStore NewIssueStore(Store& s) { return IssueStore(s); }

}  // namespace velmar::store
