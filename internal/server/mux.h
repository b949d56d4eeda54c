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

// Handlers that take the place of rows of the table (tests of Run give the
// serve mode a long turn or a stream); a later one for the same row wins.
using RouteReplacements = std::function<std::vector<RouteHandler>(ServerDeps&)>;

// Fails with "missing route policy for <method> <pattern>" for a
// replacement whose route has no row in the table.
base::Result<httpserver::Router> NewMux(ServerDeps& deps, const RouteReplacements& replacements = nullptr);

// The web user interface of a folder: the file of the path when there is
// one, else the folder's index page (client routes load directly); nothing
// when the folder is empty, missing or not a folder.
httpserver::Handler StaticHandler(const std::string& folder);

}  // namespace velmar::server
