// Pure rules of the agent workspace tabs (instructions, memory, tools, runs):
// kept apart from the components so the case tables can drive them.
import type { AgentRun, InstructionFileKey, Instructions, ToolInfo } from "@/api/types";
import { agentKo } from "../strings";

const g = agentKo.toolGroups;
const t = agentKo.runs;

export const INSTRUCTION_FILES: readonly { key: InstructionFileKey; label: string; entry?: boolean }[] = [
  { key: "agents", label: "AGENTS.md", entry: true },
  { key: "workflow", label: "WORKFLOW.md" },
  { key: "heartbeat", label: "HEARTBEAT.md" },
  { key: "soul", label: "SOUL.md" },
  { key: "tools", label: "TOOLS.md" },
];

/** "yyyymmdd-hhmmss" as "yy-mm-dd hh:mm:ss UTC"; anything else unchanged. */
export function versionLabel(version: string): string {
  if (typeof version !== "string" || version.length !== 15 || version[8] !== "-") return String(version ?? "");
  const v = version;
  return `${v.slice(2, 4)}-${v.slice(4, 6)}-${v.slice(6, 8)} ${v.slice(9, 11)}:${v.slice(11, 13)}:${v.slice(13, 15)} UTC`;
}

/** UTF-8 bytes of a text, the unit the daemon reports backup sizes in. */
export function byteSize(text: string): number {
  return new TextEncoder().encode(text ?? "").length;
}

export interface InstructionsForm {
  mode: "managed" | "external";
  root: string;
  files: Record<InstructionFileKey, string>;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The form an answer fills: a mode other than "external" is managed, missing files are empty. */
export function formFromAnswer(a: Partial<Instructions> | null | undefined): InstructionsForm {
  const mode = a?.mode === "external" ? "external" : "managed";
  const files = {} as Record<InstructionFileKey, string>;
  for (const f of INSTRUCTION_FILES) files[f.key] = text(a?.files?.[f.key]);
  return { mode, root: mode === "external" ? text(a?.root) : "", files };
}

export function instructionsDirty(form: InstructionsForm, answer: Partial<Instructions> | null | undefined): boolean {
  const base = formFromAnswer(answer);
  if (INSTRUCTION_FILES.some((f) => form.files[f.key] !== base.files[f.key])) return true;
  if (form.mode !== base.mode) return true;
  return form.mode === "external" && form.root !== text(answer?.root);
}

/** The body of a save: the trimmed root in external mode, "" in managed mode. */
export function instructionsBody(form: InstructionsForm): Instructions {
  return { mode: form.mode, root: form.mode === "external" ? form.root.trim() : "", files: { ...form.files } };
}

// --- tools -------------------------------------------------------------------

export const TOOL_GROUPS = [
  g.file,
  g.agent,
  g.team,
  g.issue,
  g.goal,
  g.instructions,
  g.memory,
  g.routine,
  g.todos,
  g.meta,
  g.classes,
  g.system,
  g.mcp,
  g.other,
] as const;
export type ToolGroup = (typeof TOOL_GROUPS)[number];

const BY_LAST_PART: Record<string, ToolGroup> = {
  file: g.file,
  search: g.file,
  history: g.file,
  agent: g.agent,
  agents: g.agent,
  create: g.team,
  department: g.team,
  departments: g.team,
  issue: g.issue,
  issues: g.issue,
  goal: g.goal,
  goals: g.goal,
  instructions: g.instructions,
  memory: g.memory,
  remember: g.memory,
  routine: g.routine,
  routines: g.routine,
  todos: g.todos,
  audit: g.meta,
  log: g.meta,
  help: g.meta,
  self: g.meta,
  tools: g.meta,
  classes: g.classes,
};

export function toolGroup(name: string): ToolGroup {
  const n = text(name);
  if (n.startsWith("mcp__")) return g.mcp;
  if (n === "bash") return g.system;
  const last = n.slice(n.lastIndexOf("_") + 1);
  return Object.prototype.hasOwnProperty.call(BY_LAST_PART, last) ? BY_LAST_PART[last]! : g.other;
}

/** Groups in their fixed order, empty ones left out, tools in the answer's order. */
export function groupTools(tools: readonly ToolInfo[]): { group: ToolGroup; tools: ToolInfo[] }[] {
  const by = new Map<ToolGroup, ToolInfo[]>();
  for (const t of tools) {
    if (typeof t !== "object" || t === null) continue;
    const g = toolGroup(t.name);
    by.set(g, [...(by.get(g) ?? []), t]);
  }
  return TOOL_GROUPS.filter((g) => by.has(g)).map((g) => ({ group: g, tools: by.get(g)! }));
}

// --- runs --------------------------------------------------------------------

export const RUNS_PAGE = 50;
export const ACTIVE_PAGE = 20;

export const STATUS_FILTERS = [
  { label: t.filters.all, value: "all" },
  { label: t.filters.active, value: "active" },
  { label: t.filters.completed, value: "completed" },
  { label: t.filters.failed, value: "failed" },
  { label: t.filters.cancelled, value: "cancelled" },
] as const;

export const SORTS = [
  { label: t.sorts.newest, value: "started_at_desc" },
  { label: t.sorts.oldest, value: "started_at_asc" },
  { label: t.sorts.status, value: "status" },
] as const;

const ERROR_KINDS: Record<string, string> = t.errorKinds;

export const errorKindLabel = (kind: string) =>
  Object.prototype.hasOwnProperty.call(ERROR_KINDS, kind) ? ERROR_KINDS[kind]! : text(kind);

/** The next page's `before`: the last id of a full page, else none (the list ends). */
export function nextRunsCursor(page: readonly AgentRun[] | null | undefined): string | undefined {
  if (!Array.isArray(page) || page.length < RUNS_PAGE) return undefined;
  const last = page[page.length - 1];
  return last && typeof last.id === "string" && last.id !== "" ? last.id : undefined;
}

export type RunTone = "plain" | "primary" | "outline" | "red";
export function runStatusBadge(status: string): { label: string; tone: RunTone } {
  if (status === "completed") return { label: t.status.completed, tone: "plain" };
  if (status === "running" || status === "queued" || status === "streaming") return { label: status, tone: "primary" };
  if (status === "cancelled") return { label: t.status.cancelled, tone: "outline" };
  return { label: t.status.failed, tone: "red" };
}

export function queueCell(r: Pick<AgentRun, "status" | "queue_position">): string {
  if (r.status === "queued") return r.queue_position ? `#${r.queue_position}` : t.waiting;
  if (r.status === "running" || r.status === "streaming") return t.running;
  return "-";
}

export function runPreview(r: Partial<Pick<AgentRun, "output" | "input" | "error">>): string {
  return text(r.output) || text(r.input) || text(r.error) || t.empty;
}

export type SourceCell = { kind: "legacy" } | { kind: "text"; text: string };
export function sourceCell(source: string): SourceCell {
  if (source === "legacy_turn") return { kind: "legacy" };
  return { kind: "text", text: !source || source === "user" ? t.run : text(source) };
}

export function activeSummary(runs: readonly AgentRun[]): {
  running: number;
  queued: number;
  next: { position: number; preview: string } | null;
} {
  const list = runs.filter((r) => typeof r === "object" && r !== null);
  const running = list.filter((r) => r.status === "running" || r.status === "streaming").length;
  const waiting = list.filter((r) => r.status === "queued");
  const pos = (r: AgentRun) => (r.queue_position ? r.queue_position : 9999);
  let next: AgentRun | undefined;
  for (const r of waiting) if (!next || pos(r) < pos(next)) next = r;
  return {
    running,
    queued: waiting.length,
    next: next ? { position: pos(next), preview: runPreview(next).slice(0, 80) } : null,
  };
}

/** Korean digit grouping; a missing count is 0. */
export const tokens = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0).toLocaleString("ko-KR");

/** Korean local date-time, or the raw text when it is no date. */
export function localDateTime(moment: string | undefined): string {
  const at = Date.parse(text(moment));
  return Number.isFinite(at) ? new Date(at).toLocaleString("ko-KR") : text(moment);
}

// --- MCP access ----------------------------------------------------------------

/** null or an empty list lets the agent use every server. */
export type McpChoice = string[] | null;

export const mcpServerOn = (choice: McpChoice, server: string) => !choice || choice.length === 0 || choice.includes(server);

/** Toggling from "all" starts an explicit list of the other servers; the last one off means all again. */
export function toggleMcp(choice: McpChoice, all: readonly string[], server: string): string[] {
  const base = choice && choice.length > 0 ? choice : [...all];
  return base.includes(server) ? base.filter((s) => s !== server) : [...base, server];
}

export function mcpDirty(stored: McpChoice, local: McpChoice): boolean {
  if (stored === null && local === null) return false;
  if (stored === null || local === null) return true;
  if (stored.length !== local.length) return true;
  return local.some((s) => !stored.includes(s));
}

/** The stored list as the tab reads it: anything but a list of texts is null. */
export const storedMcp = (v: unknown): McpChoice =>
  Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : null;

// --- configuration ---------------------------------------------------------------

/** The red warning under the backend select, or "" when the key is there or not needed. */
export function missingKeyWarning(
  backend: string,
  settings: { provider?: string; api_key?: unknown; keys?: Record<string, unknown> | null } | null | undefined,
  configured: (secret: unknown) => boolean,
  isCli: (id: string) => boolean,
): string {
  if (!backend || isCli(backend) || !settings || backend === "local") return "";
  const keys = settings.keys && typeof settings.keys === "object" ? settings.keys : {};
  let secret: unknown;
  if (Object.prototype.hasOwnProperty.call(keys, backend)) secret = keys[backend];
  else if (backend === settings.provider) secret = settings.api_key;
  if (configured(secret)) return "";
  return agentKo.config.missingKey(backend);
}

export { modelChoices } from "@/lib/catalog";

/** The tags text split at commas, trimmed, empty ones dropped. */
export const parseTags = (text: string) =>
  text
    .split(",")
    .map((s) => s.trim())
    .filter(Boolean);

/** The confidence text read as a number clamped to 0.1..1, else the page's current one. */
export function parseConfidence(text: string, current: unknown): number {
  const t = text.trim();
  const v = t === "" ? NaN : Number(t);
  if (!Number.isFinite(v)) return typeof current === "number" && Number.isFinite(current) ? current : 1;
  return Math.min(1, Math.max(0.1, v));
}

/** The confidence shown when a page is loaded: 1 when it is 0 or missing. */
export function confidenceText(v: unknown): string {
  const n = typeof v === "number" ? v : Number(v);
  return Number.isFinite(n) && n !== 0 ? String(n) : "1";
}

export const tagsText = (tags: unknown) =>
  Array.isArray(tags) ? tags.filter((t): t is string => typeof t === "string").join(", ") : "";
