// Server: the daemon's HTTP/1.1 server.
//
// Fixed I/O threads run every connection (accept, parse, write) without
// blocking; handlers that may block run on the HandlerPool. Connections are
// kept alive and set TCP_NODELAY. A request's header must arrive within the
// header time-out (counted from the connection's start, and for later
// requests on a kept-alive connection from their first byte), its body
// within the body time-out after the header, and a kept-alive connection
// closes when no request begins within the idle time-out. Headers are
// capped, bodies by the route's cap; a route's admission check runs on the
// header alone, before any body is read. Open connections are capped: past
// the cap the connection idle the longest (between requests, or with no
// header complete yet) is shed, and when none is idle the newcomer is
// answered 503 with a JSON error and closed. Streams may hold only their
// share of the cap, so ordinary requests always find room: a stream begun
// beyond it is answered 503 instead. A failing accept (out of descriptors)
// backs off and is logged once per episode. While a handler
// runs or a stream is open the connection watches for the client leaving
// and then ends the request's context.
//
// Shutdown drains: no new connections, idle ones close, open streams end,
// running handlers finish and their replies go out with "Connection: close";
// when the context ends first, every remaining connection is closed and its
// request context cancelled. Close does that at once.
//
// Thread safety: Listen, then Serve on one thread (it blocks until the
// server stops); Shutdown and Close from any thread. The destructor closes
// and joins every thread the server started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/handler_pool.h"
#include "httpserver/router.h"

namespace velmar::httpserver {

namespace detail {
class ServerCore;
}

// Serve's answer after Shutdown or Close.
inline const base::ErrorKind kErrServerClosed{"http: Server closed"};

inline constexpr size_t kDefaultMaxHeaderBytes = 64 * 1024;

// One I/O thread per core the process may run on (its affinity mask, as
// taskset or a container's cpuset leave it), 1 to 8: a burst to many open
// streams is socket writes, which the I/O threads make in parallel, and a
// thread beyond the cores only takes turns with the others.
int DefaultIoThreads();

// The open-connection cap for a descriptor limit: the limit less a reserve
// for the store, child processes and files (an eighth, 64 to 1024).
size_t MaxConnectionsFor(size_t descriptor_limit);

struct ServerOptions {
  int io_threads = 2;
  HandlerPoolOptions pool{};
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds body_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};
  // 0: MaxConnectionsFor the process's soft descriptor limit at the
  // server's construction (the daemon raises it first).
  size_t max_connections = 0;
  // Streamed replies open at once; 0: three quarters of max_connections.
  size_t max_streams = 0;
  size_t max_header_bytes = kDefaultMaxHeaderBytes;
  // Where accept failures and handler exceptions are reported.
  std::FILE* error_log = nullptr;  // stderr when null
};

class Server {
 public:
  Server(Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("[::1]:port", ":port" for every interface, port 0
  // for any free one). Returns the bound address, such as "127.0.0.1:43817".
  // Errors read "listen tcp <addr>: <cause>".
  base::Result<std::string> Listen(const std::string& address);
  // Accepts and serves until Shutdown or Close; then kErrServerClosed.
  base::Error Serve();
  // The graceful drain; the context's error when it ended first (the
  // remaining connections are closed then).
  base::Error Shutdown(const base::Context& ctx);
  void Close();

  // Open connections and streams (for tests and status).
  size_t ConnectionCount() const;
  size_t StreamCount() const;
  const HandlerPool& Pool() const;

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace velmar::httpserver
