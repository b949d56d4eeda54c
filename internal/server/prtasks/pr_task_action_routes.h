// The action routes of one worker PR task: its change checks, opening its
// pull request and its clean-up, and the worker run that does a task end to
// end. Records are always those of the daemon's workspace.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/prtasks/pr_task_services.h"

namespace velmar::server::prtasks {

std::span<const RouteRow<PRTaskServices>> PRTaskActionRoutes();

}  // namespace velmar::server::prtasks
