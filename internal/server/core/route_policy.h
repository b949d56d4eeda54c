// Route policy: the token and origin checks every route of the table passes
// through, the host check against pages of foreign sites, and the caller's
// principal. The wrapper keeps no state between requests: it reads the token
// file at every request, so a token written into the file counts from the
// next request on. Any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "httpserver/response.h"
#include "server/core/route_table.h"

namespace velmar::server {

class ServerDeps;

// The authenticated caller. The daemon has one kind: token kind "daemon",
// subject "local-daemon", workspace "local".
struct AuthPrincipal {
  AuthScope scope = AuthScope::kPublic;
  std::string token_kind;
  std::string subject;
  std::string workspace_id;
  std::string tenant_id;
  bool workspace_wide = false;
  std::set<std::string> allowed_agent_ids;
};

// The principal of an authenticated request, if any.
const AuthPrincipal* AuthPrincipalFromContext(const base::Context& ctx);
bool PrincipalCanReadWorkspace(const AuthPrincipal& p);
bool PrincipalCanReadAgent(const AuthPrincipal& p, const std::string& agent_id);

// What follows exactly "Bearer " (this case), trimmed; "" otherwise.
std::string BearerToken(std::string_view header_value);
// False when either is empty or the lengths differ; otherwise every byte is
// compared (no early exit).
bool ConstantTimeStringEqual(std::string_view presented, std::string_view expected);
// PUT, POST, PATCH and DELETE.
bool UnsafeMethod(std::string_view method);
// No Origin passes; otherwise its host (without port and IPv6 brackets) must
// be exactly localhost, 127.0.0.1 or ::1.
bool AllowedOrigin(std::string_view origin);
// No Host passes; otherwise its host (without port) must be localhost (any
// case), 127.0.0.1 or ::1.
bool AllowedHost(std::string_view host_header);
// The listen address names a loopback host (127.0.0.1, ::1, localhost).
bool IsLoopbackListenAddress(std::string_view address);

// The home folder of the token path: the container's, else the
// configuration's.
std::string AuthHomeDir(const ServerDeps& deps);

// The per-request wrapper of a route of the given scope.
httpserver::Handler RequireHTTPAuth(ServerDeps& deps, AuthScope scope, httpserver::Handler handler);
// Refuses requests naming a foreign Host with 403 "host not allowed" when
// the daemon listens on loopback.
httpserver::Handler GuardHost(const ServerDeps& deps, httpserver::Handler handler);

}  // namespace velmar::server
