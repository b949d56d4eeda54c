// WorkflowEngine: what the workflow tools need of the daemon's workflow
// engine, which turns a YAML document of steps into one issue per step and
// opens the steps once the workflow is approved; and the built-in workflow
// templates, reached through it as well. The engine implements this
// interface (or an adapter does); tests use a fake.
//
// Thread safety: the tools of every CEO runtime share one engine, so every
// operation may be called from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmar::tools {

// Approve or reject of a workflow that is not waiting for a decision.
inline const base::ErrorKind kErrWorkflowNotPending{"workflow: not pending approval"};
// Approve of a workflow that is approved, running or completed already.
inline const base::ErrorKind kErrWorkflowAlreadyDecided{"workflow: already approved or rejected"};

class WorkflowEngine {
 public:
  struct Step {
    std::string id{};
    std::string title{};
    std::string assignee_role{};   // CEO, CMO, CTO, CFO, COO, CPO
    std::string assignee_class{};  // or a class
    std::string assignee_dept{};   // or a department
    std::string priority{};
    std::vector<std::string> depends_on{};  // step ids
    int64_t estimated_minutes = 0;
  };

  // Times are Unix nanoseconds.
  struct Workflow {
    std::string id{};
    std::string tenant_id{};
    std::string title{};
    std::string goal_id{};
    std::string template_id{};
    std::vector<Step> steps{};  // in the document's order
    // pending_approval, approved, running, completed, rejected, cancelled
    std::string status{};
    std::string yaml_spec{};                         // the YAML as submitted
    std::map<std::string, std::string> step_issues;  // step id -> issue id
    int64_t created_at = 0;
    std::optional<int64_t> approved_at{};
    std::string approved_by{};
    std::string rejection_reason{};
  };

  struct Template {
    std::string id{};     // the file name without ".yaml"
    std::string title{};  // the workflow's title (the id when it does not parse)
    std::string yaml{};
  };

  // Empty or 0 fields filter nothing.
  struct ListFilter {
    std::string status{};
    std::vector<std::string> statuses{};
    std::string goal_id{};
    std::string template_id{};
    std::string query{};  // inside the title or the id
    int64_t created_from = 0;
    int64_t created_to = 0;
  };

  virtual ~WorkflowEngine() = default;

  // Validates the YAML and stores the workflow as pending_approval, with one
  // blocked issue per step.
  virtual base::Result<Workflow> Submit(const base::Context& ctx, const std::string& yaml) = 0;
  // A pending or rejected workflow with new YAML, back to pending_approval
  // (the old step issues cancelled, new ones made).
  virtual base::Result<Workflow> Update(const base::Context& ctx, const std::string& id, const std::string& yaml) = 0;
  // kErrWorkflowAlreadyDecided, kErrWorkflowNotPending; opens the root steps.
  virtual base::Result<Workflow> Approve(const base::Context& ctx, const std::string& id,
                                         const std::string& approver) = 0;
  // kErrWorkflowNotPending unless pending.
  virtual base::Result<Workflow> Reject(const base::Context& ctx, const std::string& id, const std::string& reason) = 0;
  virtual base::Result<Workflow> Get(const base::Context& ctx, const std::string& id) = 0;
  // Newest first.
  virtual base::Result<std::vector<Workflow>> List(const base::Context& ctx, const ListFilter& filter) = 0;

  // The built-in templates, sorted by id.
  virtual base::Result<std::vector<Template>> Templates() = 0;
  // The built-in template with exactly this id; none also when the templates
  // cannot be read.
  virtual std::optional<Template> LookupTemplate(const std::string& id) = 0;
};

// The ids of the steps without dependencies, sorted.
std::vector<std::string> RootStepIDs(const std::vector<WorkflowEngine::Step>& steps);

}  // namespace velmar::tools
