// The connectors section's rules, apart from React so tables can test them.
import type { MCPPreset, MCPServerInfo } from "@/api/types";
import { SECRET_UNCHANGED } from "@/lib/settingsSave";

/** "KEY=VALUE" a line: lines trimmed, blank ones and ones opening with "=" or
 *  holding none skipped, key and value trimmed, a later key wins. */
export function parseEnvText(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    const key = line.slice(0, eq).trim();
    if (key === "") continue;
    env[key] = line.slice(eq + 1).trim();
  }
  return env;
}

/** The arguments text split at runs of white space, empty parts dropped. */
export const splitArgs = (text: string): string[] => text.split(/\s+/).filter((x) => x !== "");

/** A preset editor's save: the typed values, and every stored key not retyped
 *  as the keep marker, because the daemon replaces the whole environment. */
export function presetEnvBody(stored: string[], typed: Record<string, string>): Record<string, string> {
  const env: Record<string, string> = {};
  for (const key of stored) env[key] = SECRET_UNCHANGED;
  for (const [key, value] of Object.entries(typed)) {
    if (value.trim() !== "") env[key] = value.trim();
  }
  return env;
}

/** Servers named like a preset belong to that preset's row; the rest are custom. */
export function customServers(presets: MCPPreset[], servers: MCPServerInfo[]): MCPServerInfo[] {
  const ids = new Set(presets.map((p) => p.id));
  return servers.filter((s) => !ids.has(s.server));
}

export const errorText = (err: unknown): string => (err instanceof Error ? err.message : String(err));
