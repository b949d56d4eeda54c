import { describe, expect, it } from "vitest";
import { rootName } from "@/api/keys";
import { invalidateForEvent, invalidationTable } from "./invalidation";

/** The names of the prefixes an event invalidates. */
const keysForEvent = (type: string): readonly string[] => (invalidationTable.get(type) ?? []).map(rootName);

const AGENT = ["agents", "agents-all", "agent", "org", "agents-tree", "agent-states", "activity"];
const DEPT = ["departments", "agents", "agents-all", "org", "agents-tree", "activity"];
const WF = ["workflows", "dashboard-workflows", "issues", "dashboard-issues", "activity"];
const MEET = ["meetings", "meeting", "activity"];
const STEP = ["issues", "dashboard-issues", "workflows", "dashboard-workflows", "activity"];
const TURN = [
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
const TASK = ["agent-tasks", "dashboard-agent-tasks", "chat-events", "activity", "issues"];

const table: [string[], string[]][] = [
  [["agent.hired", "agent.fired", "agent.restored", "agent.hard_fired", "agent.updated", "agent.push"], AGENT],
  [["department.created", "department.updated", "department.deleted"], DEPT],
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
    WF,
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
    MEET,
  ],
  [["step.ready", "step.stuck"], STEP],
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
    TURN,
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
    TASK,
  ],
  [["agent.escalated"], ["activity", "issues", "dashboard-issues", "agents", "agent-states"]],
  [["escalation.dropped"], ["activity", "issues", "dashboard-issues"]],
  [["watchdog.tick"], ["activity", "issues", "dashboard-issues", "workflows", "dashboard-workflows"]],
  [["budget.exceeded"], ["budget", "activity"]],
  [["todos.updated"], ["todos", "activity"]],
  [["message.dispatched"], ["activity"]],
  [["workflow.chat.delta", "daemon.started", "no.such.type", ""], []],
];

const cases = table.flatMap(([types, keys]) => types.map((type) => ({ type, keys })));

describe("invalidateForEvent", () => {
  it.each(cases)("$type", ({ type, keys }) => {
    const seen: unknown[] = [];
    invalidateForEvent({ invalidateQueries: (f?: { queryKey?: unknown }) => (seen.push(f?.queryKey), Promise.resolve()) }, type);
    expect([...keysForEvent(type)].sort()).toEqual([...keys].sort());
    // Each key once, as a one-part prefix.
    expect(seen).toEqual(keysForEvent(type).map((k) => [k]));
    expect(new Set(keysForEvent(type)).size).toBe(keysForEvent(type).length);
  });
});
