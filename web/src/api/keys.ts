// Query keys, one factory per resource: invalidation matches by prefix, so a
// key's first part names the resource and the rest its ids and filters. Every
// `root` is a one-part prefix; the live-event table (events/invalidation.ts)
// is built from them, so a resource it names must exist here.
const root = <N extends string>(name: N) => [name] as const;

export const settingsKeys = {
  all: root("settings"),
  /** The conversation-history section's own copies, apart from the shell's. */
  conversationAgents: root("settings-conversation-agents"),
  conversationRuns: (agentId: string) => ["settings-conversation-runs", agentId] as const,
};

export const daemonKeys = {
  status: root("daemon-status"),
  cliRunners: root("cli-runners-status"),
  updateChannel: root("update-channel"),
};

export const classKeys = {
  all: root("classes"),
};

export const agentKeys = {
  all: root("agents"),
  states: root("agent-states"),
  /** The list with the fired agents. */
  withFired: root("agents-all"),
  tree: root("agents-tree"),
  /** One agent's record, taken from a fresh list. */
  one: root("agent"),
  detail: (id: string) => ["agent", id] as const,
  /** No screen reads the session or the status under these keys today; writes and events still invalidate them. */
  session: (id: string) => ["agent-session", id] as const,
  sessions: root("agent-session"),
  status: (id: string) => ["agent-status", id] as const,
  tools: (id: string) => ["tools", id] as const,
  instructions: (id: string) => ["instructions", id] as const,
  instructionsHistory: (id: string, file?: string) =>
    file === undefined ? (["instructions-history", id] as const) : (["instructions-history", id, file] as const),
  brainMarkdown: (id: string) => ["agent-brain-markdown", id] as const,
  brainPages: (id: string, search?: string) =>
    search === undefined ? (["brain-pages", id] as const) : (["brain-pages", id, search] as const),
  /** The dashboard tab's recent turns. */
  recentHistory: root("agent-history"),
  recentHistoryOf: (id: string) => ["agent-history", id] as const,
  runsActive: (id: string) => ["agent-runs-active", id] as const,
  runs: (id: string, status: string, sort: string) => ["agent-runs", id, status, sort] as const,
};

/** The chat's own reads of one agent. */
export const chatKeys = {
  history: root("history"),
  historyOf: (id: string) => ["history", id] as const,
  events: root("chat-events"),
  eventsOf: (id: string) => ["chat-events", id] as const,
  queue: root("turn-queue"),
  queueOf: (id: string) => ["turn-queue", id] as const,
  /** No screen reads the todos under this key today; events still invalidate it. */
  todos: root("todos"),
};

export const departmentKeys = {
  all: root("departments"),
};

/** No screen reads the chart under this key today; events still invalidate it. */
export const orgKeys = {
  all: root("org"),
};

export const activityKeys = {
  all: root("activity"),
};

export const budgetKeys = {
  all: root("budget"),
};

export const toolKeys = {
  all: root("tools"),
};

export const mcpKeys = {
  servers: root("mcp"),
  presets: root("mcp-presets"),
};

export const lessonKeys = {
  all: root("lessons"),
};

export const goalKeys = {
  all: root("goals"),
  issues: (goalId: string) => ["goal-issues", goalId] as const,
};

export const routineKeys = {
  all: root("routines"),
};

export const issueKeys = {
  all: root("issues"),
  /** A department id, or "all". */
  byDepartment: (department: string) => ["issues", department] as const,
};

export const workflowKeys = {
  all: root("workflows"),
  pendingApproval: ["workflows", "pending_approval"] as const,
};

export const meetingKeys = {
  all: root("meetings"),
  list: (status: string, q: string, sort: string, limit: number) => ["meetings", status, q, sort, limit] as const,
  counts: (q: string) => ["meetings", "counts", q] as const,
  one: root("meeting"),
  detail: (id: string) => ["meeting", id] as const,
};

export const taskKeys = {
  agentTasks: root("agent-tasks"),
  agentTasksOf: (agentId: string) => ["agent-tasks", "inspector", agentId] as const,
  prTasksOf: (agentId: string) => ["pr-tasks", "inspector", agentId] as const,
};

/** The work status screen's reads, apart from the other screens' copies. */
export const dashboardKeys = {
  issues: root("dashboard-issues"),
  workflows: root("dashboard-workflows"),
  prTasks: root("dashboard-pr-tasks"),
  agentTasks: root("dashboard-agent-tasks"),
  taskLocks: root("dashboard-task-locks"),
  scheduler: root("dashboard-scheduler-status"),
  scoutStatus: root("dashboard-scout-automation-status"),
  scoutDryRuns: root("dashboard-scout-automation-dry-run"),
  scoutDryRun: (agentId: string) => ["dashboard-scout-automation-dry-run", agentId] as const,
  scoutDecisions: root("dashboard-scout-automation-decisions"),
};

export const knowledgeKeys = {
  status: root("knowledge-status"),
  searches: root("knowledge-search"),
  search: (text: string) => ["knowledge-search", text] as const,
};

/** A one-part key's name, as the live-event table lists it. */
export type RootKey = readonly [string];
export const rootName = (key: RootKey): string => key[0];
