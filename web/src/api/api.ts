// The one API client: every request the screens make to the daemon.
import {
  ApiError,
  compact,
  path,
  readList,
  readStatus,
  readValue,
  searchText,
  send,
  withoutEmpty,
  type QueryValue,
} from "./http";
import { queueAgentTurn, runTurnStream } from "./turnStream";
import type * as T from "./types";

const get = <R>(route: string, query?: Record<string, QueryValue>) =>
  send(route, query ? { query } : {}).then((r) => readValue<R>(r));
const list = <R>(route: string, query?: Record<string, QueryValue>) =>
  send(route, query ? { query } : {}).then((r) => readList<R>(r));
const write = <R>(method: string, route: string, body?: unknown) =>
  send(route, body === undefined ? { method } : { method, body }).then((r) => readValue<R>(r));
const writeStatus = (method: string, route: string, body?: unknown) =>
  send(route, body === undefined ? { method } : { method, body }).then(readStatus);

export interface ExecutiveMeetingQuery {
  status?: string;
  q?: string;
  sort?: string;
  limit?: number;
}
export interface PRTaskQuery {
  status?: string;
  scheduler_decision?: string;
  agent_id?: string;
  issue_id?: string;
  q?: string;
  limit?: number;
}
export interface AgentTaskQuery {
  type?: string;
  status?: string;
  scheduler_decision?: string;
  runner_agent_id?: string;
  parent_task_id?: string;
  q?: string;
  limit?: number;
}
export interface ScoutDecisionQuery {
  task_id?: string;
  decision?: string;
  source?: string;
  limit?: number;
}
export interface BrainPageQuery {
  agent_id?: string;
  q?: string;
  include_global?: boolean;
}
export interface IssueQuery {
  status?: string;
  assignee_id?: string;
  department_id?: string;
}
export interface WorkflowQuery {
  status?: string;
  goal_id?: string;
  template_id?: string;
  q?: string;
}
export interface UpdateQuery {
  channel?: string;
  platform?: string;
  arch?: string;
  current_version?: string;
}
export interface CreateAgentBody {
  name: string;
  class?: string;
  system_prompt?: string;
  provider?: string;
  model_override?: string;
}
export type AgentPatch = Partial<
  Pick<T.Agent, "name" | "system_prompt" | "provider" | "model_override" | "avatar" | "department_id" | "tools">
> & { allowed_mcp_servers?: string[] | null };
export type AddMCPServerBody =
  { preset: string } | { name: string; command: string; args?: string[]; env?: Record<string, string> };

const operations = {
  listAgents: () => list<T.Agent>("/agents"),
  listAgentsAll: () => list<T.Agent>("/agents", { include_archived: "true" }),
  restoreAgent: (id: string) => write<T.Agent>("POST", path`/agents/${id}/restore`),
  listDepartments: () => list<T.Department>("/departments"),
  createDepartment: (b: { name: string; description?: string; icon?: string }) =>
    write<T.Department>("POST", "/departments", {
      name: b.name,
      ...withoutEmpty({ description: b.description }),
      ...compact({ icon: b.icon }),
    }),
  updateDepartment: (id: string, b: { lead_agent_id: string }) =>
    write<T.Department>("PATCH", path`/departments/${id}`, { lead_agent_id: b.lead_agent_id }),
  deleteDepartment: (id: string) => writeStatus("DELETE", path`/departments/${id}`),
  getAgentsTree: () => list<T.JsonObject>("/agents/tree"),
  getAgentStates: async (): Promise<Record<string, T.AgentState>> => {
    const res = await send("/agents/states");
    if (!res.ok) throw new ApiError(res.status, String(res.status));
    const body = await readValue<{ states?: Record<string, T.AgentState> | null } | null>(res);
    return body?.states ?? {};
  },
  getActivity: () => list<T.ActivityItem>("/activity"),
  listEgressAudit: (q: { agent_id?: string; limit?: number } = {}) =>
    list<T.EgressAuditEntry>("/security/egress-audit", { agent_id: q.agent_id, limit: q.limit }),
  getDaemonStatus: () => get<T.DaemonStatus>("/daemon/status"),
  shutdownDaemon: (mode: "graceful" | "force") =>
    write<T.ShutdownAnswer>("POST", "/daemon/shutdown", { mode, timeout_seconds: 30 }),
  listExecutiveMeetings: (q: ExecutiveMeetingQuery = {}) =>
    list<T.ExecutiveMeeting>("/executive-meetings", { status: q.status, q: searchText(q.q), sort: q.sort, limit: q.limit }),
  getExecutiveMeeting: (id: string) => get<T.MeetingDetail>(path`/executive-meetings/${id}`),
  deleteExecutiveMeeting: (id: string) => writeStatus("DELETE", path`/executive-meetings/${id}`),
  getBudget: () => list<T.BudgetRow>("/budget"),
  listTools: (agentId?: string) => list<T.ToolInfo>("/tools", { agent_id: agentId || undefined }),
  listMCP: () => list<T.MCPServerInfo>("/mcp"),
  listMCPPresets: () => list<T.MCPPreset>("/mcp/presets"),
  addMCPServer: (b: AddMCPServerBody) => {
    if ("preset" in b) return write<T.MCPServerAdded>("POST", "/mcp/servers", { preset: b.preset });
    const env = b.env && Object.keys(b.env).length > 0 ? b.env : undefined;
    return write<T.MCPServerAdded>("POST", "/mcp/servers", compact({ name: b.name, command: b.command, args: b.args, env }));
  },
  deleteMCPServer: (name: string) => writeStatus("DELETE", path`/mcp/servers/${name}`),
  updateMCPServerEnv: (name: string, env: Record<string, string>) =>
    write<T.MCPServerEnvAnswer>("PUT", path`/mcp/servers/${name}/env`, { env }),
  listPRTasks: (q: PRTaskQuery = {}) =>
    list<T.WorkerPRTask>("/pr-tasks", {
      status: q.status,
      scheduler_decision: q.scheduler_decision,
      agent_id: q.agent_id,
      issue_id: q.issue_id,
      q: searchText(q.q),
      limit: q.limit,
    }),
  listAgentTasks: (q: AgentTaskQuery = {}) =>
    list<T.AgentTask>("/agent-tasks", {
      type: q.type,
      status: q.status,
      scheduler_decision: q.scheduler_decision,
      runner_agent_id: q.runner_agent_id,
      parent_task_id: q.parent_task_id,
      q: searchText(q.q),
      limit: q.limit,
    }),
  getAgentTask: (id: string) => get<T.AgentTask>(path`/agent-tasks/${id}`),
  getScoutAutomationStatus: () => get<T.ScoutAutomationStatus>("/agent-tasks/scout-automation/status"),
  updateScoutAutomationPolicy: (policy: Partial<T.ScoutPolicy>) =>
    write<T.ScoutAutomationStatus>("PUT", "/agent-tasks/scout-automation/policy", policy),
  dryRunScoutAutomation: (b: T.ScoutDryRunRequest) =>
    write<T.ScoutDryRunAnswer>("POST", "/agent-tasks/scout-automation/dry-run", compact(b)),
  listScoutAutomationDecisions: (q: ScoutDecisionQuery = {}) =>
    list<T.ScoutAutomationDecision>("/agent-tasks/scout-automation/decisions", {
      task_id: q.task_id,
      decision: q.decision,
      source: q.source,
      limit: q.limit,
    }),
  listTaskLocks: () => list<T.TaskLock>("/task-locks"),
  getSchedulerStatus: () => get<T.SchedulerStatus>("/scheduler/status"),
  listClasses: () => list<T.CharacterClass>("/classes"),
  getInstructions: (id: string) => get<T.Instructions>(path`/agents/${id}/instructions`),
  saveInstructions: (id: string, b: T.Instructions) =>
    write<T.Instructions>("PUT", path`/agents/${id}/instructions`, { mode: b.mode, root: b.root, files: b.files }),
  getInstructionsHistory: (id: string, file?: string) =>
    get<T.InstructionsHistory>(path`/agents/${id}/instructions/history`, { file: file || undefined }),
  revertInstructions: (id: string, file: string, version?: string) =>
    write<T.InstructionsRevertAnswer>("POST", path`/agents/${id}/instructions/revert`, { file, version: version ?? "" }),
  getMemory: () => get<T.JsonObject>("/memory"),
  saveMemory: (kind: string, body: string) => write<T.JsonObject>("PUT", path`/memory/${kind}`, { body }),
  listBrainPages: (q: BrainPageQuery = {}) =>
    list<T.BrainPage>("/brain-pages", {
      agent_id: q.agent_id,
      q: searchText(q.q),
      include_global: q.include_global === false ? "false" : undefined,
    }),
  updateBrainPage: (slug: string, b: { body?: string; tags?: string[]; confidence?: number }) =>
    write<T.BrainPage>("PATCH", path`/brain-pages/${slug}`, compact({ body: b.body, tags: b.tags, confidence: b.confidence })),
  deleteBrainPage: (slug: string) => writeStatus("DELETE", path`/brain-pages/${slug}`),
  getAgentBrainMarkdown: (id: string) => get<T.BrainMarkdown>(path`/agents/${id}/brain/markdown`),
  saveAgentBrainMarkdown: (id: string, body: string) =>
    write<T.BrainMarkdown>("PUT", path`/agents/${id}/brain/markdown`, { body }),
  getKnowledgeStatus: () => get<T.KnowledgeStatus>("/knowledge/status"),
  rebuildKnowledgeGraph: () => write<T.KnowledgeRebuildAnswer>("POST", "/knowledge/rebuild"),
  searchKnowledge: (q: string) => list<T.BrainPage>("/knowledge/search", { q: searchText(q) }),
  createAgent: (b: CreateAgentBody) => {
    // Only the fields the hire dialog asks for; an empty one is left to the daemon.
    return write<T.Agent>("POST", "/agents", {
      name: b.name,
      class: b.class,
      ...withoutEmpty({ system_prompt: b.system_prompt, provider: b.provider, model_override: b.model_override }),
    });
  },
  deleteAgent: (id: string) => writeStatus("DELETE", path`/agents/${id}`),
  updateAgent: (id: string, patch: AgentPatch) => write<T.Agent>("PATCH", path`/agents/${id}`, compact(patch)),
  getSession: (id: string, limit = 30) => get<T.SessionAnswer>(path`/agents/${id}/session`, { limit }),
  restartAgentSession: (id: string) => write<T.SessionRestartAnswer>("POST", path`/agents/${id}/session/restart`),
  getAgentTodos: (id: string) => get<T.TodosAnswer>(path`/agents/${id}/todos`),
  runTurn: (id: string, input: string, signal?: AbortSignal) =>
    send(path`/agents/${id}/turn`, { method: "POST", body: { input }, ...(signal ? { signal } : {}) }).then((r) =>
      readValue<T.TurnResult | T.QueuedTurnAnswer>(r),
    ),
  getAgentTurnQueue: (id: string) => list<T.TurnQueueItem>(path`/agents/${id}/turn-queue`),
  cancelQueuedAgentTurn: (id: string, queueId: string) =>
    write<T.TurnQueueItem>("DELETE", path`/agents/${id}/turn-queue/${queueId}`),
  queueAgentTurn: (id: string, input: string, clientId: string) => queueAgentTurn(path`/agents/${id}/turn`, input, clientId),
  cancelAgentTurn: (id: string) => write<T.CancelTurnAnswer>("POST", path`/agents/${id}/turn/cancel`),
  runTurnStream: (id: string, input: string, onEvent: (e: T.StreamEvent) => void, signal?: AbortSignal) =>
    runTurnStream(path`/agents/${id}/turn`, input, onEvent, signal),
  getSettings: () => get<T.Settings>("/settings"),
  fetchLocalModels: (endpoint: string) => list<string>("/local-models", { endpoint }),
  saveSettings: (settings: T.Settings) => write<T.Settings>("PUT", "/settings", settings),
  saveUpdateChannel: (channel: string) => write<T.JsonObject>("PUT", "/update/channel", { channel }),
  getUpdateChannel: () => get<T.JsonObject>("/update/channel"),
  getLatestUpdate: async (q: UpdateQuery = {}): Promise<T.UpdateManifest | null> => {
    const res = await send("/update/latest", {
      query: { channel: q.channel, platform: q.platform, arch: q.arch, current_version: q.current_version },
    });
    if (res.status === 204) return null;
    return readValue<T.UpdateManifest>(res);
  },
  getCLIRunnerStatus: () => get<{ runners: T.CLIRunnerStatus[] }>("/cli-runners/status"),
  getAgentHistory: (id: string, q: { limit?: number; before?: string } = {}) =>
    list<T.HistoryTurn>(path`/agents/${id}/history`, { limit: q.limit ?? 50, before: q.before }),
  getAgentRuns: (id: string, q: { limit?: number; status?: string; before?: string; sort?: string } = {}) =>
    list<T.AgentRun>(path`/agents/${id}/runs`, {
      limit: q.limit ?? 50,
      status: q.status ?? "all",
      before: q.before,
      sort: q.sort ?? "started_at_desc",
    }),
  getAgentChatEvents: (id: string, q: { limit?: number; before?: string; since_id?: string } = {}) =>
    list<T.ChatEventRecord>(path`/agents/${id}/chat-events`, { limit: q.limit ?? 50, before: q.before, since_id: q.since_id }),
  listLessons: () => list<T.Lesson>("/lessons"),
  setLessonActive: (id: string, active: boolean) => writeStatus("PATCH", path`/lessons/${id}`, { active }),
  deleteLesson: (id: string) => writeStatus("DELETE", path`/lessons/${id}`),
  improveAgent: (id: string) => write<{ saved: number }>("POST", path`/agents/${id}/improve`),
  listGoals: () => list<T.Goal>("/goals"),
  createGoal: (b: { title: string; description?: string }) =>
    write<T.Goal>("POST", "/goals", { title: b.title, ...withoutEmpty({ description: b.description }) }),
  updateGoal: (id: string, b: { status: string }) => write<T.Goal>("PATCH", path`/goals/${id}`, { status: b.status }),
  deleteGoal: (id: string) => writeStatus("DELETE", path`/goals/${id}`),
  getGoalIssues: (id: string) => list<T.Issue>(path`/goals/${id}/issues`),
  linkGoalIssue: (id: string, issueId: string) => writeStatus("POST", path`/goals/${id}/issues`, { issue_id: issueId }),
  unlinkGoalIssue: (id: string, issueId: string) => writeStatus("DELETE", path`/goals/${id}/issues/${issueId}`),
  listRoutines: () => list<T.Routine>("/routines"),
  createRoutine: (b: { name: string; prompt?: string; cron_expr: string; agent_id: string; enabled: boolean }) =>
    write<T.Routine>("POST", "/routines", {
      name: b.name,
      ...withoutEmpty({ prompt: b.prompt }),
      cron_expr: b.cron_expr,
      agent_id: b.agent_id,
      enabled: b.enabled,
    }),
  updateRoutine: (id: string, b: { enabled: boolean }) =>
    write<T.Routine>("PATCH", path`/routines/${id}`, { enabled: b.enabled }),
  deleteRoutine: (id: string) => writeStatus("DELETE", path`/routines/${id}`),
  listIssues: (q: IssueQuery = {}) =>
    list<T.Issue>("/issues", { status: q.status, assignee_id: q.assignee_id, department_id: q.department_id }),
  createIssue: (b: { title: string; description?: string; priority: string; department_id?: string }) =>
    write<T.Issue>("POST", "/issues", {
      title: b.title,
      ...withoutEmpty({ description: b.description }),
      priority: b.priority,
      ...withoutEmpty({ department_id: b.department_id }),
    }),
  updateIssue: (id: string, b: { status: string }) => write<T.Issue>("PATCH", path`/issues/${id}`, { status: b.status }),
  deleteIssue: (id: string) => writeStatus("DELETE", path`/issues/${id}`),
  listWorkflows: (q: WorkflowQuery = {}) =>
    list<T.Workflow>("/workflows", { status: q.status, goal_id: q.goal_id, template_id: q.template_id, q: searchText(q.q) }),
  getWorkflow: (id: string) => get<T.Workflow>(path`/workflows/${id}`),
  createWorkflow: (wf: T.JsonObject) => write<T.Workflow>("POST", "/workflows", wf),
  updateWorkflow: (id: string, wf: T.JsonObject) => write<T.Workflow>("PUT", path`/workflows/${id}`, wf),
  approveWorkflow: (id: string, approver: string) => write<T.Workflow>("POST", path`/workflows/${id}/approve`, { approver }),
  rejectWorkflow: (id: string, reason: string) => write<T.Workflow>("POST", path`/workflows/${id}/reject`, { reason }),
  cancelWorkflow: (id: string) => write<T.Workflow>("DELETE", path`/workflows/${id}`),
};

// A parameter refused while the path is built rejects like any other failure.
function rejectingThrows<T extends Record<string, (...args: never[]) => Promise<unknown>>>(ops: T): T {
  const out: Record<string, unknown> = {};
  for (const [name, op] of Object.entries(ops)) {
    out[name] = (...args: never[]) => {
      try {
        return op(...args);
      } catch (err) {
        return Promise.reject(err);
      }
    };
  }
  return out as T;
}

export const api = rejectingThrows(operations);
export type Api = typeof api;
export { ApiError };
