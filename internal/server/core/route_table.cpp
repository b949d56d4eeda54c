#include "server/route_table.h"

#include "base/enum_text.h"
#include "server/org/agent_routes.h"
#include "server/org/agent_state_routes.h"
#include "server/tasks/agent_task_routes.h"
#include "server/daemon_routes.h"
#include "server/login_routes.h"
#include "server/org/department_routes.h"
#include "server/knowledge/brain_routes.h"
#include "server/knowledge/knowledge_routes.h"
#include "server/admin/monitoring_routes.h"
#include "server/org/org_routes.h"
#include "server/prtasks/pr_task_action_routes.h"
#include "server/prtasks/pr_task_routes.h"
#include "server/prtasks/scheduler_routes.h"
#include "server/tasks/scout_automation_routes.h"
#include "server/tasks/scout_round.h"
#include "server/server_deps.h"
#include "server/admin/settings_routes.h"
#include "server/turns/turn_path_routes.h"
#include "server/admin/update_routes.h"
#include "server/workflows/workflow_routes.h"

namespace velmar::server {

std::string_view ToString(AuthScope scope) { return base::EnumText(kAuthScopeTexts, scope); }

std::vector<RouteSpec> JoinRoutes(std::initializer_list<std::span<const RouteSpec>> groups) {
  std::vector<RouteSpec> out;
  for (std::span<const RouteSpec> group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

std::vector<RouteSpec> RegisteredRouteSpecs() {
  return JoinRoutes({
      DaemonRoutes(),
      LoginRoutes(),
      turns::TurnPathRoutes(),
      org::AgentRoutes(),
      org::DepartmentRoutes(),
      org::AgentStateRoutes(),
      knowledge::BrainRoutes(),
      knowledge::MemoryRoutes(),
      admin::MonitoringRoutes(),
      admin::SettingsRoutes(),
      admin::UpdateRoutes(),
      org::OrgRoutes(),
      tasks::AgentTaskRoutes(),
      tasks::ScoutRoundRoutes(),
      tasks::ScoutAutomationRoutes(),
      prtasks::PRTaskRoutes(),
      prtasks::PRTaskActionRoutes(),
      prtasks::SchedulerRoutes(),
      workflows::WorkflowRoutes(),
      knowledge::WeftmapFileRoutes(),
      knowledge::KnowledgeRoutes(),
  });
}

std::optional<RouteSpec> RoutePolicyFor(std::string_view method, std::string_view pattern) {
  for (const RouteSpec& spec : RegisteredRouteSpecs()) {
    if (spec.method == method && spec.pattern == pattern) return spec;
  }
  return std::nullopt;
}

bool HasServices(const ServerDeps& deps, uint32_t services) {
  const std::initializer_list<std::pair<Service, bool>> present = {
      {kDatabase, deps.database != nullptr},
      {kAgentStore, deps.agent_store != nullptr},
      {kAgentFactory, static_cast<bool>(deps.factory)},
      {kRegisterAgent, static_cast<bool>(deps.agents.register_one)},
      {kSupervisor, deps.sup != nullptr},
      {kDepartmentStore, deps.department_store != nullptr},
      {kTurnStore, deps.turn_store != nullptr},
      {kTurnQueueStore, deps.turn_queue_store != nullptr},
      {kBrainStore, deps.brain_store != nullptr},
      {kEgressAuditStore, deps.egress_audit_store != nullptr},
      {kIssueStore, deps.issue_store != nullptr},
      {kGoalStore, deps.goal_store != nullptr},
      {kLessonStore, deps.lesson_store != nullptr},
      {kMeetingStore, deps.meeting_store != nullptr},
      {kRoutineStore, deps.routine_store != nullptr},
      {kAgentTaskStore, deps.agent_tasks != nullptr},
      {kScoutPolicyStore, deps.scout_automation_policies != nullptr},
      {kScoutDecisionStore, deps.scout_automation_decisions != nullptr},
      {kWorkerPRTaskStore, deps.worker_pr_tasks != nullptr},
      {kTaskLockStore, deps.task_locks != nullptr},
      {kWorkflowEngine, deps.workflow_engine != nullptr},
  };
  for (const auto& [service, there] : present) {
    if ((services & service) != 0 && !there) return false;
  }
  return true;
}

}  // namespace velmar::server
