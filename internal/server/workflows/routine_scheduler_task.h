// The serve mode's routine scheduler task: fires due routines of the
// daemon's workspace through the supervisor, on the server context.
#pragma once

#include <cstdio>

#include "server/core/background_tasks.h"
#include "server/workflows/workflow_services.h"

namespace velmar::server::workflows {

// Starts the scheduler in a task of its own when the routine store and the
// supervisor exist; otherwise nothing. The task returns after the server
// context ended and its fires finished, so the store outlives them.
void StartRoutineScheduler(const WorkflowServices& deps, BackgroundTasks& tasks, std::FILE* err_out);

}  // namespace velmar::server::workflows
