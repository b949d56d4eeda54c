// PRTaskServices: what the worker PR-task domain (the task routes and their
// events, worktrees, checks, publishing, the worker turn, the scheduler gate
// and the linked agent task) uses of the daemon: the PR-task, task-lock and
// agent-task stores, the bus, the supervisor that runs the worker's turn,
// the daemon's folders (where a repository is looked for), the hook that
// keeps a task's linked agent task in step, and the agent-task
// announcements.
//
// The fields refer to the container's, which outlives every handler; the
// top fills them (server/domain_services.h). Read-only after start-up
// (the hook is filled before the HTTP server starts); any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "cli/runtime_wiring.h"
#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "server/core/settings_reads.h"
#include "server/tasks/task_services.h"
#include "store/agent_task_store.h"
#include "store/task_lock_store.h"
#include "store/worker_pr_task_store.h"

namespace velmar::server::prtasks {

struct PRTaskServices {
  // Absent without the database (the routes answer 503); the agent-task
  // store absent: no linked agent task is kept.
  std::unique_ptr<store::WorkerPRTaskStore>& worker_pr_tasks;
  std::unique_ptr<store::TaskLockStore>& task_locks;
  std::unique_ptr<store::AgentTaskStore>& agent_tasks;
  std::shared_ptr<events::EventBus>& bus;
  std::shared_ptr<runtime::Supervisor>& sup;
  // The creator of a linked agent task whose PR task names no chat agent.
  const std::string& ceo_id;
  const cli::Config& cfg;
  const std::string& workspace;
  // The web folder, the last daemon folder a repository is looked for in.
  const std::string& static_dir;
  const std::string& settings_path;
  // Keeps a task's linked agent task in step (empty: nothing is kept);
  // InstallLinkedPRAgentTaskSync fills it.
  std::function<void(const base::Context&, const store::WorkerPRTask&)>& sync_linked_pr_agent_task;
  tasks::AgentTaskEventServices agent_task_events;

  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
};

}  // namespace velmar::server::prtasks
