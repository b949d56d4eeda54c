// The daemon's router: the 119 routes of the table, each behind the route
// policy, then the catch-all that closes every other path under /v1/, then
// the web user interface at / when a web folder was given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpserver/router.h"
#include "server/server_deps.h"

namespace velmar::server {

// A handler for one row of the route table.
struct RouteHandler {
  std::string method;
  std::string pattern;
  httpserver::Handler handler;
  httpserver::RouteOptions options{};
};

// The routes whose handlers exist; every other row of the table answers
// 501 "not implemented" behind the route policy (503 with its store's text
// when the database is missing and the row names one).
std::vector<RouteHandler> ImplementedRouteHandlers(ServerDeps& deps);

// Fails with "missing route policy for <method> <pattern>" for a handler
// whose route has no row in the table.
base::Result<httpserver::Router> NewMux(ServerDeps& deps);

// The web user interface of a folder: the file of the path when there is
// one, else the folder's index page (client routes load directly); nothing
// when the folder is empty, missing or not a folder.
httpserver::Handler StaticHandler(const std::string& folder);

namespace detail {
// Test seam: handlers that take the place of rows of the table in every
// router NewMux builds afterwards (a test of Run gives the serve mode a long
// turn or a stream). Production code never sets it.
void SetTestRouteHandlers(std::function<std::vector<RouteHandler>(ServerDeps&)> handlers);
}  // namespace detail

}  // namespace velmar::server
