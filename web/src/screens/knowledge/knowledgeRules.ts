// The knowledge screen's rules, apart from React so tables can test them.
import type { KnowledgeStatus } from "@/api/types";

export const FAST_POLL_MS = 2_000;
export const SLOW_POLL_MS = 30_000;

const CAP_LINE = /Skipped graph\.html: Graph has (\d+) nodes - too large for HTML viz/;

/** The node count of the builder's "too large for the viewer" line, or null. */
export function capNodeCount(output: unknown): number | null {
  if (typeof output !== "string") return null;
  const m = CAP_LINE.exec(output);
  return m ? Number(m[1]) : null;
}

/** Above the viewer cap the graph stays stale for good, so polling fast would never end. */
export function pollInterval(status: Partial<KnowledgeStatus> | undefined): number {
  if (!status || status.dirty !== true) return SLOW_POLL_MS;
  return capNodeCount(status.last_rebuild_output) === null ? FAST_POLL_MS : SLOW_POLL_MS;
}

/** The version of the graph page to show: null without a graph; the graph's
 *  time when the daemon gives one; else one time-based version, kept while the
 *  graph stays available so the page is fetched once, not on every poll. */
export function frameVersion(status: Partial<KnowledgeStatus> | undefined, previous: string | null, now: number): string | null {
  if (!status || status.graph_available !== true) return null;
  const at = status.graph_updated_at;
  if (typeof at === "string" && at !== "") return at;
  if (previous !== null && previous.startsWith("t")) return previous;
  return `t${now}`;
}

export const frameAddress = (version: string) =>
  `/weftmap/graph.html?v=${encodeURIComponent(version.startsWith("t") ? version.slice(1) : version)}`;

/** Up to four tags; anything but a list of texts shows none. */
export function tagChips(tags: unknown): string[] {
  if (!Array.isArray(tags)) return [];
  return tags.filter((t): t is string => typeof t === "string" && t !== "").slice(0, 4);
}

export const countOf = (n: unknown): number => (typeof n === "number" && Number.isFinite(n) ? n : 0);

/** A local date and time, or the text itself when it does not parse. */
export function localTime(at: string): string {
  const t = Date.parse(at);
  return Number.isNaN(t) ? at : new Date(t).toLocaleString("ko-KR");
}
