import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  bootstrapToken,
  LEGACY_TOKEN_KEY,
  MASKED_TOKEN_KEY,
  maskToken,
  readLoginFragment,
  unmaskToken,
  type BootstrapEnv,
} from "./bootstrap";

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

const CODE = "0123456789abcdef".repeat(2);
const pads = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 37 + 11) % 256);

describe("login fragment", () => {
  it.each([
    { hash: `#velmar-login=${CODE}`, want: { login: true, code: CODE, strip: true } },
    { hash: `#velmar-login=${CODE.toUpperCase()}`, want: { login: true, code: null, strip: true } },
    { hash: `#velmar-login=${CODE}0`, want: { login: true, code: null, strip: true } },
    { hash: "#velmar-login=", want: { login: true, code: null, strip: true } },
    { hash: `#velmar-login=${CODE}&x=1`, want: { login: true, code: null, strip: true } },
    // An old link's token leaves the address and is never used.
    { hash: `#velmar-token=${TOKEN}`, want: { login: false, code: null, strip: true } },
    { hash: "#section", want: { login: false, code: null, strip: false } },
    { hash: "", want: { login: false, code: null, strip: false } },
  ])("$hash", ({ hash, want }) => {
    expect(readLoginFragment(hash)).toEqual(want);
  });
});

describe("masked token", () => {
  it("round-trips, and neither half holds the token", () => {
    const { masked, pad } = maskToken(TOKEN, pads);
    expect(masked).not.toContain(TOKEN);
    expect(pad).not.toContain(TOKEN);
    expect(masked).toHaveLength(2 * TOKEN.length);
    expect(unmaskToken(masked, pad)).toBe(TOKEN);
  });

  it.each([
    { name: "no stored half", masked: null, pad: maskToken(TOKEN, pads).pad },
    { name: "no pad", masked: maskToken(TOKEN, pads).masked, pad: "" },
    { name: "a foreign window name", masked: maskToken(TOKEN, pads).masked, pad: "some-target" },
    { name: "halves of different lengths", masked: maskToken(TOKEN, pads).masked, pad: maskToken("abc", pads).pad },
    { name: "not hex", masked: "zz", pad: "velmar-pad:00" },
  ])("$name: nothing", ({ masked, pad }) => {
    expect(unmaskToken(masked, pad)).toBeNull();
  });
});

describe("bootstrap", () => {
  interface Setup {
    hash: string;
    stored?: Record<string, string>;
    name?: string;
    present?: boolean;
    exchange?: (code: string) => Promise<string | null>;
  }

  async function boot(setup: Setup) {
    const storage = new Map<string, string>(Object.entries(setup.stored ?? {}));
    const replaced: string[] = [];
    const installed: string[] = [];
    const asked: string[] = [];
    const win: BootstrapEnv["win"] = {
      __velmarInstallToken: (t) => installed.push(t),
      __VELMAR_DAEMON_TOKEN_PRESENT__: setup.present,
      name: setup.name ?? "",
    };
    const outcome = await bootstrapToken({
      location: { hash: setup.hash, pathname: "/agents/a1", search: "?tab=chat" },
      history: { state: null, replaceState: (_s, _t, url) => replaced.push(String(url)) },
      storage: {
        getItem: (k) => storage.get(k) ?? null,
        setItem: (k, v) => void storage.set(k, v),
        removeItem: (k) => void storage.delete(k),
      },
      win,
      exchange: async (code) => {
        asked.push(code);
        return setup.exchange ? setup.exchange(code) : null;
      },
      random: pads,
    });
    return { outcome, storage, replaced, installed, asked, name: win.name };
  }

  it("a live code: traded once, fragment removed, token installed and kept masked", async () => {
    const got = await boot({ hash: `#velmar-login=${CODE}`, exchange: async () => TOKEN });
    expect(got.outcome).toBe("ok");
    expect(got.asked).toEqual([CODE]);
    expect(got.replaced).toEqual(["/agents/a1?tab=chat"]);
    expect(got.installed).toEqual([TOKEN]);
    const masked = got.storage.get(MASKED_TOKEN_KEY) ?? null;
    expect(masked).not.toBeNull();
    expect([...got.storage.values()].join("")).not.toContain(TOKEN);
    expect(unmaskToken(masked, got.name)).toBe(TOKEN);
  });

  it("a reload: the kept token, no request", async () => {
    const { masked, pad } = maskToken(TOKEN, pads);
    const got = await boot({ hash: "", stored: { [MASKED_TOKEN_KEY]: masked }, name: pad });
    expect(got).toMatchObject({ outcome: "ok", asked: [], installed: [TOKEN], replaced: [] });
  });

  it.each([
    { name: "refused code", hash: `#velmar-login=${CODE}`, exchange: async () => null, asked: [CODE] },
    {
      name: "daemon unreachable",
      hash: `#velmar-login=${CODE}`,
      exchange: () => Promise.reject(new TypeError("Failed to fetch")),
      asked: [CODE],
    },
    { name: "malformed code", hash: "#velmar-login=nope", exchange: async () => TOKEN, asked: [] },
  ])("$name: refused, nothing installed, fragment removed", async ({ hash, exchange, asked }) => {
    const got = await boot({ hash, exchange });
    expect(got).toMatchObject({ outcome: "refused", installed: [], asked, replaced: ["/agents/a1?tab=chat"] });
  });

  it("a spent code in a tab that logged in before keeps the tab's token", async () => {
    const { masked, pad } = maskToken(TOKEN, pads);
    const got = await boot({ hash: `#velmar-login=${CODE}`, stored: { [MASKED_TOKEN_KEY]: masked }, name: pad });
    expect(got).toMatchObject({ outcome: "ok", installed: [TOKEN] });
  });

  it("an old token link and an old stored token are dropped unused", async () => {
    const got = await boot({ hash: `#velmar-token=${TOKEN}`, stored: { [LEGACY_TOKEN_KEY]: TOKEN } });
    expect(got).toMatchObject({ outcome: "ok", installed: [], replaced: ["/agents/a1?tab=chat"] });
    expect(got.storage.has(LEGACY_TOKEN_KEY)).toBe(false);
  });

  it("no link, nothing kept: the page goes on without a token", async () => {
    expect(await boot({ hash: "" })).toMatchObject({ outcome: "ok", installed: [], asked: [] });
  });

  it("leaves a token the desktop shell installed", async () => {
    const got = await boot({ hash: `#velmar-login=${CODE}`, present: true, exchange: async () => TOKEN });
    expect(got).toMatchObject({ outcome: "ok", installed: [], asked: [] });
  });
});
