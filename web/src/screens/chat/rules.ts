// The chat screen's rules as pure functions: notices from timeline events,
// the loading inference, replay merge, turn-queue sync, timeline items and
// rows, the scroll pin, and the small texts of header, inspector and tools.
import type {
  Agent,
  AgentTask,
  ChatEventRecord,
  DaemonStatus,
  ContentBlock,
  JsonObject,
  JsonValue,
  Settings,
  TodoItem,
  TurnQueueItem,
  WorkerPRTask,
} from "@/api/types";
import {
  timestampOf,
  userText,
  type ChatMessage,
  type DispatchNotice,
  type LiveMessage,
  type LiveTool,
  type PendingTurn,
} from "@/stores/chatRules";
import { pendingTurnFromQueueItem } from "@/stores/chatRules";
import { parseMoment, shortRelativeTime } from "@/lib/time";
import { taskTypeLabel } from "@/lib/taskStatus";
import { chatKo as t } from "./strings";

export const HISTORY_PAGE = 30;
export const VISIBLE_STEP = 30;
export const TIMELINE_POLL = 20;
export const TIMELINE_POLL_MS = 5_000;
export const REPLAY_LIMIT = 50;
export const VIRTUAL_FROM_ROWS = 80;
export const ROW_ESTIMATE_PX = 96;
export const OVERSCAN_ROWS = 8;
export const NEAR_BOTTOM_PX = 48;
export const JUMP_BUTTON_PX = 320;
export const BUBBLE_RESULT_CHARS = 200;
export const PREVIEW_CHARS = 96;
export const PREVIEW_READ_CHARS = 4_096;

const isObject = (v: unknown): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);
const blocksOf = (m: { content?: unknown }): ContentBlock[] =>
  Array.isArray(m.content) ? (m.content.filter(isObject) as unknown as ContentBlock[]) : [];
const str = (p: JsonObject, k: string): string => {
  const v = p[k];
  return typeof v === "string" ? v.trim() : typeof v === "number" && Number.isFinite(v) ? String(v) : "";
};
const num = (p: JsonObject, k: string): number => {
  const v = p[k];
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
};
const idList = (v: JsonValue | undefined): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && x.trim() !== "").map((x) => x.trim()) : [];

// ---- notices ----

/** A timeline record as the page reads it; anything may be missing in a bad answer. */
export type TimelineEvent = Pick<ChatEventRecord, "id" | "type"> &
  Partial<Omit<ChatEventRecord, "id" | "type" | "payload">> & { payload?: unknown };

function noticeTime(p: JsonObject, field: string, createdAt: unknown): number | undefined {
  for (const v of [p[field], createdAt]) {
    if (typeof v === "string" && v !== "") {
      const ms = Date.parse(v);
      if (Number.isFinite(ms)) return ms;
    }
  }
  return undefined;
}

/** The notice an event gives, or null for types that give none. */
export function eventToNotice(e: TimelineEvent): ChatMessage | null {
  const p = isObject(e.payload) ? e.payload : {};
  const lines: string[] = [];
  let source: string;
  let field: string;
  switch (e.type) {
    case "executive_meeting.assigned": {
      source = "system_meeting";
      field = "assigned_at";
      lines.push(t.meetingAssigned, "", t.meetingTopic + (str(p, "topic") || t.meetingDefaultTopic));
      if (str(p, "meeting_id")) lines.push(t.meetingId + str(p, "meeting_id"));
      if (num(p, "rounds") > 0) lines.push(t.meetingRounds + num(p, "rounds"));
      if (str(p, "context")) lines.push("", t.meetingContext, str(p, "context"));
      lines.push("", t.meetingAsk);
      break;
    }
    case "executive_meeting.ready_to_synthesize": {
      source = "system_meeting_ready";
      field = "ready_at";
      lines.push(t.meetingReady, "", t.meetingTopic + (str(p, "topic") || t.meetingDefaultTopic));
      if (str(p, "meeting_id")) lines.push(t.meetingId + str(p, "meeting_id"));
      const reports = num(p, "report_count");
      const participants = num(p, "participant_count");
      if (reports > 0 || participants > 0) lines.push(`${t.meetingReports}${reports}/${participants}`);
      lines.push("", t.meetingReadyHint);
      break;
    }
    case "agent.task.completed":
    case "agent.task.failed":
    case "agent.task.cancelled": {
      source = "system_agent_task";
      field = e.type === "agent.task.cancelled" ? "cancelled_at" : "completed_at";
      const head =
        e.type === "agent.task.completed" ? t.taskCompleted : e.type === "agent.task.failed" ? t.taskFailed : t.taskCancelled;
      lines.push(head, "", t.taskTitle + (str(p, "title") || t.taskDefaultTitle));
      const labelled: [string, string][] = [
        [t.taskType, "task_type"],
        [t.taskId, "task_id"],
        [t.runId, "run_id"],
        [t.runner, "runner_agent_id"],
      ];
      for (const [label, key] of labelled) if (str(p, key)) lines.push(label + str(p, key));
      const result = isObject(p.result_payload) ? p.result_payload : {};
      let issues = idList(p.created_issue_ids);
      if (issues.length === 0) issues = idList(result.created_issue_ids);
      if (issues.length > 0) lines.push("", t.createdIssues + issues.join(", "));
      const summary = str(p, "summary") || str(result, "summary");
      if (summary) lines.push("", t.summary, summary);
      if (str(p, "error_kind") || str(p, "error")) {
        lines.push("");
        if (str(p, "error_kind")) lines.push(t.errorKind + str(p, "error_kind"));
        if (str(p, "error")) lines.push(t.error + str(p, "error"));
      }
      break;
    }
    default:
      return null;
  }
  const m: ChatMessage = { role: "user", content: [{ type: "text", text: lines.join("\n") }], source };
  const at = noticeTime(p, field, e.created_at);
  if (at !== undefined) m.created_at = at;
  return m;
}

/** A live event as a timeline record; ids the page makes up carry "live-" so they never hide a daemon record. */
export function liveEventRecord(type: string, payload: JsonObject, at: string, now: number): TimelineEvent {
  const eventId = typeof payload.event_id === "string" ? payload.event_id : "";
  const meeting = typeof payload.meeting_id === "string" && payload.meeting_id !== "" ? payload.meeting_id : String(now);
  return {
    id: eventId !== "" ? eventId : `live-${type}-${meeting}`,
    type,
    source: "system",
    payload,
    created_at: at !== "" ? at : new Date(now).toISOString(),
  };
}

// ---- the session as read from the daemon ----

/** Sources the daemon gives the outcome of a turn that was cut off (failed or cancelled). */
export const TURN_FAILED_SOURCE = "turn_failed";
export const TURN_CANCELLED_SOURCE = "turn_cancelled";

/**
 * The session route's messages as the conversation shows them: records that
 * are not objects are dropped, and a cut-off turn's outcome (its text is the
 * daemon's error) reads as the notice the live page shows for it.
 */
export function sessionMessages(raw: unknown): ChatMessage[] {
  if (!Array.isArray(raw)) return [];
  const out: ChatMessage[] = [];
  for (const m of raw) {
    if (!isObject(m)) continue;
    const msg = m as unknown as ChatMessage;
    if (msg.source === TURN_FAILED_SOURCE || msg.source === TURN_CANCELLED_SOURCE) {
      const error = blocksOf(msg)
        .map((b) => (b.type === "text" && typeof b.text === "string" ? b.text : ""))
        .join("")
        .trim();
      const body = msg.source === TURN_CANCELLED_SOURCE ? t.cancelled : t.errorPrefix + (error || t.turnFailed);
      out.push({ ...msg, role: "assistant", content: [{ type: "text", text: body }] });
      continue;
    }
    out.push(msg);
  }
  return out;
}

/** Whether the daemon's messages hold a user message with this text. */
export function holdsUserText(list: readonly ChatMessage[], input: string): boolean {
  const wanted = input.trim();
  return wanted !== "" && list.some((m) => userText(m) === wanted);
}

const WORKING = new Set(["turn.started"]);
const IDLE = new Set(["turn.completed", "turn.failed", "turn.cancel_requested"]);

export interface TimelineOutcome {
  notices: ChatMessage[];
  seen: string[];
  /** The newest event's id, "" for none. */
  cursor: string;
  /** True, false, or null when the newest event says nothing. */
  working: boolean | null;
  /** The newest event's payload `input` (for the terminal pending turn). */
  input: string;
}

/** Step over a poll answer (newest first): notices of unseen events, oldest first, and the newest event's word. */
export function processTimeline(events: readonly unknown[], seen: ReadonlySet<string>): TimelineOutcome {
  const valid = events.filter(
    (e): e is TimelineEvent => isObject(e) && typeof e.id === "string" && e.id !== "" && typeof e.type === "string",
  );
  const out: TimelineOutcome = { notices: [], seen: [], cursor: "", working: null, input: "" };
  const marked = new Set<string>();
  for (let i = valid.length - 1; i >= 0; i--) {
    const e = valid[i] as TimelineEvent;
    if (seen.has(e.id) || marked.has(e.id)) continue;
    const notice = eventToNotice(e);
    if (notice) {
      out.notices.push(notice);
      out.seen.push(e.id);
      marked.add(e.id);
    }
  }
  const newest = valid[0];
  if (newest) {
    out.cursor = newest.id;
    out.working = WORKING.has(newest.type) ? true : IDLE.has(newest.type) ? false : null;
    const p = isObject(newest.payload) ? newest.payload : {};
    out.input = typeof p.input === "string" ? p.input : "";
  }
  return out;
}

/** Replayed events (oldest first) go newest first in front of the cache; later copies of an id are dropped. */
export function mergeReplay<E extends { id: string }>(replayed: readonly E[], cached: readonly E[]): E[] {
  const out: E[] = [];
  const ids = new Set<string>();
  for (const e of [...replayed.slice().reverse(), ...cached]) {
    if (!isObject(e) || typeof e.id !== "string" || ids.has(e.id)) continue;
    ids.add(e.id);
    out.push(e);
  }
  return out;
}

/** The pending turns after a queue answer: its queued and running items, plus local optimistic turns it does not know yet. */
export function syncPendingTurns(current: readonly PendingTurn[], items: readonly unknown[], now: number): PendingTurn[] {
  const live = items
    .filter((i): i is TurnQueueItem => isObject(i) && (i.status === "queued" || i.status === "running"))
    .map((i) => pendingTurnFromQueueItem(i, now))
    .filter((p) => p.queueId !== "");
  const known = new Set(live.map((p) => p.clientId).filter((c): c is string => c !== undefined));
  const optimistic = current.filter(
    (p) => p.clientId !== undefined && p.clientId === p.queueId && p.status !== "completed" && !known.has(p.clientId),
  );
  return [...optimistic, ...live];
}

/** A client id: a random UUID, else "client-<ms>-<hex>". */
export function newClientId(c: { randomUUID?: () => string } | undefined = globalThis.crypto, now = Date.now()): string {
  if (c && typeof c.randomUUID === "function") {
    try {
      return c.randomUUID();
    } catch {
      // Insecure contexts refuse; fall through.
    }
  }
  return `client-${now}-${Math.floor(Math.random() * 0xffffffff).toString(16)}`;
}

// ---- timeline items and rows ----

export interface ToolCall {
  id: string;
  input: JsonValue | undefined;
  output: string;
  error: boolean;
}

export type TimelineItem =
  | { kind: "message"; key: string; message: ChatMessage }
  | { kind: "tools"; key: string; name: string; calls: ToolCall[] }
  | { kind: "dispatch"; key: string; notice: DispatchNotice };

export function buildTimelineItems(
  messages: readonly ChatMessage[],
  dispatches: readonly DispatchNotice[],
  offset = 0,
): TimelineItem[] {
  const results = new Map<string, { content: string; error: boolean }>();
  for (const m of messages) {
    if (m.role !== "user") continue;
    for (const b of blocksOf(m)) {
      if (b.type === "tool_result" && typeof b.tool_use_id === "string") {
        results.set(b.tool_use_id, { content: typeof b.content === "string" ? b.content : "", error: b.is_error === true });
      }
    }
  }
  const items: TimelineItem[] = [];
  let group: Extract<TimelineItem, { kind: "tools" }> | null = null;
  messages.forEach((m, i) => {
    const key = `${offset + i}-${timestampOf(m)}`;
    const blocks = blocksOf(m);
    if (m.role === "user" || m.role !== "assistant") {
      if (m.role === "user" && blocks.length > 0 && blocks.every((b) => b.type === "tool_result")) return;
      items.push({ kind: "message", key: `m${key}`, message: m });
      group = null;
      return;
    }
    if (blocks.some((b) => b.type !== "tool_use")) {
      items.push({ kind: "message", key: `m${key}`, message: m });
      group = null;
    }
    blocks.forEach((b, j) => {
      if (b.type !== "tool_use") {
        group = null;
        return;
      }
      const name = typeof b.name === "string" ? b.name : "";
      const id = typeof b.id === "string" ? b.id : "";
      const r = results.get(id);
      const call: ToolCall = { id, input: b.input, output: r?.content ?? "", error: r?.error ?? false };
      if (group && group.name === name) group.calls.push(call);
      else {
        group = { kind: "tools", key: `t${key}-${j}`, name, calls: [call] };
        items.push(group);
      }
    });
  });
  dispatches.forEach((d, i) => items.push({ kind: "dispatch", key: `d${i}`, notice: d }));
  return items;
}

export type ChatRowModel =
  | { kind: "more"; key: string; hidden: number }
  | { kind: "empty"; key: string }
  | { kind: "item"; key: string; item: TimelineItem }
  | { kind: "thinking"; key: string; text: string }
  | { kind: "tool"; key: string; tool: LiveTool }
  | { kind: "live"; key: string; text: string; last: boolean }
  | { kind: "typing"; key: string };

export interface RowInput {
  items: readonly TimelineItem[];
  hidden: number;
  thinking: string | null;
  tools: readonly LiveTool[];
  live: readonly LiveMessage[];
  pendingCount: number;
  loading: boolean;
}

export function buildRows(x: RowInput): ChatRowModel[] {
  const rows: ChatRowModel[] = [];
  if (x.hidden > 0) rows.push({ kind: "more", key: "more", hidden: x.hidden });
  const thinking = x.thinking ?? "";
  if (x.items.length === 0 && thinking === "" && x.tools.length === 0 && x.live.length === 0 && x.pendingCount === 0) {
    rows.push({ kind: "empty", key: "empty" });
  }
  for (const item of x.items) rows.push({ kind: "item", key: item.key, item });
  if (thinking !== "") rows.push({ kind: "thinking", key: "thinking", text: thinking });
  for (const tool of x.tools) rows.push({ kind: "tool", key: `tool-${tool.id}`, tool });
  const shown = x.live.map((m, i) => ({ m, i })).filter(({ m }) => m.displayedText !== "");
  shown.forEach(({ m, i }, n) =>
    rows.push({ kind: "live", key: `live-${i}`, text: m.displayedText, last: n === shown.length - 1 }),
  );
  const liveText = x.live.some((m) => m.displayedText !== "" || m.receivedText !== "");
  if (x.loading && !liveText && thinking === "" && x.tools.length === 0) rows.push({ kind: "typing", key: "typing" });
  return rows;
}

export interface StreamState {
  loading: boolean;
  thinking: string | null;
  tools: readonly unknown[];
  live: readonly unknown[];
}

export const isStreaming = (s: StreamState) => s.loading || (s.thinking ?? "") !== "" || s.tools.length > 0 || s.live.length > 0;

export const shouldVirtualise = (rowCount: number, s: StreamState) => rowCount > VIRTUAL_FROM_ROWS && !isStreaming(s);

// ---- scrolling ----

export interface ScrollPin {
  pinned: boolean;
  away: boolean;
  lastOffset: number;
  showJump: boolean;
}

export const initialPin = (): ScrollPin => ({ pinned: true, away: false, lastOffset: 0, showJump: false });

export type ScrollInput =
  | { kind: "scroll"; offset: number; height: number; view: number }
  | { kind: "wheel"; deltaY: number }
  | { kind: "touch" }
  | { kind: "pin" };

export function scrollPin(s: ScrollPin, e: ScrollInput): ScrollPin {
  switch (e.kind) {
    case "scroll": {
      const d = e.height - e.offset - e.view;
      const next = { ...s, lastOffset: e.offset, showJump: d > JUMP_BUTTON_PX };
      if (d < NEAR_BOTTOM_PX) return { ...next, pinned: true, away: false };
      if (s.lastOffset - e.offset > 2 || s.away) return { ...next, pinned: false };
      return next;
    }
    case "wheel":
      return e.deltaY < 0 ? { ...s, pinned: false, away: true } : s;
    case "touch":
      return { ...s, pinned: false, away: true };
    case "pin":
      return { ...s, pinned: true, away: false };
  }
}

// ---- small texts ----

export function pendingCounts(list: readonly PendingTurn[]): { q: number; r: number; f: number; active: number } {
  let q = 0;
  let r = 0;
  let f = 0;
  for (const p of list) {
    if (p.status === "queued") q++;
    else if (p.status === "running") r++;
    else if (p.status === "failed") f++;
  }
  return { q, r, f, active: q + r };
}

export type Tone = "active" | "warning" | "neutral";

export function statusChip(working: boolean, c: { q: number; f: number }): { value: string; tone: Tone } {
  const value = working ? t.statusRunning : c.q > 0 ? t.statusQueue : c.f > 0 ? t.statusCheck : t.statusIdle;
  return { value, tone: working ? "active" : c.f > 0 ? "warning" : "neutral" };
}

export function workChip(c: { q: number; r: number; f: number }, todoCount: number): { value: string; tone: Tone } {
  const busy = c.r > 0 || c.q > 0 || c.f > 0;
  const work = busy ? t.workCounts(c.r, c.q, c.f) : t.workNone;
  return {
    value: todoCount > 0 ? `${todoCount} todo · ${work}` : work,
    tone: c.f > 0 ? "warning" : c.r > 0 ? "active" : "neutral",
  };
}

export function eventsChip(liveCount: number, lastLiveAt: number): { value: string; tone: Tone } {
  if (liveCount > 0) return { value: `${liveCount} live`, tone: "active" };
  return { value: lastLiveAt > 0 ? "sync" : t.statusIdle, tone: "neutral" };
}

/**
 * The provider and model that answer an agent without a provider of its own,
 * when the daemon serves with other ones than the settings name (the demo's
 * stub, a -provider flag); null when the settings tell the truth. A daemon
 * that differs only in a name (an OpenAI-compatible provider served as
 * "openai" with the settings' model) counts as following them.
 */
export function servingOverride(
  settings: Settings | undefined,
  status: Pick<DaemonStatus, "provider" | "model"> | undefined,
): { provider: string; model: string } | null {
  const provider = status?.provider ?? "";
  if (provider === "") return null;
  const model = status?.model ?? "";
  const chosen = settings?.provider ?? "";
  const chosenModel = (chosen !== "" ? settings?.models?.[chosen] : "") || settings?.model || "";
  if (provider === chosen || (model !== "" && model === chosenModel)) return null;
  return { provider, model };
}

/** The daemon answers with its scripted stand-in, not a model. */
export const isDemo = (status: Pick<DaemonStatus, "provider"> | undefined) => status?.provider === "stub";

export function providerChip(
  agent: Pick<Agent, "provider" | "model_override"> | undefined,
  settings: Settings | undefined,
  status?: Pick<DaemonStatus, "provider" | "model">,
): { label: string; value: string } {
  const serving = agent?.provider ? null : servingOverride(settings, status);
  if (serving) return { label: serving.provider, value: agent?.model_override || serving.model || "default" };
  const label = agent?.provider || settings?.provider || "default";
  const models = settings?.models ?? {};
  let value = agent?.model_override ?? "";
  if (value === "") {
    if (label === settings?.provider) value = models[label] || settings?.model || "";
    else value = models[label] ?? "";
  }
  if (value === "") value = label.includes("cli") ? "CLI session" : "default";
  return { label, value };
}

/** "-", "방금", "n분 전", "n시간 전", "n일 전", else the date. */
export function relativeTime(moment: number | string | null | undefined, now: number): string {
  const at = parseMoment(moment);
  if (!Number.isFinite(at)) return "-";
  if (Math.max(0, (now - at) / 1000) >= 7 * 86400) return new Date(at).toLocaleDateString("ko-KR");
  return shortRelativeTime(moment, now);
}

export function inputSummary(input: unknown): string {
  if (input === undefined || input === null) return "";
  let text: string;
  if (typeof input === "string") text = input;
  else {
    try {
      text = JSON.stringify(input) ?? String(input);
    } catch {
      text = String(input);
    }
  }
  return text.length > 80 ? text.slice(0, 80) + "…" : text;
}

/** The collapsed group's preview of its outputs. */
export function toolPreview(outputs: readonly string[]): string {
  let preview = "";
  for (const out of outputs) {
    if (preview.length >= PREVIEW_CHARS) break;
    if (out === "") continue;
    const room = PREVIEW_CHARS - preview.length;
    const excerpt = out.slice(0, PREVIEW_READ_CHARS).replace(/^\s+/, "").replace(/\s+/g, " ").trimEnd().slice(0, room);
    if (excerpt === "") continue;
    preview = preview === "" ? excerpt : `${preview} ${excerpt}`;
  }
  return preview.length >= PREVIEW_CHARS ? preview.slice(0, PREVIEW_CHARS) + "…" : preview;
}

export function toolHeaderSummary(outputs: readonly string[]): string {
  if (outputs.every((o) => o === "")) return "";
  const total = outputs.reduce((n, o) => n + o.length, 0);
  return `${total.toLocaleString("en-US")}${t.chars}${toolPreview(outputs)}`;
}

export const cutResult = (content: string) => content.slice(0, BUBBLE_RESULT_CHARS);

export { statusLabel } from "@/lib/taskStatus";

export type PillColour = "blue" | "emerald" | "destructive" | "grey" | "sky" | "muted";

export function pillColour(status: string): PillColour {
  if (status === "running") return "blue";
  if (status === "completed" || status === "merged") return "emerald";
  if (status === "failed" || status === "checks_failed") return "destructive";
  if (status === "cancelled" || status === "closed" || status === "cleaned") return "grey";
  if (status === "queued" || status === "created" || status === "assigned") return "sky";
  return "muted";
}

export function workspaceName(workspace: string | undefined): string {
  const text = (workspace ?? "").trim();
  if (text === "") return "workspace";
  const parts = text.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? text;
}

// ---- inspector artifacts ----

export interface Artifact {
  id: string;
  kind: "agent-task" | "pr-task";
  title: string;
  meta: string;
  status: string;
  detail: string;
  link?: string;
  updatedAt: number;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function buildArtifacts(
  tasks: readonly AgentTask[],
  prs: readonly WorkerPRTask[],
): { artifacts: Artifact[]; pr: WorkerPRTask | undefined } {
  const out: Artifact[] = [];
  for (const task of tasks) {
    if (!isObject(task)) continue;
    const result = isObject(task.result_payload) ? task.result_payload : {};
    const issues = idList(result.created_issue_ids);
    const detail =
      issues.length > 0
        ? t.createdIssuesShort + issues.join(", ")
        : text(result.summary).trim() || text(task.error) || text(task.blocked_reason) || text(task.reason) || text(task.goal);
    out.push({
      id: `agent-task:${text(task.id)}`,
      kind: "agent-task",
      title: text(task.title) || text(task.id),
      meta: taskTypeLabel(text(task.type)),
      status: text(task.status),
      detail,
      updatedAt: Date.parse(text(task.updated_at)) || 0,
    });
  }
  for (const pr of prs) {
    if (!isObject(pr)) continue;
    const files = Array.isArray(pr.changed_files) ? pr.changed_files : [];
    const fileText = files.length === 0 ? "" : files.length === 1 ? String(files[0]) : t.changedFiles(files.length);
    const a: Artifact = {
      id: `pr-task:${text(pr.id)}`,
      kind: "pr-task",
      title: text(pr.title) || text(pr.branch) || text(pr.id),
      meta: typeof pr.pr_number === "number" && pr.pr_number > 0 ? `PR #${pr.pr_number}` : text(pr.branch) || t.noBranch,
      status: text(pr.status),
      detail: text(pr.summary) || text(pr.error) || fileText,
      updatedAt: Date.parse(text(pr.updated_at)) || 0,
    };
    if (text(pr.pr_url) !== "") a.link = text(pr.pr_url);
    out.push(a);
  }
  out.sort((a, b) => b.updatedAt - a.updatedAt);
  return { artifacts: out.slice(0, 6), pr: prs.find((p) => isObject(p) && text(p.pr_url) !== "") };
}

export function todoProgress(todos: readonly TodoItem[]): { percent: number; all: boolean } {
  const done = todos.filter((x) => x.status === "completed").length;
  return {
    percent: todos.length === 0 ? 0 : Math.round((done * 100) / todos.length),
    all: todos.length > 0 && done === todos.length,
  };
}
