// The agent list's and the hire dialog's rules as pure functions: grouping,
// selection, class search and grouping, the hire body and the request text.
import type { CreateAgentBody } from "@/api/api";
import type { Agent, CharacterClass, Department } from "@/api/types";
import { isCliProvider } from "@/lib/catalog";
import { agentsKo as k } from "./strings";

const EXECUTIVE_CLASSES = new Set(["cto", "cmo", "cfo", "coo", "cpo"]);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const lower = (v: unknown) => text(v).toLowerCase();
const time = (v: unknown, missing: number) => {
  const t = Date.parse(text(v));
  return Number.isFinite(t) ? t : missing;
};

/** Stable sort by a numeric key. */
function sortBy<T>(list: readonly T[], key: (x: T) => number): T[] {
  return list
    .map((x, i) => ({ x, i, k: key(x) }))
    .sort((a, b) => (a.k === b.k ? a.i - b.i : a.k < b.k ? -1 : 1))
    .map((e) => e.x);
}
const byCreation = (list: readonly Agent[]) => sortBy(list, (a) => time(a.created_at, Number.POSITIVE_INFINITY));

export interface AgentListGroups {
  ceo: Agent | null;
  executives: Agent[];
  departments: { department: Department; members: Agent[] }[];
  freelancers: Agent[];
  fired: Agent[];
  /** The view "에이전트 설정" in display order. */
  activeList: Agent[];
}

export function groupAgentList(agents: readonly Agent[], departments: readonly Department[]): AgentListGroups {
  const active = agents.filter((a) => a.archived !== true);
  const ceo = active.find((a) => lower(a.class) === "ceo") ?? null;
  const buckets = new Map<string, Agent[]>(departments.map((d) => [d.id, []]));
  const executives: Agent[] = [];
  const freelancers: Agent[] = [];
  for (const a of active) {
    if (a === ceo) continue;
    const dept = text(a.department_id);
    const bucket = dept !== "" ? buckets.get(dept) : undefined;
    if (dept === "" && EXECUTIVE_CLASSES.has(lower(a.class))) executives.push(a);
    else if (bucket) bucket.push(a);
    else freelancers.push(a);
  }
  const execs = [...executives].sort((x, y) => lower(x.class).localeCompare(lower(y.class)));
  const groups = departments.map((d) => ({ department: d, members: byCreation(buckets.get(d.id) ?? []) }));
  const free = byCreation(freelancers);
  // Newest fired first; a fired agent without a time counts as the oldest.
  const fired = sortBy(
    agents.filter((a) => a.archived === true),
    (a) => -time(a.archived_at, Number.NEGATIVE_INFINITY),
  );
  const activeList = [...(ceo ? [ceo] : []), ...execs, ...groups.flatMap((g) => g.members), ...free];
  return { ceo, executives: execs, departments: groups, freelancers: free, fired, activeList };
}

/** The chosen agent when it is in the view's list, else the list's first, else none. */
export function selectedAgent(list: readonly Agent[], chosenID: string | null): Agent | null {
  return list.find((a) => a.id === chosenID) ?? list[0] ?? null;
}

export const classDepartmentLabels: Record<string, string> = k.classDepartments;

export const classDepartmentLabel = (key: string) => classDepartmentLabels[key] ?? key;

export function filterClasses(classes: readonly CharacterClass[], search: string): CharacterClass[] {
  const q = search.trim().toLowerCase();
  if (q === "") return [...classes];
  return classes.filter((c) => lower(c.id).includes(q) || lower(c.label).includes(q) || lower(c.description).includes(q));
}

/** Classes by department key: the empty key first, the others in locale order of their keys. */
export function groupClasses(classes: readonly CharacterClass[]): { key: string; classes: CharacterClass[] }[] {
  const groups = new Map<string, CharacterClass[]>();
  for (const c of classes) {
    const key = text(c.department);
    const g = groups.get(key);
    if (g) g.push(c);
    else groups.set(key, [c]);
  }
  const keys = [...groups.keys()].sort((a, b) => (a === "" ? -1 : b === "" ? 1 : a.localeCompare(b)));
  return keys.map((key) => ({ key, classes: groups.get(key) ?? [] }));
}

const count = (v: unknown) => (Array.isArray(v) ? v.length : 0);

/** "도구 3개 · 권한 default · 스킬 5개" of the chosen class. */
export function classFacts(c: CharacterClass): string {
  return k.classFacts(count(c.default_tools), text(c.permission_mode), count(c.baseline_skills) + count(c.primary_skills));
}

export interface HireForm {
  name: string;
  classID: string;
  instructions: string;
  backend: string;
  model: string;
}

/**
 * The create body: texts trimmed, the default backend and empty texts left out.
 * A CLI backend takes no model (its field is hidden), so one typed before is dropped.
 */
export function hireBody(f: HireForm): CreateAgentBody {
  const body: CreateAgentBody = { name: f.name.trim(), class: f.classID };
  const instructions = f.instructions.trim();
  if (instructions !== "") body.system_prompt = instructions;
  if (f.backend !== "") body.provider = f.backend;
  const model = f.model.trim();
  if (model !== "" && !isCliProvider(f.backend)) body.model_override = model;
  return body;
}

/** The hiring request the form puts into the top agent's composer. */
export function hireRequestText(name: string, role: string): string {
  const r = role.trim();
  const n = name.trim();
  return k.hireRequest(r || k.requestRoleWord, n || k.requestDefaultName, r || k.requestDefaultRole);
}
