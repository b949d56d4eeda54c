// The worker PR task routes: list, create, read one and change status, and
// the create-worktree action. Records are always those of the daemon's
// workspace. Errors carry the decoder's or the store's message as they are.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/prtasks/pr_task_services.h"

namespace velmar::server::prtasks {

std::span<const RouteRow<PRTaskServices>> PRTaskRoutes();

}  // namespace velmar::server::prtasks
