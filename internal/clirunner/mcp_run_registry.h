// Which agent each live coding-CLI run belongs to, for the daemon's check of
// control-plane calls. Every run that hands the control-plane MCP entry to a
// CLI registers a fresh secret for its agent; the entry carries the secret
// (through a private file of the run) and the control-plane server sends it
// with each call beside the agent id it claims. The daemon refuses a call
// whose secret is unknown or belongs to another agent, so an entry that
// reached the wrong CLI, or a hand-made one, cannot act as another agent.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace velmar::clirunner {

// The headers the control-plane server sends its identity in.
inline constexpr std::string_view kMCPAgentIDHeader = "X-Velmar-MCP-Agent-ID";
inline constexpr std::string_view kMCPRunTokenHeader = "X-Velmar-MCP-Run-Token";
// The entry's variable naming the file that holds the run's secret.
inline constexpr std::string_view kMCPRunTokenFileVar = "VELMAR_MCP_RUN_TOKEN_FILE";

class MCPRunRegistry {
 public:
  // Unregisters its run when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<MCPRunRegistry> owner, std::string token)
        : owner_(std::move(owner)), token_(std::move(token)) {}
    Registration(Registration&& o) noexcept = default;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    const std::string& token() const { return token_; }

   private:
    void Release();
    std::weak_ptr<MCPRunRegistry> owner_;
    std::string token_;
  };

  static std::shared_ptr<MCPRunRegistry> New();

  // A new secret (64 hex characters) for one run of agent_id.
  Registration Register(const std::string& agent_id);
  // The agent of a live run's secret; none for an unknown or empty one.
  std::optional<std::string> AgentOf(std::string_view token) const;
  // Whether a call claiming agent_id with token comes from a run of that agent.
  bool Matches(std::string_view token, std::string_view agent_id) const;

 private:
  MCPRunRegistry() = default;
  void Remove(const std::string& token);

  std::weak_ptr<MCPRunRegistry> self_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> runs_ VELMAR_GUARDED_BY(mu_);  // secret -> agent id
};

}  // namespace velmar::clirunner
