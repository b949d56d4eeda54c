/*
 * Maps each run's secret to its agent for as long as the Registration from Register lives; its
 * destruction erases the entry. Registrations hold the registry weakly, so they may outlive it and
 * then have nothing to remove.
 */
#include "clirunner/mcp_run_registry.h"

#include "base/crypto.h"

namespace velmar::clirunner {

MCPRunRegistry::Registration& MCPRunRegistry::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::move(o.owner_);
    token_ = std::move(o.token_);
    // A moved-from string need not be empty; clearing it makes the source's Release a no-op.
    o.token_.clear();
  }
  return *this;
}

MCPRunRegistry::Registration::~Registration() { Release(); }

void MCPRunRegistry::Registration::Release() {
  if (token_.empty()) return;
  if (std::shared_ptr<MCPRunRegistry> owner = owner_.lock()) owner->Remove(token_);
  token_.clear();
}

std::shared_ptr<MCPRunRegistry> MCPRunRegistry::New() {
  std::shared_ptr<MCPRunRegistry> registry(new MCPRunRegistry());
  // Register passes this on; without it no Registration could reach the registry to remove its
  // run. Being weak, it does not keep the registry alive.
  registry->self_ = registry;
  return registry;
}

MCPRunRegistry::Registration MCPRunRegistry::Register(const std::string& agent_id) {
  std::string token = base::RandomHex(32);
  {
    std::lock_guard<std::mutex> l(mu_);
    runs_[token] = agent_id;
  }
  return Registration(self_, std::move(token));
}

std::optional<std::string> MCPRunRegistry::AgentOf(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  auto it = runs_.find(token);
  if (it == runs_.end()) return std::nullopt;
  // Returned as a copy, so it stays valid if the run is removed after the lock is released.
  return it->second;
}

bool MCPRunRegistry::Matches(std::string_view token, std::string_view agent_id) const {
  const std::optional<std::string> agent = AgentOf(token);
  return agent.has_value() && *agent == agent_id;
}

void MCPRunRegistry::Remove(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  runs_.erase(token);
}

}  // namespace velmar::clirunner
