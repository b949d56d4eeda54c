// The update panel's rules as pure functions.
import type { UpdateManifest } from "@/api/types";
import type { DesktopUpdate, InstallMessage } from "@/native/bridge";
import { isRecord } from "@/lib/settingsSave";
import { s } from "./strings";

export type Channel = "stable" | "beta";

/** The channel in the daemon's {update: {channel}} answer; anything but "beta" is stable. */
export function channelOf(answer: unknown): Channel {
  const update = isRecord(answer) ? answer.update : undefined;
  return isRecord(update) && update.channel === "beta" ? "beta" : "stable";
}

export function installProgressLabel(m: InstallMessage): string {
  if (m.event === "started") return s.update.preparing;
  if (m.event === "finished") return s.update.installingStep;
  const data = isRecord(m.data) ? m.data : {};
  const total = typeof data.contentLength === "number" ? data.contentLength : 0;
  if (!(total > 0)) return s.update.downloading;
  const done = typeof data.downloaded === "number" ? data.downloaded : 0;
  const pct = Math.min(99, Math.max(0, Math.round((done / total) * 100)));
  return `${s.update.downloading} ${pct}%`;
}

export function updateErrorMessage(err: unknown): string {
  const text = err instanceof Error ? err.message : String(err);
  if (text.includes("updater_unconfigured")) return s.update.unconfigured;
  if (text.includes("local_update_preflight_unavailable")) return s.update.preflight;
  return text;
}

export type Update = DesktopUpdate | UpdateManifest;

export const isDesktopUpdate = (u: Update): u is DesktopUpdate => isRecord(u) && "currentVersion" in u;

export const updateDateText = (u: Update): string =>
  String((isDesktopUpdate(u) ? u.pubDate : (u as UpdateManifest).pub_date) ?? "");

/** "2026년 3월 5일" style; "-" for a date that does not parse. */
export function formatUpdateDate(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "-";
  return d.toLocaleDateString("ko-KR", { year: "numeric", month: "short", day: "numeric" });
}

/** A download address the page may open: https, or http on a loopback host. */
export function safeDownloadUrl(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol === "https:") return true;
  return u.protocol === "http:" && (u.hostname === "127.0.0.1" || u.hostname === "localhost" || u.hostname === "[::1]");
}

export const INVALID_DOWNLOAD_URL = "invalid_download_url";

/** The first platform's address (object key order); null when there is none; an error for one not allowed. */
export function downloadAddress(m: UpdateManifest): { url: string } | { error: string } | null {
  const platforms = isRecord(m.platforms) ? m.platforms : {};
  const first = Object.values(platforms)[0];
  const url = isRecord(first) && typeof first.url === "string" ? first.url : "";
  if (url === "") return null;
  return safeDownloadUrl(url) ? { url } : { error: INVALID_DOWNLOAD_URL };
}
