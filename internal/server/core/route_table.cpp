/*
 * Answers whether the container holds the services named by a bit mask, and gives a scope its
 * text.
 */
#include "server/core/route_table.h"

#include "base/enum_text.h"
#include "server/core/server_deps.h"

namespace velmar::server {

// The texts carry no key of their own, so their order in kAuthScopeTexts must follow the
// enumerators.
std::string_view ToString(AuthScope scope) { return base::EnumText(kAuthScopeTexts, scope); }

bool HasServices(const ServerDeps& deps, uint32_t services) {
  // Each Service bit needs its row here: a bit without one is never tested, and the service would
  // count as present.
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
    // kDatabase | kGoalStore is 1 + 2048 = 2049, so just those two rows matter and either one
    // missing gives false. kNoService sets no bit and passes with any container.
    if ((services & service) != 0 && !there) return false;
  }
  return true;
}

}  // namespace velmar::server
