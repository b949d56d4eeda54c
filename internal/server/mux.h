// The daemon's router: the rows of the route table, each behind the route
// policy and its row's services, then the catch-all that closes every other
// path under /v1/, then the web user interface at / when a web folder was
// given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpserver/router.h"
#include "server/core/server_deps.h"

namespace velmar::server {

// A handler that takes the place of a row's own (tests only).
struct RouteHandler {
  std::string method;
  std::string pattern;
  httpserver::Handler handler;
  httpserver::RouteOptions options{};
};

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
