// OrgServices: what the organisation domain (the agent, agent-state,
// department, issue, goal, lesson, routine, meeting and improvement routes,
// and the workflow watchdog) uses of the daemon: the supervisor, the bus,
// the agent and department stores with the runtime factory, the stores of
// the organisation's work, the configuration, the settings file and the
// provider for the improvement analysis. The fields refer to the
// container's, which outlives every handler and task; the top fills them
// (server/domain_services.h). A task that outlives its call keeps a copy.
// Read-only after start-up; any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agents/agent_store.h"
#include "agents/registration.h"
#include "base/error.h"
#include "cli/runtime_wiring.h"
#include "departments/department_store.h"
#include "events/event_bus.h"
#include "runtime/provider.h"
#include "runtime/reliability.h"
#include "runtime/supervisor.h"
#include "server/core/settings_reads.h"
#include "store/executive_meeting_store.h"
#include "store/goal_store.h"
#include "store/issue_store.h"
#include "store/lesson_store.h"
#include "store/routine_store.h"
#include "store/store.h"
#include "store/turn_store.h"
#include "store/working_state_store.h"

namespace velmar::tools {
class DeferredReregistrations;
class TodoStore;
}  // namespace velmar::tools

namespace velmar::server::org {

struct OrgServices {
  std::shared_ptr<runtime::Supervisor>& sup;
  std::shared_ptr<events::EventBus>& bus;
  // The database and the stores over it: all absent without the database
  // (their routes answer 503).
  store::Store*& database;
  std::unique_ptr<store::IssueStore>& issue_store;
  std::unique_ptr<store::GoalStore>& goal_store;
  std::unique_ptr<store::LessonStore>& lesson_store;
  std::unique_ptr<store::RoutineStore>& routine_store;
  std::unique_ptr<store::ExecutiveMeetingStore>& meeting_store;
  std::unique_ptr<store::TurnStore>& turn_store;
  std::unique_ptr<store::WorkingStateStore>& working_states;
  // The file-backed stores, absent when they could not be opened.
  agents::Store*& agent_store;
  departments::Store*& department_store;
  const agents::RuntimeFactory& factory;
  tools::DeferredReregistrations*& deferred_reregistrations;
  std::shared_ptr<tools::TodoStore>& todos;
  // Absent: stuck issues are only reported.
  std::shared_ptr<runtime::ReliabilityWrapper>& reliability;
  const std::string& ceo_id;
  const std::string& default_tid;
  const std::string& workspace;
  const std::string& settings_path;
  const cli::Config& cfg;
  // The provider for model calls outside an agent's turn (the container's
  // EffectiveProvider).
  std::function<base::Result<std::shared_ptr<runtime::Provider>>(const std::string& agent_id)> effective_provider;

  std::string CurrentWorkspaceID() const { return WorkspaceIDOf(cfg.workspace, workspace); }
};

}  // namespace velmar::server::org
