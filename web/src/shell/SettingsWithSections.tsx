// The settings page with the sections that show other screens: a screen never
// imports another, so the shell hands them in.
import { lazy } from "react";
import { ConnectorsSettings } from "@/screens/connectors/ConnectorsSettings";
import { KnowledgeScreen } from "@/screens/knowledge/KnowledgeScreen";
import SettingsPage from "@/screens/settings/SettingsPage";
import type { HostedSections } from "@/screens/settings/sections";

const hosted: HostedSections = {
  connectors: ConnectorsSettings,
  knowledge: KnowledgeScreen,
  costs: lazy(() => import("@/screens/costs/CostOverviewScreen")),
  learning: lazy(() => import("@/screens/lessons/LessonsScreen")),
  activity: lazy(() => import("@/screens/activity/ActivityFeedScreen")),
  skills: lazy(() => import("@/screens/skills/SkillsScreen")),
  organization: lazy(() => import("@/screens/org/OrgChartScreen").then((m) => ({ default: m.OrgChart }))),
  agents: lazy(() => import("@/screens/agents/AgentListPanel")),
};

export default function SettingsWithSections() {
  return <SettingsPage hosted={hosted} />;
}
