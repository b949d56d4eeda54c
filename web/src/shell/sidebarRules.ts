// The sidebar's rules as pure functions: pins, badges, grouping, busy flags.
import type { Agent, Department, JsonObject } from "@/api/types";
import type { LiveEvent } from "@/events/hub";

export const PINS_STORAGE_KEY = "velmar.sidebar.pinnedAgentIds.v1";

/** The stored pins: anything but a JSON array of non-empty strings counts as none; duplicates keep the first. */
export function parsePins(raw: string | null): string[] {
  if (raw === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const v of value) if (typeof v === "string" && v !== "" && !out.includes(v)) out.push(v);
  return out;
}

/** Unpins a pinned id, or puts an unpinned one first. */
export function togglePin(pins: readonly string[], id: string): string[] {
  return pins.includes(id) ? pins.filter((p) => p !== id) : [id, ...pins];
}

/** The pinned agents that exist and are not archived, in pin order. */
export function pinnedAgents(pins: readonly string[], agents: readonly Agent[]): Agent[] {
  const byId = new Map(agents.map((a) => [a.id, a]));
  const out: Agent[] = [];
  for (const id of pins) {
    const a = byId.get(id);
    if (a && !a.archived) out.push(a);
  }
  return out;
}

export const EXECUTIVE_CLASSES = new Set(["velmar_master", "cto", "cmo", "cfo", "coo", "cpo"]);

const lower = (v: string | undefined) => (v ?? "").toLowerCase();

/** A short label of who answers for the agent; null when neither provider nor model is set. */
export function providerBadge(agent: Pick<Agent, "provider" | "model_override">): string | null {
  const provider = agent.provider ?? "";
  const model = agent.model_override ?? "";
  if (provider === "claude-code") return "cc";
  if (provider === "codex-cli") return "cx";
  if (provider === "gemini-cli") return "gm-cli";
  const p = lower(provider);
  const m = lower(model);
  if (p === "anthropic" || m.startsWith("claude-")) return "cl";
  if (p === "openai" || m.startsWith("gpt-") || m.startsWith("o1")) return "gpt";
  if (p === "deepseek" || m.startsWith("deepseek")) return "deep";
  if (p === "gemini" || m.startsWith("gemini") || m.startsWith("gemma")) return "gm";
  if (p === "grok" || m.startsWith("grok")) return "gk";
  if (p === "local" || m.includes("llama") || m.includes("qwen")) return "loc";
  if (model === "" && provider === "") return null;
  const source = model !== "" ? model : provider;
  return source.split("-")[0]!.slice(0, 4);
}

export interface DepartmentGroup {
  department: Department;
  members: Agent[];
}

export interface SidebarGroups {
  executives: Agent[];
  departments: DepartmentGroup[];
  freelancers: Agent[];
}

const isTop = (a: Agent) => {
  const c = lower(a.class);
  return c === "ceo" || c === "velmar_master";
};

/** By creation time, oldest first; equal or unreadable times keep store order. */
export function byCreation(list: readonly Agent[]): Agent[] {
  const keyed = list.map((a, i) => ({ a, i, t: Date.parse(a.created_at ?? "") }));
  keyed.sort((x, y) => {
    if (Number.isFinite(x.t) && Number.isFinite(y.t) && x.t !== y.t) return x.t - y.t;
    return x.i - y.i;
  });
  return keyed.map((k) => k.a);
}

export function groupAgents(agents: readonly Agent[], departments: readonly Department[]): SidebarGroups {
  const members = new Map<string, Agent[]>(departments.map((d) => [d.id, []]));
  const executives: Agent[] = [];
  const freelancers: Agent[] = [];
  for (const a of agents) {
    if (isTop(a)) continue;
    const dept = a.department_id ? members.get(a.department_id) : undefined;
    if (dept) dept.push(a);
    else if (EXECUTIVE_CLASSES.has(lower(a.class))) executives.push(a);
    else freelancers.push(a);
  }
  return {
    executives: byCreation(executives),
    departments: departments.map((d) => ({ department: d, members: byCreation(members.get(d.id) ?? []) })),
    freelancers: byCreation(freelancers),
  };
}

/** The master agent: the first of class velmar_master, else the first CEO. */
export function masterAgent(agents: readonly Agent[]): Agent | undefined {
  return agents.find((a) => a.class === "velmar_master") ?? agents.find((a) => a.class === "ceo");
}

/** The department's lead line, or null when the lead is not among the agents. */
export function leadLine(dept: Department, agents: readonly Agent[]): { text: string; name: string; cls: string } | null {
  const lead = dept.lead_agent_id ? agents.find((a) => a.id === dept.lead_agent_id) : undefined;
  if (!lead) return null;
  const name = displayName(lead);
  const cls = lead.class ?? "";
  const suffix = cls !== "" && cls !== "ceo" ? ` [${cls.toUpperCase()}]` : "";
  return { text: name + suffix, name, cls };
}

/** An agent without a name shows by its id. */
export const displayName = (a: Pick<Agent, "id" | "name">): string => (a.name ? a.name : a.id);

const field = (p: JsonObject, k: string): string => (typeof p[k] === "string" ? (p[k] as string) : "");

/** How an event changes the sidebar's busy flags, or null when it does not. */
export function busyChange(e: LiveEvent): { agentId: string; busy: boolean } | null {
  if (e.type === "agent.push" || e.type === "turn.started") {
    const id = field(e.payload, "agent_id") || field(e.payload, "tenant_id") || e.tenant_id;
    return id ? { agentId: id, busy: true } : null;
  }
  if (e.type === "turn.completed" || e.type === "turn.failed") {
    const id = field(e.payload, "tenant_id") || field(e.payload, "agent_id") || e.tenant_id;
    return id ? { agentId: id, busy: false } : null;
  }
  return null;
}

export const BUSY_EVENT_TYPES = new Set(["agent.push", "turn.started", "turn.completed", "turn.failed"]);
