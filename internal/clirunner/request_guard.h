// The egress check of a coding-CLI turn: everything that leaves for the CLI
// (standard input, system prompt, brain context, hand-off, instruction and
// MCP configuration files, the names of the MCP server's variables) passes
// the egress guard, and masked texts replace the originals. Masked file
// contents go to new temporary files, which GuardTempFiles removes when the
// turn ends, on every path. Package-internal.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "egressguard/egress_guard.h"

namespace velmar::clirunner::detail {

// Removes the files it was given when it goes out of scope.
class GuardTempFiles {
 public:
  GuardTempFiles() = default;
  ~GuardTempFiles();
  GuardTempFiles(const GuardTempFiles&) = delete;
  GuardTempFiles& operator=(const GuardTempFiles&) = delete;
  void Add(std::string path) { paths_.push_back(std::move(path)); }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

struct CLIRequestGuardInput {
  std::string driver_name{};
  std::string agent_id{};
  std::string stdin_body{};
  std::string system_prompt{};
  std::string brain_context{};
  std::string handoff_text{};
  std::string instructions_file{};
  std::string mcp_config_file{};
  std::map<std::string, std::string> mcp_server_env{};
  std::function<void(const egressguard::EgressMeta&, const egressguard::EgressReport&)> report{};
};

struct GuardedCLIRequest {
  std::string stdin_body{};
  std::string system_prompt{};
  std::string instructions_file{};
  std::string mcp_config_file{};
};

// Fails when a file cannot be read or written, the guard fails, or it decides
// "block" (egressguard::kErrEgressBlocked).
base::Result<GuardedCLIRequest> GuardCLIRequest(const base::Context& ctx, const egressguard::EgressGuard& guard,
                                                const CLIRequestGuardInput& in, GuardTempFiles& temp_files);

}  // namespace velmar::clirunner::detail
