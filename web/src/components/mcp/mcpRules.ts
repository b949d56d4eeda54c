// Reading the MCP answers defensively: a server's "tools" or "env_keys" may be
// null or not a list, a preset's "args", "env" or "needs_env" may be missing.
import type { MCPPreset, MCPServerInfo } from "@/api/types";

export type McpTool = MCPServerInfo["tools"][number];

const isText = (x: unknown): x is string => typeof x === "string";

export function toolsOf(server: MCPServerInfo | undefined): McpTool[] {
  const tools: unknown = server?.tools;
  if (!Array.isArray(tools)) return [];
  return tools
    .filter((t): t is Record<string, unknown> => typeof t === "object" && t !== null)
    .map((t) => ({
      name: isText(t.name) ? t.name : "",
      raw_name: isText(t.raw_name) ? t.raw_name : isText(t.name) ? t.name : "",
      description: isText(t.description) ? t.description : "",
    }));
}

export function envKeysOf(server: MCPServerInfo | undefined): string[] {
  const keys: unknown = server?.env_keys;
  return Array.isArray(keys) ? keys.filter(isText) : [];
}

export function needsEnvOf(preset: MCPPreset): string[] {
  const keys: unknown = preset.needs_env;
  return Array.isArray(keys) ? keys.filter(isText) : [];
}
