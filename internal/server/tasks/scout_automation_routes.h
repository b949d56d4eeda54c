// The five scout automation routes under /v1/agent-tasks/scout-automation/
// (status, policy, dry-run, scheduled dry-run, decisions) and the loop that
// records a scheduled dry run every 15 minutes. None of them starts a task.
#pragma once

#include <chrono>
#include <cstdio>
#include <vector>

#include "server/core/background_tasks.h"
#include "server/core/route_table.h"
#include "server/tasks/task_services.h"

namespace velmar::server::tasks {

std::span<const RouteRow<TaskServices>> ScoutAutomationRoutes();

struct ScoutAutomationLedgerOptions {
  std::chrono::nanoseconds interval = std::chrono::minutes(15);
  std::chrono::nanoseconds pass_limit = std::chrono::seconds(30);
};

// Starts the ledger loop as a background task when the agent-task and the
// decision stores exist: one pass at once, then one per interval until the
// server context ends. Lines go to err_out (none: nowhere).
void StartScoutAutomationScheduledDryRunLedger(const TaskServices& deps, BackgroundTasks& tasks, std::FILE* err_out,
                                               ScoutAutomationLedgerOptions options = {});

}  // namespace velmar::server::tasks
