// AdminServices: what the administration routes and the MCP reload use of
// the daemon: the settings file and its appliers, the configuration, the
// home folder, the server context, the live MCP registry, the agent
// registration seams and the supervisor, the background tasks, and what the
// monitoring routes read (the turn and egress audit stores, the agent store,
// the in-memory budget and activity feed). The fields refer to the
// container's, which outlives every handler and task; the top fills them
// (server/domain_services.h). A task that outlives its call keeps a copy.
// Read-only after start-up except the fields that guard themselves; any
// thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "cli/runtime_wiring.h"
#include "mcp/registry.h"
#include "runtime/supervisor.h"
#include "server/core/agent_registration.h"
#include "server/core/mcp_registry_slot.h"
#include "server/core/settings_reads.h"
#include "store/egress_audit_store.h"
#include "store/turn_store.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents

namespace velmar::server {
class ActivityRing;
class BackgroundTasks;
class BudgetTracker;
}  // namespace velmar::server

namespace velmar::server::admin {

struct AdminServices {
  const cli::Config& cfg;
  const std::string& workspace;
  const std::string& home_dir;
  const std::string& settings_path;
  const std::string& brave_search_key;
  const base::Context& srv_ctx;
  MCPRegistrySlot& mcp;
  // Empty until start-up wires registration; the supervisor may be absent.
  AgentRegistration& agents;
  SettingsAppliers& settings_appliers;
  std::shared_ptr<runtime::Supervisor>& sup;
  BackgroundTasks*& tasks;
  // Absent without the database (the budget then comes from budget).
  std::unique_ptr<store::TurnStore>& turn_store;
  std::unique_ptr<store::EgressAuditStore>& egress_audit_store;
  agents::Store*& agent_store;
  std::shared_ptr<BudgetTracker>& budget;
  std::shared_ptr<ActivityRing>& activity;

  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
  std::shared_ptr<mcp::Registry> MCPRegistry() const { return mcp.Get(); }
  std::shared_ptr<mcp::Registry> SwapMCPRegistry(std::shared_ptr<mcp::Registry> registry) const {
    return mcp.Swap(std::move(registry));
  }
};

}  // namespace velmar::server::admin
