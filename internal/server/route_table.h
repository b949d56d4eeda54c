// The route table: every route of the daemon's HTTP API with its method,
// pattern and scope, in one constant list. Every route is registered
// through it, so a route without a row cannot be served. Constant; any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velmar::server {

// Only kPublic changes behaviour (no token, no origin check, no principal);
// the others are carried in the principal.
enum class AuthScope { kPublic, kObserve, kControl, kAdmin, kDaemon, kStream };
inline constexpr std::array<std::string_view, 6> kAuthScopeTexts = {"public", "observe", "control",
                                                                    "admin",  "daemon",  "stream"};
std::string_view ToString(AuthScope scope);

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;
  AuthScope scope;
  // For a route whose handler is not built yet: the 503 text it gives when
  // the daemon runs without its database ("" for routes that need none).
  std::string_view unavailable_without_database;
};

inline constexpr size_t kRouteCount = 120;

// A fresh copy of the table, in its order.
std::vector<RouteSpec> RegisteredRouteSpecs();
// The first row whose method and pattern equal the arguments exactly.
std::optional<RouteSpec> RoutePolicyFor(std::string_view method, std::string_view pattern);

}  // namespace velmar::server
