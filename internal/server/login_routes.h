// The login link's two routes: POST /v1/login-codes (with the token) makes
// a single-use code for a link, and POST /v1/login (without a token, still
// behind the Host and Origin checks) trades a live code once for the token,
// so no link ever carries the token itself.
#pragma once

#include <span>

#include "httpserver/response.h"
#include "server/core/route_table.h"
#include "server/core/server_deps.h"

namespace velmar::server {

httpserver::Handler HandleCreateLoginCode(ServerDeps& deps);
httpserver::Handler HandleLogin(ServerDeps& deps);
std::span<const RouteRow<ServerDeps>> LoginRoutes();

}  // namespace velmar::server
