// The MCP queries, shared by the connectors section, the tools dialog and the
// agent's MCP tab (one cache entry each; every write invalidates "mcp").
import { queryOptions } from "@tanstack/react-query";
import { api } from "@/api/api";

export const mcpKeys = {
  servers: ["mcp"] as const,
  presets: ["mcp-presets"] as const,
};

export const mcpServersQuery = queryOptions({ queryKey: mcpKeys.servers, queryFn: api.listMCP, staleTime: 30_000 });
export const mcpPresetsQuery = queryOptions({ queryKey: mcpKeys.presets, queryFn: api.listMCPPresets, staleTime: 5 * 60_000 });
