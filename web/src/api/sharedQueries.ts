// The reads that several parts share, each with the timing most of its readers
// keep; a reader may override it (the chat stops the agent states' poll, the
// agent's MCP tab keeps the servers longer). The shell reads the agents, the
// departments, the agent states and the settings; the daemon status and the MCP
// queries are the screens'. Apart from queries.ts so that the shell's chunk
// carries only these.
import { queryOptions } from "@tanstack/react-query";
import { api } from "./api";
import { agentKeys, daemonKeys, departmentKeys, mcpKeys, settingsKeys } from "./keys";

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
  queryKey: daemonKeys.status,
  queryFn: api.getDaemonStatus,
  refetchInterval: 15_000,
  staleTime: 5_000,
});

// The MCP queries, shared by the connectors section, the tools dialog and the
// agent's MCP tab (every write invalidates "mcp").
export const mcpServersQuery = queryOptions({ queryKey: mcpKeys.servers, queryFn: api.listMCP, staleTime: 30_000 });
export const mcpPresetsQuery = queryOptions({ queryKey: mcpKeys.presets, queryFn: api.listMCPPresets, staleTime: 5 * 60_000 });
