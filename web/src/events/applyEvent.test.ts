import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { JsonObject } from "@/api/types";
import type { ChatMessage } from "@/stores/chatRules";
import {
  chatClock,
  flushStreamBatch,
  handleStreamEvent,
  hasLocalTurn,
  holdLocalTurn,
  noteLocalTurnDone,
  releaseLocalTurnNow,
  resetChatRuntime,
  useChatStore,
} from "@/stores/chatStore";
import { applyEventToStores, buildTurnMessages } from "./applyEvent";

const A = "agent-a";
const AT = "2026-03-01T10:00:00Z";
const T = Date.parse(AT);
const chat = () => useChatStore.getState().chats[A];
const said = () => (chat()?.messages ?? []).map((m) => `${m.role}:${(m.content ?? []).map((b) => b.text).join("")}`);
const msg = (role: string, text: string, created_at?: number): ChatMessage => ({
  role,
  content: [{ type: "text", text }],
  ...(created_at !== undefined ? { created_at } : {}),
});
const apply = (type: string, payload: object, at = AT) => applyEventToStores(type, payload as JsonObject, at);
/** Puts streamed text into the agent's live message, as a stream would. */
function streamText(text: string) {
  handleStreamEvent(A, { type: "message.start" });
  handleStreamEvent(A, { type: "text.delta", text });
  flushStreamBatch(A);
}

beforeEach(() => {
  resetChatRuntime();
  vi.spyOn(chatClock, "now").mockReturnValue(1_000);
});
afterEach(() => resetChatRuntime());

describe("agent.push", () => {
  it.each([
    { payload: { input: "do it", input_preview: "do…" }, want: "do it" },
    { payload: { input_preview: "do…" }, want: "do…" },
    { payload: {}, want: "새 작업이 할당되었습니다." },
  ])("text $want", ({ payload, want }) => {
    streamText("old stream");
    apply("agent.push", { agent_id: A, ...payload });
    const m = chat()!.messages;
    expect(said()).toEqual([`user:${want}`]);
    expect(m[0]).toMatchObject({ source: "system_push", created_at: T });
    expect(chat()!.streamingMessages).toEqual([]);
    expect(chat()!.loading).toBe(true);
  });

  it("keeps the payload's source; without agent_id it is ignored; a bad time takes the page's clock", () => {
    apply("agent.push", { agent_id: A, source: "system_agent_task", input: "x" }, "not a time");
    expect(chat()!.messages[0]).toMatchObject({ source: "system_agent_task", created_at: 1_000 });
    apply("agent.push", { input: "lost" });
    expect(said()).toEqual(["user:x"]);
  });
});

describe("stream of queued turns and turn starts", () => {
  it("workflow.chat.delta streams unless the page holds a local turn", () => {
    holdLocalTurn(A);
    apply("workflow.chat.delta", { agent_id: A, event: { type: "message.start" } });
    expect(chat()).toBeUndefined();
    resetChatRuntime();
    apply("workflow.chat.delta", { agent_id: A, event: { type: "message.start" } });
    apply("workflow.chat.delta", { agent_id: A, event: { type: "text.delta", text: "hi" } });
    apply("workflow.chat.delta", { agent_id: A });
    flushStreamBatch(A);
    expect(chat()!.streamingMessages.map((s) => s.receivedText)).toEqual(["hi"]);
    expect(chat()!.loading).toBe(true);
  });

  it.each([
    { payload: { tenant_id: A }, guard: false, loading: true },
    { payload: { agent_id: A }, guard: false, loading: true },
    { payload: { tenant_id: A }, guard: true, loading: undefined },
    { payload: {}, guard: false, loading: undefined },
  ])("turn.started $payload guard=$guard", ({ payload, guard, loading }) => {
    if (guard) holdLocalTurn(A);
    apply("turn.started", payload);
    expect(chat()?.loading).toBe(loading);
  });
});

describe("turn queue", () => {
  it("enqueued without input for an unknown queue id is ignored; with input it is queued", () => {
    apply("agent.turn_queue.enqueued", { agent_id: A, queue_id: "q1" });
    expect(chat()?.pendingTurns ?? []).toEqual([]);
    apply("agent.turn_queue.enqueued", { agent_id: A, queue_id: "q1", input: "later", position: 2, client_id: "c1" });
    expect(chat()!.pendingTurns).toEqual([
      { queueId: "q1", clientId: "c1", text: "later", status: "queued", position: 2, createdAt: T },
    ]);
  });

  it("started keeps the known text, runs it, releases the guard and sets loading", () => {
    apply("agent.turn_queue.enqueued", { agent_id: A, queue_id: "q1", input: "later", created_at: "2026-03-01T09:00:00Z" });
    holdLocalTurn(A);
    apply("agent.turn_queue.started", { agent_id: A, queue_id: "q1", status: "queued" });
    expect(chat()!.pendingTurns).toEqual([
      { queueId: "q1", text: "later", status: "running", createdAt: Date.parse("2026-03-01T09:00:00Z") },
    ]);
    expect(hasLocalTurn(A)).toBe(false);
    expect(chat()!.loading).toBe(true);
  });

  it("settles by the type's last word", () => {
    for (const q of ["q1", "q2"]) apply("agent.turn_queue.enqueued", { agent_id: A, queue_id: q, input: q });
    apply("agent.turn_queue.completed", { agent_id: A, queue_id: "q1" });
    apply("agent.turn_queue.failed", { agent_id: A, queue_id: "q2", error: "no model" });
    expect(chat()!.pendingTurns).toMatchObject([{ queueId: "q2", status: "failed", error: "no model" }]);
  });
});

describe("turn ends", () => {
  const summary = (messages: ChatMessage[]) => ({ AllMessages: null, AssistantMessages: messages }) as unknown as JsonObject;

  it("completed keeps the streamed text as the answer", () => {
    streamText("  streamed answer ");
    apply("turn.completed", { tenant_id: A, input: "question" });
    expect(said()).toEqual(["user:question", "assistant:streamed answer"]);
    expect(chat()!.streamingMessages).toEqual([]);
    expect(chat()!.loading).toBe(false);
  });

  it("completed with error and summary shows the summary, not the error", () => {
    apply("turn.completed", { tenant_id: A, error: "late", summary: summary([msg("assistant", "from summary", 5)]) });
    expect(said()).toEqual(["assistant:from summary"]);
  });

  it("completed with error and no summary shows the error instead of the stream", () => {
    streamText("partial");
    apply("turn.completed", { agent_id: A, error: "cut off" });
    expect(said()).toEqual(["assistant:오류: cut off"]);
  });

  it.each([
    { payload: { tenant_id: A, error: "boom" }, want: "assistant:오류: boom" },
    { payload: { tenant_id: A }, want: "assistant:오류: turn failed" },
  ])("failed discards streamed text: $want", ({ payload, want }) => {
    streamText("half an answer");
    apply("turn.failed", payload);
    expect(said()).toEqual([want]);
    expect(chat()!.streamingMessages).toEqual([]);
  });

  it("changes nothing while the page holds the turn", () => {
    streamText("mine");
    holdLocalTurn(A);
    apply("turn.completed", { tenant_id: A, input: "q" });
    expect(said()).toEqual([]);
    expect(chat()!.streamingMessages).toHaveLength(1);
  });

  it("a streamed turn's own end adds nothing once a queued turn has lifted the hold", () => {
    // The daemon can start the next queued turn just before the finished
    // turn's event goes out: the hold is gone, the answer is already shown.
    holdLocalTurn(A);
    noteLocalTurnDone(A, "first ");
    apply("agent.turn_queue.started", { agent_id: A, queue_id: "q2", input: "second" });
    expect(hasLocalTurn(A)).toBe(false);
    apply("turn.completed", { tenant_id: A, input: "first", summary: summary([msg("assistant", "answer one")]) });
    expect(said()).toEqual([]);
    // Noted once: a later turn with the same input is shown.
    apply("turn.completed", { tenant_id: A, input: "first", summary: summary([msg("assistant", "answer again", 7)]) });
    expect(said()).toEqual(["user:first", "assistant:answer again"]);
    releaseLocalTurnNow(A);
  });

  it("clears the running pending turn", () => {
    apply("agent.turn_queue.started", { agent_id: A, queue_id: "q1", input: "queued q" });
    apply("turn.completed", { tenant_id: A, input: "queued q", summary: summary([msg("assistant", "done", 5)]) });
    expect(chat()!.pendingTurns).toEqual([]);
  });
});

describe("the user-message rule", () => {
  it.each([
    {
      name: "input put in front at the smallest positive time",
      input: " hello ",
      summary: {
        AllMessages: [],
        AssistantMessages: [msg("assistant", "b", 500), msg("assistant", "a", 300), msg("assistant", "z", 0)],
      },
      want: [" hello @300", "b@500", "a@300", "z@0"],
    },
    {
      name: "input already in the summary is not repeated",
      input: "hello",
      summary: { AllMessages: [msg("user", " hello"), msg("assistant", "hi", 9)], AssistantMessages: [] },
      want: [" hello@", "hi@9"],
    },
    {
      name: "no times: the event's",
      input: "hello",
      summary: null,
      want: [`hello@${T}`, "fallback@"],
    },
    { name: "blank input adds nothing", input: "  ", summary: {}, want: ["fallback@"] },
  ])("$name", ({ input, summary, want }) => {
    const out = buildTurnMessages(input, summary, [msg("assistant", "fallback")], T);
    expect(out.map((m) => `${(m.content ?? []).map((b) => b.text).join("")}@${m.created_at ?? ""}`)).toEqual(want);
  });
});

it("unknown types and non-object payloads change nothing", () => {
  apply("no.such.type", { agent_id: A });
  applyEventToStores("agent.push", [] as unknown as JsonObject, AT);
  expect(useChatStore.getState().chats).toEqual({});
});
