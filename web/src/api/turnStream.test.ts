import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "./api";
import { SseFrameParser } from "./turnStream";
import { json, streamOf, stubFetch, text } from "./testing";
import type { StreamEvent } from "./types";

afterEach(() => vi.unstubAllGlobals());

const summary = 'event: turn.summary\ndata: {"tenant_id":"a1","summary":{"StopReason":"end_turn"}}\n\n';

describe("SseFrameParser", () => {
  it.each([
    [
      "a frame over three chunks",
      ["event: text.del", 'ta\ndata: {"te', 'xt":"hi"}\n\n'],
      [{ event: "text.delta", data: '{"text":"hi"}' }],
    ],
    [
      "two frames in one chunk",
      ["event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"],
      [
        { event: "a", data: "1" },
        { event: "b", data: "2" },
      ],
    ],
    ["data lines joined with newlines", ["event: a\ndata: x\ndata: y\n\n"], [{ event: "a", data: "x\ny" }]],
    ["a data-only frame is skipped", ['data: {"text":"lost"}\n\nevent: b\ndata: 2\n\n'], [{ event: "b", data: "2" }]],
    ["text after the last blank line is dropped", ["event: a\ndata: 1\n\nevent: b\ndata: 2"], [{ event: "a", data: "1" }]],
  ])("%s", (_name, chunks, want) => {
    const p = new SseFrameParser();
    expect(chunks.flatMap((c) => p.push(c))).toEqual(want);
  });
});

describe("runTurnStream", () => {
  it.each([
    {
      name: "events reach the callback in order, typed by their event line, and the summary is returned",
      chunks: ['event: text.delta\ndata: {"text":"he"}\n\nevent: text.delta\ndata: {"text":"llo"', "}\n\n", summary],
      events: [
        { type: "text.delta", text: "he" },
        { type: "text.delta", text: "llo" },
      ],
      result: { tenant_id: "a1", summary: { StopReason: "end_turn" } },
    },
    {
      name: "a type inside the data wins over the event line; data that does not parse is skipped",
      chunks: ['event: x\ndata: {"type":"message.start"}\n\nevent: text.delta\ndata: not json\n\n', summary],
      events: [{ type: "message.start" }],
      result: { tenant_id: "a1", summary: { StopReason: "end_turn" } },
    },
    {
      name: "turn.error with an error member",
      chunks: ['event: turn.error\ndata: {"error":"provider: boom"}\n\n'],
      events: [],
      error: "provider: boom",
    },
    { name: "turn.error without one", chunks: ["event: turn.error\ndata: {}\n\n"], events: [], error: "turn error" },
    {
      name: "turn.error whose data does not parse",
      chunks: ["event: turn.error\ndata: oops\n\n"],
      events: [],
      error: "turn error",
    },
    {
      name: "a stream that ends without a summary fails though text arrived",
      chunks: ['event: text.delta\ndata: {"text":"partial"}\n\n'],
      events: [{ type: "text.delta", text: "partial" }],
      error: "turn ended without summary",
    },
    {
      name: "an error wins over a summary",
      chunks: [summary, 'event: turn.error\ndata: {"error":"late"}\n\n'],
      events: [],
      error: "late",
    },
  ])("$name", async ({ chunks, events, result, error }) => {
    stubFetch(() => streamOf(chunks));
    const got: StreamEvent[] = [];
    const run = api.runTurnStream("a1", "hi", (e) => got.push(e));
    if (error !== undefined) await expect(run).rejects.toThrow(error);
    else await expect(run).resolves.toEqual(result);
    expect(got).toEqual(events);
  });

  it("sends the input with the stream header and returns the queued answer of a busy agent", async () => {
    const queued = { queued: true, queue_id: "q1", agent_id: "a 1", position: 1, status: "queued", queue_item: {} };
    const calls = stubFetch(() => json(queued));
    await expect(api.runTurnStream("a 1", "hi", () => undefined)).resolves.toEqual(queued);
    expect(calls[0]?.url).toBe("/v1/agents/a%201/turn");
    expect(calls[0]?.init.method).toBe("POST");
    expect(calls[0]?.init.body).toBe('{"input":"hi"}');
    expect(calls[0]?.init.headers).toMatchObject({ Accept: "text/event-stream", "Content-Type": "application/json" });
  });

  it("fails with the status and body of a refusal", async () => {
    stubFetch(() => text("bad request: input is empty\n", 400));
    await expect(api.runTurnStream("a1", " ", () => undefined)).rejects.toMatchObject({
      status: 400,
      message: "400: bad request: input is empty\n",
    });
  });

  it("an abort ends the stream with the browser's AbortError", async () => {
    const controller = new AbortController();
    stubFetch((_url, init) => {
      const body = new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(new TextEncoder().encode('event: text.delta\ndata: {"text":"a"}\n\n'));
          init.signal?.addEventListener("abort", () => c.error(new DOMException("aborted", "AbortError")));
        },
      });
      return new Response(body, { headers: { "Content-Type": "text/event-stream" } });
    });
    const run = api.runTurnStream("a1", "hi", () => controller.abort(), controller.signal);
    await expect(run).rejects.toMatchObject({ name: "AbortError" });
  });
});

describe("queueAgentTurn", () => {
  it.each([
    {
      name: "a queued answer is returned",
      reply: () =>
        json({ queued: true, queue_id: "q1", client_id: "c1", agent_id: "a1", position: 2, status: "queued", queue_item: {} }),
      want: { queue_id: "q1", position: 2 },
    },
    {
      name: "an idle agent that started the turn at once",
      reply: () => streamOf([summary]),
      error: "agent accepted turn immediately instead of queueing",
    },
    { name: "an answer that is not queued", reply: () => json({ queued: false }), error: "turn was not queued" },
    {
      name: "a full queue",
      reply: () => text('{"error":"queue_full","max":50}', 422),
      error: '422: {"error":"queue_full","max":50}',
    },
  ])("$name", async ({ reply, want, error }) => {
    const calls = stubFetch(reply);
    const run = api.queueAgentTurn("a1", "next", "c1");
    if (error !== undefined) await expect(run).rejects.toThrow(error);
    else await expect(run).resolves.toMatchObject(want ?? {});
    expect(calls[0]?.init.body).toBe('{"input":"next","client_id":"c1"}');
  });
});
