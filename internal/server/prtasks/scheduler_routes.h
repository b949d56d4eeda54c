// The routes around the worker PR task gate: the scheduler status (active,
// blocked and stale), the active task locks, the explanation of a proposed
// task and the recheck of blocked tasks. All in the daemon's workspace.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/prtasks/pr_task_services.h"

namespace velmar::server::prtasks {

std::span<const RouteRow<PRTaskServices>> SchedulerRoutes();

}  // namespace velmar::server::prtasks
