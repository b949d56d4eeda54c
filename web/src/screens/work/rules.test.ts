import { describe, expect, it } from "vitest";
import type { Agent, AgentTask, Issue, TaskLock, WorkerPRTask, Workflow } from "@/api/types";
import type { LiveEvent } from "@/events/hub";
import {
  applyWorkEvent,
  canLoadMore,
  durationText,
  failedGuards,
  flowTitle,
  grownLimit,
  issueStatusLabel,
  lastRunText,
  meetingCounts,
  meetingStyle,
  nanosToMs,
  nextRunText,
  nextSelection,
  NO_DEPARTMENT,
  priorityOf,
  probeAgentId,
  probeBody,
  reconcileWork,
  reportProgress,
  schedulerCounts,
  stepFlowLayout,
  stepIcon,
  stuckIssues,
  taskSummary,
  unassignedIssues,
  visibleIssues,
  capped,
  goalStatusLook,
  clampPercent,
  approverOf,
  stepAssignee,
  taskTypeLabel,
  type ActiveMap,
} from "./rules";

const NOW = Date.parse("2026-06-01T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;
const HOUR = 60 * MIN;

const issue = (id: string, extra: Partial<Issue> = {}): Issue =>
  ({
    ID: id,
    Title: id,
    Status: "open",
    Priority: "normal",
    AssigneeID: "",
    DepartmentID: "",
    UpdatedAt: ago(0),
    ...extra,
  }) as Issue;
const agent = (id: string, extra: Partial<Agent> = {}): Agent =>
  ({ id, name: id, class: "worker", system_prompt: "", created_at: "", allowed_mcp_servers: null, ...extra }) as Agent;
const event = (type: string, payload: Record<string, unknown> = {}, tenant = ""): LiveEvent =>
  ({ type, payload, tenant_id: tenant, at: "" }) as unknown as LiveEvent;

describe("issue labels and the department filter", () => {
  it.each([
    ["in_progress", "진행 중"],
    ["cancelled", "취소"],
    ["weird", "weird"],
    ["", "알 수 없음"],
    [undefined, "알 수 없음"],
  ])("status %s reads %s", (s, label) => expect(issueStatusLabel(s)).toBe(label));

  it.each([
    ["critical", "긴급", "text-rose-500"],
    ["low", "낮음", "text-muted-foreground"],
    ["urgent!", "보통", "text-blue-400"],
    [undefined, "보통", "text-blue-400"],
  ])("priority %s shows %s", (p, label, cls) => expect(priorityOf(p)).toMatchObject({ label, cls }));

  it("the no-department filter keeps only issues without one; missing keys count as none", () => {
    const list = [issue("a", { DepartmentID: "d1" }), issue("b"), { ID: "c" } as Issue];
    expect(visibleIssues(list, NO_DEPARTMENT).map((i) => i.ID)).toEqual(["b", "c"]);
    expect(visibleIssues(list, "d1")).toHaveLength(3);
  });
});

describe("routine times", () => {
  it.each([
    [null, "실행 안 됨"],
    ["not a time", "실행 안 됨"],
    ["0001-01-01T00:00:00Z", "실행 안 됨"],
    [ago(59_000), "59초 전"],
    [ago(5 * MIN + 30_000), "5분 전"],
    [ago(23 * HOUR), "23시간 전"],
    [ago(49 * HOUR), "2일 전"],
  ])("last run %s → %s", (at, text) => expect(lastRunText(at, NOW)).toBe(text));

  it.each([
    [ago(MIN), "곧 실행"],
    ["0001-01-01T00:00:00Z", "곧 실행"],
    [null, "곧 실행"],
    [ago(-30 * MIN - 1000), "30분 후"],
    [ago(-5 * HOUR), "5시간 후"],
    [ago(-3 * 24 * HOUR), "3일 후"],
  ])("next run %s → %s", (at, text) => expect(nextRunText(at, NOW)).toBe(text));
});

describe("goals", () => {
  it("an unknown status keeps its text in the neutral pill; progress is clamped", () => {
    expect(goalStatusLook("achieved").label).toBe("달성");
    expect(goalStatusLook("paused")).toEqual({ label: "paused", cls: "bg-muted text-muted-foreground" });
    expect([clampPercent(140), clampPercent(-5), clampPercent(undefined), clampPercent(42)]).toEqual([100, 0, 0, 42]);
  });
});

describe("approvals", () => {
  it("workflow times are nanoseconds beyond exact doubles; the date survives", () => {
    const ms = Date.parse("2026-06-01T12:34:56.789Z");
    expect(nanosToMs(JSON.parse(`${ms}123456`))).toBe(ms);
    expect(nanosToMs(`${ms}999999`)).toBe(ms);
    expect([nanosToMs(0), nanosToMs("x"), nanosToMs(undefined)]).toEqual([null, null, null]);
  });

  it("the approver is the CEO's id, else the text ceo; a step without assignee shows ?", () => {
    expect(approverOf([agent("w"), agent("boss", { class: "ceo" })])).toBe("boss");
    expect(approverOf([agent("w")])).toBe("ceo");
    expect(stepAssignee({ assignee_class: "cto", assignee_dept: "x" })).toBe("cto");
    expect(stepAssignee({})).toBe("?");
  });
});

describe("step flow geometry", () => {
  it("one step is one 154 × 68 box", () => {
    expect(stepFlowLayout([{ id: "a", title: "t" }])).toMatchObject({
      width: 154,
      height: 68,
      boxes: [{ x: 12, y: 12 }],
      edges: [],
    });
  });

  it("a third step after the first two gives two columns, 344 × 124, two arrows", () => {
    const flow = stepFlowLayout([
      { id: "a", title: "A" },
      { id: "b", title: "B" },
      { id: "c", title: "C", depends_on: ["a", "b"] },
    ]);
    expect([flow.width, flow.height]).toEqual([344, 124]);
    expect(flow.boxes.map((b) => [b.id, b.x, b.y])).toEqual([
      ["a", 12, 12],
      ["b", 12, 68],
      ["c", 202, 12],
    ]);
    expect(flow.edges.map((e) => [e.x1, e.y1, e.x2, e.y2])).toEqual([
      [142, 34, 202, 34],
      [142, 90, 202, 34],
    ]);
  });

  it("unknown dependencies and a bad cycle stay at a finite level; no steps draw nothing", () => {
    const flow = stepFlowLayout([
      { id: "a", depends_on: ["ghost"] },
      { id: "b", depends_on: ["c"] },
      { id: "c", depends_on: ["b"] },
      { id: "d", depends_on: null as unknown as string[] },
    ]);
    expect(flow.boxes.find((b) => b.id === "a")?.level).toBe(0);
    expect(flow.boxes.find((b) => b.id === "d")?.level).toBe(0);
    expect(Number.isFinite(flow.width)).toBe(true);
    expect(stepFlowLayout([]).boxes).toEqual([]);
  });

  it("titles: 16 characters whole, 17 cut to 15 and …", () => {
    expect(flowTitle("가".repeat(16))).toBe("가".repeat(16));
    expect(flowTitle("가".repeat(17))).toBe("가".repeat(15) + "…");
  });
});

describe("the active-work map", () => {
  it("push then started keeps the first entry and its start", () => {
    let map: ActiveMap = {};
    map = applyWorkEvent(map, event("agent.push", { agent_id: "a1", input_preview: "일", issue_id: "i1" }), 1000);
    map = applyWorkEvent(map, event("turn.started", { input: "x" }, "a1"), 5000);
    expect(map.a1).toEqual({ agentId: "a1", startedAt: 1000, inputPreview: "일", issueId: "i1", source: "system_push" });
  });

  it("started cuts the input to 120 characters; completed without payload tenant removes the event's tenant", () => {
    let map = applyWorkEvent({}, event("turn.started", { input: "x".repeat(300) }, "a2"), 7);
    expect(map.a2).toMatchObject({ inputPreview: "x".repeat(120), source: "user", startedAt: 7 });
    map = applyWorkEvent(map, event("turn.completed", {}, "a2"), 9);
    expect(map).toEqual({});
  });

  it("reconciliation: started_at 0 takes the latest open issue's time and id; idle agents drop; unmentioned stay", () => {
    const issues = [
      issue("old", { AssigneeID: "a1", UpdatedAt: ago(3 * HOUR) }),
      issue("new", { AssigneeID: "a1", Status: "in_progress", UpdatedAt: ago(10 * MIN) }),
      issue("done", { AssigneeID: "a1", Status: "done", UpdatedAt: ago(MIN) }),
    ];
    const start: ActiveMap = {
      a2: { agentId: "a2", startedAt: 1, inputPreview: "", source: "user" },
      a3: { agentId: "a3", startedAt: 2, inputPreview: "", source: "user" },
    };
    const map = reconcileWork(start, { a1: { state: "busy", started_at: 0 }, a2: { state: "idle", started_at: 0 } }, issues, NOW);
    expect(map.a1).toEqual({ agentId: "a1", startedAt: NOW - 10 * MIN, inputPreview: "", issueId: "new", source: "system_push" });
    expect(map.a2).toBeUndefined();
    expect(map.a3).toBe(start.a3);
  });
});

describe("attention issues and workflow steps", () => {
  it("stuck at exactly six hours, not at five hours 59 minutes", () => {
    const list = [
      issue("six", { Status: "in_progress", UpdatedAt: ago(6 * HOUR) }),
      issue("almost", { Status: "in_progress", UpdatedAt: ago(5 * HOUR + 59 * MIN) }),
      issue("bad time", { Status: "in_progress", UpdatedAt: "-" }),
    ];
    expect(stuckIssues(list, NOW).map((i) => i.ID)).toEqual(["six"]);
  });

  it("seven unassigned show five and two more", () => {
    const list = Array.from({ length: 7 }, (_, n) => issue(`u${n}`));
    const { shown, more } = capped(unassignedIssues([...list, issue("mine", { AssigneeID: "a" })]), 5);
    expect([shown.length, more]).toEqual([5, 2]);
  });

  it.each([
    ["s1", "✅"],
    ["s2", "⏳"],
    ["s3", "🔵"],
    ["s4", "⬜"],
    ["s5", "⬜"],
  ])("step %s shows %s", (step, icon) => {
    const wf = { step_issues: { s1: "i1", s2: "i2", s3: "i3", s4: "gone" } } as unknown as Workflow;
    const byId = new Map([
      ["i1", issue("i1", { Status: "done" })],
      ["i2", issue("i2", { Status: "in_progress" })],
      ["i3", issue("i3")],
    ]);
    expect(stepIcon(wf, step, byId)).toBe(icon);
    expect(stepIcon({ step_issues: null } as unknown as Workflow, step, byId)).toBe("⬜");
  });
});

describe("scout, agent tasks and the scheduler", () => {
  it("the probe: no agent fits → empty runner and one resource key; a scout by name wins", () => {
    expect(probeAgentId([agent("x"), agent("gone", { name: "스카우트", archived: true })])).toBe("");
    expect(probeBody("")).toMatchObject({ runner_agent_id: "", resource_keys: ["provider:gemini-cli"], write_scope: [] });
    expect(probeAgentId([agent("g", { provider: "gemini-cli" }), agent("s", { name: "리서치 스카우트" })])).toBe("s");
    expect(probeBody("s").resource_keys).toEqual(["agent:s", "provider:gemini-cli"]);
  });

  it("ten failed guards show eight and two more; passed ones and junk are not badges", () => {
    const guards = [
      ...Array.from({ length: 10 }, (_, n) => ({ name: `g${n}`, passed: false, message: "" })),
      { name: "ok", passed: true },
    ];
    const { shown, more } = failedGuards([...guards, null]);
    expect([shown.length, more]).toEqual([8, 2]);
    expect(failedGuards(null).shown).toEqual([]);
  });

  it.each([
    [{ result_payload: { summary: "  " }, error: "boom", reason: "r" }, "boom"],
    [{ result_payload: { summary: " 요약 " } }, "요약"],
    [{ result_payload: "text" as unknown as AgentTask["result_payload"], blocked_reason: "blocked" }, "blocked"],
    [{ reason: "", goal: "목표" }, "목표"],
    [{}, ""],
  ])("summary of %j is %s", (task, text) => expect(taskSummary(task)).toBe(text));

  it("without a scheduler status, blocked comes from the tasks and stale from the locks", () => {
    const tasks = [
      { id: "1", status: "running", scheduler_decision: "blocked" },
      { id: "2", status: "merged", scheduler_decision: "blocked" },
      { id: "3", status: "queued" },
    ] as WorkerPRTask[];
    const locks = [{ reconcile_state: "stale" }, { reconcile_state: "" }] as TaskLock[];
    expect(schedulerCounts(tasks, locks, undefined)).toEqual({ active: 2, blocked: 1, locks: 2, stale: 1 });
  });

  it.each([
    [undefined, "-"],
    [0, "-"],
    [59, "59초"],
    [3599, "59분"],
    [3660, "1시간 1분"],
    [90061, "1일 1시간"],
  ])("duration %s → %s", (s, text) => expect(durationText(s)).toBe(text));
});

describe("meetings", () => {
  it("progress: 2 of 3 is 67 %, no participants is 0, a non-list counts as none", () => {
    expect(reportProgress({ participant_ids: ["a", "b", "c"], report_count: 2 })).toEqual({ text: "2/3", percent: 67 });
    expect(reportProgress({ participant_ids: "a,b" as unknown as string[], report_count: 2 })).toEqual({
      text: "2/0",
      percent: 0,
    });
    expect(reportProgress({ participant_ids: ["a"], report_count: 4 }).percent).toBe(100);
  });

  it("counts only known statuses; an unknown one reads 알 수 없음", () => {
    expect(meetingCounts([{ status: "collecting" }, { status: "collecting" }, { status: "odd" }])).toEqual({ collecting: 2 });
    expect(meetingStyle("odd").label).toBe("알 수 없음");
  });

  it("selection after a delete falls to the first remaining; an empty list clears it", () => {
    expect(nextSelection([{ id: "b" }, { id: "c" }], "a")).toBe("b");
    expect(nextSelection([{ id: "b" }, { id: "c" }], "c")).toBe("c");
    expect(nextSelection([], "c")).toBe("");
  });

  it("the limit grows by 100 to 500; exactly 100 answers offer more", () => {
    let limit = 100;
    const presses: boolean[] = [];
    while (canLoadMore(limit, limit)) {
      presses.push(true);
      limit = grownLimit(limit);
    }
    expect([presses.length, limit]).toEqual([4, 500]);
    expect(canLoadMore(99, 100)).toBe(false);
  });
});

describe("taskTypeLabel", () => {
  // An unknown type shows as written, a name of Object's prototype too; a value that is no text shows as nothing.
  it.each([
    ["scout", "Scout"],
    ["meeting", "회의"],
    ["knowledge", "지식"],
    ["weird", "weird"],
    ["constructor", "constructor"],
    ["__proto__", "__proto__"],
    [undefined, ""],
    [7, ""],
  ])("%s is %s", (type, label) => expect(taskTypeLabel(type)).toBe(label));
});
