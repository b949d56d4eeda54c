// TaskServices: what the agent-task domain (the agent-task routes, scout
// rounds, the execution of a scout run and the scout automation) uses of the
// daemon: the agent-task and scout automation stores, the issue store (the
// issues a scout filed), the supervisor that runs a scout's turn, the
// server context, the background tasks and the scout runs' cancel handles,
// and the announcements of task changes.
//
// AgentTaskEventServices is the part the announcements use; the worker
// PR-task domain holds one too, for the agent task linked to a PR task.
//
// The fields refer to the container's, which outlives every handler and
// task; the top fills them (server/domain_services.h). A long-lived task
// keeps a copy of the struct. Read-only after start-up (the cancel handles
// guard themselves); any thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "cli/runtime_wiring.h"
#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "server/core/scout_run_cancels.h"
#include "server/core/settings_reads.h"
#include "store/agent_task_store.h"
#include "store/chat_event_store.h"
#include "store/issue_store.h"
#include "store/scout_automation_store.h"

namespace velmar::server {
class BackgroundTasks;
}  // namespace velmar::server

namespace velmar::server::tasks {

struct AgentTaskEventServices {
  // Absent bus: no bus events; absent store: no chat notification.
  std::shared_ptr<events::EventBus>& bus;
  std::unique_ptr<store::ChatEventStore>& chat_event_store;
  // The recipient of a notification whose task names no creator.
  const std::string& ceo_id;
  const cli::Config& cfg;
  const std::string& workspace;

  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
};

struct TaskServices {
  // Absent without the database (the routes answer 503).
  std::unique_ptr<store::AgentTaskStore>& agent_tasks;
  std::unique_ptr<store::ScoutAutomationPolicyStore>& scout_automation_policies;
  std::unique_ptr<store::ScoutAutomationDecisionStore>& scout_automation_decisions;
  std::unique_ptr<store::IssueStore>& issue_store;
  std::shared_ptr<runtime::Supervisor>& sup;
  // The background context (never ending) until Run sets the server's.
  const base::Context& srv_ctx;
  const std::string& settings_path;
  const cli::Config& cfg;
  const std::string& workspace;
  // Absent: a scout run runs on the caller's thread.
  BackgroundTasks*& tasks;
  ScoutRunCancels& scout_runs;
  AgentTaskEventServices agent_task_events;

  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
};

}  // namespace velmar::server::tasks
