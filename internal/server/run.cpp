#include "server/run.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_queue.h"
#include "base/files.h"
#include "base/format.h"
#include "events/event_bus.h"
#include "httpserver/server.h"
#include "runtime/policy.h"
#include "runtime/supervisor.h"
#include "runtime/tenant.h"
#include "server/agent_runs.h"
#include "server/agent_turns.h"
#include "server/background_tasks.h"
#include "server/daemon_state.h"
#include "server/event_sink.h"
#include "server/mcp_reload.h"
#include "server/mux.h"
#include "server/route_policy.h"
#include "server/server_deps.h"
#include "settings/settings.h"
#include "store/connection_pool.h"
#include "store/store.h"

namespace velmar::server {

namespace {

// What Run makes, torn down in a fixed order on every way out: the HTTP
// server (its handler threads hold the supervisor and the stores), the
// background tasks (they end with the server context), the supervisor, the
// container, the runtime, the database, the bus, the server context.
struct RunResources {
  base::CancellableContext srv;
  std::shared_ptr<events::EventBus> bus;
  std::unique_ptr<store::Store> db;
  cli::CleanupFunc runtime_cleanup;
  std::shared_ptr<runtime::Session> session;
  std::unique_ptr<ServerDeps> deps;
  std::unique_ptr<BackgroundTasks> tasks;
  std::shared_ptr<runtime::Supervisor> sup;
  std::unique_ptr<httpserver::Server> http;
  std::thread serve_thread;

  RunResources() = default;
  RunResources(const RunResources&) = delete;
  RunResources& operator=(const RunResources&) = delete;
  ~RunResources() {
    if (http) http->Close();
    if (serve_thread.joinable()) serve_thread.join();
    http.reset();
    srv.cancel();
    if (tasks) tasks->Join();
    if (deps) deps->sup.reset();
    sup.reset();
    deps.reset();
    tasks.reset();
    if (runtime_cleanup) runtime_cleanup();
    if (session) (void)session->Close();
    if (db) (void)db->Close();
    db.reset();
    if (bus) (void)bus->Close();
    srv.cancel();
  }
};

// What Serve answered, handed from its thread.
struct ServeResult {
  base::Error err;
};

int64_t ElapsedMillis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The database address: DATABASE_URL, else the settings file's (when the
// file loads).
std::string DatabaseAddress(const std::string& settings_path) {
  if (const char* env = std::getenv("DATABASE_URL"); env && *env) return env;
  base::Result<settings::Settings> s = settings::Load(settings_path);
  if (s.ok()) return s->database_url;
  return "";
}

// The table stores over the one handle.
void MakeTableStores(ServerDeps& deps, store::Store& db) {
  deps.database = &db;
  deps.issue_store = std::make_unique<store::IssueStore>(db);
  deps.turn_store = std::make_unique<store::TurnStore>(db);
  deps.working_states = std::make_unique<store::WorkingStateStore>(db);
  deps.agent_run_store = std::make_unique<store::AgentRunStore>(db);
  deps.chat_event_store = std::make_unique<store::ChatEventStore>(db);
  deps.turn_queue_store = std::make_unique<store::TurnQueueStore>(db);
  deps.agent_tasks = std::make_unique<store::AgentTaskStore>(db);
  deps.scout_automation_policies = std::make_unique<store::ScoutAutomationPolicyStore>(db);
  deps.scout_automation_decisions = std::make_unique<store::ScoutAutomationDecisionStore>(db);
  deps.worker_pr_tasks = std::make_unique<store::WorkerPRTaskStore>(db);
  deps.task_locks = std::make_unique<store::TaskLockStore>(db);
  deps.meeting_store = std::make_unique<store::ExecutiveMeetingStore>(db);
  deps.routine_store = std::make_unique<store::RoutineStore>(db);
  deps.goal_store = std::make_unique<store::GoalStore>(db);
  deps.lesson_store = std::make_unique<store::LessonStore>(db);
  deps.brain_store = std::make_unique<store::BrainPageStore>(db);
  deps.event_log_store = std::make_unique<store::EventLog>(db);
  deps.egress_audit_store = std::make_unique<store::EgressAuditStore>(db);
}

// The user's provider settings over the flags. Only a settings file that
// exists counts: the defaults of a missing file name "anthropic" with no
// key and would wipe the key the flags took from ANTHROPIC_API_KEY. For the
// same reason a settings file without a key keeps the flags' key for the
// same provider.
void OverlaySettings(cli::Config& cfg, const std::string& settings_path) {
  if (!base::FileExists(settings_path)) return;
  base::Result<settings::Settings> s = settings::Load(settings_path);
  if (!s.ok()) return;
  if ((cfg.provider_name.empty() || cfg.provider_name == "anthropic") && !s->provider.empty()) {
    const std::string provider = s->EffectiveProvider();
    if (!s->api_key.empty() || provider != cfg.provider_name) cfg.api_key = s->api_key;
    cfg.provider_name = provider;
    cfg.model = s->EffectiveModel();
    cfg.endpoint = s->EffectiveEndpoint();
  }
  cfg.tool_retry_enabled = s->tool_retry_enabled;
  cfg.egress_policy_mode = settings::NormalizeEgressPolicyMode(s->egress_policy_mode);
}

// The MCP servers start after the listener opens, so the web view can
// connect at once; then the agents are registered again to see the tools.
void RunMCPStartup(ServerDeps& deps, const base::Context& srv_ctx, std::FILE* err_out) {
  const auto started = std::chrono::steady_clock::now();
  if (base::Error err = ReloadMCPRegistry(deps)) {
    fmt::print(err_out, "[startup] background mcp bootstrap: {}\n", err.Message());
    return;
  }
  fmt::print(err_out, "[startup] background mcp ready (+{}ms after listen)\n", ElapsedMillis(started));
  ReregisterAllAgents(deps, srv_ctx);
  fmt::print(err_out, "[startup] background reregister done (+{}ms)\n", ElapsedMillis(started));
  deps.SetMCPReady(true);
  if (deps.bus) deps.bus->Publish(events::NewEvent("", "", "mcp.ready", events::Payload()));
}

// The run ledger's repairs before any turn runs: runs left active by a
// daemon that died are failed (with a chat event each), and runs without
// token counts take them from their chat events.
void RecoverAndBackfillAgentRuns(const base::Context& ctx, ServerDeps& deps, const cli::Config& cfg,
                                 std::FILE* err_out) {
  std::string workspace = cfg.workspace;
  if (workspace.empty()) workspace = deps.CurrentWorkspaceID();
  const int64_t recovered =
      RecoverOrphanedAgentRuns(ctx, deps.agent_run_store.get(), deps.chat_event_store.get(), workspace);
  if (recovered > 0) fmt::print(err_out, "agent_runs: recovered {} orphaned active run(s)\n", recovered);
  const int64_t backfilled =
      BackfillAgentRunUsageFromChatEvents(ctx, deps.agent_run_store.get(), deps.chat_event_store.get(), workspace);
  if (backfilled > 0) fmt::print(err_out, "agent_runs: backfilled usage for {} run(s)\n", backfilled);
}

// One drain pass per agent of the agent store, and one for the daemon's
// own tenant, which takes turns without an agent record.
void StartStartupDrainPasses(ServerDeps& deps) {
  if (!deps.turn_queue_store) return;
  std::vector<std::string> ids;
  if (deps.agent_store) {
    if (auto all = deps.agent_store->ListAll(); all.ok()) {
      for (const agents::Agent& a : *all) ids.push_back(a.id);
    }
  }
  if (!deps.default_tid.empty() && std::find(ids.begin(), ids.end(), deps.default_tid) == ids.end()) {
    ids.push_back(deps.default_tid);
  }
  for (const std::string& id : ids) StartDrainPass(deps, id);
}

}  // namespace

void StartupLogger::Phase(std::string_view name) const {
  if (out_ == nullptr) return;
  fmt::print(out_, "[startup] {:5d}ms — {}\n", ElapsedMillis(start_), name);
  std::fflush(out_);
}

void WarnIfNonLoopback(std::string_view address, std::FILE* out) {
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return;
    host = address.substr(1, close - 1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return;
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return;  // an IPv6 address without brackets does not split
  }
  if (host == "127.0.0.1" || host == "::1" || host == "localhost") return;
  fmt::print(out,
             "warning: binding {} exposes Velmar beyond loopback; keep remote access behind Velmar auth and "
             "Tailscale ACLs/Serve\n",
             address);
}

base::Error Run(const base::Context& ctx, cli::Config config) {
  // 1.
  cli::Config cfg = std::move(config);
  if (cfg.stderr == nullptr) cfg.stderr = stderr;
  if (cfg.stdout == nullptr) cfg.stdout = stdout;
  std::FILE* err_out = cfg.stderr;
  StartupLogger startup(err_out);
  startup.Phase("server.Run start");
  RunResources r;
  r.srv = base::WithCancel(ctx);

  // 2.
  runtime::TenantContext tenant = VELMAR_TRY(runtime::ResolveTenant(cfg.workspace, cfg.home_dir));
  if (cfg.tenant_id.empty()) cfg.tenant_id = "default";
  cfg.workspace = tenant.workspace;
  cfg.home_dir = tenant.home_dir;
  const std::string settings_path = settings::Path(cfg.home_dir);

  // 3.
  r.deps = std::make_unique<ServerDeps>();
  ServerDeps& deps = *r.deps;
  r.bus = std::make_shared<events::EventBus>();
  r.sup = std::make_shared<runtime::Supervisor>();

  // 4. The agent record store; without it the daemon runs without agent
  // records. Seam: the department store (<workspace>/.velmar/departments).
  if (auto agent_store = agents::NewStore(agents::AgentsDir(cfg.workspace)); agent_store.ok()) {
    deps.agent_store = std::move(*agent_store);
  }

  // 5.
  const std::string dsn = DatabaseAddress(settings_path);
  if (dsn.empty()) {
    return base::Error::New(
        "server: database_url is required — set DATABASE_URL or add \"database_url\" to ~/.velmar/settings.json "
        "(postgres://...)");
  }
  if (dsn.rfind("postgres://", 0) != 0 && dsn.rfind("postgresql://", 0) != 0) {
    // The address is quoted without its password.
    return base::Error::New("server: only postgres DSN is supported (got " +
                            base::Quote(store::RedactDatabaseURL(dsn)) + ") — sqlite is no longer accepted");
  }

  // 6.
  if (base::Result<std::unique_ptr<store::Store>> opened = store::Store::Open(ctx, dsn); !opened.ok()) {
    fmt::print(err_out, "warning: db store: {}\n", opened.error().Message());
  } else {
    r.db = std::move(*opened);
    // 6a.
    MakeTableStores(deps, *r.db);
    // 6b.
    RecoverAndBackfillAgentRuns(ctx, deps, cfg, err_out);
    // 6c. Seam: the workflow engine with its push or pull dispatcher.
    // 6d. Seam: the issue-completed consumer (a background task).
    // 6e. Seam: legacy memory files are imported into brain pages.
  }

  // 7, 8.
  OverlaySettings(cfg, settings_path);
  if (deps.egress_audit_store) {
    cfg.egress_report = NewEgressAuditReporter(deps.egress_audit_store.get(), cfg.workspace, err_out);
  }

  // 9.
  cli::Config runtime_cfg = cfg;
  runtime_cfg.skip_mcp_bootstrap = true;
  cli::BuiltRuntime built = VELMAR_TRY(cli::BuildRuntime(r.srv.ctx, runtime_cfg));
  r.runtime_cleanup = built.cleanup;
  r.session = built.result.runtime->Session();
  startup.Phase("BuildRuntime done (mcp deferred to background)");

  // 10. Background tasks run on the server context and are joined before
  // the runtime and the database go.
  r.tasks = std::make_unique<BackgroundTasks>(r.srv.ctx);
  if (const char* key = std::getenv("BRAVE_SEARCH_API_KEY")) deps.brave_search_key = key;
  // Seam: the to-do store and the team template loader
  // (<home>/.velmar/team-templates.json) are made here once they exist.

  // 11. Seam: with an agent store, the CEO and master agents are ensured and
  // the agents' instruction footers migrated; the CEO id stays empty until then.
  const std::string ceo_id;

  // 12.
  if (cfg.tenant_id != ceo_id) {
    runtime::TenantContext self = tenant;
    self.id = cfg.tenant_id;
    runtime::RegisterOptions reg;
    reg.queue_size = 4;
    reg.event_bus = r.bus;
    if (base::Error err = r.sup->Register(self, built.result.runtime, reg)) {
      return base::Error::Wrap("server: supervisor register default", err);
    }
  }

  // 13.
  const std::string addr = cfg.addr.empty() ? std::string(kDefaultListenAddress) : cfg.addr;
  WarnIfNonLoopback(addr, err_out);

  // 14.
  deps.sup = r.sup;
  deps.bus = r.bus;
  deps.ceo_id = ceo_id;
  deps.default_tid = cfg.tenant_id;
  deps.workspace = cfg.workspace;
  deps.weftmap_dir = cfg.weftmap_dir;
  deps.weftmap_bin = cfg.weftmap_bin;
  deps.static_dir = cfg.static_dir;
  deps.settings_path = settings_path;
  deps.cfg = cfg;
  deps.home_dir = cfg.home_dir;
  deps.srv_ctx = r.srv.ctx;
  deps.shutdown_cancel = r.srv.cancel;
  deps.SwapMCPRegistry(built.result.mcp_registry);
  deps.daemon_started_at_unix_nanos = base::NowUnixNanos();
  deps.loopback_only = IsLoopbackListenAddress(addr);
  deps.tasks = r.tasks.get();

  // 15.
  if (events::EventSink sink = NewEventPersistenceSink(deps)) r.bus->SetSink(std::move(sink));
  // 16.
  startup.Phase("buildFactory start");
  // Seam: the per-agent runtime factory (it hands every native runtime the
  // live MCP registry through deps.MCPRegistry()) and the watchdog with the
  // settings' stuck threshold start here.
  startup.Phase("buildFactory done");
  // 17. Seam: the reliability wrapper, with the issue operations, the shared
  // push trigger and the escalation, when the issue store exists.
  // 18. Seam: every agent of the agent store is registered (deps.agents is
  // filled then). One drain of each agent's durable turn queue starts.
  StartStartupDrainPasses(deps);
  TurnQueueDrainTrigger drain_on_turn_end(deps);
  startup.Phase("RegisterAll done");
  // 19. Seam: the activity ring is filled from the last 200 logged events.
  startup.Phase("hydrate done — about to listen");

  // 20.
  httpserver::Router router = VELMAR_TRY(NewMux(deps));
  httpserver::ServerOptions server_options;
  server_options.header_timeout = kHeaderTimeout;
  server_options.error_log = err_out;
  server_options.io_threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  r.http = std::make_unique<httpserver::Server>(std::move(router), server_options);

  // 21.
  fmt::print(cfg.stdout, "velmar — serve mode (tenant {}, mode {}) listening on {}\n", cfg.tenant_id,
             runtime::String(built.result.mode), addr);
  if (std::shared_ptr<mcp::Registry> reg = deps.MCPRegistry(); reg && !reg->ServerList().empty()) {
    fmt::print(cfg.stdout, "mcp: {} server(s), {} tool(s) registered\n", reg->ServerList().size(),
               reg->ToolList().size());
  }
  if (const std::optional<hooks::Config>& hooks = built.result.hooks_config;
      hooks && hooks->pre_tool_use.size() + hooks->post_tool_use.size() > 0) {
    fmt::print(cfg.stdout, "hooks: {} pre + {} post loaded from {}\n", hooks->pre_tool_use.size(),
               hooks->post_tool_use.size(), built.result.hooks_path);
  }
  std::fflush(cfg.stdout);
  // 22-24. Seams: the post-turn loop on a 64-event subscription, the routine
  // scheduler (routine store) and the scout-automation dry-run ledger
  // (agent-task and decision stores), each started through r.tasks.

  // 25.
  base::Result<std::string> bound = r.http->Listen(addr);
  if (!bound.ok()) return base::Error::Wrap("server: listen " + addr, bound.error());

  // 26.
  bool state_written = false;
  DaemonState state;
  if (base::Result<DaemonState> written =
          WriteDaemonState(cfg.home_dir, *bound, deps.CurrentWorkspaceID(), deps.daemon_started_at_unix_nanos);
      !written.ok()) {
    const std::string& msg = written.error().Message();
    fmt::print(err_out, "{}\n", msg.rfind("daemon state: ", 0) == 0 ? msg : "daemon state: " + msg);
  } else {
    state = *written;
    state_written = true;
    deps.SetDaemonAddr(state.addr);
    PublishDaemonEvent(r.bus.get(), cfg.tenant_id, "daemon.started", state);
    if (ConsumeDaemonRecoveredMarker(cfg.home_dir)) {
      PublishDaemonEvent(r.bus.get(), cfg.tenant_id, "daemon.recovered", state);
    }
  }
  // 27.
  startup.Phase("LISTEN STARTED — webview can connect now");

  // 28.
  auto served = std::make_shared<base::BoundedQueue<ServeResult>>(1);
  httpserver::Server* http = r.http.get();
  r.serve_thread = std::thread([http, served] { (void)served->TryPush(ServeResult{http->Serve()}); });
  r.tasks->Start("mcp startup",
                 [&deps, err_out](const base::Context& task_ctx) { RunMCPStartup(deps, task_ctx, err_out); });

  // 29.
  if (base::Result<ServeResult> first = served->Pop(r.srv.ctx); first.ok()) {
    // The server stopped by itself: no daemon events, the state file stays.
    base::Error serve_err = first->err;
    if (serve_err && !serve_err.Is(httpserver::kErrServerClosed)) return base::Error::Wrap("server: serve", serve_err);
    return {};
  }

  // Shutdown.
  fmt::print(cfg.stdout, "server: shutting down\n");
  std::fflush(cfg.stdout);
  if (state_written) PublishDaemonEvent(r.bus.get(), cfg.tenant_id, "daemon.stopping", state);
  base::CancellableContext budget = base::WithTimeout(base::Context::Background(), kShutdownBudget);
  if (base::Error err = r.http->Shutdown(budget.ctx)) {
    fmt::print(err_out, "server: http shutdown: {}\n", err.Message());
  }
  if (base::Error err = r.sup->Close(budget.ctx)) {
    fmt::print(err_out, "server: supervisor close: {}\n", err.Message());
  }
  if (state_written) {
    PublishDaemonEvent(r.bus.get(), cfg.tenant_id, "daemon.stopped", state);
    RemoveDaemonState(cfg.home_dir);
  }
  return {};
}

}  // namespace velmar::server
