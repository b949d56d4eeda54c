/*
 * Assembles one table from the rows of every route family, pairing each family with an adapter
 * that turns ServerDeps into what its handlers work on. The daemon's and login's rows get the
 * container itself; each domain's rows get a services struct made from it. A lookup builds the
 * table anew and scans it, so nothing is cached between calls here.
 */
#include "server/routes.h"

#include "server/admin/monitoring_routes.h"
#include "server/admin/settings_routes.h"
#include "server/admin/update_routes.h"
#include "server/core/server_deps.h"
#include "server/daemon_routes.h"
#include "server/domain_services.h"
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

namespace {

// The top's own rows take the whole container, which outlives the router.
std::shared_ptr<ServerDeps> WholeContainer(ServerDeps& deps) { return {std::shared_ptr<void>(), &deps}; }

// A domain's rows take its narrow services, one copy per handler.
template <class Services, Services (*services_of)(ServerDeps&)>
std::shared_ptr<Services> Narrow(ServerDeps& deps) {
  // services_of is a template argument, not a captured value, so each Narrow instance is a plain
  // function whose address can be passed just like WholeContainer's. It reads deps when called,
  // and the returned pointer owns only the new struct, not the container.
  return std::make_shared<Services>(services_of(deps));
}

}  // namespace

std::vector<RouteSpec> RegisteredRouteSpecs() {
  std::vector<RouteSpec> table;
  // The pointer WholeContainer returns has no owner, so dropping the last copy never deletes the
  // container.
  AppendRoutes(table, DaemonRoutes(), &WholeContainer);
  AppendRoutes(table, LoginRoutes(), &WholeContainer);
  AppendRoutes(table, turns::TurnPathRoutes(), &Narrow<turns::TurnServices, TurnServicesOf>);
  AppendRoutes(table, org::AgentRoutes(), &Narrow<org::OrgServices, OrgServicesOf>);
  AppendRoutes(table, org::DepartmentRoutes(), &Narrow<org::OrgServices, OrgServicesOf>);
  AppendRoutes(table, org::AgentStateRoutes(), &Narrow<org::OrgServices, OrgServicesOf>);
  AppendRoutes(table, knowledge::BrainRoutes(), &Narrow<knowledge::KnowledgeServices, KnowledgeServicesOf>);
  AppendRoutes(table, knowledge::MemoryRoutes(), &Narrow<knowledge::KnowledgeServices, KnowledgeServicesOf>);
  AppendRoutes(table, admin::MonitoringRoutes(), &Narrow<admin::AdminServices, AdminServicesOf>);
  AppendRoutes(table, admin::SettingsRoutes(), &Narrow<admin::AdminServices, AdminServicesOf>);
  AppendRoutes(table, admin::UpdateRoutes(), &Narrow<admin::AdminServices, AdminServicesOf>);
  // A domain's families need not stand together: this one follows the admin rows although other
  // org rows came earlier. Moving a line changes the table's order, and with it which of two equal
  // rows a lookup finds.
  AppendRoutes(table, org::OrgRoutes(), &Narrow<org::OrgServices, OrgServicesOf>);
  AppendRoutes(table, tasks::AgentTaskRoutes(), &Narrow<tasks::TaskServices, TaskServicesOf>);
  AppendRoutes(table, tasks::ScoutRoundRoutes(), &Narrow<tasks::TaskServices, TaskServicesOf>);
  AppendRoutes(table, tasks::ScoutAutomationRoutes(), &Narrow<tasks::TaskServices, TaskServicesOf>);
  AppendRoutes(table, prtasks::PRTaskRoutes(), &Narrow<prtasks::PRTaskServices, PRTaskServicesOf>);
  AppendRoutes(table, prtasks::PRTaskActionRoutes(), &Narrow<prtasks::PRTaskServices, PRTaskServicesOf>);
  AppendRoutes(table, prtasks::SchedulerRoutes(), &Narrow<prtasks::PRTaskServices, PRTaskServicesOf>);
  AppendRoutes(table, workflows::WorkflowRoutes(), &Narrow<workflows::WorkflowServices, WorkflowServicesOf>);
  AppendRoutes(table, knowledge::WeftmapFileRoutes(), &Narrow<knowledge::KnowledgeServices, KnowledgeServicesOf>);
  AppendRoutes(table, knowledge::KnowledgeRoutes(), &Narrow<knowledge::KnowledgeServices, KnowledgeServicesOf>);
  return table;
}

std::optional<RouteSpec> RoutePolicyFor(std::string_view method, std::string_view pattern) {
  // The temporary table lives until the loop ends, and the return copies the row out before then.
  // The copy's string_views still point at text the table does not own.
  for (const RouteSpec& spec : RegisteredRouteSpecs()) {
    // This compares pattern text and does not match request paths: for a row "GET" "/x/{id}",
    // asking for "/x/7" or "get" finds nothing.
    if (spec.method == method && spec.pattern == pattern) return spec;
  }
  return std::nullopt;
}

}  // namespace velmar::server
