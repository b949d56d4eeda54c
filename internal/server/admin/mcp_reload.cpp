/*
 * Brings the MCP configuration file into the running daemon. One step builds a registry from the
 * file and swaps it in, the other replaces the active agents through the supervisor so that they
 * register against the current tools. Neither step calls the other, so a caller that needs both
 * must swap first.
 */
#include "server/admin/mcp_reload.h"

#include <chrono>

#include <fmt/format.h>

#include "base/format.h"
#include "mcp/config.h"
#include "runtime/tenant.h"

namespace velmar::server::admin {

namespace {

constexpr std::chrono::seconds kReregisterBudget{10};

}  // namespace

std::string MCPConfigPath(const AdminServices& deps) {
  if (!deps.cfg.mcp_config_path.empty()) return deps.cfg.mcp_config_path;
  runtime::TenantContext tenant;
  tenant.home_dir = deps.home_dir;
  return deps.home_dir.empty() ? mcp::DefaultConfigPath() : tenant.MCPConfigPath();
}

base::Error ReloadMCPRegistry(const AdminServices& deps) {
  mcp::Config config = VELMAR_TRY(mcp::LoadConfig(MCPConfigPath(deps)));
  std::shared_ptr<mcp::Registry> fresh = mcp::BootstrapFromConfig(deps.srv_ctx, &config);
  // Swapping before closing means new readers of the slot already get the fresh registry when the
  // old one goes down.
  std::shared_ptr<mcp::Registry> old = deps.SwapMCPRegistry(std::move(fresh));
  if (old) old->Close();
  return {};
}

std::vector<ReregisterFailure> ReregisterActiveAgents(const AdminServices& deps, const base::Context& ctx) {
  std::vector<ReregisterFailure> failures;
  if (!deps.agents.list_active_ids || !deps.agents.register_one || !deps.sup) return failures;
  base::Result<std::vector<std::string>> ids = deps.agents.list_active_ids();
  if (!ids.ok()) return failures;
  // One deadline covers the whole loop: if the first agent takes 8 seconds, the rest share the
  // remaining 2.
  base::CancellableContext bounded = base::WithTimeout(ctx, kReregisterBudget);
  for (const std::string& id : *ids) {
    base::Error err = deps.sup->Replace(bounded.ctx, id, [&] { return deps.agents.register_one(bounded.ctx, id); });
    if (err) failures.push_back({id, std::move(err)});
  }
  return failures;
}

void ReregisterAllAgents(const AdminServices& deps, const base::Context& ctx) {
  std::FILE* err_out = deps.cfg.stderr ? deps.cfg.stderr : stderr;
  for (const ReregisterFailure& f : ReregisterActiveAgents(deps, ctx)) {
    fmt::print(err_out, "server: re-register {} after mcp change: {}\n", base::Quote(f.agent_id), f.error.Message());
  }
}

}  // namespace velmar::server::admin
