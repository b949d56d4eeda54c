// Lesson rules shared by the agent's tab and the lessons screen.
import type { Lesson } from "@/api/types";
import { ApiError } from "@/api/http";

const CATEGORIES: Record<string, { label: string; cls: string }> = {
  failure: { label: "실수 방지", cls: "bg-red-500/15 text-red-400" },
  habit: { label: "습관", cls: "bg-blue-500/15 text-blue-400" },
  style: { label: "스타일", cls: "bg-purple-500/15 text-purple-400" },
};
const GENERAL = { label: "일반", cls: "bg-muted text-muted-foreground" };

export const category = (c: unknown) =>
  typeof c === "string" && Object.prototype.hasOwnProperty.call(CATEGORIES, c) ? CATEGORIES[c]! : GENERAL;

const valid = (v: unknown): Lesson[] =>
  Array.isArray(v) ? v.filter((l): l is Lesson => typeof l === "object" && l !== null) : [];

/** The lessons that apply to one agent: its own and those of all agents, in the answer's order. */
export const lessonsFor = (all: unknown, agentId: string) => valid(all).filter((l) => !l.AgentID || l.AgentID === agentId);

export function splitActive(all: unknown): { active: Lesson[]; inactive: Lesson[] } {
  const list = valid(all);
  return { active: list.filter((l) => l.Active === true), inactive: list.filter((l) => l.Active !== true) };
}

/** What an analysis run reports. */
export function analysisLine(r: { saved?: unknown } | undefined): string {
  const n = Number(r?.saved);
  return Number.isFinite(n) && n > 0 ? `${n}개의 새 교훈이 추출되었어요.` : "새로 배울 만한 게 없네요.";
}

export const analysisError = (e: unknown) =>
  e instanceof ApiError ? `Error: ${e.status}: ${e.message}` : `Error: ${e instanceof Error ? e.message : String(e)}`;
