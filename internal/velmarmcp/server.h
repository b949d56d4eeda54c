// The control-plane MCP server (`velmar -mcp-stdio`): JSON-RPC 2.0 over two
// streams, one JSON object a line. A coding command-line agent started by
// the daemon launches it, lists the control tools and calls them; each call
// becomes one request to the daemon's HTTP API (or a file written in the
// workspace). Requests are answered strictly one after the other; the
// process keeps no state beyond the dispatch limiter.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "velmarmcp/config.h"
#include "velmarmcp/control_plane.h"

namespace velmar::velmarmcp {

struct ToolDef {
  std::string name;
  std::string description;
  std::string input_schema;  // raw JSON
};

// The control tool table without the classes, in table order.
std::vector<ToolDef> Tools();

struct RunOptions {
  ControlPlaneOptions control;
  int log_fd = 2;  // where "velmar-mcp: bad json: ..." lines go
};

// Completes config with NormalizeConfig and serves the requests read from
// input_fd, writing the replies to output_fd, until the input ends (no error;
// a last line without a line feed is dropped) or a read fails (that error).
base::Error Run(const Config& config, int input_fd, int output_fd, const RunOptions& options = {});

// Longest request line read; a longer one is skipped as bad JSON.
inline constexpr size_t kMaxRequestLineBytes = 64 * 1024 * 1024;

}  // namespace velmar::velmarmcp
