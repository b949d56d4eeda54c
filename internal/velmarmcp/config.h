// Settings of one control-plane server process: filled once from the flags,
// completed from the environment and the defaults, then only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmar::velmarmcp {

struct Config {
  std::string api_url;          // base URL of the daemon's HTTP API
  std::string agent_id;         // agent the coding agent runs for; may be empty
  std::string workspace;        // folder under which write_file may write
  std::string permission_mode;  // parsed at each tool call
  int64_t dispatch_depth = 0;   // depth of the turn that started the coding agent
  int64_t max_dispatch_depth = 0;
  std::chrono::nanoseconds dispatch_cooldown{0};
  int64_t dispatch_daily_cap = 0;
  std::string run_token_file{};  // file holding the secret of the run; may be empty
};

// The value of an environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnv(const char* name);

// Fills what is unset (empty text, zero) from VELMAR_API_URL, VELMAR_AGENT_ID,
// VELMAR_WORKSPACE, VELMAR_PERMISSION_MODE (else "danger-full"),
// VELMAR_MCP_RUN_TOKEN_FILE,
// VELMAR_MCP_DEPTH, VELMAR_MCP_MAX_DISPATCH_DEPTH (else 1),
// VELMAR_MCP_DISPATCH_COOLDOWN_MS (used when > 0, else 2 s) and
// VELMAR_MCP_DISPATCH_DAILY_CAP (else 20). Nothing is validated: a bad mode
// fails each tool call later, negative numbers are kept.
Config NormalizeConfig(Config config, const EnvLookup& env = ProcessEnv);

}  // namespace velmar::velmarmcp
