// The route row: a route of the daemon's HTTP API as its method, pattern,
// scope, body limit, the services it needs and its handler. Each family of
// routes keeps its rows beside its handlers, typed by the services its
// handlers take; the table is their concatenation with each family's
// services bound (server/routes.h, above the domains), so a route without a
// row cannot be served. Rows are constant; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "httpserver/router.h"

namespace velmar::server {

class ServerDeps;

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

// A row of one family of routes, whose handlers take the family's services:
// the narrow struct of what its domain uses, or the whole container for the
// top's own rows.
template <class Services>
struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  AuthScope scope;
  // Checked in order before the handler runs; the first unmet one answers
  // 503 with its text.
  std::array<Need, 2> needs{};
  // The handler: a plain function, or a factory for a handler that keeps
  // state of its own (built once per router).
  void (*serve)(Services& services, httpserver::Request& req, httpserver::ResponseWriter& rw) = nullptr;
  httpserver::Handler (*make)(Services& services) = nullptr;
  size_t max_body_bytes = httpserver::kDefaultMaxBodyBytes;
  httpserver::Dispatch dispatch = httpserver::Dispatch::kPool;
};

// A row of the daemon's table: a family's row with the way to build its
// handler over the container.
struct RouteSpec {
  std::string_view method;
  std::string_view pattern;
  AuthScope scope;
  std::array<Need, 2> needs{};
  size_t max_body_bytes = httpserver::kDefaultMaxBodyBytes;
  httpserver::Dispatch dispatch = httpserver::Dispatch::kPool;
  // Builds the row's handler; the services it takes live as long as it.
  // Empty when the family's row names no handler or two.
  std::function<httpserver::Handler(ServerDeps& deps)> handler_for;
};

// The needs of a route that needs one group of services.
constexpr std::array<Need, 2> Needs(uint32_t services, std::string_view unavailable) {
  return {{{services, unavailable}, {}}};
}

// The rows of the groups one after another.
template <class Services>
std::vector<RouteRow<Services>> JoinRoutes(std::initializer_list<std::span<const RouteRow<Services>>> groups) {
  std::vector<RouteRow<Services>> out;
  for (std::span<const RouteRow<Services>> group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

// Appends a family's rows to the table; services_of gives a row's handler
// the family's services over the container.
template <class Services>
void AppendRoutes(std::vector<RouteSpec>& table, std::span<const RouteRow<Services>> rows,
                  std::shared_ptr<Services> (*services_of)(ServerDeps& deps)) {
  for (const RouteRow<Services>& row : rows) {
    const bool one_handler = (row.serve == nullptr) != (row.make == nullptr);
    table.push_back(
        {.method = row.method,
         .pattern = row.pattern,
         .scope = row.scope,
         .needs = row.needs,
         .max_body_bytes = row.max_body_bytes,
         .dispatch = row.dispatch,
         .handler_for = !one_handler
                            ? nullptr
                            : std::function<httpserver::Handler(ServerDeps&)>([serve = row.serve, make = row.make,
                                                                               services_of](ServerDeps& deps) {
                                std::shared_ptr<Services> services = services_of(deps);
                                if (make != nullptr) {
                                  return httpserver::Handler([services, handler = make(*services)](
                                                                 httpserver::Request& req,
                                                                 httpserver::ResponseWriter& rw) { handler(req, rw); });
                                }
                                return httpserver::Handler(
                                    [services, serve](httpserver::Request& req, httpserver::ResponseWriter& rw) {
                                      serve(*services, req, rw);
                                    });
                              })});
  }
}

// Whether deps holds every service of the mask.
bool HasServices(const ServerDeps& deps, uint32_t services);

}  // namespace velmar::server
