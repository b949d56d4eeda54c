import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createEventHub, type HubEnv, type LiveEvent } from "./hub";

/** A response whose body the test feeds chunk by chunk. */
function feed() {
  const enc = new TextEncoder();
  let ctl!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (ctl = c) });
  return {
    response: new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }),
    push: (t: string) => ctl.enqueue(enc.encode(t)),
    close: () => ctl.close(),
  };
}

const text = (status: number, body: string) => new Response(body, { status });

interface Harness {
  env: HubEnv;
  calls: { at: number; signal: AbortSignal }[];
}

function harness(answer: (n: number) => Response | Promise<Response>): Harness {
  const calls: Harness["calls"] = [];
  return {
    calls,
    env: {
      request: async (signal) => {
        calls.push({ at: Date.now(), signal });
        return answer(calls.length - 1);
      },
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("frames", () => {
  const ev = (type: string, data: object) => `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;
  const cases: { name: string; chunks: string[]; want: Partial<LiveEvent>[] }[] = [
    {
      name: "event line with {} data takes the frame's type and the defaults",
      chunks: ["event: turn.started\ndata: {}\n\n"],
      want: [{ type: "turn.started", payload: {}, tenant_id: "A", at: "" }],
    },
    { name: "comment-only frame is dropped", chunks: [": keep-alive\n\n"], want: [] },
    { name: '"event:" without data is dropped', chunks: ["event: turn.started\n\n"], want: [] },
    {
      name: "two frames in one chunk, in order",
      chunks: [ev("a", { type: "a", tenant_id: "A" }) + ev("b", { type: "b" })],
      want: [{ type: "a" }, { type: "b" }],
    },
    {
      name: "one frame over three chunks, delivered once",
      chunks: ["event: x\nda", 'ta: {"type":"x","payload":{"k":1},"at":"2026-01-01T00:00:00Z"}\n', "\n"],
      want: [{ type: "x", payload: { k: 1 }, at: "2026-01-01T00:00:00Z" }],
    },
    {
      name: "payload given as a string of JSON",
      chunks: [ev("p", { type: "p", payload: '{"agent_id":"A"}' })],
      want: [{ type: "p", payload: { agent_id: "A" } }],
    },
    {
      name: "bad JSON is dropped and the stream goes on",
      chunks: ["event: bad\ndata: {nope\n\n", ev("p", { type: "p", payload: "{broken" }), ev("ok", {})],
      want: [{ type: "ok" }],
    },
    {
      name: "payloads that are no object count as {}; data without type keeps the frame's",
      chunks: [ev("arr", { payload: [1, 2] }), ev("num", { payload: 5 }), "event: bare\ndata: 7\n\n"],
      want: [
        { type: "arr", payload: {} },
        { type: "num", payload: {} },
        { type: "bare", payload: {} },
      ],
    },
    {
      name: "a frame the body ends without a blank line still counts",
      chunks: ['event: last\ndata: {"type":"last"}'],
      want: [{ type: "last" }],
    },
  ];
  it.each(cases)("$name", async ({ chunks, want }) => {
    const f = feed();
    const h = harness(() => f.response);
    const hub = createEventHub(h.env);
    const got: LiveEvent[] = [];
    const stop = hub.subscribe("A", (e) => got.push(e));
    await settle();
    for (const c of chunks) {
      f.push(c);
      await settle();
    }
    f.close();
    await settle();
    expect(got.map((e) => ({ ...e }))).toEqual(want.map((w) => expect.objectContaining(w)));
    stop();
  });
});

describe("reconnect", () => {
  const gaps = (h: Harness) => h.calls.slice(1).map((c, i) => c.at - h.calls[i]!.at);

  it("retries a refusing daemon after 2, 4, 8, 16, then every 30 s", async () => {
    const h = harness(() => text(401, "velmar token required\n"));
    const stop = createEventHub(h.env).subscribe("", () => undefined);
    await vi.advanceTimersByTimeAsync(2_000 + 4_000 + 8_000 + 16_000 + 30_000 + 30_000);
    expect(gaps(h)).toEqual([2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    stop();
  });

  it("reopens a good connection that drops after 2 s, then counts up again", async () => {
    const f = feed();
    const h = harness((n) => (n === 0 ? text(401, "") : n === 1 ? f.response : text(503, "")));
    const stop = createEventHub(h.env).subscribe("", () => undefined);
    await vi.advanceTimersByTimeAsync(2_000);
    await vi.advanceTimersByTimeAsync(5_000);
    f.close();
    await vi.advanceTimersByTimeAsync(2_000 + 4_000);
    expect(gaps(h)).toEqual([2_000, 5_000 + 2_000, 4_000]);
    stop();
  });

  it("tells the subscribers when a lost stream is back, not when it first opens", async () => {
    const first = feed();
    const second = feed();
    const h = harness((n) => (n === 0 ? first.response : n === 1 ? text(503, "") : second.response));
    const resumed: string[] = [];
    const hub = createEventHub(h.env);
    const stops = [
      hub.subscribe(
        "",
        () => undefined,
        () => resumed.push("all"),
      ),
      hub.subscribe(
        "A",
        () => undefined,
        () => {
          throw new Error("a bad subscriber");
        },
      ),
      hub.subscribe(
        "B",
        () => undefined,
        () => resumed.push("B"),
      ),
    ];
    await settle();
    expect(resumed).toEqual([]);
    first.close();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(resumed).toEqual([]);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(h.calls).toHaveLength(3);
    expect(resumed).toEqual(["all", "B"]);
    for (const stop of stops) stop();
  });

  it("stop cancels a pending retry", async () => {
    const h = harness(() => text(401, ""));
    const hub = createEventHub(h.env);
    const stop = hub.subscribe("", () => undefined);
    await settle();
    expect(hub.active).toBe(true);
    stop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.calls).toHaveLength(1);
    expect(hub.active).toBe(false);
  });

  it("stop aborts the open request, and a network error counts like a failure", async () => {
    const f = feed();
    const h = harness((n) => (n === 0 ? Promise.reject(new TypeError("network")) : f.response));
    const hub = createEventHub(h.env);
    const stop = hub.subscribe("", () => undefined);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(h.calls).toHaveLength(2);
    stop();
    expect(h.calls[1]!.signal.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.calls).toHaveLength(2);
  });
});

describe("fan-out over one connection", () => {
  const frame = (tenant: string) => `event: t\ndata: ${JSON.stringify({ type: "t", tenant_id: tenant })}\n\n`;

  it.each([
    { sub: "", tenant: "A", want: "A" },
    { sub: "", tenant: "", want: "" },
    { sub: "", tenant: "B", want: "B" },
    { sub: "A", tenant: "A", want: "A" },
    { sub: "A", tenant: "", want: "A" },
    { sub: "A", tenant: "B", want: null },
  ])("subscriber '$sub', event tenant '$tenant' -> $want", async ({ sub, tenant, want }) => {
    const f = feed();
    const h = harness(() => f.response);
    const got: string[] = [];
    const stop = createEventHub(h.env).subscribe(sub, (e) => got.push(e.tenant_id));
    await settle();
    f.push(frame(tenant));
    await settle();
    expect(got).toEqual(want === null ? [] : [want]);
    stop();
  });

  it("opens one request for many subscribers, keeps order, survives a throwing one, closes with the last", async () => {
    const f = feed();
    const h = harness(() => f.response);
    const hub = createEventHub(h.env);
    const a: string[] = [];
    const b: string[] = [];
    const stopThrower = hub.subscribe("", () => {
      throw new Error("subscriber fault");
    });
    const stopA = hub.subscribe("", (e) => a.push(e.type));
    const stopB = hub.subscribe("A", (e) => b.push(e.type));
    await settle();
    f.push("event: one\ndata: {}\n\nevent: two\ndata: {}\n\n");
    await settle();
    expect(h.calls).toHaveLength(1);
    expect(a).toEqual(["one", "two"]);
    expect(b).toEqual(["one", "two"]);
    stopThrower();
    stopA();
    expect(h.calls[0]!.signal.aborted).toBe(false);
    stopB();
    expect(h.calls[0]!.signal.aborted).toBe(true);
    expect(hub.active).toBe(false);
  });
});
