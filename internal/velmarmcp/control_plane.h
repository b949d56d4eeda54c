// One control tool call from start to end: decoding the call, the permission
// check against the tool's class, the tool's route (control_routes.h), the
// daemon request with the daemon token, and the local write_file tool.
//
// Every failure is a value: the tool error whose text the coding agent gets.
// A ControlPlane may be called from several threads: it holds the fixed
// configuration, a thread-safe HTTP client and the thread-safe limiter.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/http_client.h"
#include "velmarmcp/config.h"
#include "velmarmcp/control_routes.h"
#include "velmarmcp/dispatch_limiter.h"

namespace velmar::velmarmcp {

struct ControlPlaneOptions {
  // Folder holding .velmar/runtime/daemon.token; empty: $HOME.
  std::string home;
  // The dispatch limiter's clock; empty: the system clock.
  DispatchLimiter::Clock clock;
};

// Largest answer body handed on; the rest is dropped.
inline constexpr size_t kMaxDaemonBodyBytes = 4 * 1024 * 1024;

class ControlPlane {
 public:
  // config is used as given (Run completes it first with NormalizeConfig).
  explicit ControlPlane(Config config, ControlPlaneOptions options = {});

  // params: the raw JSON of tools/call's params (empty when absent). The
  // text of the tool's one content item, or the tool error.
  base::Result<std::string> CallTool(std::string_view params);

  // The permission check: the name's class in the table (exec for a name not
  // in it) against the permission mode.
  base::Error AuthorizeTool(std::string_view name) const;

  // One daemon request: the answer body of a 2xx status (at most 4 MiB), or
  // the error "<method> <path>: http <status>: <body>" or the transport's.
  base::Result<std::string> HttpResult(const DaemonRequest& request) const;

  const Config& config() const { return config_; }

 private:
  Config config_;
  std::string token_path_;  // "" when there is no home folder
  provider::HttpClient http_;
  DispatchLimiter limiter_;
};

// The write_file tool: content written to path inside workspace (relative
// paths are taken from the workspace); {"path":"<absolute>","bytes":N}.
base::Result<std::string> WriteWorkspaceFile(std::string_view workspace, std::string_view path,
                                             std::string_view content);

}  // namespace velmar::velmarmcp
