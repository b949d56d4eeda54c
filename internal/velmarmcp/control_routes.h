// Which daemon request each route-backed control tool makes: method, path
// (ids escaped as one segment each), query and body built from the call's
// arguments, after the tool's own checks. Every tool of the table but
// write_file has exactly one route.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velmarmcp/config.h"
#include "velmarmcp/dispatch_limiter.h"

namespace velmar::velmarmcp {

// One request to the daemon's HTTP API.
struct DaemonRequest {
  std::string method;
  std::string path;                          // begins with "/v1/", ids escaped
  std::map<std::string, std::string> query;  // entries with an empty value are not sent
  std::optional<std::string> body;           // JSON text; nullopt sends no body
};

namespace detail {

struct RouteCall {
  const Config& config;
  DispatchLimiter& limiter;
  std::string_view arguments;  // raw JSON of the call's arguments; empty when absent
};

using RouteHandler = base::Result<DaemonRequest> (*)(const RouteCall& call);

// The route of the tool named name, or null when it has none.
RouteHandler FindRoute(std::string_view name);
// The names of every tool that has a route, in no particular order.
std::vector<std::string_view> RouteToolNames();

// Lower case, runs of anything but a-z, 0-9 and . _ : - turned into one "-",
// "-" trimmed from both ends, cut to 96 bytes. Letters outside a-z (accented,
// Hangul) count as other characters.
std::string NormalizeScoutTopic(std::string_view text);

}  // namespace detail

}  // namespace velmar::velmarmcp
