// The department routes: list, create, change and delete the department
// records, clear the agents' references to a deleted department, and publish
// department.created / .updated / .deleted.
#pragma once

#include <vector>

#include "server/core/route_table.h"
#include "server/org/org_services.h"

namespace velmar::server::org {

// Request bodies are capped at 64 KiB.
inline constexpr size_t kDepartmentBodyLimit = 64 * 1024;

std::span<const RouteRow<OrgServices>> DepartmentRoutes();

}  // namespace velmar::server::org
