// The shell's queries, shared by every component that reads them (one cache entry each).
import { queryOptions } from "@tanstack/react-query";
import { api } from "@/api/api";
import { agentKeys, departmentKeys, settingsKeys } from "@/api/keys";

/** Read by several components; only AgentsSync polls it, so one timer drives the refetches. */
export const agentsQuery = queryOptions({ queryKey: agentKeys.all, queryFn: api.listAgents });
export const AGENTS_POLL_MS = 10_000;

export const departmentsQuery = queryOptions({
  queryKey: departmentKeys.all,
  queryFn: api.listDepartments,
  refetchInterval: 30_000,
  staleTime: 10_000,
});

export const agentStatesQuery = queryOptions({
  queryKey: agentKeys.states,
  queryFn: api.getAgentStates,
  refetchInterval: 10_000,
  staleTime: 5_000,
});

export const settingsQuery = queryOptions({ queryKey: settingsKeys.all, queryFn: api.getSettings, staleTime: 60_000 });

/** The daemon's status; the chat header and the model picker read what really answers from it. */
export const daemonStatusQuery = queryOptions({
  queryKey: ["daemon-status"],
  queryFn: api.getDaemonStatus,
  refetchInterval: 15_000,
  staleTime: 5_000,
});
