// The route row: a route of the daemon's HTTP API as its method, pattern,
// scope, body limit, the services it needs and its handler. Each family of
// routes keeps its rows beside its handlers; the table is their
// concatenation (server/routes.h, above the domains), so a route without a
// row cannot be served. Constant; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "httpserver/router.h"

namespace velmar::server {

struct ServerDeps;

// Only kPublic changes behaviour (no token, no origin check, no principal);
// the others are carried in the principal.
enum class AuthScope { kPublic, kObserve, kControl, kAdmin, kDaemon, kStream };
inline constexpr std::array<std::string_view, 6> kAuthScopeTexts = {"public", "observe", "control",
                                                                    "admin",  "daemon",  "stream"};
std::string_view ToString(AuthScope scope);

// The services of ServerDeps a route may need, as bits.
enum Service : uint32_t {
  kNoService = 0,
  kDatabase = 1u << 0,
  kAgentStore = 1u << 1,
  kAgentFactory = 1u << 2,
  kRegisterAgent = 1u << 3,
  kSupervisor = 1u << 4,
  kDepartmentStore = 1u << 5,
  kTurnStore = 1u << 6,
  kTurnQueueStore = 1u << 7,
  kBrainStore = 1u << 8,
  kEgressAuditStore = 1u << 9,
  kIssueStore = 1u << 10,
  kGoalStore = 1u << 11,
  kLessonStore = 1u << 12,
  kMeetingStore = 1u << 13,
  kRoutineStore = 1u << 14,
  kAgentTaskStore = 1u << 15,
  kScoutPolicyStore = 1u << 16,
  kScoutDecisionStore = 1u << 17,
  kWorkerPRTaskStore = 1u << 18,
  kTaskLockStore = 1u << 19,
  kWorkflowEngine = 1u << 20,
};

// Services that must all be there, and the 503 text when one is missing.
struct Need {
  uint32_t services = kNoService;
  std::string_view unavailable{};
};

using RouteFunction = void (*)(ServerDeps& deps, httpserver::Request& req, httpserver::ResponseWriter& rw);
using RouteFactory = httpserver::Handler (*)(ServerDeps& deps);

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;
  AuthScope scope;
  // Checked in order before the handler runs; the first unmet one answers
  // 503 with its text.
  std::array<Need, 2> needs{};
  // The handler: a plain function, or a factory for a handler that keeps
  // state of its own (built once per router).
  RouteFunction serve = nullptr;
  RouteFactory make = nullptr;
  size_t max_body_bytes = httpserver::kDefaultMaxBodyBytes;
  httpserver::Dispatch dispatch = httpserver::Dispatch::kPool;
};

// The needs of a route that needs one group of services.
constexpr std::array<Need, 2> Needs(uint32_t services, std::string_view unavailable) {
  return {{{services, unavailable}, {}}};
}

// The rows of the groups one after another.
std::vector<RouteSpec> JoinRoutes(std::initializer_list<std::span<const RouteSpec>> groups);

// Whether deps holds every service of the mask.
bool HasServices(const ServerDeps& deps, uint32_t services);

}  // namespace velmar::server
