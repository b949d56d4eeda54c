// Conversation-history rules as pure functions: the preview count and the
// runs that carry message traces.
import type { AgentRun, ContextBreakdown, MessageTraceSummary } from "@/api/types";
import { isRecord } from "@/lib/settingsSave";

export const PREVIEW_DEFAULT = 800;
export const PREVIEW_MIN = 80;
export const PREVIEW_MAX = 6000;

/** "적용": a decimal integer clamped to 80..6000; anything else 800. */
export function clampPreview(text: string): number {
  const n = Number.parseInt(text.trim(), 10);
  if (!Number.isFinite(n)) return PREVIEW_DEFAULT;
  return Math.min(PREVIEW_MAX, Math.max(PREVIEW_MIN, n));
}

/** The stored count as shown: 0, absent, negative or no number show 800. */
export function previewShown(stored: unknown): number {
  return typeof stored === "number" && Number.isFinite(stored) && stored > 0 ? stored : PREVIEW_DEFAULT;
}

export interface TracedRun {
  run: AgentRun;
  breakdown: ContextBreakdown;
  traces: MessageTraceSummary[];
}

export function parseBreakdown(text: unknown): ContextBreakdown | null {
  if (typeof text !== "string" || text === "") return null;
  try {
    const v: unknown = JSON.parse(text);
    return isRecord(v) ? (v as ContextBreakdown) : null;
  } catch {
    return null;
  }
}

/** The runs with at least one trace, in the answered order; a breakdown that does not parse hides its run. */
export function tracedRuns(runs: readonly AgentRun[]): TracedRun[] {
  const out: TracedRun[] = [];
  for (const run of runs) {
    if (!isRecord(run)) continue;
    const breakdown = parseBreakdown(run.context_breakdown);
    const traces = Array.isArray(breakdown?.message_traces) ? breakdown.message_traces.filter(isRecord) : [];
    if (breakdown && traces.length > 0) out.push({ run, breakdown, traces: traces as MessageTraceSummary[] });
  }
  return out;
}

const grouping = new Intl.NumberFormat("ko-KR");
/** Korean digit grouping; an absent number shows as 0. */
export const count = (n: unknown) => grouping.format(typeof n === "number" && Number.isFinite(n) ? n : 0);
