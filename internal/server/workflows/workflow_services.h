// WorkflowServices: what the workflow routes and the routine scheduler's
// task use of the daemon: the workflow engine, the routine store, the
// supervisor, the CEO's and the default tenant's ids, the workspace, and
// the run ledger's services for the routines' turns. The fields refer to
// the container's, which outlives every handler and task; the top fills
// them (server/domain_services.h). Read-only after start-up; any thread.
#pragma once

#include <memory>
#include <string>

#include "cli/runtime_wiring.h"
#include "runtime/supervisor.h"
#include "server/core/settings_reads.h"
#include "server/turns/turn_services.h"
#include "store/routine_store.h"
#include "workflow/engine.h"

namespace velmar::server::workflows {

struct WorkflowServices {
  // A routine's turn is recorded in the run ledger.
  turns::AgentRunServices agent_runs;

  // Absent without the database: the workflow routes answer 503.
  std::shared_ptr<workflow::Engine>& workflow_engine;
  std::unique_ptr<store::RoutineStore>& routine_store;
  std::shared_ptr<runtime::Supervisor>& sup;
  // The approver of a decision made by "user" (or by nobody named).
  const std::string& ceo_id;
  const std::string& default_tid;
  const cli::Config& cfg;
  const std::string& workspace;

  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
};

}  // namespace velmar::server::workflows
