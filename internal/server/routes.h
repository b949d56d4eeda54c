// The daemon's route table: the rows of every route family (the daemon's
// own, the login's and each domain's) in their order. Assembled here, above
// the domains, so no domain needs another's rows. Constant; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "server/core/route_table.h"

namespace velmar::server {

// A fresh copy of the table, in its order.
std::vector<RouteSpec> RegisteredRouteSpecs();
// The first row whose method and pattern equal the arguments exactly.
std::optional<RouteSpec> RoutePolicyFor(std::string_view method, std::string_view pattern);

}  // namespace velmar::server
