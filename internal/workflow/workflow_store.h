// The persistence of workflows: Store keeps the records in the table
// workflows, tenant by tenant (the tenant comes from the request context,
// store::WithTenantID); IssueOps keeps each step's issue in the table issues.
// Steps are parsed again from the stored YAML on every read, and the step ->
// issue map is read from the issues that carry the workflow's id.
//
// After a revision the cancelled issues of the earlier definition keep
// their workflow and step ids; every read keyed by step id takes, per step,
// the newest issue that is not cancelled, else the newest one.
//
// Thread safety: SQLStore and SQLIssueOps are stateless over the shared
// store handle; any thread may call them.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/issue_store.h"
#include "store/store.h"
#include "workflow/workflow.h"

namespace velmar::workflow {

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Error Create(const base::Context& ctx, const Workflow& wf) = 0;
  virtual base::Result<Workflow> Get(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<std::vector<Workflow>> List(const base::Context& ctx, const ListFilter& filter) = 0;
  virtual base::Error Update(const base::Context& ctx, const Workflow& wf) = 0;
};

class SQLStore final : public Store {
 public:
  explicit SQLStore(store::Store& db) : db_(db) {}
  // An empty tenant id takes the context's; another tenant's is refused.
  // An existing id gives kErrDuplicateID.
  base::Error Create(const base::Context& ctx, const Workflow& wf) override;
  // kErrNotFound for no row of this tenant.
  base::Result<Workflow> Get(const base::Context& ctx, const std::string& id) override;
  // Newest first.
  base::Result<std::vector<Workflow>> List(const base::Context& ctx, const ListFilter& filter) override;
  // Writes everything but id, tenant and creation time; kErrNotFound when no row changed.
  base::Error Update(const base::Context& ctx, const Workflow& wf) override;

 private:
  base::Result<std::map<std::string, std::string>> StepIssues(const base::Context& ctx, const std::string& id);
  store::Store& db_;
};

// The step issues of workflows.
class IssueOps {
 public:
  virtual ~IssueOps() = default;
  // One blocked issue per step, in document order: step id -> issue id.
  virtual base::Result<std::map<std::string, std::string>> CreateBatch(const base::Context& ctx,
                                                                       const Workflow* wf) = 0;
  virtual base::Result<std::unordered_map<std::string, std::string>> LoadStepStatuses(
      const base::Context& ctx, const std::string& workflow_id) = 0;
  virtual base::Error SetAssignee(const base::Context& ctx, const std::string& issue_id,
                                  const std::string& agent_id) = 0;
  // "open" also stamps the time the issue first became ready.
  virtual base::Error SetStatus(const base::Context& ctx, const std::string& issue_id, const std::string& status) = 0;
};

class SQLIssueOps final : public IssueOps {
 public:
  // Both are required: a missing one stops the program (a wiring error).
  SQLIssueOps(store::IssueStore* issues, std::string workspace_id);
  base::Result<std::map<std::string, std::string>> CreateBatch(const base::Context& ctx,
                                                               const Workflow* wf) override;
  base::Result<std::unordered_map<std::string, std::string>> LoadStepStatuses(
      const base::Context& ctx, const std::string& workflow_id) override;
  base::Error SetAssignee(const base::Context& ctx, const std::string& issue_id, const std::string& agent_id) override;
  base::Error SetStatus(const base::Context& ctx, const std::string& issue_id, const std::string& status) override;

 private:
  store::IssueStore* issues_;
  std::string workspace_id_;
};

// A step's priority as an issue priority: critical, high, low or normal.
std::string MapPriority(std::string_view priority);
// The step issue's description: the workflow line, the step line (with its
// dependencies) and, when there is one, the estimate line.
std::string StepDescription(const Workflow& wf, const Step& step);

}  // namespace velmar::workflow
