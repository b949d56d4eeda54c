import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { bootstrapToken, readTokenFragment, TOKEN_STORAGE_KEY } from "./bootstrap";

const script = readFileSync(new URL("./token-inject.js", import.meta.url), "utf8");
const TOKEN = "ab".repeat(32);

interface FakeWindow {
  location: URL;
  fetch: (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;
  __velmarInstallToken?: (t: string) => void;
  __VELMAR_DAEMON_TOKEN_PRESENT__?: boolean;
}

/** Runs the plain script against a window of its own and records what reaches the real fetch. */
function pageWith(token: string) {
  const seen: { input: RequestInfo | URL; headers: Headers }[] = [];
  const win: FakeWindow = {
    location: new URL("http://127.0.0.1:8080/a/b"),
    fetch: async (input, init) => {
      const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
      seen.push({ input, headers });
      return new Response("ok");
    },
  };
  new Function("window", script)(win);
  win.__velmarInstallToken?.(token);
  return { win, seen };
}

describe("token wrapper", () => {
  it.each([
    { name: "relative path", input: () => "/v1/agents", init: undefined, want: TOKEN },
    { name: "relative without slash", input: () => "v1/x", init: undefined, want: TOKEN },
    { name: "absolute same origin", input: () => "http://127.0.0.1:8080/v1/agents", init: undefined, want: TOKEN },
    { name: "URL object same origin", input: () => new URL("http://127.0.0.1:8080/v1/x"), init: undefined, want: TOKEN },
    { name: "other port", input: () => "http://127.0.0.1:9090/v1/agents", init: undefined, want: null },
    { name: "other host", input: () => "https://example.com/v1/agents", init: undefined, want: null },
    { name: "other scheme", input: () => "https://127.0.0.1:8080/v1/agents", init: undefined, want: null },
    { name: "protocol-relative other host", input: () => "//evil.test/v1", init: undefined, want: null },
    {
      name: "caller's header in another case wins",
      input: () => "/v1/x",
      init: { headers: { "x-velmar-local-token": "mine" } },
      want: "mine",
    },
    {
      name: "Request object keeps its headers and gains the token",
      input: () => new Request("http://127.0.0.1:8080/v1/x", { headers: { "X-Trace": "7" } }),
      init: undefined,
      want: TOKEN,
      extra: ["x-trace", "7"],
    },
    {
      name: "Request object to another origin is left alone",
      input: () => new Request("http://localhost:8080/v1/x"),
      init: undefined,
      want: null,
    },
    {
      name: "caller's other headers stay",
      input: () => "/v1/x",
      init: { headers: [["Accept", "text/event-stream"]] as [string, string][] },
      want: TOKEN,
      extra: ["accept", "text/event-stream"],
    },
  ])("$name", async ({ input, init, want, extra }) => {
    const { win, seen } = pageWith(TOKEN);
    await win.fetch(input(), init);
    expect(seen[0]?.headers.get("X-Velmar-Local-Token") ?? null).toBe(want);
    if (extra) expect(seen[0]?.headers.get(extra[0] as string)).toBe(extra[1]);
    expect(win.__VELMAR_DAEMON_TOKEN_PRESENT__).toBe(true);
  });

  it("an empty token adds nothing and reports none", async () => {
    const { win, seen } = pageWith("  ");
    await win.fetch("/v1/agents");
    expect(seen[0]?.headers.has("X-Velmar-Local-Token")).toBe(false);
    expect(win.__VELMAR_DAEMON_TOKEN_PRESENT__).toBe(false);
  });

  it("installing twice wraps once and keeps the latest token", async () => {
    const { win, seen } = pageWith(TOKEN);
    const wrapped = win.fetch;
    new Function("window", script)(win);
    win.__velmarInstallToken?.("cd".repeat(32));
    expect(win.fetch).toBe(wrapped);
    await win.fetch("/v1/x");
    expect(seen).toHaveLength(1);
    expect(seen[0]?.headers.get("X-Velmar-Local-Token")).toBe("cd".repeat(32));
  });
});

describe("address fragment", () => {
  it.each([
    { hash: `#velmar-token=${TOKEN}`, token: TOKEN, strip: true },
    { hash: `#velmar-token=${TOKEN.toUpperCase()}`, token: null, strip: true },
    { hash: `#velmar-token=${TOKEN}00`, token: null, strip: true },
    { hash: "#velmar-token=", token: null, strip: true },
    { hash: `#velmar-token=${TOKEN}&x=1`, token: null, strip: true },
    { hash: "#section", token: null, strip: false },
    { hash: "", token: null, strip: false },
  ])("$hash", ({ hash, token, strip }) => {
    expect(readTokenFragment(hash)).toEqual({ token, strip });
  });

  function env(hash: string, stored: string | null, present?: boolean) {
    const storage = new Map<string, string>(stored === null ? [] : [[TOKEN_STORAGE_KEY, stored]]);
    const replaced: string[] = [];
    const installed: string[] = [];
    bootstrapToken({
      location: { hash, pathname: "/agents/a1", search: "?tab=chat" },
      history: { state: null, replaceState: (_s, _t, url) => replaced.push(String(url)) },
      storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
      win: { __velmarInstallToken: (t) => installed.push(t), __VELMAR_DAEMON_TOKEN_PRESENT__: present },
    });
    return { stored: storage.get(TOKEN_STORAGE_KEY) ?? null, replaced, installed };
  }

  it.each([
    {
      name: "valid: kept, fragment removed, installed",
      hash: `#velmar-token=${TOKEN}`,
      stored: null,
      want: { stored: TOKEN, replaced: ["/agents/a1?tab=chat"], installed: [TOKEN] },
    },
    {
      name: "malformed: removed, nothing kept",
      hash: "#velmar-token=xyz",
      stored: null,
      want: { stored: null, replaced: ["/agents/a1?tab=chat"], installed: [] },
    },
    { name: "absent, none stored: nothing", hash: "", stored: null, want: { stored: null, replaced: [], installed: [] } },
    {
      name: "absent after a reload: the stored one",
      hash: "",
      stored: TOKEN,
      want: { stored: TOKEN, replaced: [], installed: [TOKEN] },
    },
  ])("$name", ({ hash, stored, want }) => {
    expect(env(hash, stored)).toEqual(want);
  });

  it("leaves a token the desktop shell installed", () => {
    expect(env("", TOKEN, true).installed).toEqual([]);
  });
});
