// Run: the serve mode of velmar. It resolves the tenant, opens the database
// and its table stores, lays the user's settings over the flags, builds the
// daemon's own runtime, the supervisor and the dependency container,
// listens for HTTP, writes the daemon state file, loads the MCP servers in
// the background, then waits until the context ends (SIGINT/SIGTERM) or the
// shutdown route asks, and stops everything in a fixed order: the HTTP
// server and the supervisor within one 5 s budget, the background tasks,
// the runtime, the database, the bus.
//
// Start-up steps that belong to parts of the daemon not built yet (agent
// and department stores, the runtime factory, the event sink, the watchdog,
// schedulers and loops) are seams: named, skipped until filled.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/runtime_wiring.h"
#include "server/mux.h"

namespace velmar::server {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:8080";
inline constexpr std::chrono::seconds kShutdownBudget{5};
inline constexpr std::chrono::seconds kHeaderTimeout{5};

// What a caller other than the program gives Run.
struct RunOptions {
  // Handlers that take the place of rows of the route table (tests only).
  RouteReplacements route_replacements;
};

// No error after an orderly shutdown; the start-up failures and a failed
// HTTP server are returned (the program prints "velmar: %v", exits 1).
base::Error Run(const base::Context& ctx, cli::Config config, RunOptions options = {});

// The loopback warning: one line unless the host is 127.0.0.1, ::1 or
// localhost (nothing for an address that does not split).
void WarnIfNonLoopback(std::string_view address, std::FILE* out);

// "[startup] %5dms — %s" lines since the logger was made.
class StartupLogger {
 public:
  explicit StartupLogger(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}
  void Phase(std::string_view name) const;

 private:
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velmar::server
