// Request: one HTTP request as a handler sees it, with its body already read
// (up to the route's cap) and its path values filled by the router.
//
// The context ends when the client goes away (also while the handler is idle
// waiting for something), when the reply is complete, or when the server is
// closed; a stream reply's context also ends when a graceful drain begins.
// A Request belongs to the thread running its handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/headers.h"

namespace velmar::httpserver {

// The target's parts: the escaped path as sent, its decoded form and the raw
// query. Accepts the origin form ("/a/b?q") and the absolute form
// ("http://host/a/b?q"); anything else, and a path with a broken escape, fails.
struct Target {
  std::string raw_path;
  std::string path;
  std::string raw_query;
};
base::Result<Target> ParseTarget(std::string_view target);

// Decodes %XX escapes; "+" stays "+". Fails on a broken escape.
base::Result<std::string> PercentDecode(std::string_view text);

class Request {
 public:
  Request() = default;

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  const std::string& RawPath() const { return raw_path_; }
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of a query parameter, decoded ("+" is a space), "" when
  // it is absent.
  std::string QueryValue(std::string_view name) const;
  const Headers& Header() const { return headers_; }
  const std::string& Body() const { return body_; }
  // The body was longer than the route allows: Body() holds none of it and
  // the connection closes after the reply.
  bool BodyTooLarge() const { return body_too_large_; }
  // A {name} segment of the matched pattern, decoded; "" when there is none.
  std::string PathValue(std::string_view name) const;
  const base::Context& Context() const { return ctx_; }
  // "ip:port" of the client.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // HTTP version times ten: 11 for HTTP/1.1.
  int Version() const { return version_; }

  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // Filled by the server (and by tests that call handlers directly).
  void SetMethod(std::string m) { method_ = std::move(m); }
  void SetTarget(std::string target, struct Target parts);
  Headers& MutableHeader() { return headers_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  void SetBodyTooLarge(bool v) { body_too_large_ = v; }
  void SetPathValues(std::vector<std::pair<std::string, std::string>> values) { path_values_ = std::move(values); }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  void SetVersion(int v) { version_ = v; }

 private:
  std::string method_;
  std::string target_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  Headers headers_;
  std::string body_;
  bool body_too_large_ = false;
  std::vector<std::pair<std::string, std::string>> path_values_;
  base::Context ctx_;
  std::string remote_addr_;
  int version_ = 11;
};

}  // namespace velmar::httpserver
