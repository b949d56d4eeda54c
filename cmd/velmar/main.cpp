// velmar: the daemon program. It reads its flags, picks one of its modes
// (control-plane MCP server on stdio, HTTP server, terminal loop), resolves
// the provider's defaults and key, and stops the mode in order on SIGINT or
// SIGTERM: both are blocked in every thread and taken by one sigwait thread,
// which cancels the stop context; later ones are absorbed until the mode
// has returned.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/flag_set.h"
#include "base/process.h"
#include "catalog/events_catalog.h"
#include "catalog/provider_catalog.h"
#include "cli/runtime_wiring.h"
#include "cli/terminal_loop.h"
#include "provider/factory.h"
#include "provider/http_client.h"
#include "server/instance_lock.h"
#include "server/login_link.h"
#include "server/run.h"
#include "tools/control/control_tools.h"
#include "tools/tool_texts.h"
#include "velmarmcp/server.h"

namespace {

struct ProviderChoice {
  std::string provider;
  std::string model;
  std::string endpoint;
  std::string key_variable;  // "" when the provider takes no key
};

// The provider defaults: the flag's provider name, the model and endpoint
// given (empty when not), and what the program uses.
ProviderChoice ResolveProvider(const std::string& name, const std::string& model, const std::string& endpoint) {
  ProviderChoice c{name, model, endpoint, ""};
  if (name == "anthropic") {
    if (c.model.empty()) c.model = "claude-sonnet-4-6";
    c.key_variable = "ANTHROPIC_API_KEY";
  } else if (name == "openai") {
    if (c.model.empty()) c.model = "gpt-4o-mini";
    c.key_variable = "OPENAI_API_KEY";
  } else if (name == "omlx") {
    c.provider = "openai";
    if (c.model.empty()) c.model = "gemma-4-26b-a4b-it-8bit";
    if (c.endpoint.empty()) c.endpoint = "http://127.0.0.1:8080/v1";
    c.key_variable = "OPENAI_API_KEY";
  } else if (name == "stub") {
    if (c.model.empty()) c.model = "stub";
  }
  return c;
}

bool IsLocalEndpoint(const std::string& endpoint) {
  return endpoint.find("127.0.0.1") != std::string::npos || endpoint.find("localhost") != std::string::npos ||
         endpoint.rfind("http://", 0) == 0;
}

// One thread owns SIGINT and SIGTERM for the life of the mode.
class SignalWatcher {
 public:
  explicit SignalWatcher(velmar::base::CancelFunc cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    thread_ = std::jthread([this, cancel = std::move(cancel)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (releasing_.load()) return;
        cancel();  // the first one stops the mode; the rest are absorbed
      }
    });
  }
  ~SignalWatcher() {
    releasing_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  sigset_t set_{};
  std::atomic<bool> releasing_{false};
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  using velmar::base::FlagSet;
  FlagSet flags(argc > 0 ? argv[0] : "velmar");
  flags.SetUsageOrder(true);
  std::string* provider = flags.String("provider", "anthropic", "LLM provider: anthropic | openai | omlx | stub");
  std::string* model = flags.String("model", "", "LLM model identifier (default depends on provider)");
  std::string* endpoint =
      flags.String("endpoint", "", "override provider base URL (e.g. http://127.0.0.1:8080 for oMLX)");
  int64_t* max_iterations = flags.Int("max-iterations", 100, "max tool-use rounds per turn");
  std::string* session_dir = flags.String("session-dir", "", "session directory (default ~/.velmar/sessions)");
  std::string* session = flags.String("session", "", "resume an existing session by id");
  std::string* permission_mode = flags.String("permission-mode", "danger-full",
                                              "tool permission preset: readonly | workspace-write | danger-full");
  std::string* mcp_config = flags.String("mcp-config", "", "path to mcp.json (default ~/.velmar/mcp.json)");
  std::string* hooks = flags.String("hooks", "", "path to hooks.json (default <cwd>/.velmar/hooks.json)");
  bool* serve = flags.Bool("serve", false, "run as HTTP server (POST /v1/turn, GET /v1/events SSE) instead of REPL");
  std::string* addr = flags.String("addr", "127.0.0.1:8080", "HTTP bind address (only used with -serve)");
  std::string* static_dir = flags.String("static-dir", "", "path to web/dist to serve as SPA (only used with -serve)");
  std::string* weftmap_dir =
      flags.String("weftmap-dir", "", "path to weftmap-out artifacts (only used with -serve)");
  std::string* weftmap_bin =
      flags.String("weftmap-bin", "", "path to bundled velmar-weftmap helper (only used with -serve)");
  std::string* workspace =
      flags.String("workspace", "", "project root (default: cwd); used for agent/memory/hooks storage");
  std::string* tenant_id =
      flags.String("tenant-id", "", "logical tenant label; empty = 'default' in server mode, passthrough in CLI");
  bool* mcp_stdio = flags.Bool("mcp-stdio", false, "run velmar control-plane MCP server over stdio");
  std::string* mcp_api_url = flags.String("mcp-api-url", "", "velmar API URL for -mcp-stdio (default $VELMAR_API_URL)");
  std::string* mcp_agent_id = flags.String("mcp-agent-id", "", "agent id for -mcp-stdio (default $VELMAR_AGENT_ID)");
  std::string* mcp_workspace =
      flags.String("mcp-workspace", "", "workspace path for -mcp-stdio (default $VELMAR_WORKSPACE)");
  std::string* mcp_permission_mode =
      flags.String("mcp-permission-mode", "", "permission mode for -mcp-stdio (default $VELMAR_PERMISSION_MODE)");

  bool* login_link =
      flags.Bool("login-link", false, "print a fresh single-use link that opens the running daemon's web UI, then exit");

  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }

  // Asks the daemon of this home for a new login code; nothing else runs.
  if (*login_link) {
    std::signal(SIGPIPE, SIG_IGN);
    velmar::provider::GlobalInitHttp();
    velmar::base::Result<std::string> link = velmar::server::FreshLoginLink(velmar::base::Context::Background(), "");
    if (!link.ok()) {
      fmt::print(stderr, "velmar: {}\n", link.error().Message());
      return 1;
    }
    fmt::print("{}\n", *link);
    return 0;
  }

  // The control-plane mode wins over everything and installs no signal
  // handling: it ends when its input does. A coding agent that goes away
  // while a reply is written must not kill it with SIGPIPE.
  if (*mcp_stdio) {
    std::signal(SIGPIPE, SIG_IGN);
    velmar::provider::GlobalInitHttp();
    if (velmar::base::Error err = velmar::tools::CheckControlToolTexts()) {
      fmt::print(stderr, "velmar mcp: embedded control tool texts are invalid: {}\n", err.Message());
      return 1;
    }
    velmar::velmarmcp::Config config;
    config.api_url = *mcp_api_url;
    config.agent_id = *mcp_agent_id;
    config.workspace = *mcp_workspace;
    config.permission_mode = *mcp_permission_mode;
    if (velmar::base::Error err = velmar::velmarmcp::Run(config, STDIN_FILENO, STDOUT_FILENO)) {
      fmt::print(stderr, "velmar mcp: {}\n", err.Message());
      return 1;
    }
    return 0;
  }

  // Before any thread exists: every thread inherits the blocked set, and
  // curl's global state is set up single-threaded.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  velmar::base::RaiseOpenFileLimit();
  velmar::provider::GlobalInitHttp();
  velmar::catalog::MustLoadCatalog();
  velmar::catalog::MustLoadEventsCatalog();
  if (velmar::base::Error err = velmar::tools::CheckToolTexts()) {
    fmt::print(stderr, "velmar: embedded tool texts are invalid: {}\n", err.Message());
    return 1;
  }

  const ProviderChoice choice = ResolveProvider(*provider, *model, *endpoint);
  std::string api_key;
  if (!choice.key_variable.empty()) {
    if (const char* v = std::getenv(choice.key_variable.c_str())) api_key = v;
  }
  if (choice.provider != "stub") {
    if (!api_key.empty()) {
      fmt::print(stderr, "using {}={}\n", choice.key_variable, velmar::provider::RedactAPIKey(api_key));
    } else if (!IsLocalEndpoint(choice.endpoint)) {
      fmt::print(stderr, "warning: {} not set — API calls will fail\n", choice.key_variable);
    }
  }

  velmar::base::CancellableContext stop = velmar::base::WithCancel(velmar::base::Context::Background());

  velmar::cli::Config config;
  config.provider_name = choice.provider;
  config.api_key = api_key;
  config.model = choice.model;
  config.endpoint = choice.endpoint;
  config.max_iterations = *max_iterations;
  config.session_dir = *session_dir;
  config.resume_id = *session;
  config.permission_mode = *permission_mode;
  config.mcp_config_path = *mcp_config;
  config.hooks_path = *hooks;
  config.tenant_id = *tenant_id;
  config.addr = *addr;
  config.static_dir = *static_dir;
  config.weftmap_dir = *weftmap_dir;
  config.weftmap_bin = *weftmap_bin;
  config.workspace = *workspace;

  velmar::base::Error err;
  {
    SignalWatcher watcher(stop.cancel);
    if (*serve) {
      err = velmar::server::Run(stop.ctx, config);
    } else {
      err = velmar::cli::Run(stop.ctx, config);
    }
  }
  if (err) {
    fmt::print(stderr, "velmar: {}\n", err.Message());
    // A refused second daemon says so by its status too: scripts then talk
    // to the running one instead of failing.
    return err.Is(velmar::server::kErrDaemonAlreadyRunning) ? velmar::server::kExitDaemonAlreadyRunning : 1;
  }
  return 0;
}
