// The dashboard tab's counts, from the agent's recent turns, issues and budget rows.
import type { JsonObject } from "@/api/types";

const isObject = (v: unknown): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);

export interface DashboardTurn {
  ID: string;
  StopReason: string;
}

export function dashboardCounts<I extends { AssigneeID?: string; Status?: string }>(
  agentId: string,
  turns: readonly DashboardTurn[],
  issues: readonly I[],
  budget: readonly { agent_id?: string; total_tokens?: number }[],
) {
  const recent = turns.slice(-50);
  const mine = issues.filter((i) => isObject(i) && i.AssigneeID === agentId);
  const entry = budget.find((b) => isObject(b) && b.agent_id === agentId);
  return {
    total: recent.length,
    success: recent.filter((x) => x.StopReason === "end_turn").length,
    failed: recent.filter((x) => x.StopReason === "error").length,
    assigned: mine.length,
    done: mine.filter((i) => i.Status === "done").length,
    tokens: typeof entry?.total_tokens === "number" && Number.isFinite(entry.total_tokens) ? entry.total_tokens : 0,
    mine,
  };
}
