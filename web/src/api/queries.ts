// The reads of the API client as query options: a key from keys.ts and the
// operation that answers it. Screens spread these and add their own timing
// (staleTime, refetchInterval); the shared reads, with the timing most of their
// readers keep, are in sharedQueries.ts.
import { queryOptions } from "@tanstack/react-query";
import { api, type ExecutiveMeetingQuery } from "./api";
import {
  activityKeys,
  agentKeys,
  budgetKeys,
  chatKeys,
  classKeys,
  daemonKeys,
  dashboardKeys,
  goalKeys,
  issueKeys,
  knowledgeKeys,
  lessonKeys,
  meetingKeys,
  routineKeys,
  settingsKeys,
  taskKeys,
  toolKeys,
  workflowKeys,
} from "./keys";
import { agentStatesQuery, daemonStatusQuery, departmentsQuery } from "./sharedQueries";
import type * as T from "./types";

/** A read the shell shares (sharedQueries.ts), its key and operation without the shell's timing. */
const untimed = <O extends { queryKey: unknown; queryFn?: unknown }>(o: O): Pick<O, "queryKey" | "queryFn"> => ({
  queryKey: o.queryKey,
  queryFn: o.queryFn,
});

// One read each, timing left to the screen.
export const queries = {
  agentsWithFired: () => queryOptions({ queryKey: agentKeys.withFired, queryFn: api.listAgentsAll }),
  departments: () => untimed(departmentsQuery),
  agentStates: () => untimed(agentStatesQuery),
  daemonStatus: () => untimed(daemonStatusQuery),
  classes: () => queryOptions({ queryKey: classKeys.all, queryFn: api.listClasses }),
  activity: () => queryOptions({ queryKey: activityKeys.all, queryFn: api.getActivity }),
  budget: () => queryOptions({ queryKey: budgetKeys.all, queryFn: api.getBudget }),
  lessons: () => queryOptions({ queryKey: lessonKeys.all, queryFn: api.listLessons }),
  tools: () => queryOptions({ queryKey: toolKeys.all, queryFn: () => api.listTools() }),
  agentTools: (id: string) => queryOptions({ queryKey: agentKeys.tools(id), queryFn: () => api.listTools(id) }),
  /** The agent's record from a fresh list; null when the list lacks it. */
  agent: (id: string) =>
    queryOptions({
      queryKey: agentKeys.detail(id),
      queryFn: async (): Promise<T.Agent | null> => (await api.listAgents()).find((a) => a.id === id) ?? null,
    }),
  agentHistory: (id: string) =>
    queryOptions({ queryKey: agentKeys.recentHistoryOf(id), queryFn: () => api.getAgentHistory(id, { limit: 50 }) }),
  activeRuns: (id: string, limit: number) =>
    queryOptions({
      queryKey: agentKeys.runsActive(id),
      queryFn: () => api.getAgentRuns(id, { limit, status: "active", sort: "status" }),
    }),
  instructions: (id: string) => queryOptions({ queryKey: agentKeys.instructions(id), queryFn: () => api.getInstructions(id) }),
  instructionsHistory: (id: string, file: T.InstructionFileKey) =>
    queryOptions({ queryKey: agentKeys.instructionsHistory(id, file), queryFn: () => api.getInstructionsHistory(id, file) }),
  brainMarkdown: (id: string) =>
    queryOptions({ queryKey: agentKeys.brainMarkdown(id), queryFn: () => api.getAgentBrainMarkdown(id) }),
  /** The search as typed keys the cache; the request sends it trimmed. */
  brainPages: (agentId: string, search: string) =>
    queryOptions({
      queryKey: agentKeys.brainPages(agentId, search),
      queryFn: () => api.listBrainPages({ agent_id: agentId, q: search.trim() || undefined }),
    }),
  turnQueue: (id: string) => queryOptions({ queryKey: chatKeys.queueOf(id), queryFn: () => api.getAgentTurnQueue(id) }),
  inspectorAgentTasks: (id: string) =>
    queryOptions({ queryKey: taskKeys.agentTasksOf(id), queryFn: () => api.listAgentTasks({ runner_agent_id: id, limit: 5 }) }),
  inspectorPRTasks: (id: string) =>
    queryOptions({ queryKey: taskKeys.prTasksOf(id), queryFn: () => api.listPRTasks({ agent_id: id, limit: 5 }) }),
  issues: () => queryOptions({ queryKey: issueKeys.all, queryFn: () => api.listIssues() }),
  /** A department id, or "all". */
  issuesOf: (department: string) =>
    queryOptions({
      queryKey: issueKeys.byDepartment(department),
      queryFn: () => api.listIssues(department === "all" ? {} : { department_id: department }),
    }),
  goals: () => queryOptions({ queryKey: goalKeys.all, queryFn: api.listGoals }),
  goalIssues: (goalId: string) => queryOptions({ queryKey: goalKeys.issues(goalId), queryFn: () => api.getGoalIssues(goalId) }),
  routines: () => queryOptions({ queryKey: routineKeys.all, queryFn: api.listRoutines }),
  pendingWorkflows: () =>
    queryOptions({ queryKey: workflowKeys.pendingApproval, queryFn: () => api.listWorkflows({ status: "pending_approval" }) }),
  meetings: (q: Required<Pick<ExecutiveMeetingQuery, "q" | "sort" | "limit">> & { status: string }) =>
    queryOptions({
      queryKey: meetingKeys.list(q.status, q.q, q.sort, q.limit),
      queryFn: () => api.listExecutiveMeetings({ status: q.status || undefined, q: q.q, sort: q.sort, limit: q.limit }),
    }),
  /** Every status at once, for the counts beside the filter. */
  meetingCounts: (q: string) =>
    queryOptions({
      queryKey: meetingKeys.counts(q),
      queryFn: () => api.listExecutiveMeetings({ q, sort: "updated_at_desc", limit: 500 }),
    }),
  meeting: (id: string) => queryOptions({ queryKey: meetingKeys.detail(id), queryFn: () => api.getExecutiveMeeting(id) }),
  cliRunners: () => queryOptions({ queryKey: daemonKeys.cliRunners, queryFn: api.getCLIRunnerStatus }),
  updateChannel: () => queryOptions({ queryKey: daemonKeys.updateChannel, queryFn: api.getUpdateChannel }),
  conversationAgents: () => queryOptions({ queryKey: settingsKeys.conversationAgents, queryFn: api.listAgentsAll }),
  /** No agent yet keys "" and asks for nothing while the caller keeps it disabled. */
  conversationRuns: (agentId: string) =>
    queryOptions({
      queryKey: settingsKeys.conversationRuns(agentId),
      queryFn: () => api.getAgentRuns(agentId, { limit: 25, status: "all", sort: "started_at_desc" }),
    }),
  knowledgeStatus: () => queryOptions({ queryKey: knowledgeKeys.status, queryFn: api.getKnowledgeStatus }),
  knowledgeSearch: (text: string) =>
    queryOptions({ queryKey: knowledgeKeys.search(text), queryFn: () => api.searchKnowledge(text) }),
  // The work status screen's own copies.
  dashboardIssues: () => queryOptions({ queryKey: dashboardKeys.issues, queryFn: () => api.listIssues() }),
  dashboardWorkflows: () => queryOptions({ queryKey: dashboardKeys.workflows, queryFn: () => api.listWorkflows() }),
  dashboardPRTasks: () => queryOptions({ queryKey: dashboardKeys.prTasks, queryFn: () => api.listPRTasks({ limit: 30 }) }),
  dashboardAgentTasks: () =>
    queryOptions({ queryKey: dashboardKeys.agentTasks, queryFn: () => api.listAgentTasks({ limit: 30 }) }),
  taskLocks: () => queryOptions({ queryKey: dashboardKeys.taskLocks, queryFn: api.listTaskLocks }),
  scheduler: () => queryOptions({ queryKey: dashboardKeys.scheduler, queryFn: api.getSchedulerStatus }),
  scoutStatus: () => queryOptions({ queryKey: dashboardKeys.scoutStatus, queryFn: api.getScoutAutomationStatus }),
  scoutDecisions: () =>
    queryOptions({ queryKey: dashboardKeys.scoutDecisions, queryFn: () => api.listScoutAutomationDecisions({ limit: 10 }) }),
};
