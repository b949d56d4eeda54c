// What the turn domain uses of the daemon. AgentRunServices: what the run
// ledger's functions use (the run and chat-event stores, the agent store,
// the supervisor, the server context, the stop request and the workspace);
// the workflow domain's routine runner takes it too. TurnServices: what the
// turn routes, the queue drains, the event persister and the post-turn
// loop use, with the ledger's services as a member for the calls into the
// ledger.
//
// The fields refer to the container's, which outlives every handler and
// task; the top fills them (server/domain_services.h). A task or a lambda
// that outlives its call keeps a copy of the struct, never a reference to
// one. Read-only after start-up except the fields that guard themselves;
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "agents/agent_store.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/runtime_wiring.h"
#include "events/event_bus.h"
#include "runtime/provider.h"
#include "runtime/supervisor.h"
#include "server/core/agent_registration.h"
#include "server/core/drain_passes.h"
#include "server/core/settings_reads.h"
#include "server/core/shutdown_state.h"
#include "store/agent_run_store.h"
#include "store/brain_page_store.h"
#include "store/chat_event_store.h"
#include "store/event_log.h"
#include "store/store.h"
#include "store/turn_queue_store.h"
#include "store/turn_store.h"

namespace velmar::server {
class ActivityRing;
class BackgroundTasks;
class BudgetTracker;
}  // namespace velmar::server

namespace velmar::server::turns {

struct AgentRunServices {
  // Absent without the database: no run is recorded.
  std::unique_ptr<store::AgentRunStore>& agent_run_store;
  std::unique_ptr<store::ChatEventStore>& chat_event_store;
  agents::Store*& agent_store;
  std::shared_ptr<runtime::Supervisor>& sup;
  // Its end, or a stop request, cuts the retries of a ledger write short.
  const base::Context& srv_ctx;
  const ShutdownState& shutdown_state;
  const cli::Config& cfg;
  const std::string& workspace;

  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
  bool IsShuttingDown() const { return shutdown_state.Requested(); }
};

struct TurnServices {
  // The same container fields as the ones below, for the ledger's calls.
  AgentRunServices agent_runs;

  std::shared_ptr<runtime::Supervisor>& sup;
  std::shared_ptr<events::EventBus>& bus;
  // The database and its stores: all absent without it.
  store::Store*& database;
  std::unique_ptr<store::TurnStore>& turn_store;
  std::unique_ptr<store::AgentRunStore>& agent_run_store;
  std::unique_ptr<store::ChatEventStore>& chat_event_store;
  std::unique_ptr<store::TurnQueueStore>& turn_queue_store;
  std::unique_ptr<store::EventLog>& event_log_store;
  std::unique_ptr<store::BrainPageStore>& brain_store;
  agents::Store*& agent_store;
  // The session restart registers the agent again through it.
  AgentRegistration& agents;
  const std::string& default_tid;
  const std::string& workspace;
  const std::string& settings_path;
  const cli::Config& cfg;
  const base::Context& srv_ctx;
  // The context whose end stops running turns at shutdown, when set.
  const bool& has_turn_stop_ctx;
  const base::Context& turn_stop_ctx;
  // The turn-route handlers still running (the shutdown waits for them).
  std::atomic<int>& agent_turn_handlers;
  BackgroundTasks*& tasks;
  DrainPasses& drain_passes;
  const ShutdownState& shutdown_state;
  // The activity feed and token totals the post-turn loop fills.
  std::shared_ptr<ActivityRing>& activity;
  std::shared_ptr<BudgetTracker>& budget;
  // The provider for model calls outside an agent's turn (the post-turn
  // self-improvement analysis); bound by the top.
  std::function<base::Result<std::shared_ptr<runtime::Provider>>(const std::string& agent_id)> effective_provider;

  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
  bool IsShuttingDown() const { return shutdown_state.Requested(); }
  ShutdownRequest Shutdown() const { return shutdown_state.Get(); }
  bool AutoBrainExtractionEnabled() const { return server::AutoBrainExtractionEnabled(settings_path); }
  bool AutoSelfImprovementEnabled() const { return server::AutoSelfImprovementEnabled(settings_path); }
  base::Result<std::shared_ptr<runtime::Provider>> EffectiveProvider(const std::string& agent_id) const {
    return effective_provider(agent_id);
  }
};

}  // namespace velmar::server::turns
