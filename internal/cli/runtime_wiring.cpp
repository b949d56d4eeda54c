/*
 * Assembles a runtime from a Config in a fixed order, where later steps use what earlier ones
 * produced: tenant folders supply default paths, the permission mode selects the tools, and the
 * guarded provider, session, tools and hooks meet in runtime::New. Failures in tenant, provider,
 * session or mode end the build; an MCP or hooks file that fails to load prints a warning and the
 * build goes on. The URL helpers serve the egress class that the guard's meta carries.
 */
#include "cli/runtime_wiring.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "provider/factory.h"
#include "runtime/policy.h"
#include "runtime/session.h"
#include "tools/files/default_tools.h"

namespace velmar::cli {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative char values, hence the unsigned char step for bytes above
  // 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimASCII(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The host of an absolute http URL, or nullopt when the text is no such URL
// (another scheme, a malformed authority or port).
std::optional<std::string> HTTPHost(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size());
  // The path must go before the user part is cut: in "a.example/@localhost" the @ belongs to the
  // path, and a search over the whole text would yield localhost as the host.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view rest;
  // A bracketed address has colons of its own, so it is cut at the bracket: "[::1]:9000" gives
  // host "::1" and rest ":9000".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  // What follows the host must be nothing, or a colon and digits. "[::1].evil.example" leaves
  // ".evil.example" and "localhost:80x" leaves ":80x"; both yield nullopt. A bare colon passes, as
  // all_of holds for an empty range.
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  // A copy, because url may view a temporary string, as it does in EgressDestinationClass.
  return std::string(host);
}

std::string JoinSystemPrompt(std::string base, const std::string& suffix) {
  if (!suffix.empty()) base += suffix;
  return base;
}

}  // namespace

// base is the function's own copy, so a list passed by name keeps its entries. Appended extras are
// searched too: of two extras with the same new name, the later replaces the earlier.
std::vector<std::shared_ptr<runtime::Tool>> AppendOrReplaceTools(
    std::vector<std::shared_ptr<runtime::Tool>> base, const std::vector<std::shared_ptr<runtime::Tool>>& extra) {
  for (const auto& tool : extra) {
    if (!tool) continue;
    const std::string name = tool->Spec().name;
    auto same = std::find_if(base.begin(), base.end(),
                             [&](const std::shared_ptr<runtime::Tool>& t) { return t && t->Spec().name == name; });
    if (same != base.end()) {
      *same = tool;
    } else {
      base.push_back(tool);
    }
  }
  return base;
}

std::string EgressDestinationClass(std::string_view provider_name, std::string_view endpoint) {
  // Decided before the endpoint is read, as the stub's endpoint is a script path and no URL. The
  // match is case-sensitive.
  if (provider_name == "stub") return std::string(egressguard::kDestinationStub);
  // A prefix test would call http://localhost.example.com or
  // http://localhost@evil.example local: only the parsed host counts.
  std::string_view address = TrimASCII(endpoint);
  // Parsers disagree on backslashes and blanks inside an address; such an
  // address is never taken for a local one.
  if (address.find_first_of("\\ \t\r\n") != std::string_view::npos) {
    return std::string(egressguard::kDestinationExternal);
  }
  // Lower-casing the whole address lets HTTPHost match the scheme, and the comparisons below match
  // the host, in any letter case.
  std::optional<std::string> host = HTTPHost(Lower(address));
  if (host && (*host == "127.0.0.1" || *host == "localhost" || *host == "::1")) {
    return std::string(egressguard::kDestinationLocal);
  }
  return std::string(egressguard::kDestinationExternal);
}

std::vector<std::shared_ptr<runtime::Tool>> DefaultToolTable::For(runtime::PermissionMode mode,
                                                                   const std::string& workspace) {
  // Held while the tools are made as well, so two threads asking for the same key cannot both make
  // a set. The returned list is copied before the lock is released.
  std::lock_guard l(mu_);
  auto [it, added] = made_.try_emplace({runtime::String(mode), workspace});
  if (added) it->second = tools::Default(mode, workspace);
  return it->second;
}

base::Result<BuiltRuntime> BuildRuntime(const base::Context& ctx, const Config& config) {
  std::FILE* err_out = config.stderr ? config.stderr : stderr;

  // 1. Tenant folders.
  runtime::TenantContext tenant =
      VELMAR_TRY_WRAP(runtime::ResolveTenant(config.workspace, config.home_dir), "cli: tenant");
  tenant.id = config.tenant_id;

  // 2-5. Provider, behind the egress guard.
  provider::Options provider_options;
  provider_options.endpoint = config.endpoint;
  auto model_provider = VELMAR_TRY_WRAP(
      provider::New(config.provider_name, config.api_key, config.model, provider_options), "cli: provider");
  std::shared_ptr<const egressguard::EgressGuard> guard = config.egress_guard;
  // egress_policy_mode has an effect here alone: when the caller supplies a guard, it is not read.
  if (!guard) guard = egressguard::Guard::New({egressguard::WithPolicyMode(config.egress_policy_mode)});
  egressguard::EgressMeta meta;
  meta.destination.provider = config.provider_name;
  meta.destination.model = config.model;
  meta.destination.endpoint = config.endpoint;
  meta.destination.destination_class = EgressDestinationClass(config.provider_name, config.endpoint);
  meta.source = "native-chat";
  meta.agent_id = config.tenant_id;
  if (config.egress_report) {
    // plain is copied while meta.report is still unset, so the reporter receives a meta without a
    // callback. Fields it should see, such as destination and agent_id, have to be filled in above
    // this line.
    meta.report = [report = config.egress_report, plain = meta](const egressguard::EgressReport& r) { report(plain, r); };
    meta.report_audited_only = config.egress_report_audited_only;
  }
  std::shared_ptr<runtime::Provider> provider =
      egressguard::GuardProvider(std::move(model_provider), guard, std::move(meta));

  // 6-7. Session.
  const std::string session_dir = config.session_dir.empty() ? tenant.SessionDir() : config.session_dir;
  std::shared_ptr<runtime::Session> session = VELMAR_TRY_WRAP(
      config.resume_id.empty() ? runtime::NewSession(session_dir) : runtime::OpenSession(session_dir, config.resume_id),
      "cli: session");

  // 8-9. Permission mode and policy (no fallback map: undeclared tools are exec).
  auto mode_result = runtime::ParseMode(config.permission_mode.empty() ? "danger-full" : config.permission_mode);
  // The session is already open, so this failure is handled by hand to close it before returning.
  // Any new early return below needs the same step. The session file stays on disk.
  if (!mode_result.ok()) {
    session->Close();
    return base::Error::Wrap("cli: permission-mode", mode_result.error());
  }
  const runtime::PermissionMode mode = *mode_result;
  runtime::Policy policy;
  policy.mode = mode;

  // 10. Tools: the defaults, then the extras merged in.
  std::vector<std::shared_ptr<runtime::Tool>> tool_list =
      AppendOrReplaceTools(config.default_tools ? config.default_tools->For(mode, tenant.workspace)
                                                : tools::Default(mode, tenant.workspace),
                           config.extra_tools);

  // 11. MCP registry.
  std::shared_ptr<mcp::Registry> registry;
  bool owns_registry = false;
  // A shared registry wins over skip_mcp_bootstrap, and it stays open after clean-up because
  // owns_registry remains false.
  if (config.shared_mcp_registry) {
    registry = config.shared_mcp_registry;
  } else if (config.skip_mcp_bootstrap) {
    registry = std::make_shared<mcp::Registry>();
  } else {
    const std::string path = config.mcp_config_path.empty() ? tenant.MCPConfigPath() : config.mcp_config_path;
    base::Result<mcp::Config> loaded = mcp::LoadConfig(path);
    std::optional<mcp::Config> mcp_config;
    if (loaded.ok()) {
      mcp_config = std::move(*loaded);
    } else {
      fmt::print(err_out, "warning: mcp config: {}\n", loaded.error().Message());
    }
    registry = mcp::BootstrapFromConfig(ctx, mcp_config ? &*mcp_config : nullptr);
    owns_registry = true;
  }

  // 12. MCP tools after the others; they never replace one.
  for (const auto& tool : registry->ToolList()) {
    if (!config.allowed_mcp_servers.empty() &&
        std::find(config.allowed_mcp_servers.begin(), config.allowed_mcp_servers.end(), tool->ServerName()) ==
            config.allowed_mcp_servers.end()) {
      continue;
    }
    tool_list.push_back(tool);
  }

  // 13. Hooks.
  const std::string hooks_path = config.hooks_path.empty() ? tenant.HooksConfigPath() : config.hooks_path;
  std::optional<hooks::Config> hooks_config;
  if (base::Result<hooks::Config> loaded = hooks::LoadConfig(hooks_path); loaded.ok()) {
    hooks_config = std::move(*loaded);
  } else {
    fmt::print(err_out, "warning: hooks config: {}\n", loaded.error().Message());
  }
  // Must come before hooks_config is moved into the result. After a failed load the runner is made
  // from an empty optional.
  std::shared_ptr<hooks::Runner> hooks_runner = hooks::NewRunner(hooks_config);

  // 14-15. System prompt and the turn engine.
  runtime::EngineOptions options;
  options.model = config.model;
  options.max_iterations = config.max_iterations;
  if (config.system_prompt_resolver) {
    // Captures copies, since the engine can call this after config is gone. The resolver takes
    // precedence over a fixed system_prompt.
    options.system_prompt_func = [resolver = config.system_prompt_resolver, suffix = config.system_prompt_suffix] {
      return JoinSystemPrompt(resolver(), suffix);
    };
  } else {
    options.system_prompt = JoinSystemPrompt(
        config.system_prompt.empty() ? std::string(kDefaultSystemPrompt) : config.system_prompt, config.system_prompt_suffix);
  }
  options.max_tokens = 4096;
  options.policy = policy;
  options.hooks = hooks_runner;
  options.tool_retry_enabled = config.tool_retry_enabled;
  options.context_compaction = runtime::CompactionConfig{0, 0};
  options.brain_context_func = config.brain_context_resolver;

  BuiltRuntime built;
  built.result.runtime = runtime::New(std::move(provider), std::move(tool_list), session, std::move(options));
  built.result.tenant = std::move(tenant);
  built.result.mode = mode;
  built.result.mcp_registry = registry;
  built.result.hooks_runner = std::move(hooks_runner);
  built.result.hooks_config = std::move(hooks_config);
  built.result.hooks_path = hooks_path;
  if (owns_registry) {
    // The lambda shares ownership, so the registry still exists for Close even if the caller has
    // dropped the result.
    built.cleanup = [registry] { registry->Close(); };
  } else {
    // A callable that does nothing, so callers can run cleanup without testing it for empty.
    built.cleanup = [] {};
  }
  return built;
}

}  // namespace velmar::cli
