#include "server/run.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/bootstrap.h"
#include "agents/classes/startup.h"
#include "agents/registration.h"
#include "base/bounded_queue.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process_memory.h"
#include "base/thread_annotations.h"
#include "departments/department_store.h"
#include "events/event_bus.h"
#include "httpserver/server.h"
#include "runtime/policy.h"
#include "runtime/session.h"
#include "runtime/supervisor.h"
#include "runtime/tenant.h"
#include "server/admin/mcp_reload.h"
#include "server/admin/startup_migrations.h"
#include "server/core/activity_ring.h"
#include "server/core/background_tasks.h"
#include "server/core/budget_tracker.h"
#include "server/core/daemon_state.h"
#include "server/core/route_policy.h"
#include "server/core/server_deps.h"
#include "server/domain_services.h"
#include "server/instance_lock.h"
#include "server/knowledge/knowledge_routes.h"
#include "server/mux.h"
#include "server/org/escalation.h"
#include "server/org/watchdog.h"
#include "server/prtasks/pr_task_linked_agent_task.h"
#include "server/tasks/scout_automation_routes.h"
#include "server/turns/agent_runs.h"
#include "server/turns/agent_turns.h"
#include "server/turns/event_sink.h"
#include "server/turns/post_turn.h"
#include "server/turns/push_trigger.h"
#include "server/turns/runtime_factory.h"
#include "server/workflows/issue_completed_consumer.h"
#include "server/workflows/routine_scheduler_task.h"
#include "server/workflows/workflow_wiring.h"
#include "settings/settings.h"
#include "store/connection_pool.h"
#include "store/store.h"
#include "store/workspace_lock.h"
#include "teams/templates.h"
#include "tools/org/agent_listing_tools.h"
#include "tools/org/deferred_reregistration.h"
#include "tools/org/department_tools.h"
#include "tools/org/staff_tools.h"
#include "tools/self/instruction_tools.h"
#include "tools/self/working_state_tools.h"
#include "tools/tool_catalog.h"
#include "tools/web/web_tools.h"
#include "workflow/engine.h"

namespace velmar::server {

namespace {

// What Run makes, torn down in a fixed order on every way out: the HTTP
// server (its handler threads hold the supervisor and the stores), the
// background tasks (they end with the server context), the supervisor, the
// event persister (it stores everything published until then), the
// container, the runtime, the database, the bus, the server context.
struct RunResources {
  // The claims on the home and the workspace: released last, after the
  // database is closed, so no one else starts while this daemon still acts.
  std::unique_ptr<HomeLock> home_lock;
  std::unique_ptr<store::WorkspaceLock> workspace_lock;
  base::CancellableContext srv;
  // Ends when the shutdown stops waiting for running agent turns.
  base::CancellableContext turn_stop;
  std::shared_ptr<events::EventBus> bus;
  std::unique_ptr<store::Store> db;
  cli::CleanupFunc runtime_cleanup;
  std::shared_ptr<runtime::Session> session;
  // The agent and department stores outlive the supervisor (agents' tools
  // hold them); pushed turns end with the server context.
  std::unique_ptr<agents::Store> agent_store;
  std::unique_ptr<departments::Store> department_store;
  std::shared_ptr<turns::PushTasks> push_tasks;
  // Waiters of busy agents' re-registrations: stopped before the supervisor.
  std::unique_ptr<tools::DeferredReregistrations> deferred;
  std::unique_ptr<ServerDeps> deps;
  std::unique_ptr<BackgroundTasks> tasks;
  std::shared_ptr<runtime::Supervisor> sup;
  // The bus sink's writer; closed once nothing publishes any more.
  std::shared_ptr<turns::EventPersister> persister;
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
    turn_stop.cancel();
    if (tasks) tasks->Join();
    if (push_tasks) push_tasks->Join();
    if (deferred) deferred->Stop();
    if (deps) deps->sup.reset();
    sup.reset();
    if (persister) {
      if (bus) bus->SetSink(nullptr);
      persister->Close();
    }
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
  prtasks::InstallLinkedPRAgentTaskSync(PRTaskServicesOf(deps));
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
void OverlaySettings(cli::Config& cfg, const std::string& settings_path, std::FILE* err_out) {
  if (!base::FileExists(settings_path)) return;
  base::Result<settings::Settings> s = settings::Load(settings_path);
  if (!s.ok()) return;
  // A value the daemon cannot run with must not keep it from starting.
  for (const std::string& line : settings::ResetUnstartable(*s)) {
    fmt::print(err_out, "warning: settings: {}\n", line);
  }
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
  if (base::Error err = admin::ReloadMCPRegistry(AdminServicesOf(deps))) {
    fmt::print(err_out, "[startup] background mcp bootstrap: {}\n", err.Message());
    return;
  }
  fmt::print(err_out, "[startup] background mcp ready (+{}ms after listen)\n", ElapsedMillis(started));
  admin::ReregisterAllAgents(AdminServicesOf(deps), srv_ctx);
  fmt::print(err_out, "[startup] background reregister done (+{}ms)\n", ElapsedMillis(started));
  // A pass that found an agent between its two registrations left its items.
  turns::StartDrainPassesForQueuedAgents(TurnServicesOf(deps));
  deps.SetMCPReady(true);
  if (deps.bus) deps.bus->Publish(events::NewEvent("", "", "mcp.ready", events::Payload()));
}

// A configured port of 0 is bound to a port the kernel picks.
bool ListensOnPortZero(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return colon != std::string::npos && addr.substr(colon + 1) == "0";
}

// The watchdog's view of the workflow engine.
class EngineWatchdogWorkflows : public org::WatchdogWorkflows {
 public:
  explicit EngineWatchdogWorkflows(std::shared_ptr<workflow::Engine> engine) : engine_(std::move(engine)) {}
  base::Result<std::vector<std::string>> ListIDs(const base::Context& ctx, const std::string& status) override {
    tools::WorkflowEngine::ListFilter filter;
    filter.status = status;
    std::vector<tools::WorkflowEngine::Workflow> listed = VELMAR_TRY(engine_->List(ctx, filter));
    std::vector<std::string> ids;
    for (const tools::WorkflowEngine::Workflow& w : listed) ids.push_back(w.id);
    return ids;
  }
  base::Result<int64_t> Reconcile(const base::Context& ctx, const std::string& workflow_id) override {
    std::vector<std::string> opened = VELMAR_TRY(engine_->Reconcile(ctx, workflow_id));
    return static_cast<int64_t>(opened.size());
  }

 private:
  std::shared_ptr<workflow::Engine> engine_;
};

// The tool families the factory hands agents, each built for one agent.
void FillServeToolSeams(turns::FactoryOptions& o, ServerDeps& deps) {
  using ToolList = std::vector<std::shared_ptr<runtime::Tool>>;
  turns::ExtraToolSeams& seams = o.seams;
  // One fetcher for every agent: it holds no agent's state, and its client
  // (with its connection cache) serves many threads.
  seams.web_fetch = [row = tools::WebFetchToolRow()](const turns::AgentToolContext&) { return tools::MakeTools({row}); };
  seams.web_search = [key = o.web_search_key](const turns::AgentToolContext&) {
    return tools::MakeTools({tools::WebSearchToolRow({.api_key = key})});
  };
  seams.instruction_tools = [store = o.agents](const turns::AgentToolContext& tc) {
    return tools::MakeTools(
        tools::InstructionToolRows({.store = store, .workspace = tc.workspace, .caller_id = tc.agent_id}));
  };
  seams.tool_help = [key = o.web_search_key](const turns::AgentToolContext&) {
    return tools::MakeTools({tools::ToolHelpToolRow(key)});
  };
  // list_agents and get_agent_status come as one family; each slot takes its own row.
  auto listing_row = [store = o.agents, sup = o.supervisor.get()](const std::string& name) {
    ToolList out;
    for (std::shared_ptr<runtime::Tool>& t :
         tools::MakeTools(tools::AgentListingToolRows({.agents = store, .supervisor = sup}))) {
      if (t->Spec().name == name) out.push_back(std::move(t));
    }
    return out;
  };
  seams.agent_status = [listing_row](const turns::AgentToolContext&) { return listing_row("get_agent_status"); };
  seams.list_agents = [listing_row](const turns::AgentToolContext&) { return listing_row("list_agents"); };
  auto department_rows = [&deps, agents_store = o.agents, departments_store = o.departments,
                          sup = o.supervisor.get(), bus = o.bus, templates = o.team_loader,
                          classes_registry = o.classes](const turns::AgentToolContext& tc) {
    tools::DepartmentToolOptions d;
    d.caller_id = tc.agent_id;
    d.departments = departments_store;
    d.agents = agents_store;
    d.supervisor = sup;
    d.bus = bus;
    d.factory = tc.factory_cell ? tc.factory_cell->factory : deps.factory;
    d.templates = templates;
    d.classes = classes_registry;
    return tools::MakeTools(tools::DepartmentToolRows(std::move(d)));
  };
  auto department_named = [department_rows](const turns::AgentToolContext& tc, std::initializer_list<std::string> names) {
    ToolList out;
    for (std::shared_ptr<runtime::Tool>& t : department_rows(tc)) {
      for (const std::string& n : names) {
        if (t->Spec().name == n) out.push_back(t);
      }
    }
    return out;
  };
  seams.list_departments = [department_named](const turns::AgentToolContext& tc) {
    return department_named(tc, {"list_departments"});
  };
  seams.department_tools = [department_named](const turns::AgentToolContext& tc) {
    return department_named(tc, {"create_department", "update_department", "delete_department"});
  };
  seams.team_create = [department_named](const turns::AgentToolContext& tc) { return department_named(tc, {"team_create"}); };
  // The knowledge tools work on the agent's workspace with the daemon's
  // store and builder.
  auto knowledge_options = [&deps](const turns::AgentToolContext& tc) {
    return knowledge::KnowledgeOptions{
        .workspace = tc.workspace, .brain_store = deps.brain_store.get(), .weftmap_bin = deps.weftmap_bin};
  };
  seams.knowledge_status = [knowledge_options](const base::Context& c, const turns::AgentToolContext& tc) {
    return knowledge::BuildKnowledgeStatus(c, knowledge_options(tc));
  };
  seams.knowledge_rebuild = [knowledge_options](const base::Context& c, const turns::AgentToolContext& tc) {
    return knowledge::RebuildKnowledgeGraph(c, knowledge_options(tc));
  };
  seams.staff_tools = [&deps, agents_store = o.agents, sup = o.supervisor.get(), bus = o.bus,
                       classes_registry = o.classes](const turns::AgentToolContext& tc) {
    tools::StaffToolOptions staff;
    staff.caller_id = tc.agent_id;
    staff.agents = agents_store;
    staff.supervisor = sup;
    staff.bus = bus;
    staff.factory = tc.factory_cell ? tc.factory_cell->factory : deps.factory;
    staff.classes = classes_registry;
    staff.workspace = tc.workspace;
    staff.deferred = deps.deferred_reregistrations;
    ToolList out = tools::MakeTools(tools::StaffToolRows(std::move(staff)));
    tools::HardFireDeps hard;
    hard.store = agents_store;
    hard.sup = sup;
    hard.bus = bus;
    hard.ceo_id = tc.agent_id;
    if (deps.database != nullptr) {
      hard.turns.emplace(*deps.database);
      hard.goals.emplace(*deps.database);
      hard.lessons.emplace(*deps.database);
      hard.routines.emplace(*deps.database);
    }
    hard.workspace = tc.workspace;
    hard.home_dir = tc.home;
    for (std::shared_ptr<runtime::Tool>& t : tools::MakeTools({tools::HardFireAgentToolRow(std::move(hard))})) {
      out.push_back(std::move(t));
    }
    return out;
  };
}

turns::FactoryOptions ServeFactoryOptions(ServerDeps& deps, const base::Context& ctx) {
  turns::FactoryOptions o;
  o.ctx = ctx;
  o.mcp_runs = deps.mcp_runs;
  o.settings_path = deps.settings_path;
  o.agents = deps.agent_store;
  o.departments = deps.department_store;
  o.supervisor = deps.sup;
  o.bus = deps.bus;
  o.issues = deps.issue_store.get();
  o.goals = deps.goal_store.get();
  o.lessons = deps.lesson_store.get();
  o.brain_pages = deps.brain_store.get();
  o.turns = deps.turn_store.get();
  o.working_states = deps.working_states.get();
  o.routines = deps.routine_store.get();
  o.meetings = deps.meeting_store.get();
  o.event_log = deps.event_log_store.get();
  o.web_search_key = deps.brave_search_key;
  o.mcp_registry = [&deps] { return deps.MCPRegistry(); };
  o.todos = deps.todos;
  o.team_loader = deps.team_loader.get();
  o.config = deps.cfg;
  o.listen_addr = [&deps] { return deps.DaemonAddr(); };
  o.workflow_engine = deps.workflow_engine;
  o.classes = classes::ProcessRegistryIfFilled();
  FillServeToolSeams(o, deps);
  return o;
}

// The daemon tenant's current session: {"session_id", "tenant_id"} in the
// workspace, as an agent record keeps an agent's.
std::string DaemonSessionRecordPath(const std::string& workspace) {
  return workspace + "/.velmar/daemon_session.json";
}

// The recorded id when it is the same tenant's and its file still exists;
// else empty (a new session).
std::string LastDaemonSessionID(const std::string& record_path, const std::string& tenant_id,
                                const std::string& session_dir) {
  base::Result<std::string> text = base::ReadFile(record_path);
  if (!text.ok() || text->size() > 4096) return "";
  base::Result<base::Json> j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return "";
  const base::Json& id = (*j)["session_id"];
  const base::Json& tenant_of = (*j)["tenant_id"];
  if (!id.is_string() || !tenant_of.is_string() || tenant_of.get<std::string>() != tenant_id) return "";
  const std::string sid = id.get<std::string>();
  if (!runtime::IsNativeSessionID(sid) || !base::FileExists(session_dir + "/" + sid + ".jsonl")) return "";
  return sid;
}

base::Error SaveDaemonSessionID(const std::string& record_path, const std::string& tenant_id,
                                const std::string& session_id) {
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(record_path.substr(0, record_path.rfind('/')), base::kPrivateDirMode));
  return base::WriteFileAtomic(record_path,
                               base::Json{{"session_id", session_id}, {"tenant_id", tenant_id}}.dump() + "\n");
}

void RegisterServeAgents(ServerDeps& deps, const base::Context& ctx, std::FILE* err_out) {
  agents::Store* store = deps.agent_store;
  if (store == nullptr || !deps.sup) return;
  deps.agents.list_active_ids = [store]() -> base::Result<std::vector<std::string>> {
    std::vector<agents::Agent> listed = VELMAR_TRY(store->List());
    std::vector<std::string> ids;
    for (const agents::Agent& a : listed) ids.push_back(a.id);
    return ids;
  };
  deps.agents.register_one = [&deps, store](const base::Context& c, const std::string& id) -> base::Error {
    agents::Agent agent = VELMAR_TRY(store->Load(id));
    return agents::RegisterOne(c, deps.sup.get(), deps.bus, deps.factory, agent);
  };
  if (base::Error err = agents::RegisterAll(ctx, *store, deps.sup.get(), deps.bus, deps.factory)) {
    fmt::print(err_out, "server: register agents: {}\n", err.Message());
  }
}

// The run ledger's repairs before any turn runs: runs left active by a
// daemon that died are failed (with a chat event each), and runs without
// token counts take them from their chat events.
void RecoverAndBackfillAgentRuns(const base::Context& ctx, ServerDeps& deps, const cli::Config& cfg,
                                 std::FILE* err_out) {
  std::string workspace = cfg.workspace;
  if (workspace.empty()) workspace = deps.CurrentWorkspaceID();
  // The queue first: it reads the runs' outcomes before the orphaned ones
  // are failed.
  const turns::QueueRecovery queue =
      turns::RecoverInterruptedQueueItems(ctx, deps.turn_queue_store.get(), deps.agent_run_store.get(), workspace);
  if (queue.requeued + queue.closed > 0) {
    fmt::print(err_out, "turn_queue: {} interrupted item(s) queued again, {} closed\n", queue.requeued, queue.closed);
  }
  const int64_t recovered =
      turns::RecoverOrphanedAgentRuns(ctx, deps.agent_run_store.get(), deps.chat_event_store.get(), workspace);
  if (recovered > 0) fmt::print(err_out, "agent_runs: recovered {} orphaned active run(s)\n", recovered);
  const int64_t backfilled =
      turns::BackfillAgentRunUsageFromChatEvents(ctx, deps.agent_run_store.get(), deps.chat_event_store.get(), workspace);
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
  const turns::TurnServices services = TurnServicesOf(deps);
  for (const std::string& id : ids) turns::StartDrainPass(services, id);
  // Items of agents the store does not list (the daemon's own tenant under
  // another id, a removed record) still get their pass.
  turns::StartDrainPassesForQueuedAgents(services);
}

// The shutdown's patience for running agent turns: they may finish within
// this share of the budget; then they are stopped and put back in the
// queue, and the rest of the budget is for their answers and the close.
constexpr std::chrono::milliseconds kTurnShareOfShutdownBudget{3500};
constexpr std::chrono::milliseconds kShutdownPoll{25};
// Arenas of the allocator: enough that threads rarely wait for one (each
// thread also keeps its own cache of small blocks).
constexpr int kMallocArenas = 4;

bool AgentTurnsRunning(const ServerDeps& deps) {
  if (deps.agent_turn_handlers.load() > 0) return true;
  if (!deps.sup) return false;
  for (const auto& [id, info] : deps.sup->AgentStateInfos()) {
    if (info.state == runtime::ToString(runtime::SupervisorAgentState::kBusy)) return true;
  }
  return false;
}

// Waits until no agent turn runs or the deadline passes.
void WaitForAgentTurns(const ServerDeps& deps, std::chrono::steady_clock::time_point deadline) {
  while (AgentTurnsRunning(deps) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kShutdownPoll);
  }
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

namespace {

// What the phases of Run hand each other. The members are declared in the
// order Run makes them, so they go in the reverse order: the drain trigger
// before the runtime, the runtime before the resources, those before the
// configuration.
struct RunState {
  RunState(cli::Config config, RunOptions run_options)
      : cfg(WithStandardStreams(std::move(config))), options(std::move(run_options)), err_out(cfg.stderr) {}

  static cli::Config WithStandardStreams(cli::Config c) {
    if (c.stderr == nullptr) c.stderr = stderr;
    if (c.stdout == nullptr) c.stdout = stdout;
    return c;
  }
  ServerDeps& deps() { return *r.deps; }

  cli::Config cfg;
  RunOptions options;
  std::FILE* err_out;
  StartupLogger startup{err_out};
  RunResources r;
  runtime::TenantContext tenant;
  std::string settings_path;
  cli::BuiltRuntime built;
  std::string ceo_id;
  std::string addr;
  std::optional<turns::TurnQueueDrainTrigger> drain_on_turn_end;
  std::string bound;  // the address the listener reports
  bool state_written = false;
  DaemonState state;
  // Set when another daemon took the workspace while the lock's session
  // was gone; Run stops and returns it.
  std::mutex lock_lost_mu;
  base::Error lock_lost VELMAR_GUARDED_BY(lock_lost_mu);
};

// The configuration: the standard streams, the class catalogue, the tenant
// with its workspace and home folder, the settings file.
base::Error PrepareConfiguration(const base::Context& ctx, RunState& s) {
  cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  RunResources& r = s.r;
  s.startup.Phase("server.Run start");
  // Hundreds of threads (agent workers, handlers, streams) would otherwise
  // spread the heap over up to eight arenas a core, each keeping what its
  // busiest moment left free.
  base::LimitMallocArenas(kMallocArenas);
  // The class catalogue is filled once per process, before any thread of
  // the daemon reads it.
  if (classes::ProcessRegistryIfFilled() == nullptr) {
    VELMAR_RETURN_IF_ERROR_WRAP(classes::RegisterBuiltinsAndPersonas(err_out), "server: class catalogue");
  }
  r.srv = base::WithCancel(ctx);

  s.tenant = VELMAR_TRY(runtime::ResolveTenant(cfg.workspace, cfg.home_dir));
  if (cfg.tenant_id.empty()) cfg.tenant_id = "default";
  cfg.workspace = s.tenant.workspace;
  cfg.home_dir = s.tenant.home_dir;
  s.settings_path = settings::Path(cfg.home_dir);
  return {};
}

// The stores: the agent and department folders, then the database with its
// table stores, the run ledger's repairs and the workflow engine. Without a
// database the daemon runs on; the routes of its stores answer 503.
base::Error OpenStores(const base::Context& ctx, RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  const runtime::TenantContext& tenant = s.tenant;
  const std::string& settings_path = s.settings_path;
  r.deps = std::make_unique<ServerDeps>();
  ServerDeps& deps = *r.deps;
  r.bus = std::make_shared<events::EventBus>();
  r.sup = std::make_shared<runtime::Supervisor>();
  // Once every agent has been idle long enough to let go of its history, the
  // memory the turns left free goes back to the system.
  r.sup->SetAllReleasedHook([] { base::ReleaseFreeMemory(); });

  // The agent record store and the department store; without them the
  // daemon runs without agent records.
  if (auto agents_opened = agents::NewStore(tenant.workspace + "/.velmar/agents"); agents_opened.ok()) {
    r.agent_store = std::move(*agents_opened);
  } else {
    fmt::print(err_out, "warning: agent store: {}\n", agents_opened.error().Message());
  }
  if (auto departments_opened = departments::NewStore(tenant.workspace + "/.velmar/departments");
      departments_opened.ok()) {
    r.department_store = std::move(*departments_opened);
  } else {
    fmt::print(err_out, "warning: department store: {}\n", departments_opened.error().Message());
  }
  deps.agent_store = r.agent_store.get();
  deps.department_store = r.department_store.get();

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

  // The workspace is this daemon's before the schema or a row is touched.
  // A database that cannot be reached is no database, as below.
  store::WorkspaceLockHolder holder;
  base::Result<std::unique_ptr<store::WorkspaceLock>> claimed =
      store::WorkspaceLock::Acquire(ctx, dsn, cfg.workspace, &holder);
  if (!claimed.ok()) {
    if (claimed.error().Is(store::kErrWorkspaceLocked)) return WorkspaceTakenError(cfg.workspace, holder);
    fmt::print(err_out, "warning: db store: {}\n", claimed.error().Message());
  } else if (base::Result<std::unique_ptr<store::Store>> opened = store::Store::Open(ctx, dsn); !opened.ok()) {
    fmt::print(err_out, "warning: db store: {}\n", opened.error().Message());
  } else {
    r.workspace_lock = std::move(*claimed);
    r.db = std::move(*opened);
    MakeTableStores(deps, *r.db);
    // The engine starts pulling; the push dispatcher of push_mode is
    // installed once the push triggers exist (BuildFactory).
    workflows::WorkflowEngineParts workflow_parts;
    workflow_parts.database = r.db.get();
    workflow_parts.issues = deps.issue_store.get();
    workflow_parts.agent_store = deps.agent_store;
    workflow_parts.sup = r.sup.get();
    workflow_parts.bus = r.bus;
    workflow_parts.workspace_id = cfg.workspace;
    workflow_parts.tenant_id = cfg.tenant_id;
    deps.workflow_engine = workflows::NewWorkflowEngine(workflow_parts);
    // After a settings write the steps dispatched from then on follow the
    // new push_mode, with a fresh router; installed once more when the push
    // triggers exist (BuildFactory).
    deps.settings_appliers.swap_dispatcher = [&deps, &r, workspace = cfg.workspace,
                                              settings_path](const settings::Settings&) {
      if (!deps.workflow_engine || !deps.issue_store) return;
      workflows::StepDispatchParts parts =
          workflows::NewStepDispatchParts(deps.issue_store.get(), deps.agent_store, deps.sup.get(), workspace);
      std::shared_ptr<tools::PushTrigger> trigger =
          PickPushTriggerIfEnabled(r.push_tasks, deps.sup, deps.bus, settings_path);
      deps.workflow_engine->SetDispatcher(workflows::NewStepDispatcher(parts.issues, parts.router, std::move(trigger)));
    };
    // The issue-completed consumer and the legacy memory import run with the
    // background tasks (StartBackgroundWork).
  }
  return {};
}

// The runtime: the settings over the flags, the egress audit, and the
// daemon tenant's runtime, which resumes the session of its last start.
base::Error BuildRuntime(RunState& s) {
  RunResources& r = s.r;
  cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  ServerDeps& deps = s.deps();
  const runtime::TenantContext& tenant = s.tenant;
  const std::string& settings_path = s.settings_path;
  OverlaySettings(cfg, settings_path, err_out);
  if (deps.egress_audit_store) {
    cfg.egress_report = NewEgressAuditReporter(deps.egress_audit_store.get(), cfg.workspace, err_out);
    cfg.egress_report_audited_only = true;  // the audit log keeps only what there is to audit
  }

  // The daemon's own tenant has no agent record to keep its session id
  // in: without a resume id it continues the session of its last start.
  cli::Config runtime_cfg = cfg;
  runtime_cfg.skip_mcp_bootstrap = true;
  const std::string daemon_session_record = DaemonSessionRecordPath(cfg.workspace);
  const bool resumes_last = runtime_cfg.resume_id.empty();
  if (resumes_last) {
    runtime_cfg.resume_id = LastDaemonSessionID(
        daemon_session_record, cfg.tenant_id, cfg.session_dir.empty() ? tenant.SessionDir() : cfg.session_dir);
  }
  base::Result<cli::BuiltRuntime> built_or = cli::BuildRuntime(r.srv.ctx, runtime_cfg);
  if (!built_or.ok() && resumes_last && !runtime_cfg.resume_id.empty()) {
    fmt::print(err_out, "warning: resume session {}: {}; starting a new one\n", runtime_cfg.resume_id,
               built_or.error().Message());
    runtime_cfg.resume_id.clear();
    built_or = cli::BuildRuntime(r.srv.ctx, runtime_cfg);
  }
  s.built = VELMAR_TRY(std::move(built_or));
  cli::BuiltRuntime& built = s.built;
  r.runtime_cleanup = built.cleanup;
  r.session = built.result.runtime->Session();
  if (r.session && r.session->ID() != runtime_cfg.resume_id) {
    if (base::Error err = SaveDaemonSessionID(daemon_session_record, cfg.tenant_id, r.session->ID())) {
      fmt::print(err_out, "warning: daemon session record: {}\n", err.Message());
    }
  }
  s.startup.Phase("BuildRuntime done (mcp deferred to background)");
  return {};
}

// The background task runner, joined before the runtime and the database
// go, and the tools' shared state.
void MakeSharedServices(RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  ServerDeps& deps = s.deps();
  r.tasks = std::make_unique<BackgroundTasks>(r.srv.ctx);
  if (const char* key = std::getenv("BRAVE_SEARCH_API_KEY")) deps.brave_search_key = key;
  deps.todos = std::make_shared<tools::TodoStore>();
  deps.team_loader = std::make_shared<teams::Loader>(teams::DefaultTemplatesPath(cfg.home_dir));
}

// The issue-completed consumer and the legacy memory import: after the
// listener is bound, like every other loop.
void StartBackgroundWork(const base::Context& ctx, RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  ServerDeps& deps = s.deps();
  if (std::shared_ptr<workflow::Engine> engine = deps.workflow_engine) {
    workflows::StartIssueCompletedConsumer(*r.tasks, err_out, r.bus, deps.event_log_store.get(), cfg.tenant_id,
                                [engine](const base::Context& c, const std::string& wf, const std::string& step) {
                                  return engine->OnIssueCompleted(c, wf, step);
                                });
  }
  if (r.db) {
    base::Result<int> imported = admin::ImportLegacyMemoryFiles(ctx, deps.brain_store.get(), deps.agent_store, cfg.tenant_id,
                                                         cfg.workspace, cfg.home_dir);
    if (!imported.ok()) fmt::print(err_out, "warning: legacy memory import: {}\n", imported.error().Message());
    if (imported.has_value() && *imported > 0) {
      fmt::print(err_out, "legacy memory import: {} file(s) imported into brain_pages\n", *imported);
    }
  }
}

// The CEO and master agents, then every prompt's footer.
void EnsureLeadAgents(RunState& s) {
  const cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  ServerDeps& deps = s.deps();
  std::string& ceo_id = s.ceo_id;
  if (deps.agent_store != nullptr) {
    const classes::Registry& registry = classes::ProcessRegistry();
    if (base::Result<agents::Agent> ceo = agents::EnsureCEO(*deps.agent_store, registry); ceo.ok()) {
      ceo_id = ceo->id;
    } else {
      fmt::print(err_out, "warning: ensure CEO: {}\n", ceo.error().Message());
    }
    if (base::Result<agents::Agent> master = agents::EnsureVelmarMaster(*deps.agent_store, registry, ceo_id);
        !master.ok()) {
      fmt::print(err_out, "warning: ensure Velmar Master: {}\n", master.error().Message());
    }
    if (base::Error err = admin::MigrateAgentFooters(deps.agent_store, registry, ceo_id, cfg.stdout)) {
      fmt::print(err_out, "warning: agent footer migration: {}\n", err.Message());
    }
  }
}

// The parts of ServerDeps the daemon's identity, folders, contexts and
// shared state fill.
void FillDaemonDeps(RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  ServerDeps& deps = s.deps();
  const std::string& ceo_id = s.ceo_id;
  const std::string& settings_path = s.settings_path;
  const std::string& addr = s.addr;
  const cli::BuiltRuntime& built = s.built;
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
  r.turn_stop = base::WithCancel(base::Context::Background());
  deps.turn_stop_ctx = r.turn_stop.ctx;
  deps.cancel_turns = r.turn_stop.cancel;
  deps.has_turn_stop_ctx = true;
  deps.SwapMCPRegistry(built.result.mcp_registry);
  deps.daemon_started_at_unix_nanos = base::NowUnixNanos();
  deps.loopback_only = IsLoopbackListenAddress(addr);
  deps.tasks = r.tasks.get();
  deps.activity = std::make_shared<ActivityRing>();
  deps.budget = std::make_shared<BudgetTracker>();
}

// The agent factory with the push triggers it hands out and the step
// dispatcher of push_mode.
void BuildFactory(const base::Context& ctx, RunState& s) {
  RunResources& r = s.r;
  ServerDeps& deps = s.deps();
  const std::string& settings_path = s.settings_path;
  s.startup.Phase("buildFactory start");
  r.push_tasks = std::make_shared<turns::PushTasks>(r.srv.ctx);
  if (deps.sup) {
    deps.shared_push_trigger =
        turns::SupervisorPushTrigger::New(r.push_tasks, deps.sup, turns::DefaultPushOptions(deps.bus));
  }
  r.deferred = std::make_unique<tools::DeferredReregistrations>();
  deps.deferred_reregistrations = r.deferred.get();
  turns::FactoryOptions factory_options = ServeFactoryOptions(deps, ctx);
  factory_options.push_tasks = r.push_tasks;
  deps.factory = turns::BuildFactory(std::move(factory_options));
  if (deps.settings_appliers.swap_dispatcher) {
    if (base::Result<settings::Settings> now = settings::Load(settings_path); now.ok()) {
      deps.settings_appliers.swap_dispatcher(*now);
    }
  }
  s.startup.Phase("buildFactory done");
}

// The workflow watchdog; it does not start without the engine (no database).
void StartWatchdog(RunState& s) {
  RunResources& r = s.r;
  ServerDeps& deps = s.deps();
  const std::string& settings_path = s.settings_path;
  {
    org::WatchdogOptions watchdog;
    watchdog.stuck_threshold = org::StuckThresholdFromSettings(settings_path);
    if (deps.workflow_engine) watchdog.workflows = std::make_shared<EngineWatchdogWorkflows>(deps.workflow_engine);
    watchdog.recover_stale_runs = [&deps](const base::Context& c, std::chrono::nanoseconds threshold) {
      return turns::RecoverStaleAgentRuns(c, AgentRunServicesOf(deps), threshold);
    };
    watchdog.fire_turn = [&deps](const base::Context& turn_ctx, const std::string& agent_id,
                                 const std::string& message) {
      if (std::shared_ptr<tools::PushTrigger> trigger = deps.shared_push_trigger) {
        trigger->FireTurn(turn_ctx, agent_id, message);
      }
    };
    org::StartWorkflowWatchdog(OrgServicesOf(deps), *r.tasks, std::move(watchdog));
  }
}

// The reliability wrapper: pushes and escalations go through the shared
// push trigger.
void InstallReliabilityWrapper(RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  ServerDeps& deps = s.deps();
  const std::string& ceo_id = s.ceo_id;
  const std::string& settings_path = s.settings_path;
  if (deps.issue_store) {
    auto reliability = std::make_shared<runtime::ReliabilityWrapper>(
        settings_path, std::make_shared<org::IssueOpsAdapter>(deps.issue_store.get(), deps.event_log_store.get()));
    reliability->SetPushFunc([trigger = deps.shared_push_trigger](const base::Context& c, const std::string& agent_id,
                                                                 const std::string& message) {
      if (trigger) trigger->FireTurn(c, agent_id, message);
    });
    reliability->SetStuckAssigneeFn(
        [issues = deps.issue_store.get()](const base::Context& c, const std::string& issue_id) -> base::Result<std::string> {
          store::Issue issue = VELMAR_TRY(issues->Get(c, issue_id));
          return issue.assignee_id;
        });
    org::EscalationDeps escalation;
    escalation.agent_store = deps.agent_store;
    escalation.department_store = deps.department_store;
    escalation.ceo_id = ceo_id;
    escalation.tenant_id = cfg.tenant_id;
    escalation.bus = r.bus.get();
    escalation.push_trigger = deps.shared_push_trigger;
    reliability->SetEscalateFn(org::NewEscalateFunc(std::move(escalation)));
    deps.reliability = std::move(reliability);
  }
}

// The agents: the lead agents, the daemon's own tenant in the supervisor,
// the rest of ServerDeps, the factory, then every agent registered, and the
// activity ring's last events. No turn runs yet: the drain passes start
// once the listener is bound and the ledger repaired.
base::Error RegisterAgents(const base::Context& ctx, RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  ServerDeps& deps = s.deps();
  const std::string& ceo_id = s.ceo_id;
  const cli::BuiltRuntime& built = s.built;
  const runtime::TenantContext& tenant = s.tenant;
  EnsureLeadAgents(s);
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

  s.addr = cfg.addr.empty() ? std::string(kDefaultListenAddress) : cfg.addr;
  WarnIfNonLoopback(s.addr, err_out);

  FillDaemonDeps(s);
  r.persister = turns::NewEventPersister(TurnServicesOf(deps));
  if (r.persister) r.bus->SetSink(r.persister->Sink());
  BuildFactory(ctx, s);
  InstallReliabilityWrapper(s);
  RegisterServeAgents(deps, r.srv.ctx, err_out);
  s.startup.Phase("RegisterAll done");
  // The activity ring starts with the last logged events.
  if (deps.event_log_store) {
    if (base::Error err = turns::HydrateActivity(ctx, deps.event_log_store.get(), deps.activity.get(), deps.agent_store)) {
      fmt::print(err_out, "warning: activity hydrate: {}\n", err.Message());
    }
  }
  s.startup.Phase("hydrate done — about to listen");
  return {};
}

// The router and the HTTP server, bound to its address. Nothing has run
// yet: a bind failure ends the start-up before the ledger's repairs, the
// banner and every loop.
base::Error Bind(RunState& s) {
  RunResources& r = s.r;
  std::FILE* err_out = s.err_out;
  ServerDeps& deps = s.deps();
  const std::string& addr = s.addr;
  httpserver::Router router = VELMAR_TRY(NewMux(deps, s.options.route_replacements));
  httpserver::ServerOptions server_options;
  server_options.header_timeout = kHeaderTimeout;
  server_options.error_log = err_out;
  server_options.io_threads = httpserver::DefaultIoThreads();
  r.http = std::make_unique<httpserver::Server>(std::move(router), server_options);
  base::Result<std::string> bound = r.http->Listen(addr);
  if (!bound.ok()) return base::Error::Wrap("server: listen " + addr, bound.error());
  s.bound = *bound;
  if (ListensOnPortZero(addr)) {
    // Coding agents must be pointed at the port the kernel chose.
    deps.SetDaemonAddr(s.bound);
    admin::ReregisterAllAgents(AdminServicesOf(deps), r.srv.ctx);
  }
  if (r.workspace_lock) {
    base::CancellableContext limit = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)r.workspace_lock->Announce(limit.ctx, s.bound);
  }
  return {};
}

// The workspace lock's session, checked every second. A session that
// dropped takes the lock again; when another daemon took the workspace
// meanwhile, this one no longer owns it and stops.
constexpr std::chrono::seconds kWorkspaceLockCheckEvery{1};
constexpr std::chrono::seconds kWorkspaceLockCheckLimit{5};

void StartWorkspaceLockWatch(RunState& s) {
  RunResources& r = s.r;
  if (!r.workspace_lock) return;
  r.tasks->Start("workspace lock watch", [&s, lock = r.workspace_lock.get()](const base::Context& ctx) {
    bool warned = false;
    while (!ctx.WaitFor(kWorkspaceLockCheckEvery)) {
      base::CancellableContext limit = base::WithTimeout(ctx, kWorkspaceLockCheckLimit);
      store::WorkspaceLockHolder holder;
      base::Error err = lock->Check(limit.ctx, &holder);
      if (ctx.Done()) return;
      if (!err) {
        if (warned) fmt::print(s.err_out, "workspace lock: held again\n");
        warned = false;
        continue;
      }
      if (err.Is(store::kErrWorkspaceLocked)) {
        base::Error lost = base::Error::Of(
            kErrDaemonAlreadyRunning, "server: workspace lock lost: another daemon took workspace " +
                                          s.cfg.workspace + " on this database " +
                                          DescribeWorkspaceHolder(holder));
        fmt::print(s.err_out, "{}; stopping\n", lost.Message());
        std::fflush(s.err_out);
        {
          std::lock_guard<std::mutex> l(s.lock_lost_mu);
          s.lock_lost = lost;
        }
        s.r.srv.cancel();
        return;
      }
      if (!warned) fmt::print(s.err_out, "warning: workspace lock: {}; checking again\n", err.Message());
      warned = true;
    }
  });
}

// With the listener bound and the workspace proven this daemon's: the
// ledger's repairs, the banner, then every loop and the drain passes.
void StartServing(const base::Context& ctx, RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  ServerDeps& deps = s.deps();
  const cli::BuiltRuntime& built = s.built;
  const std::string& addr = s.addr;
  if (r.db) RecoverAndBackfillAgentRuns(ctx, deps, cfg, err_out);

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

  StartWorkspaceLockWatch(s);
  StartBackgroundWork(ctx, s);
  StartWatchdog(s);
  StartStartupDrainPasses(deps);
  s.drain_on_turn_end.emplace(TurnServicesOf(deps));
  turns::StartTurnQueueStoreWatcher(TurnServicesOf(deps), *r.tasks);
  // The post-turn loop; its extractor quotes tool outputs, so it goes
  // through the runtime's egress-guarded provider.
  {
    turns::PostTurnOptions post_turn;
    post_turn.deps.emplace(TurnServicesOf(deps));
    post_turn.agent_store = deps.agent_store;
    post_turn.cfg = cfg;
    post_turn.bus = r.bus;
    auto extractor = std::make_shared<memory::BrainExtractor>(built.result.runtime->provider());
    post_turn.extract = [extractor](const base::Context& c, std::string_view name, std::string_view input,
                                    const runtime::TurnSummary* summary) {
      return extractor->Extract(c, name, input, summary);
    };
    post_turn.turns = deps.turn_store.get();
    post_turn.lessons = deps.lesson_store.get();
    turns::StartPostTurnLoop(*r.tasks, std::move(post_turn));
  }
  // The scout automation's dry-run ledger (agent-task and decision stores).
  tasks::StartScoutAutomationScheduledDryRunLedger(TaskServicesOf(deps), *r.tasks, err_out);
  // The routine scheduler.
  workflows::StartRoutineScheduler(WorkflowServicesOf(deps), *r.tasks, err_out);
}

// The daemon state file with daemon.started (and daemon.recovered).
void Announce(RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  ServerDeps& deps = s.deps();
  if (base::Result<DaemonState> written =
          WriteDaemonState(cfg.home_dir, s.bound, deps.CurrentWorkspaceID(), deps.daemon_started_at_unix_nanos);
      !written.ok()) {
    const std::string& msg = written.error().Message();
    fmt::print(err_out, "{}\n", msg.rfind("daemon state: ", 0) == 0 ? msg : "daemon state: " + msg);
  } else {
    s.state = *written;
    s.state_written = true;
    deps.SetDaemonAddr(s.state.addr);
    PublishDaemonEvent(r.bus.get(), cfg.tenant_id, "daemon.started", s.state);
    if (ConsumeDaemonRecoveredMarker(cfg.home_dir)) {
      PublishDaemonEvent(r.bus.get(), cfg.tenant_id, "daemon.recovered", s.state);
    }
  }
  s.startup.Phase("LISTEN STARTED — webview can connect now");
}

// Serves until the server stops by itself or the server context ends; then
// the graceful shutdown within its budget.
base::Error ServeUntilStopped(RunState& s) {
  RunResources& r = s.r;
  const cli::Config& cfg = s.cfg;
  std::FILE* err_out = s.err_out;
  ServerDeps& deps = s.deps();
  const bool state_written = s.state_written;
  const DaemonState& state = s.state;
  auto served = std::make_shared<base::BoundedQueue<ServeResult>>(1);
  httpserver::Server* http = r.http.get();
  r.serve_thread = std::thread([http, served] { (void)served->TryPush(ServeResult{http->Serve()}); });
  r.tasks->Start("mcp startup",
                 [&deps, err_out](const base::Context& task_ctx) { RunMCPStartup(deps, task_ctx, err_out); });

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
  // No new turn starts and no drain pass claims from here; running turns
  // get their share of the budget, then are stopped and put back in the
  // queue (not cancelled: the user did not ask), and their handlers answer
  // before the HTTP server closes the connections. The force mode cut them
  // off already.
  deps.BeginShutdown(std::string(kShutdownGraceful));
  const auto stop_started = std::chrono::steady_clock::now();
  WaitForAgentTurns(deps, stop_started + kTurnShareOfShutdownBudget);
  deps.cancel_turns();
  WaitForAgentTurns(deps, stop_started + kShutdownBudget - std::chrono::milliseconds(500));
  if (base::Error err = r.http->Shutdown(budget.ctx)) {
    fmt::print(err_out, "server: http shutdown: {}\n", err.Message());
  }
  // A waiter must not register an agent with a supervisor that is closing.
  if (r.deferred) r.deferred->Stop();
  if (base::Error err = r.sup->Close(budget.ctx)) {
    fmt::print(err_out, "server: supervisor close: {}\n", err.Message());
  }
  if (state_written) {
    PublishDaemonEvent(r.bus.get(), cfg.tenant_id, "daemon.stopped", state);
    RemoveDaemonState(cfg.home_dir);
  }
  std::lock_guard<std::mutex> l(s.lock_lost_mu);
  return s.lock_lost;
}

}  // namespace

base::Error Run(const base::Context& ctx, cli::Config config, RunOptions options) {
  RunState s(std::move(config), std::move(options));
  VELMAR_RETURN_IF_ERROR(PrepareConfiguration(ctx, s));
  // First of all: the home, then the workspace (in OpenStores). A second
  // daemon stops here having changed nothing.
  s.r.home_lock = VELMAR_TRY(HomeLock::Acquire(s.cfg.home_dir));
  VELMAR_RETURN_IF_ERROR(OpenStores(ctx, s));
  VELMAR_RETURN_IF_ERROR(BuildRuntime(s));
  MakeSharedServices(s);
  VELMAR_RETURN_IF_ERROR(RegisterAgents(ctx, s));
  VELMAR_RETURN_IF_ERROR(Bind(s));
  StartServing(ctx, s);
  Announce(s);
  return ServeUntilStopped(s);
}

}  // namespace velmar::server
