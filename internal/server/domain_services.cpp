#include "server/domain_services.h"

namespace velmar::server {

knowledge::KnowledgeServices KnowledgeServicesOf(ServerDeps& deps) {
  return {.brain_store = deps.brain_store,
          .workspace = deps.workspace,
          .home_dir = deps.home_dir,
          .weftmap_dir = deps.weftmap_dir,
          .weftmap_bin = deps.weftmap_bin};
}

tasks::AgentTaskEventServices AgentTaskEventServicesOf(ServerDeps& deps) {
  return {.bus = deps.bus,
          .chat_event_store = deps.chat_event_store,
          .ceo_id = deps.ceo_id,
          .cfg = deps.cfg,
          .workspace = deps.workspace};
}

tasks::TaskServices TaskServicesOf(ServerDeps& deps) {
  return {.agent_tasks = deps.agent_tasks,
          .scout_automation_policies = deps.scout_automation_policies,
          .scout_automation_decisions = deps.scout_automation_decisions,
          .issue_store = deps.issue_store,
          .sup = deps.sup,
          .srv_ctx = deps.srv_ctx,
          .settings_path = deps.settings_path,
          .cfg = deps.cfg,
          .workspace = deps.workspace,
          .tasks = deps.tasks,
          .scout_runs = deps.scout_runs,
          .agent_task_events = AgentTaskEventServicesOf(deps)};
}

prtasks::PRTaskServices PRTaskServicesOf(ServerDeps& deps) {
  return {.worker_pr_tasks = deps.worker_pr_tasks,
          .task_locks = deps.task_locks,
          .agent_tasks = deps.agent_tasks,
          .bus = deps.bus,
          .sup = deps.sup,
          .ceo_id = deps.ceo_id,
          .cfg = deps.cfg,
          .workspace = deps.workspace,
          .static_dir = deps.static_dir,
          .settings_path = deps.settings_path,
          .sync_linked_pr_agent_task = deps.sync_linked_pr_agent_task,
          .agent_task_events = AgentTaskEventServicesOf(deps)};
}

}  // namespace velmar::server
