#include "server/mux.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "httpserver/request.h"
#include "httpserver/static_files.h"
#include "server/agent_routes.h"
#include "server/agent_state_routes.h"
#include "server/agent_task_routes.h"
#include "server/daemon_routes.h"
#include "server/department_routes.h"
#include "server/http_replies.h"
#include "server/monitoring_routes.h"
#include "server/knowledge/brain_routes.h"
#include "server/knowledge/knowledge_routes.h"
#include "server/org_routes.h"
#include "server/prtasks/pr_task_action_routes.h"
#include "server/prtasks/pr_task_routes.h"
#include "server/route_policy.h"
#include "server/route_table.h"
#include "server/prtasks/scheduler_routes.h"
#include "server/scout_automation_routes.h"
#include "server/scout_round.h"
#include "server/workflow_routes.h"
#include "server/settings_routes.h"
#include "server/update_routes.h"
#include "server/turn_path_routes.h"

namespace velmar::server {

namespace {

std::mutex& TestRouteMutex() {
  static std::mutex mu;
  return mu;
}
std::function<std::vector<RouteHandler>(ServerDeps&)>& TestRouteHandlers() {
  static std::function<std::vector<RouteHandler>(ServerDeps&)> handlers;
  return handlers;
}

httpserver::Handler NotImplementedHandler(const ServerDeps& deps, const RouteSpec& spec) {
  std::string unavailable(spec.unavailable_without_database);
  return [&deps, unavailable](httpserver::Request&, httpserver::ResponseWriter& rw) {
    if (!unavailable.empty() && deps.database == nullptr) {
      WriteError(rw, 503, unavailable);
      return;
    }
    WriteError(rw, 501, "not implemented");
  };
}

// Why a decoded path or query text cannot be a parameter, "" when it can.
std::string_view ParameterTextFault(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (!base::ValidUTF8(text)) return "is not valid UTF-8";
  return "";
}

// Names, ids and filters reach the store as text: bytes no text column
// takes are refused here, once, instead of failing deep in a query.
httpserver::Handler RequireTextParameters(httpserver::Handler handler) {
  return [handler = std::move(handler)](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (std::string_view fault = ParameterTextFault(req.Path()); !fault.empty()) {
      return WriteError(rw, 400, "bad request: path " + std::string(fault));
    }
    std::string_view rest = req.RawQuery();
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string pair(rest.substr(0, amp));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      base::Result<std::string> decoded = httpserver::PercentDecode(pair);
      if (!decoded.ok()) continue;  // never read as a parameter
      if (std::string_view fault = ParameterTextFault(*decoded); !fault.empty()) {
        return WriteError(rw, 400, "bad request: query parameter " + std::string(fault));
      }
    }
    handler(req, rw);
  };
}

}  // namespace

std::vector<RouteHandler> ImplementedRouteHandlers(ServerDeps& deps) {
  std::vector<RouteHandler> out;
  out.push_back({"GET", "/healthz", HandleHealthz(), {.dispatch = httpserver::Dispatch::kInline}});
  out.push_back({"GET", "/v1/daemon/status", HandleDaemonStatus(deps)});
  out.push_back({"POST", "/v1/daemon/shutdown", HandleDaemonShutdown(deps), {.max_body_bytes = 1 << 20}});
  for (RouteHandler& h : WorkflowRouteHandlers(deps)) out.push_back(std::move(h));
  constexpr size_t kAdminBodyLimit = 1 << 20;
  out.push_back({"GET", "/v1/settings", HandleGetSettings(deps)});
  out.push_back({"PUT", "/v1/settings", HandlePutSettings(deps), {.max_body_bytes = kAdminBodyLimit}});
  out.push_back({"GET", "/v1/mcp", HandleListMCP(deps)});
  out.push_back({"GET", "/v1/mcp/presets", HandleListMCPPresets()});
  out.push_back({"POST", "/v1/mcp/servers", HandleAddMCPServer(deps), {.max_body_bytes = kAdminBodyLimit}});
  out.push_back({"DELETE", "/v1/mcp/servers/{name}", HandleDeleteMCPServer(deps)});
  out.push_back({"PUT", "/v1/mcp/servers/{name}/env", HandlePutMCPServerEnv(deps), {.max_body_bytes = kAdminBodyLimit}});
  out.push_back({"GET", "/v1/local-models", HandleLocalModels(deps)});
  out.push_back({"GET", "/v1/update/latest", HandleLatestUpdate(deps)});
  out.push_back({"GET", "/v1/update/channel", HandleGetUpdateChannel(deps)});
  out.push_back({"PUT", "/v1/update/channel", HandlePutUpdateChannel(deps), {.max_body_bytes = kAdminBodyLimit}});
  for (RouteHandler& h : DepartmentRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : OrgRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : TurnPathRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : prtasks::PRTaskRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : prtasks::SchedulerRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : MonitoringRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : AgentRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : AgentStateRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : AgentTaskRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : ScoutAutomationRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : ScoutRoundRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : knowledge::BrainRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : knowledge::MemoryRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : knowledge::KnowledgeRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : knowledge::WeftmapFileRouteHandlers(deps)) out.push_back(std::move(h));
  for (RouteHandler& h : prtasks::PRTaskActionRouteHandlers(deps)) out.push_back(std::move(h));
  return out;
}

httpserver::Handler StaticHandler(const std::string& folder) {
  if (folder.empty()) return nullptr;
  base::Result<std::unique_ptr<httpserver::FileServer>> opened = httpserver::FileServer::Open(folder);
  if (!opened.ok()) return nullptr;
  std::shared_ptr<httpserver::FileServer> files = std::move(*opened);
  const std::string index_path = files->Root() + "/index.html";
  return [files, index_path](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    base::Result<httpserver::ResolvedFile> file = files->Lookup(req.RawPath());
    // A missing script or style is an error, never the page: a page cached
    // before a rebuild would otherwise run HTML as its script and stay blank.
    // Every other unknown path is a client route and gets the index page.
    if (!file.ok() && !req.RawPath().starts_with("/assets/")) file = files->Lookup("/");
    if (!file.ok()) {
      WriteError(rw, 404, "404 page not found");
      return;
    }
    // The page names its content-hashed assets, so it must be asked for again
    // after every rebuild.
    if (file->real_path == index_path) rw.Header().Set("Cache-Control", "no-cache");
    files->Serve(req, rw, *file);
  };
}

void detail::SetTestRouteHandlers(std::function<std::vector<RouteHandler>(ServerDeps&)> handlers) {
  std::lock_guard<std::mutex> l(TestRouteMutex());
  TestRouteHandlers() = std::move(handlers);
}

base::Result<httpserver::Router> NewMux(ServerDeps& deps) {
  std::vector<RouteHandler> handlers = ImplementedRouteHandlers(deps);
  {
    std::lock_guard<std::mutex> l(TestRouteMutex());
    if (TestRouteHandlers()) {
      for (RouteHandler& h : TestRouteHandlers()(deps)) handlers.push_back(std::move(h));
    }
  }
  std::map<std::pair<std::string, std::string>, RouteHandler> implemented;
  for (RouteHandler& h : handlers) {
    if (!RoutePolicyFor(h.method, h.pattern)) {
      return base::Error::New("missing route policy for " + h.method + " " + h.pattern);
    }
    std::pair<std::string, std::string> key{h.method, h.pattern};
    implemented.insert_or_assign(std::move(key), std::move(h));  // a later handler wins
  }
  httpserver::Router router;
  for (const RouteSpec& spec : RegisteredRouteSpecs()) {
    auto it = implemented.find({std::string(spec.method), std::string(spec.pattern)});
    httpserver::Handler handler;
    httpserver::RouteOptions options;
    if (it != implemented.end()) {
      handler = it->second.handler;
      options = it->second.options;
    } else {
      handler = NotImplementedHandler(deps, spec);
      options.dispatch = httpserver::Dispatch::kInline;  // answers at once, never blocks
    }
    // The same checks on the header alone, before a body is read.
    options.admit = std::make_shared<const httpserver::Handler>(
        GuardHost(deps, RequireHTTPAuth(deps, spec.scope, [](httpserver::Request&, httpserver::ResponseWriter&) {})));
    VELMAR_RETURN_IF_ERROR(router.Handle(
        spec.method, spec.pattern,
        GuardHost(deps, RequireHTTPAuth(deps, spec.scope, RequireTextParameters(std::move(handler)))), options));
  }
  // Every other path under /v1/, whatever the method and the token.
  httpserver::Handler no_policy = GuardHost(deps, [](httpserver::Request&, httpserver::ResponseWriter& rw) {
    WriteError(rw, 401, "route policy required");
  });
  httpserver::RouteOptions no_policy_options;
  no_policy_options.admit = std::make_shared<const httpserver::Handler>(no_policy);
  router.HandlePrefix("/v1/", no_policy, no_policy_options);
  if (httpserver::Handler files = StaticHandler(deps.static_dir)) {
    httpserver::RouteOptions files_options;
    files_options.admit = std::make_shared<const httpserver::Handler>(
        GuardHost(deps, [](httpserver::Request&, httpserver::ResponseWriter&) {}));
    router.SetFallback(GuardHost(deps, std::move(files)), files_options);
  }
  return router;
}

}  // namespace velmar::server
