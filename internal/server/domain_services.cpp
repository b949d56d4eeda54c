/*
 * Builds each domain's service struct by naming, field by field, the members of ServerDeps it may
 * use. Data flows one way, from the container into the structs, and no function here creates a
 * service, takes a lock or keeps state. Two smaller structs are built by their own functions and
 * nested in larger ones: the agent run services in those for turns and workflows, the agent task
 * events in those for tasks and PR tasks. Where a domain needs the effective provider it gets a
 * callback into the container, not a value.
 */
#include "server/domain_services.h"

namespace velmar::server {

// Designated initialisers must follow the order in which the struct declares its fields. Moving a
// field there means moving it here too, or the code no longer compiles. The same holds for the
// functions below.
knowledge::KnowledgeServices KnowledgeServicesOf(ServerDeps& deps) {
  return {.brain_store = deps.brain_store,
          .workspace = deps.workspace,
          .home_dir = deps.home_dir,
          .weftmap_dir = deps.weftmap_dir,
          .weftmap_bin = deps.weftmap_bin};
}

// Settings appliers, supervision and audit stores pass through here, but neither the bus nor the
// database does. Code that needs one of them must first get a field in AdminServices and then a
// line here.
admin::AdminServices AdminServicesOf(ServerDeps& deps) {
  return {.cfg = deps.cfg,
          .workspace = deps.workspace,
          .home_dir = deps.home_dir,
          .settings_path = deps.settings_path,
          .brave_search_key = deps.brave_search_key,
          .srv_ctx = deps.srv_ctx,
          .mcp = deps.mcp,
          .agents = deps.agents,
          .settings_appliers = deps.settings_appliers,
          .sup = deps.sup,
          .tasks = deps.tasks,
          .turn_store = deps.turn_store,
          .egress_audit_store = deps.egress_audit_store,
          .agent_store = deps.agent_store,
          .budget = deps.budget,
          .activity = deps.activity};
}

// The effective_provider callback captures deps by reference and asks the container at each call,
// so it reports the provider in force at that moment. It must not be called once the container is
// gone, even from a copy of the struct.
org::OrgServices OrgServicesOf(ServerDeps& deps) {
  return {.sup = deps.sup,
          .bus = deps.bus,
          .database = deps.database,
          .issue_store = deps.issue_store,
          .goal_store = deps.goal_store,
          .lesson_store = deps.lesson_store,
          .routine_store = deps.routine_store,
          .meeting_store = deps.meeting_store,
          .turn_store = deps.turn_store,
          .working_states = deps.working_states,
          .agent_store = deps.agent_store,
          .department_store = deps.department_store,
          .factory = deps.factory,
          .deferred_reregistrations = deps.deferred_reregistrations,
          .todos = deps.todos,
          .reliability = deps.reliability,
          .ceo_id = deps.ceo_id,
          .default_tid = deps.default_tid,
          .workspace = deps.workspace,
          .settings_path = deps.settings_path,
          .cfg = deps.cfg,
          .effective_provider = [&deps](const std::string& agent_id) { return deps.EffectiveProvider(agent_id); }};
}

// Also called by TurnServicesOf and WorkflowServicesOf, so a field added here reaches those
// domains through their agent_runs member.
turns::AgentRunServices AgentRunServicesOf(ServerDeps& deps) {
  return {.agent_run_store = deps.agent_run_store,
          .chat_event_store = deps.chat_event_store,
          .agent_store = deps.agent_store,
          .sup = deps.sup,
          .srv_ctx = deps.srv_ctx,
          .shutdown_state = deps.shutdown_state,
          .cfg = deps.cfg,
          .workspace = deps.workspace};
}

// Some members appear twice, once at the top level and once inside agent_runs, such as sup, cfg
// and shutdown_state. Both come from the same container member, so the two views agree. The
// provider callback has the same lifetime rule as the one in OrgServicesOf.
turns::TurnServices TurnServicesOf(ServerDeps& deps) {
  return {.agent_runs = AgentRunServicesOf(deps),
          .sup = deps.sup,
          .bus = deps.bus,
          .database = deps.database,
          .turn_store = deps.turn_store,
          .agent_run_store = deps.agent_run_store,
          .chat_event_store = deps.chat_event_store,
          .turn_queue_store = deps.turn_queue_store,
          .event_log_store = deps.event_log_store,
          .brain_store = deps.brain_store,
          .agent_store = deps.agent_store,
          .agents = deps.agents,
          .default_tid = deps.default_tid,
          .workspace = deps.workspace,
          .settings_path = deps.settings_path,
          .cfg = deps.cfg,
          .srv_ctx = deps.srv_ctx,
          .has_turn_stop_ctx = deps.has_turn_stop_ctx,
          .turn_stop_ctx = deps.turn_stop_ctx,
          .agent_turn_handlers = deps.agent_turn_handlers,
          .tasks = deps.tasks,
          .drain_passes = deps.drain_passes,
          .shutdown_state = deps.shutdown_state,
          .activity = deps.activity,
          .budget = deps.budget,
          .effective_provider = [&deps](const std::string& agent_id) { return deps.EffectiveProvider(agent_id); }};
}

// The stores for agent runs and chat events are reachable only through agent_runs; the top level
// adds the engine, the routines and the ids.
workflows::WorkflowServices WorkflowServicesOf(ServerDeps& deps) {
  return {.agent_runs = AgentRunServicesOf(deps),
          .workflow_engine = deps.workflow_engine,
          .routine_store = deps.routine_store,
          .sup = deps.sup,
          .ceo_id = deps.ceo_id,
          .default_tid = deps.default_tid,
          .cfg = deps.cfg,
          .workspace = deps.workspace};
}

// Holds just what reporting a task event takes, so that TaskServicesOf and PRTaskServicesOf can
// both embed it.
tasks::AgentTaskEventServices AgentTaskEventServicesOf(ServerDeps& deps) {
  return {.bus = deps.bus,
          .chat_event_store = deps.chat_event_store,
          .ceo_id = deps.ceo_id,
          .cfg = deps.cfg,
          .workspace = deps.workspace};
}

// The bus, the chat event store and ceo_id are absent at the top level and arrive only within
// agent_task_events.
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

// Unlike the task services, this struct names the bus and ceo_id itself as well as through
// agent_task_events. The chat event store comes through the nested struct alone.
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
