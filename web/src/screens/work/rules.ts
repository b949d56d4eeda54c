// The work screens' rules as pure functions and tables: labels, time texts,
// the step-flow geometry, the active-work map and the panels' counts. The
// daemon's records are read defensively: any key may be missing or of
// another type, and every rule still gives a value to show.
import type {
  Agent,
  AgentState,
  AgentTask,
  ExecutiveMeeting,
  Issue,
  ScoutDryRunRequest,
  ScoutGuard,
  SchedulerStatus,
  TaskLock,
  WorkerPRTask,
  Workflow,
  WorkflowStep,
} from "@/api/types";
import type { LiveEvent } from "@/events/hub";
import { statusLabel, taskTypeLabel as sharedTaskTypeLabel } from "@/lib/taskStatus";
import { dashboardKeys, type RootKey } from "@/api/keys";
import { ko } from "@/strings/ko";
import { workKo } from "./strings";

const t = workKo.labels;

/** A text, or "" for anything that is not one. */
export const str = (v: unknown): string => (typeof v === "string" ? v : "");
/** A finite number, or 0. */
export const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
/** A list, or [] for anything that is not one. */
export const listOf = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
/** The texts of a list; other members dropped. */
export const textsOf = (v: unknown): string[] => listOf<unknown>(v).filter((x): x is string => typeof x === "string");

/** Unix milliseconds of a time text, or null when it does not parse. */
export function parseTime(text: unknown): number | null {
  if (typeof text !== "string" || text === "") return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

const shortFormat = new Intl.DateTimeFormat("ko-KR", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
/** Korean two-digit month, day, hour and minute of Unix milliseconds. */
export const shortDateTimeMs = (ms: number): string => shortFormat.format(new Date(ms));
/** The short form of a time text; "" for an absent or unparsable one. */
export function shortDateTime(text: unknown): string {
  const ms = parseTime(text);
  return ms === null ? "" : shortDateTimeMs(ms);
}
/** Korean local date of a time text; the raw text when it does not parse. */
export function localDate(text: unknown): string {
  const ms = parseTime(text);
  return ms === null ? str(text) : new Date(ms).toLocaleDateString("ko-KR");
}
/** Korean local date and time of a time text; the raw text when it does not parse. */
export function localDateTime(text: unknown): string {
  const ms = parseTime(text);
  return ms === null ? str(text) : new Date(ms).toLocaleString("ko-KR");
}

/** Cuts a text to its first characters (code points, so no half pair shows) and "…". */
export function cutChars(text: string, max: number, keep = max - 1): string {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, keep).join("") + "…" : text;
}

/** The first lines of a text, "…" when more follow. */
export function firstLines(text: string, lines: number): string {
  const parts = text.split("\n");
  return parts.length > lines ? parts.slice(0, lines).join("\n") + "…" : text;
}

/** The first `max` members and how many more there are. */
export function capped<T>(list: readonly T[], max: number): { shown: T[]; more: number } {
  return { shown: list.slice(0, max), more: Math.max(0, list.length - max) };
}

// ---- colour tints (border, background and text) ----

export const TINT = {
  amber: "border-amber-500/30 bg-amber-500/10 text-amber-600 dark:text-amber-400",
  sky: "border-sky-500/30 bg-sky-500/10 text-sky-600 dark:text-sky-400",
  purple: "border-purple-500/30 bg-purple-500/10 text-purple-600 dark:text-purple-400",
  red: "border-red-500/30 bg-red-500/10 text-red-600 dark:text-red-400",
  emerald: "border-emerald-500/30 bg-emerald-500/10 text-emerald-600 dark:text-emerald-400",
  blue: "border-blue-500/30 bg-blue-500/10 text-blue-600 dark:text-blue-400",
  zinc: "border-zinc-500/30 bg-zinc-500/10 text-zinc-600 dark:text-zinc-400",
  neutral: "border-border bg-muted text-muted-foreground",
} as const;
export type Tint = keyof typeof TINT;

// ---- issues ----

export const ISSUE_STATUSES = [
  { id: "open", label: t.issueStatus.open },
  { id: "in_progress", label: t.issueStatus.in_progress },
  { id: "review", label: t.issueStatus.review },
  { id: "blocked", label: t.issueStatus.blocked },
  { id: "done", label: t.issueStatus.done },
  { id: "cancelled", label: t.issueStatus.cancelled },
] as const;

export function issueStatusLabel(status: unknown): string {
  const s = str(status);
  return ISSUE_STATUSES.find((x) => x.id === s)?.label ?? (s === "" ? t.unknown : s);
}

export const PRIORITIES = [
  { id: "low", label: t.priority.low, cls: "text-muted-foreground" },
  { id: "normal", label: t.priority.normal, cls: "text-blue-400" },
  { id: "high", label: t.priority.high, cls: "text-red-400" },
  { id: "critical", label: t.priority.critical, cls: "text-rose-500" },
] as const;
export type Priority = (typeof PRIORITIES)[number];

/** Any priority outside the table is shown as "normal". */
export function priorityOf(p: unknown): Priority {
  return PRIORITIES.find((x) => x.id === p) ?? PRIORITIES[1];
}

/** The filter value for issues without a department. */
export const NO_DEPARTMENT = "__none__";

/** The department part of the issue query key (and whether to filter on the daemon). */
export function issueFilterKey(filter: string): string {
  return filter === "" || filter === NO_DEPARTMENT ? "all" : filter;
}

export function visibleIssues(issues: readonly Issue[], filter: string): Issue[] {
  return filter === NO_DEPARTMENT ? issues.filter((i) => str(i.DepartmentID) === "") : issues.slice();
}

export function issuesInColumn(issues: readonly Issue[], status: string): Issue[] {
  return issues.filter((i) => i.Status === status);
}

// ---- routines ----

export const CRON_PRESETS = [
  { label: t.cronPresets.hourly, expr: "0 * * * *" },
  { label: t.cronPresets.daily9, expr: "0 9 * * *" },
  { label: t.cronPresets.daily18, expr: "0 18 * * *" },
  { label: t.cronPresets.weekdays9, expr: "0 9 * * 1-5" },
  { label: t.cronPresets.monday9, expr: "0 9 * * 1" },
  { label: t.cronPresets.monthly1st9, expr: "0 9 1 * *" },
] as const;
export const DEFAULT_CRON = "0 9 * * 1-5";

export function lastRunText(at: unknown, now: number): string {
  const ms = parseTime(at);
  // A zero time (year 1) is the store's "never" too.
  if (ms === null || ms <= 0) return t.neverRun;
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return `${s}${ko.time.secondsAgo}`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}${ko.time.minutesAgo}`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}${ko.time.hoursAgo}`;
  return `${Math.floor(h / 24)}${ko.time.daysAgo}`;
}

export function nextRunText(at: unknown, now: number): string {
  const ms = parseTime(at);
  // A missing or zero time reads as due.
  if (ms === null || ms <= now) return t.dueSoon;
  const m = Math.floor((ms - now) / 60_000);
  if (m < 60) return t.minutesLater(m);
  const h = Math.floor(m / 60);
  if (h < 24) return t.hoursLater(h);
  return t.daysLater(Math.floor(h / 24));
}

// ---- goals ----

export const GOAL_STATUSES = [
  { id: "active", label: t.goalStatus.active, cls: "bg-blue-500/15 text-blue-400" },
  { id: "achieved", label: t.goalStatus.achieved, cls: "bg-green-500/15 text-green-400" },
  { id: "abandoned", label: t.goalStatus.abandoned, cls: "bg-muted text-muted-foreground" },
] as const;

/** A status outside the table shows its own text in the neutral pill. */
export function goalStatusLook(status: unknown): { label: string; cls: string } {
  const s = str(status);
  const known = GOAL_STATUSES.find((x) => x.id === s);
  return known
    ? { label: known.label, cls: known.cls }
    : { label: s === "" ? t.unknown : s, cls: "bg-muted text-muted-foreground" };
}

export const clampPercent = (p: unknown): number => Math.min(100, Math.max(0, num(p)));

// ---- approvals and the step flow ----

/** Unix nanoseconds (as JSON gives them, beyond exact doubles) to milliseconds; the date survives. */
export function nanosToMs(ns: unknown): number | null {
  if (typeof ns === "string" && /^\d+$/.test(ns)) return Number(BigInt(ns) / 1_000_000n);
  if (typeof ns !== "number" || !Number.isFinite(ns) || ns <= 0) return null;
  return Math.floor(ns / 1_000_000);
}

export function workflowTimeText(ns: unknown): string {
  const ms = nanosToMs(ns);
  return ms === null ? "-" : shortDateTimeMs(ms);
}

/** The approver: the CEO agent's id, else the text "ceo". */
export function approverOf(agents: readonly Agent[]): string {
  return agents.find((a) => a.class === "ceo")?.id ?? "ceo";
}

export function stepAssignee(step: Partial<WorkflowStep>): string {
  return str(step.assignee_role) || str(step.assignee_class) || str(step.assignee_dept) || "?";
}

export const FLOW = { boxW: 130, boxH: 44, stepX: 190, stepY: 56, pad: 12, radius: 6 } as const;

export interface FlowBox {
  id: string;
  title: string;
  level: number;
  x: number;
  y: number;
}
export interface FlowEdge {
  from: string;
  to: string;
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}
export interface FlowLayout {
  width: number;
  height: number;
  boxes: FlowBox[];
  edges: FlowEdge[];
}

/** Title shown in a box: 16 characters whole, longer ones cut to 15 and "…". */
export const flowTitle = (title: string) => cutChars(title, 16, 15);

export function stepFlowLayout(steps: readonly Partial<WorkflowStep>[]): FlowLayout {
  if (steps.length === 0) return { width: 0, height: 0, boxes: [], edges: [] };
  const byId = new Map<string, Partial<WorkflowStep>>();
  for (const s of steps) if (!byId.has(str(s.id))) byId.set(str(s.id), s);
  const levels = new Map<string, number>();
  // Each level once; the daemon refuses cycles, and the guard keeps a bad record from looping.
  const levelOf = (id: string, depth: number): number => {
    const known = levels.get(id);
    if (known !== undefined) return known;
    const step = byId.get(id);
    const deps = step ? textsOf(step.depends_on).filter((d) => byId.has(d) && d !== id) : [];
    let level = 0;
    if (depth < steps.length) for (const d of deps) level = Math.max(level, levelOf(d, depth + 1) + 1);
    levels.set(id, level);
    return level;
  };
  const columns = new Map<number, number>();
  const boxes: FlowBox[] = [];
  const placed = new Map<string, FlowBox>();
  for (const s of steps) {
    const id = str(s.id);
    if (placed.has(id)) continue;
    const level = levelOf(id, 0);
    const row = columns.get(level) ?? 0;
    columns.set(level, row + 1);
    const box = { id, title: str(s.title), level, x: FLOW.pad + level * FLOW.stepX, y: FLOW.pad + row * FLOW.stepY };
    boxes.push(box);
    placed.set(id, box);
  }
  const maxLevel = Math.max(...boxes.map((b) => b.level));
  const maxRows = Math.max(...columns.values());
  const edges: FlowEdge[] = [];
  for (const s of steps) {
    const to = placed.get(str(s.id));
    if (!to) continue;
    for (const d of textsOf(s.depends_on)) {
      const from = placed.get(d);
      if (!from || from === to) continue;
      edges.push({
        from: from.id,
        to: to.id,
        x1: from.x + FLOW.boxW,
        y1: from.y + FLOW.boxH / 2,
        x2: to.x,
        y2: to.y + FLOW.boxH / 2,
      });
    }
  }
  return {
    width: 2 * FLOW.pad + (maxLevel + 1) * FLOW.boxW + maxLevel * (FLOW.stepX - FLOW.boxW),
    height: 2 * FLOW.pad + maxRows * FLOW.boxH + (maxRows - 1) * (FLOW.stepY - FLOW.boxH),
    boxes,
    edges,
  };
}

// ---- work status: agents, the active-work map, workflows, issues ----

export const STUCK_ISSUE_HOURS = 6;

export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return t.seconds(s);
  const m = Math.floor(s / 60);
  if (m < 60) return t.minutes(m);
  return t.hoursMinutes(Math.floor(m / 60), m % 60);
}

export const listedAgents = (agents: readonly Agent[]) => agents.filter((a) => a.class !== "ceo" && !a.archived);

export interface ActiveWork {
  agentId: string;
  startedAt: number;
  inputPreview: string;
  issueId?: string;
  source: "system_push" | "user";
}
export type ActiveMap = Record<string, ActiveWork>;

/** The map after one live event; the same object when the event changes nothing. */
export function applyWorkEvent(map: ActiveMap, e: LiveEvent, now: number): ActiveMap {
  const p = (e.payload ?? {}) as Record<string, unknown>;
  if (e.type === "agent.push") {
    const id = str(p.agent_id);
    if (id === "") return map;
    const issueId = str(p.issue_id);
    return {
      ...map,
      [id]: {
        agentId: id,
        startedAt: now,
        inputPreview: str(p.input_preview),
        source: "system_push",
        ...(issueId ? { issueId } : {}),
      },
    };
  }
  if (e.type === "turn.started") {
    const id = str(p.agent_id) || str(p.tenant_id) || str(e.tenant_id);
    if (id === "" || map[id]) return map;
    return {
      ...map,
      [id]: { agentId: id, startedAt: now, inputPreview: Array.from(str(p.input)).slice(0, 120).join(""), source: "user" },
    };
  }
  if (e.type === "turn.completed" || e.type === "turn.failed") {
    const id = str(p.tenant_id) || str(e.tenant_id);
    if (id === "" || !map[id]) return map;
    const next = { ...map };
    delete next[id];
    return next;
  }
  return map;
}

/** The query keys of the work status screen an event makes stale. */
export function workEventKeys(type: string): readonly RootKey[] {
  if (type.startsWith("workflow.") || type.startsWith("step.") || type === "agent.escalated" || type === "escalation.dropped") {
    return [dashboardKeys.issues, dashboardKeys.workflows];
  }
  if (type.startsWith("worker_pr_task.")) return [dashboardKeys.prTasks, dashboardKeys.taskLocks, dashboardKeys.scheduler];
  if (type.startsWith("agent.task.")) return [dashboardKeys.agentTasks, dashboardKeys.scoutDryRuns];
  return [];
}

/** The agent's most recently updated issue that is open or in progress. */
function latestActiveIssue(issues: readonly Issue[], agentId: string): { issue: Issue; at: number } | null {
  let best: { issue: Issue; at: number } | null = null;
  for (const i of issues) {
    if (i.AssigneeID !== agentId || (i.Status !== "open" && i.Status !== "in_progress")) continue;
    const at = parseTime(i.UpdatedAt);
    if (at === null) continue;
    if (!best || at > best.at) best = { issue: i, at };
  }
  return best;
}

export function reconcileWork(
  map: ActiveMap,
  states: Record<string, AgentState>,
  issues: readonly Issue[],
  now: number,
): ActiveMap {
  const next: ActiveMap = { ...map };
  for (const [id, st] of Object.entries(states)) {
    if (st?.state !== "busy") {
      delete next[id];
      continue;
    }
    const had = map[id];
    const latest = latestActiveIssue(issues, id);
    const started = num(st.started_at);
    const issueId = had?.issueId ?? (latest ? str(latest.issue.ID) || undefined : undefined);
    next[id] = {
      agentId: id,
      // Without a start time a known entry keeps its own, so the elapsed time does not jump back.
      startedAt: started > 0 ? started : (latest?.at ?? had?.startedAt ?? now),
      inputPreview: had?.inputPreview ?? "",
      source: had?.source ?? "system_push",
      ...(issueId ? { issueId } : {}),
    };
  }
  return next;
}

export function stuckIssues(issues: readonly Issue[], now: number): Issue[] {
  return issues.filter((i) => {
    if (i.Status !== "in_progress") return false;
    const at = parseTime(i.UpdatedAt);
    return at !== null && now - at >= STUCK_ISSUE_HOURS * 3_600_000;
  });
}

export const unassignedIssues = (issues: readonly Issue[]) => issues.filter((i) => i.Status === "open" && !str(i.AssigneeID));

export function workflowGroups(wfs: readonly Workflow[]) {
  const st = (w: Workflow) => str(w.status);
  return {
    waiting: wfs.filter((w) => st(w) === "pending_approval"),
    active: wfs.filter((w) => st(w) === "approved" || st(w) === "running"),
    finished: wfs.filter((w) => ["completed", "rejected", "cancelled"].includes(st(w))),
  };
}

export function stepIcon(wf: Workflow, stepId: string, issuesById: ReadonlyMap<string, Issue>): string {
  const map = wf.step_issues && typeof wf.step_issues === "object" ? wf.step_issues : {};
  const issueId = str((map as Record<string, unknown>)[stepId]);
  const status = issueId ? (issuesById.get(issueId)?.Status ?? "pending") : "pending";
  if (status === "done") return "✅";
  if (status === "in_progress") return "⏳";
  if (status === "open") return "🔵";
  return "⬜";
}

// ---- work status: scout automation, agent tasks, PR tasks ----

export const PROBE_TOPIC = "work-status-dry-run-probe";
export const PROBE_PROVIDER = "gemini-cli";

export function probeAgentId(agents: readonly Agent[]): string {
  const live = agents.filter((a) => !a.archived);
  return (live.find((a) => str(a.name).includes(t.scoutName)) ?? live.find((a) => a.provider === PROBE_PROVIDER))?.id ?? "";
}

export function probeBody(agentId: string): Required<ScoutDryRunRequest> {
  return {
    topic: PROBE_TOPIC,
    provider: PROBE_PROVIDER,
    runner_agent_id: agentId,
    mode: "read_only",
    lock_keys: [`scout:topic:${PROBE_TOPIC}`],
    resource_keys: [...(agentId ? [`agent:${agentId}`] : []), `provider:${PROBE_PROVIDER}`],
    write_scope: [],
  };
}

const look = (table: Record<string, [string, Tint]>, fallback: [string, Tint]) => (key: unknown) => table[str(key)] ?? fallback;

export const decisionLook = look(
  {
    blocked: [t.decision.blocked, "amber"],
    needs_plan: [t.decision.needs_plan, "sky"],
    needs_approval: [t.decision.needs_approval, "purple"],
    rejected: [t.decision.rejected, "red"],
    run: [t.decision.run, "emerald"],
  },
  [t.decision.unchecked, "neutral"],
);

export const taskStatusLabel = (s: unknown) => statusLabel(str(s));

const TASK_STATUS_TINT: Record<string, Tint> = {
  running: "blue",
  completed: "emerald",
  failed: "red",
  cancelled: "zinc",
  queued: "sky",
};
export const taskStatusTint = (s: unknown): Tint => TASK_STATUS_TINT[str(s)] ?? "neutral";

export const taskTypeLabel = (type: unknown) => sharedTaskTypeLabel(str(type));

const GUARD: Record<string, string> = t.guards;
export const guardLabel = (name: unknown) => GUARD[str(name)] ?? str(name);

const SCOUT_DECISION_TINT: Record<string, Tint> = {
  would_run: "emerald",
  blocked: "amber",
  skipped: "sky",
  failed: "red",
  started: "blue",
  completed: "blue",
};
export const scoutDecisionTint = (d: unknown): Tint => SCOUT_DECISION_TINT[str(d)] ?? "neutral";

/** The failed guards as badges: at most eight, and how many more. */
export const failedGuards = (guards: unknown) =>
  capped(
    listOf<ScoutGuard>(guards).filter((g) => g && typeof g === "object" && !g.passed),
    8,
  );

export function durationText(seconds: unknown): string {
  const s = Math.floor(num(seconds));
  if (s <= 0) return "-";
  if (s < 60) return t.seconds(s);
  const m = Math.floor(s / 60);
  if (m < 60) return t.minutes(m);
  const h = Math.floor(m / 60);
  if (h < 24) return t.hoursMinutes(h, m % 60);
  return t.daysHours(Math.floor(h / 24), h % 24);
}

export function taskSummary(t: Partial<AgentTask>): string {
  const payload = t.result_payload;
  const summary = payload && typeof payload === "object" && !Array.isArray(payload) ? payload.summary : undefined;
  if (typeof summary === "string" && summary.trim() !== "") return summary.trim();
  return str(t.error) || str(t.blocked_reason) || str(t.reason) || str(t.goal);
}

const FINISHED_TASK = ["completed", "failed", "cancelled", "cleaned"];
export function agentTaskCounts(tasks: readonly AgentTask[]) {
  return {
    all: tasks.length,
    active: tasks.filter((t) => !FINISHED_TASK.includes(str(t.status))).length,
    blocked: tasks.filter((t) => t.scheduler_decision === "blocked").length,
    failed: tasks.filter((t) => t.status === "failed").length,
  };
}

/** Distinct non-empty values, sorted. */
export const distinctSorted = (values: readonly unknown[]) => [...new Set(values.map(str).filter((v) => v !== ""))].sort();

export interface TaskFilters {
  type: string;
  status: string;
  decision: string;
}
export const filterTasks = (tasks: readonly AgentTask[], f: TaskFilters) =>
  tasks.filter(
    (t) =>
      (!f.type || t.type === f.type) &&
      (!f.status || t.status === f.status) &&
      (!f.decision || t.scheduler_decision === f.decision),
  );

const FINISHED_PR = ["cleaned", "merged", "closed", "cancelled"];
export const activePrTasks = (tasks: readonly WorkerPRTask[]) => tasks.filter((t) => !FINISHED_PR.includes(str(t.status)));

export function schedulerCounts(tasks: readonly WorkerPRTask[], locks: readonly TaskLock[], status: SchedulerStatus | undefined) {
  const active = activePrTasks(tasks);
  const pick = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
  return {
    active: active.length,
    blocked: pick(status?.blocked_task_count, active.filter((t) => t.scheduler_decision === "blocked").length),
    locks: pick(status?.active_lock_count, locks.length),
    stale: pick(status?.stale_lock_count, locks.filter((l) => l.reconcile_state === "stale").length),
  };
}

export function providerLimitsText(limits: unknown): string {
  if (!limits || typeof limits !== "object" || Array.isArray(limits)) return "-";
  const parts = Object.entries(limits as Record<string, unknown>).map(([p, n]) => `${p} ${String(n)}`);
  return parts.length === 0 ? "-" : parts.join(" · ");
}

// ---- meetings ----

export const MEETING_FILTERS = [
  { value: "", label: t.meetingFilters.all },
  { value: "analysis_requested", label: t.meetingFilters.analysis_requested },
  { value: "collecting", label: t.meetingFilters.collecting },
  { value: "ready_to_synthesize", label: t.meetingFilters.ready_to_synthesize },
  { value: "synthesized", label: t.meetingFilters.synthesized },
  { value: "cancelled", label: t.meetingFilters.cancelled },
] as const;

export const MEETING_SORTS = [
  { value: "created_at_desc", label: t.meetingSorts.created_at_desc },
  { value: "updated_at_desc", label: t.meetingSorts.updated_at_desc },
  { value: "completed_at_desc", label: t.meetingSorts.completed_at_desc },
  { value: "report_count_desc", label: t.meetingSorts.report_count_desc },
  { value: "created_at_asc", label: t.meetingSorts.created_at_asc },
] as const;

const MEETING_STYLE: Record<string, { label: string; badge: string; dot: string }> = {
  analysis_requested: { label: t.meetingStatus.analysis_requested, badge: TINT.sky, dot: "bg-sky-500" },
  collecting: { label: t.meetingStatus.collecting, badge: TINT.amber, dot: "bg-amber-500" },
  ready_to_synthesize: { label: t.meetingStatus.ready_to_synthesize, badge: TINT.emerald, dot: "bg-emerald-500" },
  synthesized: {
    label: t.meetingStatus.synthesized,
    badge: "border-border bg-muted text-muted-foreground",
    dot: "bg-muted-foreground",
  },
  cancelled: {
    label: t.meetingStatus.cancelled,
    badge: "border-destructive/30 bg-destructive/10 text-destructive",
    dot: "bg-destructive",
  },
};
export const meetingStyle = (status: unknown) =>
  MEETING_STYLE[str(status)] ?? { label: t.unknown, badge: TINT.neutral, dot: "bg-zinc-400" };

export const participantsOf = (m: Partial<ExecutiveMeeting>) => textsOf(m.participant_ids);

export function reportProgress(m: Partial<ExecutiveMeeting>): { text: string; percent: number } {
  const n = participantsOf(m).length;
  const done = num(m.report_count);
  return { text: `${done}/${n}`, percent: n === 0 ? 0 : Math.min(100, Math.round((done / n) * 100)) };
}

/** Meetings per known status. */
export function meetingCounts(list: readonly Partial<ExecutiveMeeting>[]): Record<string, number> {
  const out: Record<string, number> = {};
  for (const m of list) {
    const s = str(m.status);
    if (MEETING_STYLE[s]) out[s] = (out[s] ?? 0) + 1;
  }
  return out;
}

/** The selection after a list answer: cleared on an empty list, the first meeting when the chosen one is gone. */
export function nextSelection(list: readonly Partial<ExecutiveMeeting>[], selected: string): string {
  if (list.length === 0) return "";
  return list.some((m) => m.id === selected) ? selected : str(list[0]?.id);
}

export const MEETING_LIMIT = { start: 100, step: 100, max: 500 } as const;
export const canLoadMore = (count: number, limit: number) => count >= limit && limit < MEETING_LIMIT.max;
export const grownLimit = (limit: number) => Math.min(MEETING_LIMIT.max, limit + MEETING_LIMIT.step);

/** The next actions as one text: the daemon keeps them as text; a list is joined by lines. */
export function nextActionsText(v: unknown): string {
  return Array.isArray(v) ? textsOf(v).join("\n") : str(v);
}

/** Short form of a meeting time: the raw text when it does not parse, "-" when absent. */
export function meetingTime(text: unknown): string {
  const s = str(text);
  if (s === "") return "-";
  return shortDateTime(s) || s;
}
