/*
 * Turns the workflow engine's notifications into JSON events on the bus and assembles the engine
 * from the stores it is given. NewWorkflowEngine builds one set of issue operations and one
 * router, gives both to the step dispatcher and the issue operations to the engine as well. The
 * engine reports back through the WorkflowBusPublisher placed in its options.
 */
#include "server/workflows/workflow_wiring.h"

#include "base/json.h"
#include "server/workflows/agent_router.h"

namespace velmar::server::workflows {

// The event's actor is filled only for "workflow.approved", with the approver; for other types it
// stays empty, and a rejection's reason travels in the payload alone.
void WorkflowBusPublisher::PublishWorkflowEvent(const base::Context&, const std::string& type,
                                                const workflow::Workflow& wf) {
  // Without a bus the event is dropped silently, so the engine can run with none.
  if (!bus_) return;
  base::OrderedJson payload = base::OrderedJson::object();
  payload["id"] = wf.id;
  payload["title"] = wf.title;
  payload["status"] = wf.status;
  payload["step_count"] = wf.steps.size();
  payload["approver"] = wf.approved_by;
  payload["reason"] = wf.rejection_reason;
  const std::string actor = type == "workflow.approved" ? wf.approved_by : "";
  bus_->Publish(events::NewEvent(wf.tenant_id, actor, type, events::Payload(base::Dump(payload))));
}

void WorkflowBusPublisher::PublishStepReady(const base::Context&, const workflow::Workflow& wf,
                                            const std::string& step_id, const std::string& issue_id) {
  if (!bus_) return;
  // A step_id that matches no step leaves this default-constructed Step in use: the event is still
  // published, with the id as given.
  workflow::Step step;
  for (const workflow::Step& s : wf.steps) {
    if (s.id == step_id) step = s;
  }
  // The most specific assignee wins: role, then class, then department. With an empty role, class
  // "a" and department "b", the event names "a".
  const std::string assignee = !step.assignee_role.empty()    ? step.assignee_role
                               : !step.assignee_class.empty() ? step.assignee_class
                                                              : step.assignee_dept;
  base::OrderedJson payload = base::OrderedJson::object();
  payload["workflow_id"] = wf.id;
  payload["workflow_title"] = wf.title;
  payload["step_id"] = step_id;
  payload["step_title"] = step.title;
  payload["issue_id"] = issue_id;
  payload["assignee"] = assignee;
  bus_->Publish(events::NewEvent(wf.tenant_id, "", "step.ready", events::Payload(base::Dump(payload))));
}

std::shared_ptr<workflow::Dispatcher> NewStepDispatcher(std::shared_ptr<workflow::IssueOps> issues,
                                                        std::shared_ptr<workflow::AgentRouter> router,
                                                        std::shared_ptr<tools::PushTrigger> trigger) {
  if (trigger)
    return std::make_shared<workflow::PushDispatcher>(std::move(issues), std::move(router), std::move(trigger));
  return std::make_shared<workflow::PullDispatcher>(std::move(issues), std::move(router));
}

StepDispatchParts NewStepDispatchParts(store::IssueStore* issues, agents::Store* agent_store, runtime::Supervisor* sup,
                                       const std::string& workspace_id) {
  StepDispatchParts parts;
  parts.issues = std::make_shared<workflow::SQLIssueOps>(issues, workspace_id);
  parts.router = std::make_shared<ServerAgentRouter>(agent_store, sup, issues);
  return parts;
}

std::shared_ptr<workflow::Engine> NewWorkflowEngine(const WorkflowEngineParts& parts) {
  // The dispatcher and the engine share this one object. parts.database is dereferenced below, so
  // it must not be null.
  auto issues = std::make_shared<workflow::SQLIssueOps>(parts.issues, parts.workspace_id);
  auto router = std::make_shared<ServerAgentRouter>(parts.agent_store, parts.sup, parts.issues);
  workflow::EngineOptions opts;
  opts.store = std::make_shared<workflow::SQLStore>(*parts.database);
  opts.issues = issues;
  opts.dispatcher = NewStepDispatcher(issues, router, parts.push_trigger);
  opts.resolver = std::make_shared<workflow::CatalogResolver>();
  opts.bus = std::make_shared<WorkflowBusPublisher>(parts.bus);
  opts.default_tenant_id = parts.tenant_id;
  return std::make_shared<workflow::Engine>(std::move(opts));
}

}  // namespace velmar::server::workflows
