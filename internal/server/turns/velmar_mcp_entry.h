// The MCP server entry "velmar" handed to coding agents: a second copy of
// the daemon in control-plane mode (-mcp-stdio) through which a coding agent
// calls back into the daemon's HTTP API, and the settings files that carry
// it (<workspace>/.gemini/settings.json, whose entry names no agent). Such
// files belong to the user and other programs too: only the member "velmar" of "mcpServers"
// changes, the file is replaced through a temporary sibling (keeping its
// mode), and a file that cannot be read as a JSON object is first copied to
// "<name>.bak-<time>". Any thread may call these; two writers of one
// workspace file at once each leave a whole file, the later one winning.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmar::server::turns {

struct VelmarMCPEntry {
  std::string command{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
};

// The entry for one agent: this executable with -mcp-stdio, and the
// environment of the control-plane server (API address, agent, workspace,
// permission mode, dispatch limits).
VelmarMCPEntry VelmarMCPServerSpec(const std::string& api_url, const std::string& agent_id,
                                   const std::string& workspace, const std::string& permission_mode);

// The absolute path of the running executable; "velmar" when unknown.
std::string VelmarExecutablePath();

// The entry as a workspace may hold it for every agent: each environment
// value (and each of extra_vars) is the reference "$NAME", which the CLI
// fills from the environment of the run that starts it. It names no agent.
VelmarMCPEntry EnvReferenceEntry(const VelmarMCPEntry& entry, const std::vector<std::string>& extra_vars);

// Merges the entry, trusted, into <workspace>/.gemini/settings.json
// (creating .gemini with mode 0755); nothing for an empty workspace.
base::Error EnsureGeminiVelmarMCP(const std::string& workspace, const VelmarMCPEntry& entry);

// Sets mcpServers.<server_name> of the JSON file at path to the entry (with
// "trust": true when asked), keeping every other member. Keys come out
// sorted, two-space indented, "<", ">" and "&" escaped, a final newline.
base::Error WriteMCPServerConfig(const std::string& path, const std::string& server_name, const VelmarMCPEntry& entry,
                                 bool trust);

}  // namespace velmar::server::turns
