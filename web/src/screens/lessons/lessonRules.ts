// Lesson rules shared by the agent's tab and the lessons screen.
import type { Lesson } from "@/api/types";
import { ApiError } from "@/api/http";
import { lessonsKo as s } from "./strings";

const CATEGORIES: Record<string, { label: string; cls: string }> = {
  failure: { label: s.categories.failure, cls: "bg-red-500/15 text-red-400" },
  habit: { label: s.categories.habit, cls: "bg-blue-500/15 text-blue-400" },
  style: { label: s.categories.style, cls: "bg-purple-500/15 text-purple-400" },
};
const GENERAL = { label: s.categories.general, cls: "bg-muted text-muted-foreground" };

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
  return Number.isFinite(n) && n > 0 ? s.saved(n) : s.nothingNew;
}

export const analysisError = (e: unknown) =>
  e instanceof ApiError ? `Error: ${e.status}: ${e.message}` : `Error: ${e instanceof Error ? e.message : String(e)}`;
