// The one rule by which every settings section saves: stored secrets are never
// shown and never lost. The daemon reports a secret as {configured, last4} and
// keeps it when a save sends the sentinel back.
import type { Settings } from "@/api/types";

export const SECRET_UNCHANGED = "__VELMAR_SECRET_UNCHANGED__";

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A secret counts as stored: a real text, or a summary saying so. */
export function secretConfigured(value: unknown): boolean {
  if (typeof value === "string") return value !== "" && value !== SECRET_UNCHANGED;
  if (isRecord(value)) return value.configured === true;
  return false;
}

/** What a secret input starts with: only a plain text the daemon gave back; summaries give "". */
export function secretPlainText(value: unknown): string {
  return typeof value === "string" && value !== SECRET_UNCHANGED ? value : "";
}

/** The form a secret is saved in: the typed text, else the sentinel for a stored one, else "". */
export function secretKeepForm(typed: string, stored: unknown): string {
  if (typed !== "") return typed;
  return secretConfigured(stored) ? SECRET_UNCHANGED : "";
}

/** The entries of a map the daemon should have sent as an object; anything else reads as empty. */
export function recordOf<V>(value: unknown, keep: (v: unknown) => v is V): Record<string, V> {
  const out: Record<string, V> = {};
  if (!isRecord(value)) return out;
  for (const [k, v] of Object.entries(value)) if (keep(v)) out[k] = v;
  return out;
}

export const isText = (v: unknown): v is string => typeof v === "string";

/**
 * A save body: the settings as read (redacted addresses included, so the
 * daemon keeps them), every secret in the keep form, then the section's
 * changes. A `keys` that is no map is left out, which the daemon keeps.
 */
export function buildSettingsBody(read: Settings | undefined, changes: Partial<Settings>): Settings {
  const body: Settings = { ...(read ?? {}) };
  body.api_key = secretKeepForm("", read?.api_key);
  if (isRecord(read?.keys)) {
    const keys: Record<string, string> = {};
    for (const [provider, stored] of Object.entries(read.keys)) keys[provider] = secretKeepForm("", stored);
    body.keys = keys;
  } else {
    delete body.keys;
  }
  return { ...body, ...changes };
}
