/*
 * Stores routes in a tree with one level per path segment and finds the one for a request. Handle
 * walks a pattern down from the root, making nodes as needed, and puts the route on the last node
 * under its method. Find splits and decodes the request path, lets Walk try the matching nodes,
 * and only then turns to the prefixes, the fallback and the 405 or 404 answer. A match points to a
 * handler stored in the router, so the router must outlive it.
 */
#include "httpserver/router.h"

#include <algorithm>

#include "httpserver/request.h"

namespace velmar::httpserver {

// One position in the tree. It has a single param child, so patterns that share a position must
// share the parameter's name. std::less<> lets the maps be searched with a string_view without
// building a string.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;                            // of `param`
  std::map<std::string, Route, std::less<>> routes;  // by method
};

// Defined here because unique_ptr<Node> needs the complete Node to destroy it.
Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// "/a/b/" -> {"a", "b", ""}; the leading "/" is required by the caller.
std::vector<std::string_view> SplitRouterSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  // The search starts after the leading "/", so "/" alone gives one empty segment, not none.
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// At least three characters, so "{}" is no parameter and Handle refuses it for its braces.
bool IsParamSegment(std::string_view seg) { return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

base::Error Router::Handle(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  if (method.empty() || pattern.empty() || pattern.front() != '/') {
    return base::Error::New("httpserver: bad pattern \"" + std::string(method) + " " + std::string(pattern) + "\"");
  }
  Node* node = root_.get();
  for (std::string_view seg : SplitRouterSegments(pattern)) {
    if (IsParamSegment(seg)) {
      std::string name(seg.substr(1, seg.size() - 2));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        return base::Error::New("httpserver: pattern \"" + std::string(pattern) + "\" renames parameter {" +
                                node->param_name + "}");
      }
      node = node->param.get();
      continue;
    }
    if (seg.find_first_of("{}") != std::string_view::npos) {
      return base::Error::New("httpserver: bad segment in pattern \"" + std::string(pattern) + "\"");
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end()) {
      it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  // try_emplace leaves an existing route untouched, so after a duplicate the first handler stays.
  auto [it, inserted] = node->routes.try_emplace(std::string(method), Route{std::move(handler), options});
  if (!inserted) {
    return base::Error::New("httpserver: route \"" + std::string(method) + " " + std::string(pattern) +
                            "\" registered twice");
  }
  return {};
}

void Router::HandlePrefix(std::string_view prefix, Handler handler, RouteOptions options) {
  // The sort below is stable, so of two equal prefixes the first registered wins.
  prefixes_.push_back(Prefix{std::string(prefix), Route{std::move(handler), options}});
  // Longest first, so the most specific prefix is tried first.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const Prefix& a, const Prefix& b) { return a.prefix.size() > b.prefix.size(); });
}

void Router::SetFallback(Handler handler, RouteOptions options) {
  fallback_ = std::make_unique<Route>(Route{std::move(handler), options});
}

// Depth-first search with backtracking. values holds the parameters taken on the current branch.
// When visit refuses a node the search goes on, so DELETE "/v1/agents/tree" can leave a literal
// "tree" that has only GET and end at "{id}".
bool Router::Walk(const Node* node, const std::vector<std::string>& segments, size_t i,
                  std::vector<std::pair<std::string, std::string>>& values,
                  const std::function<bool(const Node&)>& visit) const {
  if (i == segments.size()) return visit(*node);
  auto it = node->literals.find(segments[i]);
  if (it != node->literals.end() && Walk(it->second.get(), segments, i + 1, values, visit)) return true;
  if (node->param) {
    values.emplace_back(node->param_name, segments[i]);
    if (Walk(node->param.get(), segments, i + 1, values, visit)) return true;
    // This branch failed, so its value must not show up in a later match.
    values.pop_back();
  }
  return false;
}

RouteMatch Router::Find(std::string_view method, std::string_view raw_path) const {
  RouteMatch match;
  // Segments are matched decoded; a segment whose escape is broken matches
  // no pattern.
  std::vector<std::string> segments;
  bool decodable = !raw_path.empty() && raw_path.front() == '/';
  if (decodable) {
    // Split first, decode after: "a%2Fb" stays one segment and becomes "a/b".
    for (std::string_view seg : SplitRouterSegments(raw_path)) {
      base::Result<std::string> decoded = PercentDecode(seg);
      if (!decoded.ok()) {
        decodable = false;
        break;
      }
      segments.push_back(std::move(*decoded));
    }
  }
  std::vector<std::string> methods_of_path;
  if (decodable) {
    std::vector<std::pair<std::string, std::string>> values;
    const bool is_head = method == "HEAD";
    bool found = Walk(root_.get(), segments, 0, values, [&](const Node& node) {
      // A node that is only part of a longer pattern has no routes and doesn't count as an
      // existing path.
      if (node.routes.empty()) return false;
      auto r = node.routes.find(method);
      // The node's own HEAD route comes first; GET stands in only without one.
      if (r == node.routes.end() && is_head) r = node.routes.find(std::string_view("GET"));
      if (r == node.routes.end()) {
        // Kept for a possible 405; returning false lets Walk try less specific nodes.
        for (const auto& [m, route] : node.routes) methods_of_path.push_back(m);
        return false;
      }
      match.handler = &r->second.handler;
      match.options = r->second.options;
      match.path_values = values;
      return true;
    });
    if (found) return match;
  }
  for (const Prefix& p : prefixes_) {
    if (raw_path.substr(0, p.prefix.size()) == p.prefix) {
      match.handler = &p.route.handler;
      match.options = p.route.options;
      return match;
    }
  }
  if (fallback_) {
    match.handler = &fallback_->handler;
    match.options = fallback_->options;
    return match;
  }
  // A matching prefix or a fallback has already returned, so either one hides the 405.
  if (!methods_of_path.empty()) {
    if (std::find(methods_of_path.begin(), methods_of_path.end(), "GET") != methods_of_path.end()) {
      methods_of_path.push_back("HEAD");
    }
    std::sort(methods_of_path.begin(), methods_of_path.end());
    // unique drops only neighbours, hence the sort. Duplicates arise when a literal and a
    // parameter node both have GET, or when HEAD has its own route beside GET.
    methods_of_path.erase(std::unique(methods_of_path.begin(), methods_of_path.end()), methods_of_path.end());
    match.status = 405;
    for (const std::string& m : methods_of_path) {
      if (!match.allow.empty()) match.allow += ", ";
      match.allow += m;
    }
  }
  return match;
}

}  // namespace velmar::httpserver
