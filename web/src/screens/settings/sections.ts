// The settings sections in display order, in their five groups.
import type { ComponentType } from "react";
import { s } from "./strings";

export type SectionId = keyof typeof s.sections;

/** Sections that show another screen: the shell, which may import screens, hands them in. */
export type HostedSectionId =
  "connectors" | "knowledge" | "costs" | "learning" | "activity" | "skills" | "organization" | "agents";
export type HostedSections = Record<HostedSectionId, ComponentType>;

export const sectionGroups: { label: string; ids: SectionId[] }[] = [
  { label: s.groups.basic, ids: ["general", "account"] },
  { label: s.groups.company, ids: ["organization", "agents", "skills"] },
  { label: s.groups.memory, ids: ["conversation-history", "knowledge", "learning"] },
  { label: s.groups.operations, ids: ["costs", "usage", "activity"] },
  { label: s.groups.system, ids: ["provider", "billing", "features", "connectors"] },
];

const allIds = new Set<string>(sectionGroups.flatMap((g) => g.ids));

/** Whole screens that manage their own scrolling. */
export const fullHeightSections = new Set<SectionId>(["organization", "skills", "knowledge", "learning", "costs", "activity"]);

export function sectionOf(param: string | null): SectionId {
  return param !== null && allIds.has(param) ? (param as SectionId) : "general";
}

export const sectionHref = (id: SectionId) => (id === "general" ? "/settings" : `/settings?section=${id}`);
