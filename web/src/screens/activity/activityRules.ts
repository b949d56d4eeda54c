// The activity feed's rules: what an event looks like, its one-line summary,
// how long ago it happened, and how fetched and live items become one feed.
import type { Agent, Department, JsonObject } from "@/api/types";
import type { LiveEvent } from "@/events/hub";
import { eventsCatalog } from "@/lib/catalog";
import { ko } from "@/strings/ko";

/** An item as the feed shows it; fetched items carry the daemon's fields, live ones fewer. */
export interface FeedItem {
  id: string;
  type: string;
  tenant_id: string;
  actor_id?: string;
  actor_name?: string;
  actor_avatar?: string;
  payload: unknown;
  at: string;
  live?: boolean;
  /** Live items: the event's own tenant and time, to find its record in a later fetch. */
  event?: { tenant: string; at: string };
}

export const LIVE_LIMIT = 50;
export const FEED_LIMIT = 200;

export interface EventLook {
  icon: string;
  label: string;
  color: string;
}

const looks = new Map(eventsCatalog.events.map((e) => [e.type, { icon: e.icon, label: e.label, color: e.color }]));

export const isCatalogType = (type: string) => looks.has(type);

export function eventLook(type: string): EventLook {
  return looks.get(type) ?? { icon: "◆", label: type, color: "text-muted-foreground" };
}

const isObject = (v: unknown): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);
/** The payload as an object; anything else reads as having no fields. */
export const payloadOf = (item: Pick<FeedItem, "payload">): JsonObject => (isObject(item.payload) ? item.payload : {});

// The first of the fields that is present; the empty text counts as present.
function first(p: JsonObject, ...keys: string[]): string | undefined {
  for (const k of keys) {
    const v = p[k];
    if (typeof v === "string") return v;
    if (typeof v === "number" || typeof v === "boolean") return String(v);
  }
  return undefined;
}

const chars = (text: string, n: number) => Array.from(text).slice(0, n).join("");

export function summaryText(type: string, payload: unknown): string {
  const p = isObject(payload) ? payload : {};
  switch (type) {
    case "agent.hired":
      return `"${first(p, "name", "agent_id") ?? ""}" (${first(p, "class", "role") ?? "—"})`;
    case "agent.fired":
    case "agent.restored":
    case "agent.hard_fired":
      return first(p, "name", "agent_id") ?? "";
    case "message.dispatched": {
      const target = first(p, "target_agent_id", "agent_id") ?? "";
      const message = chars(first(p, "message") ?? "", 60);
      if (target === "") return message;
      return message === "" ? `→ ${target}` : `→ ${target}: ${message}`;
    }
    case "turn.failed":
      return chars(first(p, "error") ?? "", 100);
    case "department.created":
    case "department.updated":
    case "department.deleted":
      // The daemon's own department events name only the department_id.
      return first(p, "name", "id", "department_id") ?? "";
    default:
      return "";
  }
}

/** "12초 전" … "3일 전", rounded down; a time that does not parse is shown as written. */
export function relativeTime(at: string, nowMs: number): string {
  const t = Date.parse(at);
  if (Number.isNaN(t)) return at;
  const seconds = Math.max(0, Math.floor((nowMs - t) / 1000));
  if (seconds < 60) return `${seconds}${ko.time.secondsAgo}`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}${ko.time.minutesAgo}`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}${ko.time.hoursAgo}`;
  return `${Math.floor(hours / 24)}${ko.time.daysAgo}`;
}

/**
 * A live item from a hub event, or null for a type the catalogue lacks.
 * Live ids have their own "live-" space so they never meet the daemon's.
 */
export function liveItemFrom(event: LiveEvent, n: number, arrivedAt: string): FeedItem | null {
  if (!isCatalogType(event.type)) return null;
  const agentId = first(event.payload, "agent_id");
  return {
    id: `live-${n}`,
    type: event.type,
    // Turn events name their agent only as the event's tenant.
    tenant_id: agentId || event.tenant_id || "",
    payload: event.payload,
    at: arrivedAt,
    live: true,
    event: { tenant: event.rawTenant, at: event.at },
  };
}

/** The live list with one more item: newest first, at most 50. */
export const withLive = (live: FeedItem[], item: FeedItem): FeedItem[] => [item, ...live].slice(0, LIVE_LIMIT);

const eventIdOf = (item: FeedItem): string | undefined => {
  const v = payloadOf(item).event_id;
  return typeof v === "string" && v !== "" ? v : typeof v === "number" ? String(v) : undefined;
};

// JSON with object keys sorted, so one payload reads the same from the stream and the ring.
const canonical = (v: unknown): string =>
  Array.isArray(v)
    ? `[${v.map(canonical).join(",")}]`
    : isObject(v)
      ? `{${Object.keys(v)
          .sort()
          .map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`)
          .join(",")}}`
      : (JSON.stringify(v) ?? "null");

// Events without a timeline record are known by type, tenant, payload and the
// second they happened in (the ring keeps whole seconds).
function recordKey(type: string, tenant: string, at: string, payload: unknown): string | undefined {
  const t = Date.parse(at);
  if (Number.isNaN(t)) return undefined;
  return `${type}\n${tenant}\n${Math.floor(t / 1000)}\n${canonical(isObject(payload) ? payload : {})}`;
}
const liveKey = (l: FeedItem) => (l.event ? recordKey(l.type, l.event.tenant, l.event.at, l.payload) : undefined);

export type DepartmentFilter = { kind: "all" } | { kind: "none" } | { kind: "department"; id: string };
export interface FeedFilters {
  department: DepartmentFilter;
  /** "" for all agents. */
  agent: string;
}
export const ALL_FILTERS: FeedFilters = { department: { kind: "all" }, agent: "" };

export const agentKey = (item: FeedItem) => item.actor_id || item.tenant_id || "";

function departmentMatches(filter: DepartmentFilter, department: string): boolean {
  if (filter.kind === "all") return true;
  if (filter.kind === "none") return department === "";
  return department === filter.id;
}

/** The live items whose events are not in the fetch yet: by timeline record, else by what the event says. */
function notFetched(live: FeedItem[], fetched: FeedItem[]): FeedItem[] {
  const records = new Set(fetched.map(eventIdOf).filter((v): v is string => v !== undefined));
  const others = new Map<string, number>();
  for (const f of fetched) {
    if (eventIdOf(f) !== undefined) continue;
    const key = recordKey(f.type, f.tenant_id, f.at, f.payload);
    if (key !== undefined) others.set(key, (others.get(key) ?? 0) + 1);
  }
  // Oldest first, so two like events in one second each meet their own record.
  const kept = [...live].reverse().filter((l) => {
    const id = eventIdOf(l);
    if (id !== undefined) return !records.has(id);
    const key = liveKey(l);
    const left = key === undefined ? 0 : (others.get(key) ?? 0);
    if (left === 0) return true;
    others.set(key!, left - 1);
    return false;
  });
  return kept.reverse();
}

/**
 * Live items first, then the fetched ones; a live item whose event has come
 * back in the fetch gives way to that record, later repeats of an id are
 * dropped, 200 at most, then the filters.
 */
export function composeFeed(live: FeedItem[], fetched: FeedItem[], filters: FeedFilters, agents: Agent[]): FeedItem[] {
  const seen = new Set<string>();
  const out: FeedItem[] = [];
  for (const item of [...notFetched(live, fetched), ...fetched]) {
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(item);
    if (out.length === FEED_LIMIT) break;
  }
  const departmentOf = new Map(agents.map((a) => [a.id, a.department_id ?? ""]));
  return out.filter((item) => {
    const key = agentKey(item);
    if (filters.agent !== "" && key !== filters.agent) return false;
    return departmentMatches(filters.department, key === "" ? "" : (departmentOf.get(key) ?? ""));
  });
}

/** The agents the left column lists under a department filter. */
export function agentsForFilter(agents: Agent[], filter: DepartmentFilter): Agent[] {
  return agents.filter((a) => !a.archived && departmentMatches(filter, a.department_id ?? ""));
}

/** Fetched answers as feed items; entries that are not objects are skipped. */
export function fetchedItems(answer: unknown): FeedItem[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(isObject).map((r) => ({
    id: String(r.id ?? ""),
    type: typeof r.type === "string" ? r.type : "",
    tenant_id: typeof r.tenant_id === "string" ? r.tenant_id : "",
    actor_id: typeof r.actor_id === "string" ? r.actor_id : "",
    actor_name: typeof r.actor_name === "string" ? r.actor_name : "",
    actor_avatar: typeof r.actor_avatar === "string" ? r.actor_avatar : "",
    payload: r.payload,
    at: typeof r.at === "string" ? r.at : "",
  }));
}

/** The payload as indented JSON, or "" when there is nothing to show. */
export function payloadJson(payload: unknown): string {
  if (payload === undefined || payload === null || payload === "") return "";
  if (isObject(payload) && Object.keys(payload).length === 0) return "";
  if (Array.isArray(payload) && payload.length === 0) return "";
  return JSON.stringify(payload, null, 2);
}

export const selectValue = (f: DepartmentFilter) => (f.kind === "department" ? `department:${f.id}` : f.kind);
export function filterOfValue(value: string, departments: Department[]): DepartmentFilter {
  if (value.startsWith("department:")) {
    const id = value.slice("department:".length);
    if (departments.some((d) => d.id === id)) return { kind: "department", id };
  }
  return value === "none" ? { kind: "none" } : { kind: "all" };
}
