// ServerDeps: everything the serve mode's route handlers and background
// tasks reach: the supervisor, the bus, the stores, the settings path, the
// configuration after the start-up overlay, the server context, the live MCP
// registry and the shutdown request.
//
// Run makes one, fills the plain fields during start-up and hands it by
// reference to every handler and task; it is never copied. Plain fields are
// written only before the HTTP server starts and only read afterwards. The
// fields that change later guard themselves (the MCP registry slot, the
// shutdown state, the drain passes, the login codes, the scout runs) or are
// under mu_ (the daemon address); no two locks are held together.
//
// The domains never see this container: the top hands each the narrow
// struct of the services it uses (server/domain_services.h), whose fields
// refer to the ones here.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_store.h"
#include "agents/registration.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "cli/runtime_wiring.h"
#include "clirunner/mcp_run_registry.h"
#include "departments/department_store.h"
#include "egressguard/egress_report.h"
#include "events/event_bus.h"
#include "mcp/registry.h"
#include "runtime/provider.h"
#include "runtime/reliability.h"
#include "runtime/supervisor.h"
#include "server/core/agent_registration.h"
#include "server/core/drain_passes.h"
#include "server/core/login_codes.h"
#include "server/core/mcp_registry_slot.h"
#include "server/core/scout_run_cancels.h"
#include "server/core/settings_reads.h"
#include "server/core/shutdown_state.h"
#include "settings/settings.h"
#include "store/agent_run_store.h"
#include "store/agent_task_store.h"
#include "store/brain_page_store.h"
#include "store/chat_event_store.h"
#include "store/egress_audit_store.h"
#include "store/event_log.h"
#include "store/executive_meeting_store.h"
#include "store/goal_store.h"
#include "store/issue_store.h"
#include "store/lesson_store.h"
#include "store/routine_store.h"
#include "store/scout_automation_store.h"
#include "store/store.h"
#include "store/task_lock_store.h"
#include "store/turn_queue_store.h"
#include "store/turn_store.h"
#include "store/worker_pr_task_store.h"
#include "store/working_state_store.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents
namespace velmar::departments {
class Store;
}  // namespace velmar::departments
namespace velmar::teams {
class Loader;
}  // namespace velmar::teams
namespace velmar::tools {
class DeferredReregistrations;
class PushTrigger;
class TodoStore;
}  // namespace velmar::tools
namespace velmar::workflow {
class Engine;
}  // namespace velmar::workflow

namespace velmar::server {

class ActivityRing;
class BackgroundTasks;
class BudgetTracker;

class ServerDeps {
 public:
  ServerDeps() = default;
  ServerDeps(const ServerDeps&) = delete;
  ServerDeps& operator=(const ServerDeps&) = delete;

  // ---- Written during start-up only ----
  std::shared_ptr<runtime::Supervisor> sup;
  std::shared_ptr<events::EventBus> bus;
  std::string brave_search_key;
  // The database and one store per table family: all absent together when
  // the database could not be opened (their routes answer 503).
  store::Store* database = nullptr;
  std::unique_ptr<store::IssueStore> issue_store;
  std::unique_ptr<store::TurnStore> turn_store;
  std::unique_ptr<store::WorkingStateStore> working_states;
  std::unique_ptr<store::AgentRunStore> agent_run_store;
  std::unique_ptr<store::ChatEventStore> chat_event_store;
  std::unique_ptr<store::TurnQueueStore> turn_queue_store;
  std::unique_ptr<store::AgentTaskStore> agent_tasks;
  std::unique_ptr<store::ScoutAutomationPolicyStore> scout_automation_policies;
  std::unique_ptr<store::ScoutAutomationDecisionStore> scout_automation_decisions;
  std::unique_ptr<store::WorkerPRTaskStore> worker_pr_tasks;
  std::unique_ptr<store::TaskLockStore> task_locks;
  std::unique_ptr<store::ExecutiveMeetingStore> meeting_store;
  std::unique_ptr<store::RoutineStore> routine_store;
  std::unique_ptr<store::GoalStore> goal_store;
  std::unique_ptr<store::LessonStore> lesson_store;
  std::unique_ptr<store::BrainPageStore> brain_store;
  std::unique_ptr<store::EventLog> event_log_store;
  std::unique_ptr<store::EgressAuditStore> egress_audit_store;
  std::string ceo_id;
  std::string default_tid;
  std::string workspace;
  std::string weftmap_dir;
  std::string weftmap_bin;
  std::string static_dir;
  std::string settings_path;
  cli::Config cfg;
  std::string home_dir;
  base::Context srv_ctx;
  base::CancelFunc shutdown_cancel;
  // Ends when a stop can wait no longer for running agent turns (the end of
  // the turns' share of the shutdown budget): the turns of drain passes and
  // of the turn route stop with it and their work goes back to the queue.
  // Run sets it; without it srv_ctx stands in.
  bool has_turn_stop_ctx = false;
  base::Context turn_stop_ctx;
  base::CancelFunc cancel_turns;
  // Turn-route handlers still running, so a stop lets them write their last
  // answer before the HTTP server closes their connections.
  std::atomic<int> agent_turn_handlers{0};
  std::shared_ptr<runtime::ReliabilityWrapper> reliability;
  int64_t daemon_started_at_unix_nanos = 0;
  // The listen address is a loopback one: requests naming another Host are
  // refused (a page of a foreign site that resolves to 127.0.0.1).
  bool loopback_only = false;
  // The live coding-CLI runs and their secrets: a control-plane call must
  // come from a run of the agent it names (route policy).
  std::shared_ptr<clirunner::MCPRunRegistry> mcp_runs = clirunner::MCPRunRegistry::New();
  BackgroundTasks* tasks = nullptr;
  AgentRegistration agents;
  // Absent without the database: the workflow routes answer 503.
  std::shared_ptr<workflow::Engine> workflow_engine;
  SettingsAppliers settings_appliers;
  // The file-backed agent and department stores (absent when they could not
  // be opened) and the runtime factory.
  agents::Store* agent_store = nullptr;
  departments::Store* department_store = nullptr;
  agents::RuntimeFactory factory;
  // The daemon's one default push trigger (bus, no push_mode check), built
  // by Run with the factory (absent without a supervisor): watchdog
  // heartbeats, stuck-issue pushes and escalations.
  std::shared_ptr<tools::PushTrigger> shared_push_trigger;
  // Every agent's to-do list (TodoWrite and the to-do route) and the team
  // templates file.
  std::shared_ptr<tools::TodoStore> todos;
  std::shared_ptr<teams::Loader> team_loader;
  // Keeps a worker PR task's linked agent task in step with the task;
  // filled by the linked agent task's owner (empty: nothing is kept).
  std::function<void(const base::Context&, const store::WorkerPRTask&)> sync_linked_pr_agent_task;
  // The activity feed and the in-memory token totals kept by the post-turn
  // loop; each guards itself.
  std::shared_ptr<ActivityRing> activity;
  std::shared_ptr<BudgetTracker> budget;
  // The re-registrations that wait for a busy agent's turn to end (agent
  // patches and update_agent); owned by Run, stopped before the supervisor.
  tools::DeferredReregistrations* deferred_reregistrations = nullptr;
  // The cancel handles of the scout runs started by the run route (own lock).
  ScoutRunCancels scout_runs;
  // The live single-use codes of login links (own lock).
  LoginCodes login_codes;
  // The agents' running turn-queue drain passes (own lock).
  DrainPasses drain_passes;

  // The live MCP registry and the MCP-ready flag (own lock).
  MCPRegistrySlot mcp;
  // The pending stop request (own lock).
  ShutdownState shutdown_state;

  std::shared_ptr<mcp::Registry> MCPRegistry() const { return mcp.Get(); }
  std::shared_ptr<mcp::Registry> SwapMCPRegistry(std::shared_ptr<mcp::Registry> registry) {
    return mcp.Swap(std::move(registry));
  }
  bool MCPReady() const { return mcp.Ready(); }
  void SetMCPReady(bool ready) { mcp.SetReady(ready); }
  void BeginShutdown(const std::string& mode) { shutdown_state.Begin(mode); }
  void ClearShutdownRequest() { shutdown_state.Clear(); }
  bool IsShuttingDown() const { return shutdown_state.Requested(); }
  ShutdownRequest Shutdown() const { return shutdown_state.Get(); }

  // ---- Guarded by mu_ ----
  std::string DaemonAddr() const;
  void SetDaemonAddr(std::string addr);

  // The workspace id of every store call: the configured workspace, else
  // the resolved one, else the current folder.
  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
  // The provider for model calls outside an agent's turn, behind the egress
  // guard, with the settings laid over the configuration.
  base::Result<std::shared_ptr<runtime::Provider>> EffectiveProvider(const std::string& agent_id) const;
  // Records one egress decision; nothing for "allow" without findings.
  void RecordEgressReport(const egressguard::EgressMeta& meta, const egressguard::EgressReport& report) const;

 private:
  mutable std::shared_mutex mu_;
  std::string daemon_addr_ VELMAR_GUARDED_BY(mu_);
};

// "stub", "local" (plain HTTP to a loopback host) or "external".
std::string ServerEgressDestinationClass(std::string_view provider_name, std::string_view endpoint);
// The reporter handed to the daemon's runtime: records like
// RecordEgressReport with the workspace and tenant "default" captured now,
// failures on err_out.
cli::EgressReportFunc NewEgressAuditReporter(store::EgressAuditStore* audit, std::string workspace, std::FILE* err_out);

}  // namespace velmar::server
