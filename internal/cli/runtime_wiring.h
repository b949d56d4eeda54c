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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "egressguard/egress_guard.h"
#include "hooks/hooks.h"
#include "mcp/registry.h"
#include "runtime/engine.h"
#include "runtime/tenant.h"
#include "runtime/tool.h"
#include "runtime/turn.h"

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

// The default tools of each permission mode and workspace, made once and
// handed to every runtime built with the table: they keep no state of a
// runtime's own, so the agents of one daemon share one set. Thread-safe.
class DefaultToolTable {
 public:
  std::vector<std::shared_ptr<runtime::Tool>> For(runtime::PermissionMode mode, const std::string& workspace);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<std::shared_ptr<runtime::Tool>>> made_
      VELMAR_GUARDED_BY(mu_);  // by mode text and workspace
};

// The wiring options. Every field is optional; texts are empty when unset.
struct Config {
  std::string provider_name{};  // "anthropic", "openai" or "stub"
  std::string api_key{};
  std::string model{};
  std::string endpoint{};      // provider base address; also decides the egress destination class
  int64_t max_iterations = 0;   // 0 gives 100
  bool tool_retry_enabled = false;
  std::string session_dir{};    // default <home>/.velmar/sessions
  std::string resume_id{};      // when set, the session to reopen
  std::string permission_mode{};  // default "danger-full"
  std::string mcp_config_path{};   // default <home>/.velmar/mcp.json
  std::string hooks_path{};       // default <workspace>/.velmar/hooks.json
  std::string workspace{};
  std::string home_dir{};
  std::string tenant_id{};      // kept unchanged; also the egress meta's agent id
  // Not used by the builder: the daemon's listen address, web folder, graph
  // output folder and graph builder program.
  std::string addr{};
  std::string static_dir{};
  std::string weftmap_dir{};
  std::string weftmap_bin{};
  std::string system_prompt{};
  SystemPromptResolverFunc system_prompt_resolver{};  // asked before every model call when set
  std::vector<std::string> allowed_mcp_servers{};     // non-empty: only MCP tools of these servers
  std::shared_ptr<mcp::Registry> shared_mcp_registry{};  // owned by the caller
  bool skip_mcp_bootstrap = false;                    // an empty registry instead of starting servers
  std::vector<std::shared_ptr<runtime::Tool>> extra_tools{};  // added to, or replacing, the defaults
  std::shared_ptr<DefaultToolTable> default_tools{};  // none: the defaults are made for this runtime alone
  std::string project_memory_path{};                  // not used by the builder
  std::string system_prompt_suffix{};
  BrainContextResolverFunc brain_context_resolver{};
  std::string egress_policy_mode{};
  std::shared_ptr<const egressguard::EgressGuard> egress_guard{};
  EgressReportFunc egress_report{};
  bool egress_report_audited_only = false;  // egress_report drops reports with nothing to audit
  // The terminal loop's streams (none: the process's own). The builder
  // writes its warnings to Stderr.
  std::FILE* stdin = nullptr;
  std::FILE* stdout = nullptr;
  std::FILE* stderr = nullptr;
};

struct BuildResult {
  std::shared_ptr<runtime::Runtime> runtime{};
  runtime::TenantContext tenant{};
  runtime::PermissionMode mode = runtime::ModeDangerFullAccess;
  std::shared_ptr<mcp::Registry> mcp_registry{};
  std::shared_ptr<hooks::Runner> hooks_runner{};
  std::optional<hooks::Config> hooks_config{};  // none when loading failed
  std::string hooks_path{};
};

// Closes what the builder started (never the session).
using CleanupFunc = std::function<void()>;

struct BuiltRuntime {
  BuildResult result{};
  CleanupFunc cleanup{};
};

// ctx is handed to the MCP bootstrap only (it bounds the servers' lives).
base::Result<BuiltRuntime> BuildRuntime(const base::Context& ctx, const Config& config);

// Each extra tool replaces the first base tool of the same name in place, or
// is appended; absent entries are skipped.
std::vector<std::shared_ptr<runtime::Tool>> AppendOrReplaceTools(
    std::vector<std::shared_ptr<runtime::Tool>> base, const std::vector<std::shared_ptr<runtime::Tool>>& extra);

// "stub" for the stub provider; "local" for plain HTTP to a loopback host
// (127.0.0.1, localhost or [::1], compared exactly after parsing the URL);
// "external" for everything else.
std::string EgressDestinationClass(std::string_view provider_name, std::string_view endpoint);

}  // namespace velmar::cli
