#include "server/routes.h"

#include "server/admin/monitoring_routes.h"
#include "server/admin/settings_routes.h"
#include "server/admin/update_routes.h"
#include "server/daemon_routes.h"
#include "server/knowledge/brain_routes.h"
#include "server/knowledge/knowledge_routes.h"
#include "server/login_routes.h"
#include "server/org/agent_routes.h"
#include "server/org/agent_state_routes.h"
#include "server/org/department_routes.h"
#include "server/org/org_routes.h"
#include "server/prtasks/pr_task_action_routes.h"
#include "server/prtasks/pr_task_routes.h"
#include "server/prtasks/scheduler_routes.h"
#include "server/tasks/agent_task_routes.h"
#include "server/tasks/scout_automation_routes.h"
#include "server/tasks/scout_round.h"
#include "server/turns/turn_path_routes.h"
#include "server/workflows/workflow_routes.h"

namespace velmar::server {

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

}  // namespace velmar::server
