// The serve mode's side of the workflow engine: the bus publisher it
// announces changes through, the choice of step dispatcher (push when a push
// trigger is given, else pull) and the engine over the database.
//
// Thread safety: the publisher is stateless over the bus; any thread.
#pragma once

#include <memory>
#include <string>

#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "store/issue_store.h"
#include "store/store.h"
#include "tools/push_trigger.h"
#include "workflow/dispatcher.h"
#include "workflow/engine.h"

namespace velmar::agents {
class Store;
}

namespace velmar::server::workflows {

class WorkflowBusPublisher final : public workflow::EventPublisher {
 public:
  explicit WorkflowBusPublisher(std::shared_ptr<events::EventBus> bus) : bus_(std::move(bus)) {}
  void PublishStepReady(const base::Context& ctx, const workflow::Workflow& wf, const std::string& step_id,
                        const std::string& issue_id) override;
  void PublishWorkflowEvent(const base::Context& ctx, const std::string& type, const workflow::Workflow& wf) override;

 private:
  std::shared_ptr<events::EventBus> bus_;
};

// The push dispatcher when trigger is set (push mode), else the pull one.
std::shared_ptr<workflow::Dispatcher> NewStepDispatcher(std::shared_ptr<workflow::IssueOps> issues,
                                                        std::shared_ptr<workflow::AgentRouter> router,
                                                        std::shared_ptr<tools::PushTrigger> trigger);
// The step-issue operations of the workspace over the issue store and the
// assignee router over the agent store, supervisor and issue store (each
// may be null, as ServerAgentRouter takes them): the pieces every
// dispatcher of the daemon is built from.
struct StepDispatchParts {
  std::shared_ptr<workflow::IssueOps> issues;
  std::shared_ptr<workflow::AgentRouter> router;
};
StepDispatchParts NewStepDispatchParts(store::IssueStore* issues, agents::Store* agent_store, runtime::Supervisor* sup,
                                       const std::string& workspace_id);
// What the engine is built over at start-up (the container is not filled yet).
struct WorkflowEngineParts {
  store::Store* database = nullptr;     // required
  store::IssueStore* issues = nullptr;  // required
  agents::Store* agent_store = nullptr;
  runtime::Supervisor* sup = nullptr;
  std::shared_ptr<events::EventBus> bus;
  std::string workspace_id;                          // required
  std::string tenant_id;                             // the engine's default tenant
  std::shared_ptr<tools::PushTrigger> push_trigger;  // set: push mode
};
std::shared_ptr<workflow::Engine> NewWorkflowEngine(const WorkflowEngineParts& parts);

}  // namespace velmar::server::workflows
