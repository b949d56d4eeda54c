/*
 * Hands out login codes and trades them for the daemon token over HTTP. Both handlers work on the
 * one login_codes object in the ServerDeps they hold by reference, so those deps must outlive the
 * handlers. The table at the end puts minting behind the daemon scope and leaves trading public,
 * since a browser that follows a link has no token yet.
 */
#include "server/login_routes.h"

#include "base/json.h"
#include "httpserver/request.h"
#include "server/core/daemon_state.h"
#include "server/core/http_replies.h"
#include "server/core/route_policy.h"

namespace velmar::server {

namespace {

constexpr size_t kLoginBodyLimit = 4096;

}  // namespace

httpserver::Handler HandleCreateLoginCode(ServerDeps& deps) {
  return [&deps](httpserver::Request&, httpserver::ResponseWriter& rw) {
    LoginCodes::Minted minted =
        deps.login_codes.Mint(LoginCodes::Clock::now(), LoginCodes::LifetimeFromEnvironment());
    base::OrderedJson j;
    j["code"] = minted.code;
    j["expires_in_seconds"] = static_cast<int64_t>(minted.lifetime.count());
    // The body holds a live code, so no cache may keep it.
    rw.Header().Set("Cache-Control", "no-store");
    WriteJSON(rw, j);
  };
}

httpserver::Handler HandleLogin(ServerDeps& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    base::Result<base::Json> body = DecodeJSONObjectBody(req);
    if (!body.ok()) return WriteError(rw, 400, "bad request: " + body.error().Message());
    auto code = body->find("code");
    // is_string has to come before get_ref, which must not be asked for a string on another type.
    // {}, {"code":7} and {"code":""} all get the same 400.
    if (code == body->end() || !code->is_string() || code->get_ref<const std::string&>().empty()) {
      return WriteError(rw, 400, "bad request: code required");
    }
    // Success spends the code, so this runs after the checks of the body: a malformed request
    // leaves the code live.
    if (!deps.login_codes.Redeem(code->get_ref<const std::string&>(), LoginCodes::Clock::now())) {
      return WriteError(rw, 401, "login code expired or already used");
    }
    base::Result<std::string> token = EnsureDaemonToken(DaemonTokenPath(AuthHomeDir(deps)));
    if (!token.ok()) return WriteError(rw, 500, token.error().Message());
    base::OrderedJson j;
    j["token"] = *token;
    rw.Header().Set("Cache-Control", "no-store");
    WriteJSON(rw, j);
  };
}

std::span<const RouteRow<ServerDeps>> LoginRoutes() {
  static constexpr RouteRow<ServerDeps> kRows[] = {
      {.method = "POST",
       .pattern = "/v1/login-codes",
       .scope = AuthScope::kDaemon,
       .make = HandleCreateLoginCode,
       .max_body_bytes = kLoginBodyLimit},
      {.method = "POST",
       .pattern = "/v1/login",
       .scope = AuthScope::kPublic,
       .make = HandleLogin,
       .max_body_bytes = kLoginBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server
