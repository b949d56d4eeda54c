#include "server/mux.h"

#include <map>
#include <memory>
#include <utility>

#include "base/utf8.h"
#include "httpserver/request.h"
#include "httpserver/static_files.h"
#include "server/core/http_replies.h"
#include "server/core/route_policy.h"
#include "server/core/route_table.h"
#include "server/routes.h"

namespace velmar::server {

namespace {

// The row's services, checked at every request in the row's order: the
// first one missing answers 503 with its text.
httpserver::Handler RequireServices(const ServerDeps& deps, const RouteSpec& spec, httpserver::Handler handler) {
  if (spec.needs[0].services == kNoService) return handler;
  return [&deps, needs = spec.needs, handler = std::move(handler)](httpserver::Request& req,
                                                                   httpserver::ResponseWriter& rw) {
    for (const Need& need : needs) {
      if (!HasServices(deps, need.services)) return WriteError(rw, 503, need.unavailable);
    }
    handler(req, rw);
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

httpserver::Handler StaticHandler(const std::string& folder) {
  if (folder.empty()) return nullptr;
  base::Result<std::unique_ptr<httpserver::FileServer>> opened = httpserver::FileServer::Open(folder);
  if (!opened.ok()) return nullptr;
  std::shared_ptr<httpserver::FileServer> files = std::move(*opened);
  const std::string index_path = files->Root() + "/index.html";
  return [files, index_path](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    // The page holds the daemon token once logged in: no page of another
    // origin may frame it (or its assets), and no answer is sniffed into
    // another type.
    rw.Header().Set("Content-Security-Policy", "frame-ancestors 'self'");
    rw.Header().Set("X-Frame-Options", "SAMEORIGIN");
    rw.Header().Set("X-Content-Type-Options", "nosniff");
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

base::Result<httpserver::Router> NewMux(ServerDeps& deps, const RouteReplacements& replacements) {
  std::map<std::pair<std::string, std::string>, RouteHandler> replaced;
  if (replacements) {
    for (RouteHandler& h : replacements(deps)) {
      if (!RoutePolicyFor(h.method, h.pattern)) {
        return base::Error::New("missing route policy for " + h.method + " " + h.pattern);
      }
      std::pair<std::string, std::string> key{h.method, h.pattern};
      replaced.insert_or_assign(std::move(key), std::move(h));  // a later handler wins
    }
  }
  httpserver::Router router;
  for (const RouteSpec& spec : RegisteredRouteSpecs()) {
    auto it = replaced.find({std::string(spec.method), std::string(spec.pattern)});
    httpserver::Handler handler;
    httpserver::RouteOptions options;
    if (it != replaced.end()) {
      handler = it->second.handler;
      options = it->second.options;
    } else {
      handler = RequireServices(deps, spec, spec.handler_for(deps));
      options.max_body_bytes = spec.max_body_bytes;
      options.dispatch = spec.dispatch;
    }
    // The same checks on the header alone, before a body is read.
    options.admit = std::make_shared<const httpserver::Handler>(
        GuardHost(deps, RequireHTTPAuth(deps, spec.scope, [](httpserver::Request&, httpserver::ResponseWriter&) {})));
    VELMAR_RETURN_IF_ERROR(router.Handle(
        spec.method, spec.pattern,
        GuardHost(deps, RequireHTTPAuth(deps, spec.scope, RequireTextParameters(std::move(handler)))), options));
  }
  // Every other path under /v1/, whatever the method and the token.
  httpserver::Handler no_policy = GuardHost(
      deps, [](httpserver::Request&, httpserver::ResponseWriter& rw) { WriteError(rw, 401, "route policy required"); });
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
