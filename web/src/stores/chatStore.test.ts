import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage, PendingTurn } from "./chatRules";
import {
  chatClock,
  flushStreamBatch,
  handleStreamEvent,
  hasLocalTurn,
  holdLocalTurn,
  releaseLocalTurnLater,
  releaseLocalTurnNow,
  resetChatRuntime,
  startTypewriter,
  useChatStore,
  type AgentChat,
} from "./chatStore";
import { useAgentsStore } from "./agentsStore";

const A = "agent-1";
const chat = (): AgentChat => {
  const c = useChatStore.getState().chats[A];
  if (!c) throw new Error("no chat state");
  return c;
};
const ops = () => useChatStore.getState();

const text = (role: "user" | "assistant", t: string, created_at?: number, source?: string): ChatMessage => ({
  role,
  content: [{ type: "text", text: t }],
  ...(created_at !== undefined ? { created_at } : {}),
  ...(source !== undefined ? { source } : {}),
});
const turn = (queueId: string, status: string, extra: Partial<PendingTurn> = {}): PendingTurn => ({
  queueId,
  text: queueId,
  status,
  createdAt: 1,
  ...extra,
});
const texts = () => chat().messages.map((m) => (m.content ?? []).map((b) => b.text).join(""));

let clock = 5_000;
beforeEach(() => {
  resetChatRuntime();
  clock = 5_000;
  chatClock.now = () => clock;
});
afterEach(() => {
  vi.useRealTimers();
  resetChatRuntime();
});

describe("chat store rules", () => {
  it.each([
    {
      name: "a message is inserted between older and newer ones",
      run: () => {
        ops().setMessages(A, [text("user", "u900", 900), text("assistant", "a1100", 1100)]);
        ops().insertMessagesChronologically(A, [text("assistant", "m1000", 1000)]);
      },
      messages: ["u900", "m1000", "a1100"],
    },
    {
      name: "at an equal time user sorts before and assistant after an assistant message",
      run: () => {
        ops().setMessages(A, [text("assistant", "old", 2000)]);
        ops().insertMessagesChronologically(A, [text("assistant", "new", 2000), text("user", "ask", 2000)]);
      },
      messages: ["ask", "old", "new"],
    },
    {
      name: "a system notice sorts between user and assistant at an equal time",
      run: () => {
        ops().setMessages(A, [text("user", "u", 10), text("assistant", "a", 10)]);
        ops().insertMessagesChronologically(A, [text("user", "notice", 10, "system_agent_task")]);
      },
      messages: ["u", "notice", "a"],
    },
    {
      name: "a message without time stays behind one that has none either",
      run: () => {
        ops().setMessages(A, [{ ...text("user", "untimed"), client_time: Number.NaN }, text("assistant", "late", 9000)]);
        ops().insertMessagesChronologically(A, [text("assistant", "early", 1)]);
      },
      messages: ["untimed", "early", "late"],
    },
    {
      name: "the same text message with the same created_at is kept once",
      run: () => {
        ops().appendMessages(A, [text("user", "hi", 100)]);
        ops().appendMessages(A, [text("user", "hi", 100)]);
      },
      messages: ["hi"],
    },
    {
      name: "two untimed copies appended at different moments both stay",
      run: () => {
        ops().appendMessages(A, [text("user", "hi")]);
        clock += 1;
        ops().appendMessages(A, [text("user", "hi")]);
      },
      messages: ["hi", "hi"],
    },
    {
      name: "two meeting-ready notices with the same key are one",
      run: () => {
        ops().appendMessages(A, [text("user", "회의 ID: mt-1 준비", 1, "system_meeting_ready")]);
        ops().insertMessagesChronologically(A, [text("user", "다른 글 meeting_id= mt-1", 2, "system_meeting_ready")]);
      },
      messages: ["회의 ID: mt-1 준비"],
    },
    {
      name: "meeting notices with different keys both stay",
      run: () => {
        ops().appendMessages(A, [text("user", "meeting_id: a.1", 1, "system_meeting_ready")]);
        ops().appendMessages(A, [text("user", "meeting_id: a.2", 1, "system_meeting_ready")]);
      },
      messages: ["meeting_id: a.1", "meeting_id: a.2"],
    },
    {
      name: "the latest user message with the text is removed",
      run: () => {
        ops().setMessages(A, [text("user", "x", 1), text("assistant", "x", 2), text("user", " x ", 3), text("user", "y", 4)]);
        ops().removeLatestUserTextMessage(A, "x  ");
      },
      messages: ["x", "x", "y"],
    },
    {
      name: "null content, unknown blocks and text times do not throw",
      run: () => {
        const odd = [
          { role: "assistant", content: null },
          { role: "assistant", content: [{ type: "image", url: "x" }] },
          { role: "user", content: [{ type: "text", text: "t" }], created_at: "yesterday" },
        ] as unknown as ChatMessage[];
        ops().appendMessages(A, odd);
        ops().insertMessagesChronologically(A, odd);
        ops().removeLatestUserTextMessage(A, "t");
      },
      messages: ["", ""],
    },
  ])("$name", ({ run, messages }) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    run();
    expect(texts()).toEqual(messages);
  });

  it.each([
    {
      name: "running stays running when told queued",
      start: [turn("q1", "running")],
      op: () => ops().upsertPendingTurn(A, turn("q1", "queued")),
      want: [["q1", "running"]],
    },
    {
      name: "failed stays failed when told running",
      start: [turn("q1", "failed", { error: "e" })],
      op: () => ops().upsertPendingTurn(A, turn("q1", "running")),
      want: [["q1", "failed", "e"]],
    },
    {
      name: "completed replaces running",
      start: [turn("q1", "running")],
      op: () => ops().upsertPendingTurn(A, turn("q1", "completed")),
      want: [["q1", "completed"]],
    },
    {
      name: "a client id finds a turn whose queue id changed",
      start: [turn("local-1", "queued", { clientId: "c1" })],
      op: () => ops().upsertPendingTurn(A, turn("q9", "queued", { clientId: "c1" })),
      want: [["q9", "queued"]],
    },
    {
      name: "display order: running, queued by position, then the rest",
      start: [
        turn("d", "failed"),
        turn("c", "queued"),
        turn("b", "queued", { position: 2 }),
        turn("a", "queued", { position: 1 }),
      ],
      op: () => ops().upsertPendingTurn(A, turn("r", "running", { position: 9 })),
      want: [
        ["r", "running"],
        ["a", "queued"],
        ["b", "queued"],
        ["c", "queued"],
        ["d", "failed"],
      ],
    },
    {
      name: "settle as expired removes it",
      start: [turn("q1", "queued")],
      op: () => ops().settlePendingTurn(A, "q1", "expired"),
      want: [],
    },
    {
      name: "settle as failed without error keeps the old one",
      start: [turn("q1", "running", { error: "old" })],
      op: () => ops().settlePendingTurn(A, "q1", "failed"),
      want: [["q1", "failed", "old"]],
    },
    {
      name: "settle as failed with an error",
      start: [turn("q1", "running")],
      op: () => ops().settlePendingTurn(A, "q1", "failed", "boom"),
      want: [["q1", "failed", "boom"]],
    },
    {
      name: "settle of an unknown turn changes nothing",
      start: [turn("q1", "queued")],
      op: () => ops().settlePendingTurn(A, "zz", "completed"),
      want: [["q1", "queued"]],
    },
    {
      name: "clear terminal removes the running turn whatever its text",
      start: [turn("q1", "queued", { text: "same" }), turn("q2", "running", { text: "other" })],
      op: () => ops().clearTerminalPendingTurn(A, "same"),
      want: [["q1", "queued"]],
    },
    {
      name: "clear terminal without a running turn: the queued one with the text",
      start: [turn("q1", "queued", { text: "a" }), turn("q2", "queued", { text: " b " })],
      op: () => ops().clearTerminalPendingTurn(A, "b"),
      want: [["q1", "queued"]],
    },
    {
      name: "clear terminal with a blank input does nothing",
      start: [turn("q1", "queued", { text: "" })],
      op: () => ops().clearTerminalPendingTurn(A, "  "),
      want: [["q1", "queued"]],
    },
    {
      name: "a queue item becomes a pending turn",
      start: [],
      op: () =>
        ops().upsertPendingTurnFromQueueItem(A, {
          id: "q7",
          agent_id: A,
          client_id: "c7",
          status: "queued",
          input: "hi",
          position: 1,
          created_at: "not a time",
        }),
      want: [["q7", "queued"]],
    },
  ])("pending turns: $name", ({ start, op, want }) => {
    ops().setPendingTurns(A, start);
    op();
    expect(chat().pendingTurns.map((p) => [p.queueId, p.status, ...(p.error ? [p.error] : [])])).toEqual(want);
  });

  it("a queue item without a parsable time gets the current one", () => {
    ops().upsertPendingTurnFromQueueItem(A, {
      id: "q7",
      agent_id: A,
      client_id: "c7",
      status: "queued",
      input: "hi",
      created_at: "x",
    });
    ops().upsertPendingTurnFromQueueItem(A, {
      id: "q8",
      agent_id: A,
      status: "queued",
      input: "hi",
      created_at: "2026-01-02T03:04:05Z",
    });
    expect(chat().pendingTurns.map((p) => [p.queueId, p.clientId, p.createdAt])).toEqual([
      ["q7", "c7", 5_000],
      ["q8", undefined, Date.parse("2026-01-02T03:04:05Z")],
    ]);
  });

  it("the 51st delegation notice drops the oldest", () => {
    for (let i = 0; i < 51; i++) ops().addDispatch(A, { direction: "outgoing", agentId: "b", text: `n${i}` });
    expect(chat().dispatches).toHaveLength(50);
    expect(chat().dispatches[0]?.text).toBe("n1");
    ops().resetDispatches(A);
    expect(chat().dispatches).toEqual([]);
  });

  it("a change copies only the changed agent's state", () => {
    ops().setLoading("other", true);
    const before = useChatStore.getState().chats;
    ops().setLoading(A, true);
    const after = useChatStore.getState().chats;
    expect(after).not.toBe(before);
    expect(after.other).toBe(before.other);
  });
});

describe("stream handling", () => {
  it("text within 50 ms lands as one update; the live message shows two characters at once", () => {
    vi.useFakeTimers();
    handleStreamEvent(A, { type: "message.start" });
    const updates: string[] = [];
    const stop = useChatStore.subscribe((s) => updates.push(s.chats[A]?.streamingMessages[0]?.receivedText ?? ""));
    handleStreamEvent(A, { type: "text.delta", text: "ab" });
    handleStreamEvent(A, { type: "text.delta", text: "c" });
    expect(updates).toEqual([]);
    vi.advanceTimersByTime(50);
    stop();
    expect(updates).toEqual(["abc"]);
    expect(chat().streamingMessages).toEqual([{ receivedText: "abc", displayedText: "ab" }]);
  });

  it("structure flushes pending text first and tool input lands on its tool", () => {
    vi.useFakeTimers();
    handleStreamEvent(A, { type: "text.delta", text: "before " });
    handleStreamEvent(A, { type: "thinking.delta", text: "hmm" });
    handleStreamEvent(A, { type: "tool_use.start", id: "t1", name: "bash" });
    handleStreamEvent(A, { type: "tool_use.delta", id: "t1", text: '{"cmd":' });
    handleStreamEvent(A, { type: "tool_use.delta", id: "t1", text: '"ls"}' });
    handleStreamEvent(A, { type: "tool_use.end", id: "t1", input: { cmd: "ls" } });
    handleStreamEvent(A, { type: "tool_result", id: "t1", text: "a.txt" });
    handleStreamEvent(A, { type: "tool_use.start", id: "t1", name: "bash" });
    handleStreamEvent(A, { type: "tool_use.start", name: "nameless" });
    handleStreamEvent(A, { type: "unknown.kind", text: "x" });
    expect(chat().streamingMessages[0]?.receivedText).toBe("before ");
    expect(chat().streamingThinking).toBe("hmm");
    expect(chat().streamingTools).toEqual([
      {
        id: "t1",
        name: "bash",
        inputBuf: '{"cmd":"ls"}',
        done: true,
        finalInput: { cmd: "ls" },
        output: "a.txt",
        isError: false,
      },
    ]);
  });

  it("message.start resets thinking; message.end shows everything received", () => {
    vi.useFakeTimers();
    ops().appendStreamingThinking(A, "old");
    handleStreamEvent(A, { type: "message.start" });
    expect(chat().streamingThinking).toBeNull();
    handleStreamEvent(A, { type: "text.delta", text: "x".repeat(300) });
    flushStreamBatch();
    expect(chat().streamingMessages[0]?.displayedText).toBe("xx");
    handleStreamEvent(A, { type: "text.delta", text: "yz" });
    handleStreamEvent(A, { type: "message.end" });
    expect(chat().streamingMessages[0]).toEqual({ receivedText: "x".repeat(300) + "yz", displayedText: "x".repeat(300) + "yz" });
    ops().clearStreaming(A);
    expect([chat().streamingMessages, chat().streamingTools, chat().streamingThinking]).toEqual([[], [], null]);
  });

  it("never splits a surrogate pair when revealing", () => {
    ops().appendStreamingMessageText(A, "a😀b");
    expect(chat().streamingMessages[0]?.displayedText).toBe("a😀");
  });
});

describe("typewriter", () => {
  function frames() {
    let t = 0;
    let pending: ((t: number) => void) | null = null;
    const stop = startTypewriter(
      (cb) => {
        pending = cb;
        return 1;
      },
      () => undefined,
      () => t,
    );
    const frame = (ms: number) => {
      t += ms;
      const cb = pending;
      pending = null;
      cb?.(t);
    };
    return { frame, stop };
  }
  const shown = () => chat().streamingMessages[0]?.displayedText.length ?? -1;

  it.each([
    { name: "100 chars/s below 200 waiting", waiting: 150, ms: 40, reveal: 4 },
    { name: "150 chars/s from 200 waiting", waiting: 250, ms: 40, reveal: 6 },
    { name: "250 chars/s from 500 waiting", waiting: 600, ms: 40, reveal: 10 },
    { name: "never more than is waiting", waiting: 1, ms: 200, reveal: 1 },
    { name: "32 ms at 100 chars/s", waiting: 5, ms: 32, reveal: 3 },
  ])("$name", ({ waiting, ms, reveal }) => {
    ops().appendStreamingMessageText(A, "x".repeat(waiting + 2));
    const { frame, stop } = frames();
    frame(ms);
    stop();
    expect(shown()).toBe(2 + reveal);
  });

  it("frames less than 32 ms after the last tick do nothing", () => {
    ops().appendStreamingMessageText(A, "x".repeat(7));
    const { frame, stop } = frames();
    frame(16);
    expect(shown()).toBe(2);
    frame(10);
    expect(shown()).toBe(2);
    frame(6);
    expect(shown()).toBe(5);
    frame(16);
    expect(shown()).toBe(5);
    stop();
  });

  it("a stopped loop asks for no more frames", () => {
    ops().appendStreamingMessageText(A, "x".repeat(50));
    const { frame, stop } = frames();
    stop();
    frame(100);
    expect(shown()).toBe(2);
  });
});

describe("local-turn guard", () => {
  it("holds, releases after 10 s, and a new hold cancels a pending release", () => {
    vi.useFakeTimers();
    holdLocalTurn(A);
    releaseLocalTurnLater(A);
    vi.advanceTimersByTime(9_999);
    expect(hasLocalTurn(A)).toBe(true);
    holdLocalTurn(A);
    vi.advanceTimersByTime(20_000);
    expect(hasLocalTurn(A)).toBe(true);
    releaseLocalTurnLater(A);
    vi.advanceTimersByTime(10_000);
    expect(hasLocalTurn(A)).toBe(false);
    holdLocalTurn(A);
    releaseLocalTurnNow(A);
    expect(hasLocalTurn(A)).toBe(false);
  });
});

describe("agents store", () => {
  it("set, add, update and remove by id", () => {
    const s = useAgentsStore.getState();
    const agent = (id: string, name: string) => ({
      id,
      name,
      class: "worker",
      system_prompt: "",
      created_at: "",
      allowed_mcp_servers: null,
    });
    s.setAgents([agent("a", "A"), agent("b", "B")]);
    s.addAgent(agent("c", "C"));
    s.updateAgent(agent("b", "B2"));
    s.removeAgent("a");
    expect(useAgentsStore.getState().agents.map((a) => a.name)).toEqual(["B2", "C"]);
  });
});
