// Which cached answers an event makes stale: a table of event types to
// query-key prefixes. Types not listed invalidate nothing.
import type { QueryClient } from "@tanstack/react-query";

const AGENT_KEYS = ["agents", "agents-all", "agent", "org", "agents-tree", "agent-states", "activity"];
const DEPARTMENT_KEYS = ["departments", "agents", "agents-all", "org", "agents-tree", "activity"];
const WORKFLOW_KEYS = ["workflows", "dashboard-workflows", "issues", "dashboard-issues", "activity"];
const MEETING_KEYS = ["meetings", "meeting", "activity"];
const STEP_KEYS = ["issues", "dashboard-issues", "workflows", "dashboard-workflows", "activity"];
const TURN_KEYS = [
  "agents",
  "agents-all",
  "agent",
  "agent-states",
  "budget",
  "history",
  "agent-history",
  "agent-session",
  "chat-events",
  "turn-queue",
  "activity",
];
const TASK_KEYS = ["agent-tasks", "dashboard-agent-tasks", "chat-events", "activity", "issues"];

const rows: [types: string[], keys: string[]][] = [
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
  [["agent.escalated"], ["activity", "issues", "dashboard-issues", "agents", "agent-states"]],
  [["escalation.dropped"], ["activity", "issues", "dashboard-issues"]],
  [["watchdog.tick"], ["activity", "issues", "dashboard-issues", "workflows", "dashboard-workflows"]],
  [["budget.exceeded"], ["budget", "activity"]],
  [["todos.updated"], ["todos", "activity"]],
  [["message.dispatched"], ["activity"]],
];

/** Event type to the key prefixes it invalidates, each once. */
export const invalidationTable: ReadonlyMap<string, readonly string[]> = (() => {
  const table = new Map<string, string[]>();
  for (const [types, keys] of rows) {
    for (const type of types) table.set(type, [...new Set([...(table.get(type) ?? []), ...keys])]);
  }
  return table;
})();

export const keysForEvent = (type: string): readonly string[] => invalidationTable.get(type) ?? [];

export function invalidateForEvent(client: Pick<QueryClient, "invalidateQueries">, type: string): void {
  for (const key of keysForEvent(type)) void client.invalidateQueries({ queryKey: [key] });
}
