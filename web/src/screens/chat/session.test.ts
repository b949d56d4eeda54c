import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "@/api/http";
import type { StreamEvent } from "@/api/types";
import { hasLocalTurn, resetChatRuntime, useChatStore } from "@/stores/chatStore";
import { ChatSession, isAbort, type SessionApi, type SessionDeps } from "./session";

const A = "agent-1";

function setup(api: Partial<SessionApi> = {}) {
  const invalidated: unknown[][] = [];
  let events: unknown[] | undefined;
  const deps: SessionDeps = {
    api: {
      runTurnStream: vi.fn(),
      queueAgentTurn: vi.fn(),
      cancelAgentTurn: vi.fn(async () => ({})),
      cancelQueuedAgentTurn: vi.fn(),
      getAgentChatEvents: vi.fn(async () => []),
      ...api,
    } as SessionApi,
    invalidate: (k) => invalidated.push([...k]),
    reloadAgents: vi.fn(),
    cachedEvents: () => events as never,
    storeEvents: (list) => (events = list),
    onFired: vi.fn(),
    newClientId: () => "cid-1",
  };
  return {
    session: new ChatSession(A, deps),
    deps,
    invalidated,
    events: () => events,
    setEvents: (e: unknown[]) => (events = e),
  };
}

const chat = () => useChatStore.getState().chats[A]!;
const texts = () => chat().messages.map((m) => `${m.role}:${m.content?.[0]?.text ?? m.content?.[0]?.type}`);

beforeEach(() => {
  vi.useFakeTimers();
  resetChatRuntime();
});
afterEach(() => {
  resetChatRuntime();
  vi.useRealTimers();
});

describe("streamed request", () => {
  it("a summary: final messages in, streaming cleared, guard released after 10 s, history invalidated, agents reloaded on hire", async () => {
    const { session, deps, invalidated } = setup({
      runTurnStream: async (_id, _input, onEvent: (e: StreamEvent) => void) => {
        onEvent({ type: "message.start" });
        onEvent({ type: "text.delta", text: "partial" });
        expect(chat().loading).toBe(true);
        return {
          summary: {
            AllMessages: [
              { role: "user", content: [{ type: "text", text: "hi" }] },
              { role: "assistant", content: [{ type: "text", text: "answer" }] },
            ],
            ToolCalls: [{ name: "hire_agent" }],
          },
        };
      },
    });
    await session.send("hi");
    expect(texts()).toEqual(["user:hi", "assistant:answer"]);
    expect(chat()).toMatchObject({ loading: false, streamingMessages: [], streamingTools: [] });
    expect(invalidated).toContainEqual(["history", A]);
    expect(deps.reloadAgents).toHaveBeenCalledOnce();
    expect(hasLocalTurn(A)).toBe(true);
    vi.advanceTimersByTime(10_000);
    expect(hasLocalTurn(A)).toBe(false);
  });

  it("queued: the user bubble goes, a pending turn comes, the queue is invalidated", async () => {
    const { session, invalidated } = setup({
      runTurnStream: async () => ({
        queued: true,
        queue_id: "q1",
        client_id: "c1",
        status: "queued",
        position: 2,
        queue_item: { input: "hi there" },
      }),
    });
    await session.send("hi");
    expect(texts()).toEqual([]);
    expect(chat().pendingTurns).toMatchObject([
      { queueId: "q1", clientId: "c1", text: "hi there", status: "queued", position: 2 },
    ]);
    expect(chat().loading).toBe(false);
    expect(invalidated).toContainEqual(["turn-queue", A]);
  });

  it.each([
    ["an AbortError", Object.assign(new Error("The user aborted a request."), { name: "AbortError" }), true],
    ["a message with aborted", new Error("signal is aborted without reason"), true],
    ["a network failure", new TypeError("Failed to fetch"), false],
    ["a full queue", new ApiError(422, '422: {"error":"queue_full","message":"turn queue is full"}'), false],
  ])("failure: %s", async (_, err, aborted) => {
    const { session } = setup({
      runTurnStream: async (_id, _input, onEvent: (e: StreamEvent) => void) => {
        onEvent({ type: "message.start" });
        onEvent({ type: "text.delta", text: " half an answer " });
        throw err;
      },
    });
    await session.send("hi");
    expect(isAbort(err)).toBe(aborted);
    expect(texts()).toEqual(
      aborted
        ? ["user:hi", "assistant:⏸ 취소됨"]
        : ["user:hi", "assistant:half an answer\n\n_(오류 전까지 수신된 부분 응답)_", `assistant:⚠ 오류: ${err.message}`],
    );
    expect(chat()).toMatchObject({ loading: false, streamingMessages: [] });
  });

  it("stop aborts the open stream even when the cancel request fails, and says why", async () => {
    let signal: AbortSignal | undefined;
    const { session } = setup({
      runTurnStream: (_id, _input, _on, s) =>
        new Promise((_, reject) => {
          signal = s;
          s?.addEventListener("abort", () => reject(new Error("turn error: context canceled")));
        }),
      cancelAgentTurn: async () => {
        throw new Error("503: busy");
      },
    });
    const turn = session.send("hi");
    expect(await session.stop()).toBe("503: busy");
    await turn;
    expect(signal?.aborted).toBe(true);
    expect(texts()).toEqual(["user:hi", "assistant:⏸ 취소됨"]);
  });

  it("notices held back during the local turn arrive when it ends", async () => {
    let finish: (v: unknown) => void = () => undefined;
    const { session } = setup({ runTurnStream: () => new Promise((r) => (finish = r)) });
    const turn = session.send("hi");
    session.handleLiveEvent({ type: "agent.task.completed", payload: { title: "t" }, at: "", tenant_id: A, rawTenant: A });
    expect(texts()).toEqual(["user:hi"]);
    finish({ summary: { AssistantMessages: [] } });
    await turn;
    expect(texts()).toEqual(["user:hi", "user:✅ Agent Task 완료\n\n작업: t"]);
  });
});

describe("queue request and cancelling", () => {
  it("sends while loading queue the message: optimistic, then merged through the client id", async () => {
    const { session } = setup({
      queueAgentTurn: async (_id, input, clientId) => ({
        queued: true,
        queue_id: "q7",
        client_id: clientId,
        agent_id: A,
        position: 1,
        status: "queued",
        queue_item: { input } as never,
      }),
    });
    useChatStore.getState().setLoading(A, true);
    await session.send("next");
    expect(chat().pendingTurns).toEqual([
      expect.objectContaining({ queueId: "q7", clientId: "cid-1", text: "next", position: 1 }),
    ]);
  });

  it("a failed queue request marks the optimistic turn", async () => {
    const { session } = setup({ queueAgentTurn: async () => Promise.reject(new Error('422: {"error":"queue_full"}')) });
    await session.queue("x");
    expect(chat().pendingTurns).toMatchObject([{ queueId: "cid-1", status: "failed", error: '422: {"error":"queue_full"}' }]);
  });

  it.each([
    ["cancelled removes it", async () => ({ id: "q1", status: "cancelled" }), []],
    [
      "another answer upserts it",
      async () => ({ id: "q1", status: "running", input: "t" }),
      [{ queueId: "q1", status: "running" }],
    ],
    [
      "409 marks it failed",
      async () => Promise.reject(new Error("409: already running")),
      [{ queueId: "q1", status: "failed", error: "409: already running" }],
    ],
  ])("cancel queued: %s", async (_, answer, want) => {
    const { session } = setup({ cancelQueuedAgentTurn: answer as never });
    useChatStore.getState().upsertPendingTurn(A, { queueId: "q1", text: "t", status: "queued", createdAt: 1 });
    const done = session.cancelQueued("q1");
    expect(chat().pendingTurns[0]).toMatchObject({ status: "cancelled", error: "취소 요청 중" });
    await done;
    expect(chat().pendingTurns).toMatchObject(want);
  });
});

describe("timeline, replay and live events", () => {
  it("the newest event sets loading, and clears it only when nothing streams", () => {
    const { session } = setup();
    session.processTimeline([{ id: "2", type: "turn.started", payload: {} }]);
    expect(chat().loading).toBe(true);
    session.processTimeline([{ id: "3", type: "turn.completed", payload: {} }]);
    expect(chat().loading).toBe(true);
    useChatStore.getState().setLoading(A, false);
    useChatStore.getState().upsertPendingTurn(A, { queueId: "q", text: "in", status: "running", createdAt: 1 });
    session.processTimeline([{ id: "4", type: "turn.completed", payload: { input: "in" } }]);
    expect(chat().pendingTurns).toEqual([]);
    expect(session.cursor).toBe("4");
  });

  it("replay asks since the cursor, merges into the cache and counts", async () => {
    const getAgentChatEvents = vi.fn(async () => [
      { id: "5", type: "agent.task.completed", payload: { title: "late" }, created_at: "" },
      { id: "6", type: "turn.completed", payload: {} },
    ]);
    const { session, events, setEvents } = setup({ getAgentChatEvents });
    setEvents([{ id: "4", type: "turn.started", payload: {} }]);
    session.cursor = "4";
    await session.replay();
    expect(getAgentChatEvents).toHaveBeenCalledWith(A, { limit: 50, since_id: "4" });
    expect((events() as { id: string }[]).map((e) => e.id)).toEqual(["6", "5", "4"]);
    expect(session.diag).toMatchObject({ replayAttempts: 1, replayRecovered: 2, lastReplayError: "", lastEventID: "6" });
    expect(texts()).toEqual(["user:✅ Agent Task 완료\n\n작업: late"]);
  });

  it("a failed replay shows only in the diagnostics", async () => {
    const { session } = setup({ getAgentChatEvents: async () => Promise.reject(new Error("offline")) });
    session.cursor = "1";
    await session.replay();
    expect(session.diag.lastReplayError).toBe("offline");
  });

  it("live events: notices once, delegation, to-dos, firing; a hostile payload keeps the screen up", () => {
    const { session, deps } = setup();
    const live = (type: string, payload: object) =>
      session.handleLiveEvent({ type, payload: payload as never, at: "", tenant_id: A, rawTenant: A });
    live("executive_meeting.assigned", { meeting_id: "m1", event_id: "ev9" });
    live("executive_meeting.assigned", { meeting_id: "m1", event_id: "ev9" });
    live("message.dispatched", { from_agent_id: "b", to_agent_id: A, message: "<b>do</b>" });
    live("message.dispatched", { from_agent_id: "b", to_agent_id: "other", message: "no" });
    live("todos.updated", { agent_id: A, todos: [{ content: "x", status: "pending" }, 3] });
    live("todos.updated", { agent_id: A, todos: "nope" });
    live("agent.fired", { agent_id: "z" });
    live("agent.task.failed", { result_payload: [1], created_issue_ids: "x", title: { nested: 1 } });
    expect(chat().messages).toHaveLength(2);
    expect(session.diag.lastEventID).toBe("ev9");
    expect(chat().dispatches).toEqual([{ direction: "incoming", agentId: "b", text: "<b>do</b>" }]);
    expect(chat().todos).toEqual([{ content: "x", status: "pending" }]);
    expect(deps.onFired).toHaveBeenCalledWith("z");
  });
});

describe("bringing back what the daemon recorded", () => {
  const recorded = {
    agent_id: A,
    messages: [
      { role: "user", content: [{ type: "text", text: "hi" }], created_at: 10 },
      { role: "assistant", source: "turn_failed", content: [{ type: "text", text: "server restarted" }], created_at: 20 },
    ],
  };

  it("a broken stream: once the daemon answers and no longer runs the turn, its outcome replaces the page's error", async () => {
    const runs = vi
      .fn()
      .mockRejectedValueOnce(new TypeError("Failed to fetch"))
      .mockResolvedValueOnce([{ input: "hi", status: "running" }])
      .mockResolvedValue([]);
    const getSession = vi.fn(async () => recorded as never);
    const broken = vi.fn();
    const { session, deps } = setup({
      getAgentRuns: runs,
      getSession,
      runTurnStream: async (_id, _input, onEvent: (e: StreamEvent) => void) => {
        onEvent({ type: "message.start" });
        onEvent({ type: "text.delta", text: "half" });
        throw new TypeError("network error");
      },
    });
    deps.onStreamBroken = broken;
    await session.send("hi");
    expect(broken).toHaveBeenCalledWith(A);
    expect(texts()).toEqual(["user:hi", "assistant:half\n\n_(오류 전까지 수신된 부분 응답)_", "assistant:⚠ 오류: network error"]);
    // Down, then still running the turn: nothing changes.
    await vi.advanceTimersByTimeAsync(3_000);
    expect(getSession).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(getSession).toHaveBeenCalledTimes(1);
    // The page's partial answer stays (the daemon does not keep it); its error gives way to the daemon's.
    expect(texts()).toEqual([
      "user:hi",
      "assistant:⚠ 오류: server restarted",
      "assistant:half\n\n_(오류 전까지 수신된 부분 응답)_",
    ]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(runs).toHaveBeenCalledTimes(3);
  });

  it("a daemon without the turn in its session: the page's own message and error stay", async () => {
    const { session } = setup({
      getAgentRuns: vi.fn(async () => []),
      getSession: vi.fn(async () => ({ agent_id: A, messages: null }) as never),
      runTurnStream: async () => {
        throw new TypeError("network error");
      },
    });
    await session.send("hi");
    await vi.advanceTimersByTimeAsync(1_500);
    expect(texts()).toEqual(["user:hi", "assistant:⚠ 오류: network error"]);
  });

  it("a fresh view reads the session again at the first turn end only, and never over a streaming turn", async () => {
    const getSession = vi.fn(async () => recorded as never);
    const { session } = setup({ getSession });
    session.processTimeline([{ id: "1", type: "turn.started", payload: {} }]);
    expect(getSession).not.toHaveBeenCalled();
    useChatStore.getState().setLoading(A, false);
    session.processTimeline([{ id: "2", type: "turn.completed", payload: {} }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(getSession).toHaveBeenCalledTimes(1);
    expect(texts()).toEqual(["user:hi", "assistant:⚠ 오류: server restarted"]);
    session.processTimeline([{ id: "3", type: "turn.completed", payload: {} }]);
    expect(getSession).toHaveBeenCalledTimes(1);
    // A failed turn the daemon closed (its recovery after a restart) brings it once more, once.
    session.processTimeline([{ id: "4", type: "turn.failed", payload: {} }]);
    session.processTimeline([{ id: "4", type: "turn.failed", payload: {} }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(getSession).toHaveBeenCalledTimes(2);

    session.forget();
    useChatStore.getState().setMessages(A, []);
    useChatStore.getState().setLoading(A, true);
    useChatStore.getState().appendStreamingMessageText(A, "live");
    expect(await session.resync()).toBe(false);
    expect(texts()).toEqual([]);
  });
});
