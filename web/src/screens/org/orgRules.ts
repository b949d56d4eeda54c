// The organisation chart's rules as pure functions: the chart model, the
// context menu's items, the connector borders and the card tooltip.
import type { Agent, Department } from "@/api/types";
import { orgKo as k } from "./strings";

export const EXECUTIVE_CLASSES = new Set(["cto", "cmo", "cfo", "coo", "cpo"]);

const text = (v: unknown) => (typeof v === "string" ? v : "");

export interface OrgGroup {
  /** The collapse map's key: the department id, "freelancer" for the freelancers. */
  key: string;
  /** The department id; "" for the freelancers. */
  id: string;
  name: string;
  icon: string;
  leadID: string | null;
  members: Agent[];
}

export interface OrgChart {
  ceo: Agent | null;
  groups: OrgGroup[];
  agentsByID: Map<string, Agent>;
}

export const FREELANCER_KEY = "freelancer";

const isExecutive = (a: Agent) => EXECUTIVE_CLASSES.has(text(a.class));
// A creation time the daemon left out or garbled sorts last.
const createdAt = (a: Agent) => {
  const t = Date.parse(text(a.created_at));
  return Number.isFinite(t) ? t : Number.POSITIVE_INFINITY;
};

/** Executives first, then active before fired, then oldest first. */
function sortBucket(list: Agent[]): Agent[] {
  const keyed = list.map((a, i) => ({ a, i, exec: isExecutive(a) ? 0 : 1, fired: a.archived === true ? 1 : 0, t: createdAt(a) }));
  keyed.sort((x, y) => x.exec - y.exec || x.fired - y.fired || (x.t === y.t ? 0 : x.t < y.t ? -1 : 1) || x.i - y.i);
  return keyed.map((e) => e.a);
}

export function buildOrgChart(agents: readonly Agent[], departments: readonly Department[]): OrgChart {
  const ceo = agents.find((a) => text(a.class) === "ceo") ?? null;
  const buckets = new Map<string, Agent[]>();
  for (const a of agents) {
    if (a === ceo) continue;
    const dept = text(a.department_id);
    const bucket = buckets.get(dept);
    if (bucket) bucket.push(a);
    else buckets.set(dept, [a]);
  }
  const groups: OrgGroup[] = departments.map((d) => ({
    key: d.id,
    id: d.id,
    name: text(d.name),
    icon: text(d.icon),
    leadID: text(d.lead_agent_id) || null,
    members: sortBucket(buckets.get(d.id) ?? []),
  }));
  groups.push({
    key: FREELANCER_KEY,
    id: "",
    name: k.freelancers,
    icon: "",
    leadID: null,
    members: sortBucket(buckets.get("") ?? []),
  });
  return { ceo, groups, agentsByID: new Map(agents.map((a) => [a.id, a])) };
}

/** The open group's lead card (looked up among all agents) and the other members. */
export function groupLayout(group: OrgGroup, agentsByID: ReadonlyMap<string, Agent>): { lead: Agent | null; rest: Agent[] } {
  const lead = group.leadID ? (agentsByID.get(group.leadID) ?? null) : null;
  return { lead, rest: lead ? group.members.filter((m) => m.id !== lead.id) : group.members };
}

export type MenuItem =
  | { kind: "chat"; label: string }
  | { kind: "lead"; label: string; deptID: string }
  | { kind: "move"; label: string; deptID: string }
  | { kind: "restore"; label: string }
  | { kind: "fire"; label: string }
  | { kind: "gap" };

export const deptLabel = (icon: string, name: string) => (icon ? `${icon} ${name}` : name);

/** The context menu of one agent, in display order. */
export function contextMenuItems(agent: Agent, departments: readonly Department[], isCeo: boolean): MenuItem[] {
  const items: MenuItem[] = [{ kind: "chat", label: k.menuChat }];
  if (isCeo) return items;
  const own = text(agent.department_id);
  if (own !== "") items.push({ kind: "lead", label: k.menuLead, deptID: own });
  items.push({ kind: "gap" });
  for (const d of departments) {
    if (d.id === own) continue;
    items.push({ kind: "move", label: `→ ${deptLabel(text(d.icon), text(d.name))} ${k.menuMoveSuffix}`, deptID: d.id });
  }
  if (own !== "") items.push({ kind: "move", label: k.menuToFreelancers, deptID: "" });
  items.push({ kind: "gap" });
  items.push(agent.archived === true ? { kind: "restore", label: k.restore } : { kind: "fire", label: k.fire });
  return items;
}

/** Which halves of a group's connector row carry the top border. */
export function connectorBorders(index: number, count: number): { left: boolean; right: boolean } {
  if (count <= 1) return { left: false, right: false };
  return { left: index > 0, right: index < count - 1 };
}

export function cardTitle(agent: Agent, lead: boolean): string {
  let out = `${text(agent.name)} (${text(agent.class)})`;
  if (lead) out += k.titleLead;
  if (agent.archived === true) out += k.titleFired;
  return out;
}

export const activeCount = (agents: readonly Agent[]) => agents.filter((a) => a.archived !== true).length;

/** A drop's move, or null when the target is the agent's own group or no group. */
export function dropMove(
  agentID: string | undefined,
  currentDept: string | undefined,
  targetDept: string | undefined,
): { agentID: string; deptID: string } | null {
  if (agentID === undefined || targetDept === undefined) return null;
  if ((currentDept ?? "") === targetDept) return null;
  return { agentID, deptID: targetDept };
}
