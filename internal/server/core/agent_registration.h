// The seams the serve mode fills once the agent store and the runtime
// factory exist: how agents are listed and registered again, and what a
// settings change rebuilds beyond the file. Until filled they are empty and
// the code that needs them does nothing. Written during start-up only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "settings/settings.h"

namespace velmar::server {

// How the serve mode lists and re-registers agents.
struct AgentRegistration {
  // Ids of the agents that are not archived.
  std::function<base::Result<std::vector<std::string>>()> list_active_ids;
  // Builds the agent's runner with the current factory and registers it.
  std::function<base::Error(const base::Context& ctx, const std::string& agent_id)> register_one;
};

// The per-agent runtime factory (the new effective provider, model, endpoint
// and egress mode) and the workflow engine's step dispatcher (push or pull);
// empty ones are skipped.
struct SettingsAppliers {
  std::function<void(const settings::Settings&)> rebuild_factory;
  std::function<void(const settings::Settings&)> swap_dispatcher;
};

}  // namespace velmar::server
