// Step dispatchers: when a workflow step may start, choose its agent through
// the assignee router, assign the step's issue and open it. The pull
// dispatcher stops there (the agent finds the issue in its queue); the push
// dispatcher also starts the assignee's turn at once with a system message
// naming the issue and how to report it done.
//
// Thread safety: dispatchers keep no state between calls; Dispatch may run
// on several threads at once. The push trigger returns at once, so Dispatch
// never waits for the agent's turn.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tools/push_trigger.h"
#include "workflow/workflow.h"
#include "workflow/workflow_store.h"

namespace velmar::workflow {

struct DispatchTarget {
  std::string workflow_id;
  Step step;
  std::string issue_id;
  std::string tenant_id;
  std::string approved_by;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual base::Error Dispatch(const base::Context& ctx, const DispatchTarget& target) = 0;
};

// Turns a step's assignee fields into an agent; an empty id with no error
// means no agent fits.
class AgentRouter {
 public:
  virtual ~AgentRouter() = default;
  virtual base::Result<std::string> PickAssignee(const base::Context& ctx, const AssigneeCriteria& criteria) = 0;
};

class PullDispatcher final : public Dispatcher {
 public:
  // issues is required (a missing one stops the program); router may be null.
  PullDispatcher(std::shared_ptr<IssueOps> issues, std::shared_ptr<AgentRouter> router);
  base::Error Dispatch(const base::Context& ctx, const DispatchTarget& target) override;

 private:
  std::shared_ptr<IssueOps> issues_;
  std::shared_ptr<AgentRouter> router_;
};

class PushDispatcher final : public Dispatcher {
 public:
  // issues is required; router and trigger may be null.
  PushDispatcher(std::shared_ptr<IssueOps> issues, std::shared_ptr<AgentRouter> router,
                 std::shared_ptr<tools::PushTrigger> trigger);
  base::Error Dispatch(const base::Context& ctx, const DispatchTarget& target) override;

 private:
  std::shared_ptr<IssueOps> issues_;
  std::shared_ptr<AgentRouter> router_;
  std::shared_ptr<tools::PushTrigger> trigger_;
};

// The system message of a pushed step.
std::string FormatPushInput(const DispatchTarget& target, const std::string& assignee);

}  // namespace velmar::workflow
