// velmar: the daemon program. Until its modes are wired in, it parses its
// command line and reports that the chosen mode is not available.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag_set.h"

int main(int argc, char** argv) {
  using velmar::base::FlagSet;
  FlagSet flags(argc > 0 ? argv[0] : "velmar");
  flags.SetUsageOrder(true);
  flags.String("provider", "anthropic", "LLM provider: anthropic | openai | omlx | stub");
  flags.String("model", "", "LLM model identifier (default depends on provider)");
  flags.String("endpoint", "", "override provider base URL (e.g. http://127.0.0.1:8080 for oMLX)");
  flags.Int("max-iterations", 100, "max tool-use rounds per turn");
  flags.String("session-dir", "", "session directory (default ~/.velmar/sessions)");
  flags.String("session", "", "resume an existing session by id");
  flags.String("permission-mode", "danger-full", "tool permission preset: readonly | workspace-write | danger-full");
  flags.String("mcp-config", "", "path to mcp.json (default ~/.velmar/mcp.json)");
  flags.String("hooks", "", "path to hooks.json (default <cwd>/.velmar/hooks.json)");
  flags.Bool("serve", false, "run as HTTP server (POST /v1/turn, GET /v1/events SSE) instead of REPL");
  flags.String("addr", "127.0.0.1:8080", "HTTP bind address (only used with -serve)");
  flags.String("static-dir", "", "path to web/dist to serve as SPA (only used with -serve)");
  flags.String("weftmap-dir", "", "path to weftmap-out artifacts (only used with -serve)");
  flags.String("weftmap-bin", "", "path to bundled velmar-weftmap helper (only used with -serve)");
  flags.String("workspace", "", "project root (default: cwd); used for agent/memory/hooks storage");
  flags.String("tenant-id", "", "logical tenant label; empty = 'default' in server mode, passthrough in CLI");
  flags.Bool("mcp-stdio", false, "run velmar control-plane MCP server over stdio");
  flags.String("mcp-api-url", "", "velmar API URL for -mcp-stdio (default $VELMAR_API_URL)");
  flags.String("mcp-agent-id", "", "agent id for -mcp-stdio (default $VELMAR_AGENT_ID)");
  flags.String("mcp-workspace", "", "workspace path for -mcp-stdio (default $VELMAR_WORKSPACE)");
  flags.String("mcp-permission-mode", "", "permission mode for -mcp-stdio (default $VELMAR_PERMISSION_MODE)");

  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  std::fputs("velmar: this build has no runnable mode yet\n", stderr);
  return 1;
}
