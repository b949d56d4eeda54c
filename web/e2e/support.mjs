// What every journey shares (outside journeys/, so the runner does not take
// it for a journey): assert, the daemon's API with the token, and psql on the
// run's own database.
import { execFileSync } from "node:child_process";

export function assert(ok, what) {
  if (!ok) throw new Error(what);
}

/** The headers of a call to the daemon at ctx ({token}): for a raw fetch whose reply is read later. */
export function daemonHeaders(ctx) {
  return { "X-Velmar-Local-Token": ctx.token, "Content-Type": "application/json" };
}

/**
 * The daemon's API at ctx ({base, token}): api(method, route, body, expect)
 * returns the parsed reply (null when empty) and throws unless the status is
 * 2xx (expect "ok", the default) or exactly `expect`.
 */
export function daemonApi(ctx) {
  const headers = daemonHeaders(ctx);
  return async (method, route, body, expect = "ok") => {
    const res = await fetch(ctx.base + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    if (expect === "ok") assert(res.ok, `${method} ${route}: ${res.status} ${text}`);
    else assert(res.status === expect, `${method} ${route}: ${res.status} (wanted ${expect}) ${text}`);
    return text === "" ? null : JSON.parse(text);
  };
}

/** Runs SQL on the daemon's database; values go in as psql variables, never spliced into the text. */
export function psql(sql, vars = {}) {
  const url = process.env.E2E_DATABASE_URL;
  assert(url, "E2E_DATABASE_URL is not set");
  const args = ["-q", "-v", "ON_ERROR_STOP=1", "-At"];
  for (const [k, v] of Object.entries(vars)) args.push("-v", `${k}=${v}`);
  args.push(url);
  return execFileSync("psql", args, { input: sql, encoding: "utf8" });
}

export function noPageErrors(...pages) {
  for (const p of pages) assert(p.errors.length === 0, `page errors: ${p.errors.join("; ")}`);
}
