/*
 * Decides whether a request may reach its handler, by wrapping the handler in checks. For a route
 * that is not public, RequireHTTPAuth tests the token, then the origin, then the agent's run, and
 * answers at the first failure. When all pass, it stores an AuthPrincipal in the request context,
 * which handlers read back with AuthPrincipalFromContext and can give to the PrincipalCanRead
 * functions. GuardHost is a separate wrapper that looks at the Host header alone.
 */
#include "server/core/route_policy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "httpserver/headers.h"
#include "httpserver/request.h"
#include "server/core/daemon_state.h"
#include "server/core/http_replies.h"
#include "server/core/server_deps.h"

namespace velmar::server {

namespace {

const base::ContextKey<AuthPrincipal> kAuthPrincipalKey{"auth principal"};

std::string_view TrimPolicySpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "host:port", "[v6]:port", "host" -> host.
std::string_view HostWithoutPort(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    // "[::1]:8080" has its bracket at 4, so the three characters from 1 give "::1". Without a
    // closing bracket the text comes back whole and matches no loopback name.
    return close == std::string_view::npos ? hostport : hostport.substr(1, close - 1);
  }
  size_t colon = hostport.find(':');
  // Only a lone colon marks a port. A bare "::1" has two and comes back whole; cutting it at the
  // first would leave an empty host.
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos) {
    return hostport.substr(0, colon);
  }
  return hostport;
}

}  // namespace

const AuthPrincipal* AuthPrincipalFromContext(const base::Context& ctx) { return ctx.Value(kAuthPrincipalKey); }

bool PrincipalCanReadWorkspace(const AuthPrincipal& p) {
  // The principal built in RequireHTTPAuth passes by the second test, since its workspace_wide
  // stays false.
  return p.workspace_wide || (p.token_kind == "daemon" && p.workspace_id == "local");
}

bool PrincipalCanReadAgent(const AuthPrincipal& p, const std::string& agent_id) {
  // An empty id names no agent and so asks for the whole workspace; allowed_agent_ids is not
  // consulted.
  if (agent_id.empty()) return PrincipalCanReadWorkspace(p);
  return PrincipalCanReadWorkspace(p) || p.allowed_agent_ids.count(agent_id) > 0;
}

std::string BearerToken(std::string_view header_value) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (header_value.substr(0, kPrefix.size()) != kPrefix) return "";
  return std::string(TrimPolicySpace(header_value.substr(kPrefix.size())));
}

bool ConstantTimeStringEqual(std::string_view presented, std::string_view expected) {
  // Two empty strings must not match, or an empty expected token would admit a request without
  // one. Equal sizes also keep the index below inside both views.
  if (presented.empty() || expected.empty() || presented.size() != expected.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < presented.size(); ++i) {
    // Differing bits gather in acc, which stays zero only when all byte pairs are equal.
    acc |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return acc == 0;
}

bool UnsafeMethod(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

bool AllowedOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  auto parsed = boost::urls::parse_uri_reference(origin);
  // The Origin value "null" parses as a relative path without an authority and is refused here.
  if (!parsed || !parsed->has_authority()) return false;
  // Boost.URL 1.81 reads "127.0.0.1.evil.example" as the address 127.0.0.1
  // followed by the path ".evil.example": after an authority a path must
  // start with "/".
  if (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') return false;
  const std::string host = parsed->host_address();  // IPv6 without brackets
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool AllowedHost(std::string_view host_header) {
  host_header = TrimPolicySpace(host_header);
  if (host_header.empty()) return true;
  std::string_view host = HostWithoutPort(host_header);
  return httpserver::EqualFold(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

bool IsLoopbackListenAddress(std::string_view address) {
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return false;
    host = address.substr(1, close - 1);
  } else {
    // Without brackets a port is required: "localhost" alone gives false. The last colon is the
    // cut, so ":8080" leaves an empty host, which is not loopback either.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

std::string AuthHomeDir(const ServerDeps& deps) { return !deps.home_dir.empty() ? deps.home_dir : deps.cfg.home_dir; }

httpserver::Handler RequireHTTPAuth(ServerDeps& deps, AuthScope scope, httpserver::Handler handler) {
  if (scope == AuthScope::kPublic) {
    // A public route that changes state (the login code trade) still
    // refuses pages of foreign origins; no token, no principal.
    return [handler = std::move(handler)](httpserver::Request& req, httpserver::ResponseWriter& rw) {
      if (UnsafeMethod(req.Method()) && !AllowedOrigin(req.Header().Get("Origin"))) {
        WriteError(rw, 403, "origin not allowed");
        return;
      }
      handler(req, rw);
    };
  }
  // deps is held by reference and read at every request, so it must outlive the returned handler.
  return [&deps, scope, handler = std::move(handler)](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    base::Result<std::string> expected = EnsureDaemonToken(DaemonTokenPath(AuthHomeDir(deps)));
    if (!expected.ok()) {
      WriteError(rw, 500, expected.error().Message());
      return;
    }
    // A bearer value, once given, is final; the other header is taken as it
    // stands and never a query parameter.
    std::string presented = BearerToken(req.Header().Get("Authorization"));
    // Another scheme, or nothing after "Bearer ", counts as no bearer value and leads here; a
    // wrong bearer token does not.
    if (presented.empty()) presented = std::string(req.Header().Get("X-Velmar-Local-Token"));
    if (!ConstantTimeStringEqual(presented, *expected)) {
      WriteError(rw, 401, "velmar token required");
      return;
    }
    AuthPrincipal principal;
    principal.scope = scope;
    principal.token_kind = "daemon";
    principal.subject = "local-daemon";
    principal.workspace_id = "local";
    // A right token does not excuse a foreign origin. Clients that send no Origin pass, and so do
    // methods such as GET.
    if (UnsafeMethod(req.Method()) && !AllowedOrigin(req.Header().Get("Origin"))) {
      WriteError(rw, 403, "origin not allowed");
      return;
    }
    // A control-plane call names its agent; the run's secret must be that
    // agent's, so one agent's CLI cannot act as another.
    if (const std::string_view mcp_agent = req.Header().Get(clirunner::kMCPAgentIDHeader); !mcp_agent.empty()) {
      const std::string_view run_token = req.Header().Get(clirunner::kMCPRunTokenHeader);
      // Without mcp_runs there is nothing to match against, so a call that names an agent is
      // refused.
      if (!deps.mcp_runs || !deps.mcp_runs->Matches(run_token, mcp_agent)) {
        WriteError(rw, 403, "mcp agent id does not match its run");
        return;
      }
    }
    // Set after the last check, so no handler sees a principal from a request that was refused.
    req.SetContext(base::WithValue(req.Context(), kAuthPrincipalKey, std::move(principal)));
    handler(req, rw);
  };
}

httpserver::Handler GuardHost(const ServerDeps& deps, httpserver::Handler handler) {
  // Read once, when the handler is wrapped; a later change of loopback_only does not reach
  // handlers already built.
  if (!deps.loopback_only) return handler;
  return [handler = std::move(handler)](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (!AllowedHost(req.Header().Get("Host"))) {
      WriteError(rw, 403, "host not allowed");
      return;
    }
    handler(req, rw);
  };
}

}  // namespace velmar::server
