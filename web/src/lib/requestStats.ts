// Counts the page's requests per path pattern, in development and benchmark
// builds only (VITE_VELMAR_REQUEST_STATS=1), so screens can be checked
// against the polling their queries promise. Production builds leave it out.
export const REQUEST_STATS_ENABLED: boolean = import.meta.env.DEV || import.meta.env.VITE_VELMAR_REQUEST_STATS === "1";

// Ids the daemon hands out: UUIDs, long hex or numbers, anything long with digits.
const ID_SEGMENT = /^(?:[0-9a-f]{8}-[0-9a-f-]{27,}|[0-9]+|(?=.*[0-9])[A-Za-z0-9_.~%-]{12,})$/i;

/** "/v1/agents/<uuid>/turn?x=1" -> "/v1/agents/:id/turn". */
export function pathPattern(url: string): string {
  const path = url.split(/[?#]/, 1)[0] ?? "";
  return path
    .split("/")
    .map((s) => (s !== "" && ID_SEGMENT.test(s) ? ":id" : s))
    .join("/");
}

const counts = new Map<string, number>();

export function recordRequest(url: string): void {
  const key = pathPattern(url);
  counts.set(key, (counts.get(key) ?? 0) + 1);
}

export function requestCounts(): Record<string, number> {
  return Object.fromEntries([...counts].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

export function resetRequestCounts(): void {
  counts.clear();
}

if (REQUEST_STATS_ENABLED && typeof window !== "undefined") {
  window.__velmarRequestStats = { counts: requestCounts, reset: resetRequestCounts };
}
