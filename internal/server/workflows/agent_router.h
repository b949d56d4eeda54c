// AgentRouter: picks the agent for a workflow step from the step's role,
// class or department, preferring idle agents and then the least loaded.
//
// Thread safety: stateless over the stores and the supervisor; any thread.
// It reads a snapshot of the agents' states, so two steps routed at the
// same moment may pick the same idle agent.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/supervisor.h"
#include "store/issue_store.h"
#include "workflow/dispatcher.h"

namespace velmar::agents {
class Store;
}

namespace velmar::server::workflows {

class ServerAgentRouter final : public workflow::AgentRouter {
 public:
  // Any of the three may be null: no agent store picks nobody; no supervisor
  // counts every agent as idle; no issue store counts no load.
  ServerAgentRouter(agents::Store* agents, runtime::Supervisor* sup, store::IssueStore* issues)
      : agents_(agents), sup_(sup), issues_(issues) {}
  // Exactly one criterion decides, the first set of role (any letter case,
  // against the class id), class (exact), department (exact).
  base::Result<std::string> PickAssignee(const base::Context& ctx, const workflow::AssigneeCriteria& criteria) override;

 private:
  agents::Store* agents_;
  runtime::Supervisor* sup_;
  store::IssueStore* issues_;
};

}  // namespace velmar::server::workflows
