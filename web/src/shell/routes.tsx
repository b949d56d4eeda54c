// The client routes as a table. Every screen is a lazy chunk.
import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import { Navigate, Route } from "react-router";
import { MasterChat } from "./MasterChat";

type Screen = LazyExoticComponent<ComponentType<{ name: string }>>;
const primitives = lazy(() => import("@/screens/primitives/PrimitivesScreen"));
// The chat and the agent workspace.
const chat: Screen = lazy(() => import("@/screens/chat/ChatScreen"));
const agentDashboard: Screen = lazy(() => import("@/screens/agent/AgentDashboard"));
const AgentLayout = lazy(() => import("@/screens/agent/AgentLayout"));
// The agent workspace tabs.
const agentInstructions: Screen = lazy(() => import("@/screens/agent/tabs/InstructionsTab"));
const agentMemory: Screen = lazy(() => import("@/screens/agent/tabs/MemoryMirrorTab"));
const agentTools: Screen = lazy(() => import("@/screens/agent/tabs/AgentToolsTab"));
const agentRuns: Screen = lazy(() => import("@/screens/agent/tabs/AgentRunsTab"));
const agentMcp: Screen = lazy(() => import("@/screens/agent/tabs/McpAccessTab"));
const agentConfig: Screen = lazy(() => import("@/screens/agent/tabs/AgentConfigTab"));
const agentBudget: Screen = lazy(() => import("@/screens/costs/AgentCostTab"));
const costOverview: Screen = lazy(() => import("@/screens/costs/CostOverviewScreen"));
const agentLessons: Screen = lazy(() => import("@/screens/lessons/AgentLessonsTab"));
const lessonsScreen: Screen = lazy(() => import("@/screens/lessons/LessonsScreen"));
// The work screens.
const issues: Screen = lazy(() => import("@/screens/work/IssueBoardScreen"));
const routines: Screen = lazy(() => import("@/screens/work/RoutinesScreen"));
const goals: Screen = lazy(() => import("@/screens/work/GoalsScreen"));
const approvals: Screen = lazy(() => import("@/screens/work/ApprovalsScreen"));
const meetings: Screen = lazy(() => import("@/screens/work/MeetingsScreen"));
const workStatus: Screen = lazy(() => import("@/screens/work/WorkStatusScreen"));
// The knowledge graph screen.
const weftmap: Screen = lazy(() => import("@/screens/knowledge/KnowledgeScreen"));
// The company screens.
const activity: Screen = lazy(() => import("@/screens/activity/ActivityFeedScreen"));
const skills: Screen = lazy(() => import("@/screens/skills/SkillsScreen"));
// The organisation chart.
const org: Screen = lazy(() => import("@/screens/org/OrgChartScreen"));

interface Row {
  path: string;
  name: string;
  screen: Screen;
}

const show = (row: Pick<Row, "name" | "screen">) => (
  <Suspense fallback={null}>
    <row.screen name={row.name} />
  </Suspense>
);

/** The agent's tabs under /a/:id; "" is the index (the chat). */
export const agentTabs: Row[] = [
  { path: "", name: "chat", screen: chat },
  { path: "dashboard", name: "agent-dashboard", screen: agentDashboard },
  { path: "memory", name: "agent-memory", screen: agentMemory },
  { path: "instructions", name: "agent-instructions", screen: agentInstructions },
  { path: "skills", name: "agent-lessons", screen: agentLessons },
  { path: "tools", name: "agent-tools", screen: agentTools },
  { path: "magic", name: "agent-mcp", screen: agentMcp },
  { path: "config", name: "agent-config", screen: agentConfig },
  { path: "runs", name: "agent-runs", screen: agentRuns },
  { path: "budget", name: "agent-budget", screen: agentBudget },
];

/** The screens beside the sidebar. */
export const mainRoutes: Row[] = [
  // One row for both paths, so choosing an agent keeps the chart mounted.
  { path: "/org/:id?", name: "org", screen: org },
  { path: "/activity", name: "activity", screen: activity },
  { path: "/budget", name: "budget", screen: costOverview },
  { path: "/skills", name: "skills", screen: skills },
  { path: "/issues", name: "issues", screen: issues },
  { path: "/routines", name: "routines", screen: routines },
  { path: "/goals", name: "goals", screen: goals },
  { path: "/lessons", name: "lessons", screen: lessonsScreen },
  { path: "/approvals", name: "approvals", screen: approvals },
  { path: "/meetings", name: "meetings", screen: meetings },
  { path: "/work-status", name: "work-status", screen: workStatus },
  { path: "/weftmap", name: "weftmap", screen: weftmap },
];

const settingsScreen: Screen = lazy(() => import("./SettingsWithSections"));
const settings: Row = { path: "/settings", name: "settings", screen: settingsScreen };

/** Paths laid out apart, filling the window without the sidebar. */
export const isFullWindow = (pathname: string) => pathname.startsWith("/settings") || pathname === "/primitives";

/** Routes of the full-window layout. The primitives page is the look's reference sheet. */
export const fullWindowRoutes = (
  <>
    <Route path={settings.path} element={show(settings)} />
    <Route path="/primitives" element={show({ name: "primitives", screen: primitives as unknown as Screen })} />
  </>
);

/** Routes of the main area; any other path leaves it empty. */
export const mainAreaRoutes = (
  <>
    <Route path="/" element={<Navigate to="/a" replace />} />
    <Route path="/a" element={<MasterChat />} />
    <Route
      path="/a/:id"
      element={
        <Suspense fallback={null}>
          <AgentLayout />
        </Suspense>
      }
    >
      {agentTabs.map((t) =>
        t.path === "" ? <Route key="index" index element={show(t)} /> : <Route key={t.path} path={t.path} element={show(t)} />,
      )}
    </Route>
    {mainRoutes.map((r) => (
      <Route key={r.path} path={r.path} element={show(r)} />
    ))}
  </>
);
