// Router: picks the handler of a request by method and path.
//
// A pattern is a path of "/"-separated segments; a segment "{name}" matches
// one whole segment of the request path, decoded ("%2F" inside it is part of
// the value, never a separator). The most specific pattern wins: at each
// segment a literal beats a parameter. A GET route also answers HEAD. Paths
// that no route matches go to the longest matching prefix catch-all (any
// method), else to the fallback; without either, a path that exists under
// another method answers 405 and any other 404.
//
// Built once before the server starts, then only read (any thread).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpserver/response.h"

namespace velmar::httpserver {

// Largest body read for a route that names no cap of its own.
inline constexpr size_t kDefaultMaxBodyBytes = 1 << 20;

enum class Dispatch {
  kPool,    // the handler may block: it runs on the handler pool
  kInline,  // quick and never blocking: it runs on the connection's I/O thread
};

struct RouteOptions {
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  Dispatch dispatch = Dispatch::kPool;
  // Runs on the I/O thread as soon as the header is in, with an empty body;
  // a reply it writes goes out at once and the body is never read, so a
  // caller who may not use the route cannot hold the connection with one.
  // Quick and never blocking.
  std::shared_ptr<const Handler> admit{};
};

struct RouteMatch {
  const Handler* handler = nullptr;  // null: answer `status` (404 or 405)
  RouteOptions options{};
  std::vector<std::pair<std::string, std::string>> path_values{};
  int status = 404;
  std::string allow{};  // for 405: the methods of the path, "GET, HEAD" style
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Fails for a malformed pattern or a method and pattern given twice.
  base::Error Handle(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  // Every path that begins with prefix (which ends in "/"), any method.
  void HandlePrefix(std::string_view prefix, Handler handler, RouteOptions options = {});
  // Every path nothing else takes, any method.
  void SetFallback(Handler handler, RouteOptions options = {});

  // raw_path is the escaped path of the request.
  RouteMatch Find(std::string_view method, std::string_view raw_path) const;

 private:
  struct Node;
  struct Route {
    Handler handler;
    RouteOptions options;
  };
  struct Prefix {
    std::string prefix;
    Route route;
  };
  // Visits the nodes matching segments[i..] in order of specificity until
  // visit answers true.
  bool Walk(const Node* node, const std::vector<std::string>& segments, size_t i,
            std::vector<std::pair<std::string, std::string>>& values,
            const std::function<bool(const Node&)>& visit) const;

  std::unique_ptr<Node> root_;
  std::vector<Prefix> prefixes_;
  std::unique_ptr<Route> fallback_;
};

}  // namespace velmar::httpserver
