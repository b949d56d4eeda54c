// Runtime wiring: the one place where a native runtime is assembled from a
// configuration record (tenant folders, provider behind the egress guard,
// session, permission policy, base and MCP tools, hooks, system prompt).
// The terminal loop builds its runtime here; the daemon builds its base
// runtime and one runtime per agent here, each time with its own Config.
//
// BuildRuntime keeps no state and runs in the caller's thread. Its products
// have separate owners: the caller owns the runtime and closes its session;
// the returned clean-up owns an MCP registry the builder started.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "egressguard/egress_guard.h"
#include "hooks/hooks.h"
#include "mcp/registry.h"
#include "runtime/engine.h"
#include "runtime/tenant.h"
#include "runtime/types.h"

namespace velmar::cli {

// Used when Config::SystemPrompt is empty (228 characters).
inline constexpr std::string_view kDefaultSystemPrompt =
    "You are Velmar, an AI assistant running as a Phase 2 skeleton CLI. You have one tool: bash, which runs "
    "commands on the local machine. Use it sparingly and explain what you're about to run before doing so. "
    "Keep responses concise.";

using SystemPromptResolverFunc = std::function<std::string()>;
using BrainContextResolverFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& input)>;
using EgressReportFunc =
    std::function<void(const egressguard::EgressMeta& meta, const egressguard::EgressReport& report)>;

// The wiring options. Every field is optional; texts are empty when unset.
struct Config {
  std::string ProviderName{};  // "anthropic", "openai" or "stub"
  std::string APIKey{};
  std::string Model{};
  std::string Endpoint{};      // provider base address; also decides the egress destination class
  int64_t MaxIterations = 0;   // 0 gives 100
  bool ToolRetryEnabled = false;
  std::string SessionDir{};    // default <home>/.velmar/sessions
  std::string ResumeID{};      // when set, the session to reopen
  std::string PermissionMode{};  // default "danger-full"
  std::string MCPConfigPath{};   // default <home>/.velmar/mcp.json
  std::string HooksPath{};       // default <workspace>/.velmar/hooks.json
  std::string Workspace{};
  std::string HomeDir{};
  std::string TenantID{};      // kept unchanged; also the egress meta's agent id
  // Not used by the builder: the daemon's listen address, web folder, graph
  // output folder and graph builder program.
  std::string Addr{};
  std::string StaticDir{};
  std::string WeftmapDir{};
  std::string WeftmapBin{};
  std::string SystemPrompt{};
  SystemPromptResolverFunc SystemPromptResolver{};  // asked before every model call when set
  std::vector<std::string> AllowedMCPServers{};     // non-empty: only MCP tools of these servers
  std::shared_ptr<mcp::Registry> SharedMCPRegistry{};  // owned by the caller
  bool SkipMCPBootstrap = false;                    // an empty registry instead of starting servers
  std::vector<std::shared_ptr<runtime::Tool>> ExtraTools{};  // added to, or replacing, the defaults
  std::string ProjectMemoryPath{};                  // not used by the builder
  std::string SystemPromptSuffix{};
  BrainContextResolverFunc BrainContextResolver{};
  std::string EgressPolicyMode{};
  std::shared_ptr<const egressguard::EgressGuard> EgressGuard{};
  EgressReportFunc EgressReport{};
  // The terminal loop's streams (none: the process's own). The builder
  // writes its warnings to Stderr.
  std::FILE* Stdin = nullptr;
  std::FILE* Stdout = nullptr;
  std::FILE* Stderr = nullptr;
};

struct BuildResult {
  std::shared_ptr<runtime::Runtime> Runtime{};
  runtime::TenantContext Tenant{};
  runtime::PermissionMode Mode = runtime::ModeDangerFullAccess;
  std::shared_ptr<mcp::Registry> MCPRegistry{};
  std::shared_ptr<hooks::Runner> HooksRunner{};
  std::optional<hooks::Config> HooksConfig{};  // none when loading failed
  std::string HooksPath{};
};

// Closes what the builder started (never the session).
using CleanupFunc = std::function<void()>;

struct BuiltRuntime {
  BuildResult Result{};
  CleanupFunc Cleanup{};
};

// ctx is handed to the MCP bootstrap only (it bounds the servers' lives).
base::Result<BuiltRuntime> BuildRuntime(const base::Context& ctx, const Config& config);

// Each extra tool replaces the first base tool of the same name in place, or
// is appended; absent entries are skipped.
std::vector<std::shared_ptr<runtime::Tool>> appendOrReplaceTools(std::vector<std::shared_ptr<runtime::Tool>> base,
                                                                 const std::vector<std::shared_ptr<runtime::Tool>>& extra);

// "stub" for the stub provider; "local" for plain HTTP to a loopback host
// (127.0.0.1, localhost or [::1], compared exactly after parsing the URL);
// "external" for everything else.
std::string egressDestinationClass(std::string_view provider_name, std::string_view endpoint);

}  // namespace velmar::cli
