// The seven workflow routes: list, submit, read, revise, cancel, approve and
// reject, over the workflow engine (WorkflowServices) in the daemon's tenant. Times
// in the records are Unix nanoseconds (integers).
//
// Thread safety: handlers share only the engine, which serialises what
// touches one workflow.
#pragma once

#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/core/route_table.h"
#include "server/workflows/workflow_services.h"
#include "workflow/workflow.h"

namespace velmar::server::workflows {

// The API form of a workflow record (keys in the route's order).
base::OrderedJson WorkflowDTO(const workflow::Workflow& wf);
// The status of an engine error: 404 not found; 409 not pending, already
// decided, duplicate id; 400 anything else.
int WorkflowErrorStatus(const base::Error& err);

std::span<const RouteRow<WorkflowServices>> WorkflowRoutes();

}  // namespace velmar::server::workflows
