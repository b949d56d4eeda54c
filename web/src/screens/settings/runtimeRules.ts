// The shutdown flow and the coding-agent cards as pure functions.
import type { CLIRunnerStatus } from "@/api/types";
import { providerOptions } from "@/lib/catalog";
import { isRecord } from "@/lib/settingsSave";
import { s } from "./strings";

export interface ShutdownLine {
  text: string;
  error: boolean;
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

/**
 * Graceful first; on any failure of it a second confirmation, then force.
 * Returns the line under the buttons, or null when the first question was
 * cancelled (nothing was sent, nothing changes).
 */
export async function shutdownFlow(
  counts: { active: number; queued: number },
  confirm: (text: string) => boolean,
  post: (mode: "graceful" | "force") => Promise<unknown>,
): Promise<ShutdownLine | null> {
  if (!confirm(s.runtime.confirm(counts.active, counts.queued))) return null;
  let gracefulError: string;
  try {
    await post("graceful");
    return { text: s.runtime.graceful, error: false };
  } catch (err) {
    gracefulError = messageOf(err);
  }
  if (!confirm(s.runtime.confirmForce(gracefulError))) return { text: gracefulError, error: true };
  try {
    await post("force");
    return { text: s.runtime.forced, error: false };
  } catch (err) {
    return { text: messageOf(err), error: true };
  }
}

/** The command a runner card offers: install before login; none when both hold. */
export function runnerCommand(r: CLIRunnerStatus): string | null {
  if (!r.installed) return typeof r.install_command === "string" && r.install_command ? r.install_command : null;
  if (!r.authenticated) return typeof r.login_command === "string" && r.login_command ? r.login_command : null;
  return null;
}

export function runnerName(id: string): string {
  return providerOptions.find((o) => o.id === id)?.label ?? id;
}

/** The runners of an answer; entries that are no objects or lack an id are left out. */
export function runnersOf(answer: unknown): CLIRunnerStatus[] {
  const list = isRecord(answer) ? answer.runners : undefined;
  if (!Array.isArray(list)) return [];
  return list
    .filter((r): r is Record<string, unknown> => isRecord(r) && typeof r.runner === "string")
    .map((r) => ({ ...r, installed: r.installed === true, authenticated: r.authenticated === true }) as CLIRunnerStatus);
}
