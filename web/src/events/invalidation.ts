// Which cached answers an event makes stale: a table of event types to
// query-key prefixes. Types not listed invalidate nothing.
import type { QueryClient } from "@tanstack/react-query";
import {
  activityKeys,
  agentKeys,
  budgetKeys,
  chatKeys,
  dashboardKeys,
  departmentKeys,
  issueKeys,
  meetingKeys,
  orgKeys,
  taskKeys,
  workflowKeys,
  type RootKey,
} from "@/api/keys";

const activity = activityKeys.all;
const AGENT_KEYS = [agentKeys.all, agentKeys.withFired, agentKeys.one, orgKeys.all, agentKeys.tree, agentKeys.states, activity];
const DEPARTMENT_KEYS = [departmentKeys.all, agentKeys.all, agentKeys.withFired, orgKeys.all, agentKeys.tree, activity];
const WORKFLOW_KEYS = [workflowKeys.all, dashboardKeys.workflows, issueKeys.all, dashboardKeys.issues, activity];
const MEETING_KEYS = [meetingKeys.all, meetingKeys.one, activity];
const STEP_KEYS = [issueKeys.all, dashboardKeys.issues, workflowKeys.all, dashboardKeys.workflows, activity];
const TURN_KEYS = [
  agentKeys.all,
  agentKeys.withFired,
  agentKeys.one,
  agentKeys.states,
  budgetKeys.all,
  chatKeys.history,
  agentKeys.recentHistory,
  agentKeys.sessions,
  chatKeys.events,
  chatKeys.queue,
  activity,
];
const TASK_KEYS = [taskKeys.agentTasks, dashboardKeys.agentTasks, chatKeys.events, activity, issueKeys.all];

const rows: [types: string[], keys: readonly RootKey[]][] = [
  [["agent.hired", "agent.fired", "agent.restored", "agent.hard_fired", "agent.updated", "agent.push"], AGENT_KEYS],
  [["department.created", "department.updated", "department.deleted"], DEPARTMENT_KEYS],
  [
    [
      "workflow.submitted",
      "workflow.approved",
      "workflow.rejected",
      "workflow.updated",
      "workflow.running",
      "workflow.completed",
      "workflow.cancelled",
    ],
    WORKFLOW_KEYS,
  ],
  [
    [
      "executive_meeting.started",
      "executive_meeting.assigned",
      "executive_meeting.report_submitted",
      "executive_meeting.ready_to_synthesize",
      "executive_meeting.synthesized",
      "executive_meeting.deleted",
    ],
    MEETING_KEYS,
  ],
  [["step.ready", "step.stuck"], STEP_KEYS],
  [
    [
      "turn.started",
      "turn.completed",
      "turn.failed",
      "turn.cancel_requested",
      "agent.turn_queue.enqueued",
      "agent.turn_queue.started",
      "agent.turn_queue.completed",
      "agent.turn_queue.cancelled",
      "agent.turn_queue.failed",
      "agent.turn_queue.expired",
    ],
    TURN_KEYS,
  ],
  [
    [
      "agent.task.created",
      "agent.task.status_changed",
      "agent.task.scheduler_changed",
      "agent.task.completed",
      "agent.task.failed",
      "agent.task.cancelled",
    ],
    TASK_KEYS,
  ],
  [["agent.escalated"], [activity, issueKeys.all, dashboardKeys.issues, agentKeys.all, agentKeys.states]],
  [["escalation.dropped"], [activity, issueKeys.all, dashboardKeys.issues]],
  [["watchdog.tick"], [activity, issueKeys.all, dashboardKeys.issues, workflowKeys.all, dashboardKeys.workflows]],
  [["budget.exceeded"], [budgetKeys.all, activity]],
  [["todos.updated"], [chatKeys.todos, activity]],
  [["message.dispatched"], [activity]],
];

/** Event type to the key prefixes it invalidates, each once: every prefix is one constant
 *  of @/api/keys, so a set of them holds each name once. */
export const invalidationTable: ReadonlyMap<string, readonly RootKey[]> = (() => {
  const table = new Map<string, RootKey[]>();
  for (const [types, keys] of rows) {
    for (const type of types) table.set(type, [...new Set([...(table.get(type) ?? []), ...keys])]);
  }
  return table;
})();

export function invalidateForEvent(client: Pick<QueryClient, "invalidateQueries">, type: string): void {
  for (const key of invalidationTable.get(type) ?? []) void client.invalidateQueries({ queryKey: key });
}
