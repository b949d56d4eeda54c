// The organisation routes: issues (and scout findings), goals with their
// issues, lessons, routines and executive meetings. Each is a thin layer
// over one table store, always in the daemon's workspace (a workspace_id
// sent by the client is ignored).
//
// An issue set to "done" here publishes issue.completed the way the
// update_issue tool does, so its workflow step moves on at once rather than
// at the watchdog's next reconciliation.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/org/org_services.h"

namespace velmar::server::org {

std::span<const RouteRow<OrgServices>> OrgRoutes();

}  // namespace velmar::server::org
