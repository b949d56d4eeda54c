// Loading the MCP servers into the live registry and re-registering the
// agents so that their runtimes see the new tools: used by the background
// MCP start-up and by the MCP server routes.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/admin/admin_services.h"

namespace velmar::server::admin {

// The MCP configuration file: the configured path, else <home>/.velmar/mcp.json
// of the daemon's home, else the MCP client's default.
std::string MCPConfigPath(const AdminServices& deps);

// Reads the MCP configuration, starts its servers under the server context,
// swaps the live registry and closes the old one. Only a
// configuration that cannot be read fails.
base::Error ReloadMCPRegistry(const AdminServices& deps);

// Unregisters and registers every active agent again through the current
// factory (busy ones included), within 10 seconds of ctx, and returns the
// failures. Nothing until agent registration is wired.
struct ReregisterFailure {
  std::string agent_id;
  base::Error error;
};
std::vector<ReregisterFailure> ReregisterActiveAgents(const AdminServices& deps, const base::Context& ctx);

// ReregisterActiveAgents after an MCP change; each failure is one line
// "server: re-register %q after mcp change: %v" on the configuration's
// standard error. Does nothing until agent registration is wired.
void ReregisterAllAgents(const AdminServices& deps, const base::Context& ctx);

}  // namespace velmar::server::admin
