// The request core of the API client: the one place that calls fetch. Every
// operation goes through send() and one of three readers.
import { recordRequest, REQUEST_STATS_ENABLED } from "@/lib/requestStats";
import { ko } from "@/strings/ko";

export const API_BASE = "/v1";
/** Error bodies longer than this are cut, so a runaway answer cannot flood a screen. */
export const MAX_ERROR_TEXT = 4096;

export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export function clipErrorText(text: string): string {
  return text.length > MAX_ERROR_TEXT ? text.slice(0, MAX_ERROR_TEXT) + "…" : text;
}

export type QueryValue = string | number | boolean | null | undefined;

/** Form-encodes the parameters that are set; no parameters gives "". */
export function buildQuery(params: Record<string, QueryValue>): string {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    search.append(key, String(value));
  }
  const text = search.toString();
  return text === "" ? "" : `?${text}`;
}

/** A text search: sent trimmed, left out when blank. */
export function searchText(q: string | undefined | null): string | undefined {
  const trimmed = (q ?? "").trim();
  return trimmed === "" ? undefined : trimmed;
}

/**
 * One path parameter, percent-encoded so that no id reaches another route.
 * Dot segments survive encoding (URLs resolve "%2e%2e" like ".."), so they and
 * the empty id are refused outright.
 */
export function segment(value: string): string {
  if (value === "" || value === "." || value === "..") {
    throw new ApiError(0, `invalid path parameter: ${JSON.stringify(value)}`);
  }
  return encodeURIComponent(value);
}

/** Joins a template of literal parts with encoded parameters: path`/agents/${id}`. */
export function path(strings: TemplateStringsArray, ...params: string[]): string {
  let out = strings[0] ?? "";
  params.forEach((p, i) => {
    out += segment(p) + (strings[i + 1] ?? "");
  });
  return out;
}

/** Drops members that are unset, so they are left out of the JSON body. */
export function compact<T extends object>(body: T): Partial<T> {
  const out: Partial<T> = {};
  for (const [k, v] of Object.entries(body)) {
    if (v !== undefined) (out as Record<string, unknown>)[k] = v;
  }
  return out;
}

/** Like compact, and also drops empty texts ("omitted when empty"). */
export function withoutEmpty<T extends object>(body: T): Partial<T> {
  const out: Partial<T> = {};
  for (const [k, v] of Object.entries(body)) {
    if (v !== undefined && v !== "") (out as Record<string, unknown>)[k] = v;
  }
  return out;
}

export interface SendOptions {
  method?: string;
  query?: Record<string, QueryValue>;
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export function send(route: string, opts: SendOptions = {}): Promise<Response> {
  const headers: Record<string, string> = { ...opts.headers };
  const init: RequestInit = { method: opts.method ?? "GET", headers };
  if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.body);
  }
  if (opts.signal) init.signal = opts.signal;
  const url = API_BASE + route + (opts.query ? buildQuery(opts.query) : "");
  if (REQUEST_STATS_ENABLED) recordRequest(url);
  // Looked up on every call: the token wrapper replaces window.fetch.
  return globalThis.fetch(url, init).catch(unreachable);
}

/**
 * A request that never got an answer (the daemon is away) fails with our own
 * text: the browser's ("Failed to fetch", "NetworkError when attempting to
 * fetch resource.") is not for the user. An abort stays an abort.
 */
export function unreachable(err: unknown): never {
  if (err instanceof TypeError) throw new ApiError(0, ko.network.unreachable);
  throw err;
}

export async function bodyText(res: Response): Promise<string> {
  try {
    return await res.text();
  } catch {
    return "";
  }
}

/** "<status>: <body>", the daemon's plain-text error with its newline kept. */
export async function failWithBody(res: Response): Promise<never> {
  throw new ApiError(res.status, clipErrorText(`${res.status}: ${await bodyText(res)}`));
}

export async function parseJson<T>(res: Response): Promise<T> {
  const text = await bodyText(res);
  try {
    return JSON.parse(text) as T;
  } catch {
    const start = text.length > 120 ? text.slice(0, 120) + "…" : text;
    throw new ApiError(
      res.status,
      `${res.status}: invalid JSON in the answer of ${new URL(res.url || "http://x/").pathname}: ${JSON.stringify(start)}`,
    );
  }
}

export async function readValue<T>(res: Response): Promise<T> {
  if (!res.ok) return failWithBody(res);
  return parseJson<T>(res);
}

export async function readList<T>(res: Response): Promise<T[]> {
  if (!res.ok) return failWithBody(res);
  if (res.status === 204) return [];
  const value = await parseJson<unknown>(res);
  return Array.isArray(value) ? (value as T[]) : [];
}

export async function readStatus(res: Response): Promise<void> {
  if (!res.ok) throw new ApiError(res.status, String(res.status));
  // The body is not read; release it.
  void res.body?.cancel().catch(() => undefined);
}
