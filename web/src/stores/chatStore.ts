// Per-agent chat state: messages, the answer being streamed, live tools,
// pending turns, delegation notices and to-dos. Every change copies only the
// changed agent's state (and the map), so readers tell changes by identity.
import { useEffect } from "react";
import { create } from "zustand";
import type { StreamEvent, TodoItem, TurnQueueItem } from "@/api/types";
import {
  addDispatchNotice,
  appendLiveText,
  clearTerminalPendingTurn,
  flushLive,
  insertChronologically,
  isDuplicateIn,
  pendingTurnFromQueueItem,
  removeLatestUserText,
  settlePendingTurn,
  sortPendingTurns,
  stamp,
  tickLive,
  typewriterStep,
  TYPEWRITER_MIN_TICK_MS,
  upsertPendingTurn,
  type ChatMessage,
  type DispatchNotice,
  type LiveMessage,
  type LiveTool,
  type PendingTurn,
} from "./chatRules";

export interface AgentChat {
  messages: ChatMessage[];
  dispatches: DispatchNotice[];
  loading: boolean;
  streamingThinking: string | null;
  streamingTools: LiveTool[];
  streamingMessages: LiveMessage[];
  pendingTurns: PendingTurn[];
  todos: TodoItem[];
  /** A user message written elsewhere (the hire request to the CEO) that the chat sends once, as if typed. */
  outbox: string;
}

export const emptyChat = (): AgentChat => ({
  messages: [],
  dispatches: [],
  loading: false,
  streamingThinking: null,
  streamingTools: [],
  streamingMessages: [],
  pendingTurns: [],
  todos: [],
  outbox: "",
});

export interface ChatOps {
  setMessages: (agentId: string, list: ChatMessage[]) => void;
  appendMessages: (agentId: string, list: ChatMessage[]) => void;
  insertMessagesChronologically: (agentId: string, list: ChatMessage[]) => void;
  addDispatch: (agentId: string, notice: DispatchNotice) => void;
  resetDispatches: (agentId: string) => void;
  setLoading: (agentId: string, loading: boolean) => void;
  appendStreamingThinking: (agentId: string, text: string) => void;
  resetStreamingThinking: (agentId: string) => void;
  addStreamingTool: (agentId: string, id: string, name: string) => void;
  appendStreamingToolInput: (agentId: string, id: string, text: string) => void;
  finalizeStreamingTool: (agentId: string, id: string, input: unknown) => void;
  setStreamingToolResult: (agentId: string, id: string, output: string, isError: boolean) => void;
  addStreamingMessage: (agentId: string) => void;
  appendStreamingMessageText: (agentId: string, text: string) => void;
  tickStreamingMessageDisplay: (agentId: string, index: number, n: number) => void;
  flushStreamingMessageDisplay: (agentId: string) => void;
  setPendingTurns: (agentId: string, list: PendingTurn[]) => void;
  upsertPendingTurn: (agentId: string, turn: PendingTurn) => void;
  upsertPendingTurnFromQueueItem: (agentId: string, item: TurnQueueItem) => void;
  updatePendingTurn: (agentId: string, queueId: string, fields: Partial<PendingTurn>) => void;
  removePendingTurn: (agentId: string, queueId: string) => void;
  settlePendingTurn: (agentId: string, queueId: string, outcome: string, error?: string) => void;
  clearTerminalPendingTurn: (agentId: string, input: string) => void;
  removeLatestUserTextMessage: (agentId: string, text: string) => void;
  clearStreaming: (agentId: string) => void;
  setTodos: (agentId: string, list: TodoItem[]) => void;
  setOutbox: (agentId: string, text: string) => void;
  /** The outbox, cleared as it is read, so the message is sent once. */
  takeOutbox: (agentId: string) => string;
}

export interface ChatState extends ChatOps {
  chats: Record<string, AgentChat>;
}

/** The clock the store stamps messages with; tests replace it. */
export const chatClock = { now: () => Date.now() };

export const useChatStore = create<ChatState>()((set, get) => {
  const update = (agentId: string, fn: (c: AgentChat) => AgentChat | null) =>
    set((s) => {
      const current = s.chats[agentId] ?? emptyChat();
      const next = fn(current);
      if (next === null) return s.chats[agentId] ? s : { chats: { ...s.chats, [agentId]: current } };
      return { chats: { ...s.chats, [agentId]: next } };
    });
  const tools = (agentId: string, id: string, fn: (t: LiveTool) => LiveTool) =>
    update(agentId, (c) =>
      c.streamingTools.some((t) => t.id === id)
        ? { ...c, streamingTools: c.streamingTools.map((t) => (t.id === id ? fn(t) : t)) }
        : null,
    );

  return {
    chats: {},
    setMessages: (agentId, list) => update(agentId, (c) => ({ ...c, messages: list.map((m) => stamp(m, chatClock.now())) })),
    appendMessages: (agentId, list) =>
      update(agentId, (c) => {
        const messages = c.messages.slice();
        for (const raw of list) {
          const m = stamp(raw, chatClock.now());
          if (isDuplicateIn(messages, m)) {
            console.warn("[chatStore] dropping duplicate message", m);
            continue;
          }
          messages.push(m);
        }
        return { ...c, messages };
      }),
    insertMessagesChronologically: (agentId, list) =>
      update(agentId, (c) => ({ ...c, messages: insertChronologically(c.messages, list, chatClock.now()) })),
    addDispatch: (agentId, notice) => update(agentId, (c) => ({ ...c, dispatches: addDispatchNotice(c.dispatches, notice) })),
    resetDispatches: (agentId) => update(agentId, (c) => ({ ...c, dispatches: [] })),
    setLoading: (agentId, loading) => update(agentId, (c) => ({ ...c, loading })),
    appendStreamingThinking: (agentId, text) =>
      update(agentId, (c) => ({ ...c, streamingThinking: (c.streamingThinking ?? "") + text })),
    resetStreamingThinking: (agentId) => update(agentId, (c) => ({ ...c, streamingThinking: null })),
    addStreamingTool: (agentId, id, name) =>
      update(agentId, (c) =>
        c.streamingTools.some((t) => t.id === id)
          ? null
          : { ...c, streamingTools: [...c.streamingTools, { id, name, inputBuf: "", done: false }] },
      ),
    appendStreamingToolInput: (agentId, id, text) => tools(agentId, id, (t) => ({ ...t, inputBuf: t.inputBuf + text })),
    finalizeStreamingTool: (agentId, id, input) => tools(agentId, id, (t) => ({ ...t, finalInput: input, done: true })),
    setStreamingToolResult: (agentId, id, output, isError) => tools(agentId, id, (t) => ({ ...t, output, isError })),
    addStreamingMessage: (agentId) =>
      update(agentId, (c) => ({ ...c, streamingMessages: [...c.streamingMessages, { receivedText: "", displayedText: "" }] })),
    appendStreamingMessageText: (agentId, text) =>
      update(agentId, (c) => ({ ...c, streamingMessages: appendLiveText(c.streamingMessages, text) })),
    tickStreamingMessageDisplay: (agentId, index, n) =>
      update(agentId, (c) => {
        const live = tickLive(c.streamingMessages, index, n);
        return live ? { ...c, streamingMessages: live } : null;
      }),
    flushStreamingMessageDisplay: (agentId) =>
      update(agentId, (c) => ({ ...c, streamingMessages: flushLive(c.streamingMessages) })),
    setPendingTurns: (agentId, list) => update(agentId, (c) => ({ ...c, pendingTurns: sortPendingTurns(list) })),
    upsertPendingTurn: (agentId, turn) =>
      update(agentId, (c) => ({ ...c, pendingTurns: upsertPendingTurn(c.pendingTurns, turn) })),
    upsertPendingTurnFromQueueItem: (agentId, item) =>
      update(agentId, (c) => ({
        ...c,
        pendingTurns: upsertPendingTurn(c.pendingTurns, pendingTurnFromQueueItem(item, chatClock.now())),
      })),
    updatePendingTurn: (agentId, queueId, fields) =>
      update(agentId, (c) => ({
        ...c,
        pendingTurns: c.pendingTurns.map((p) => (p.queueId === queueId ? { ...p, ...fields } : p)),
      })),
    removePendingTurn: (agentId, queueId) =>
      update(agentId, (c) => ({ ...c, pendingTurns: c.pendingTurns.filter((p) => p.queueId !== queueId) })),
    settlePendingTurn: (agentId, queueId, outcome, error) =>
      update(agentId, (c) => ({ ...c, pendingTurns: settlePendingTurn(c.pendingTurns, queueId, outcome, error) })),
    clearTerminalPendingTurn: (agentId, input) =>
      update(agentId, (c) => ({ ...c, pendingTurns: clearTerminalPendingTurn(c.pendingTurns, input) })),
    removeLatestUserTextMessage: (agentId, text) =>
      update(agentId, (c) => ({ ...c, messages: removeLatestUserText(c.messages, text) })),
    clearStreaming: (agentId) =>
      update(agentId, (c) => ({ ...c, streamingThinking: null, streamingTools: [], streamingMessages: [] })),
    setTodos: (agentId, list) => update(agentId, (c) => ({ ...c, todos: list.slice() })),
    setOutbox: (agentId, text) => update(agentId, (c) => ({ ...c, outbox: text })),
    takeOutbox: (agentId) => {
      const text = get().chats[agentId]?.outbox ?? "";
      if (text !== "") update(agentId, (c) => ({ ...c, outbox: "" }));
      return text;
    },
  };
});

export const chatStore = useChatStore;

// ---- stream batching ----

export const STREAM_BATCH_MS = 50;

interface StreamBatch {
  text: string;
  thinking: string;
  toolInputs: Map<string, string>;
  timer: ReturnType<typeof setTimeout> | null;
}

const batches = new Map<string, StreamBatch>();

function batchOf(agentId: string): StreamBatch {
  let b = batches.get(agentId);
  if (!b) {
    b = { text: "", thinking: "", toolInputs: new Map(), timer: null };
    batches.set(agentId, b);
  }
  return b;
}

function queueBatch(agentId: string, b: StreamBatch): void {
  if (b.timer === null) b.timer = setTimeout(() => flushOne(agentId), STREAM_BATCH_MS);
}

function flushOne(agentId: string): void {
  const b = batches.get(agentId);
  if (!b) return;
  if (b.timer !== null) clearTimeout(b.timer);
  b.timer = null;
  const { text, thinking, toolInputs } = b;
  b.text = "";
  b.thinking = "";
  b.toolInputs = new Map();
  const s = useChatStore.getState();
  if (text !== "") s.appendStreamingMessageText(agentId, text);
  if (thinking !== "") s.appendStreamingThinking(agentId, thinking);
  for (const [id, input] of toolInputs) if (input !== "") s.appendStreamingToolInput(agentId, id, input);
}

/** Applies what is batched for one agent, or for every agent. */
export function flushStreamBatch(agentId?: string): void {
  if (agentId !== undefined) flushOne(agentId);
  else for (const id of [...batches.keys()]) flushOne(id);
}

export function handleStreamEvent(agentId: string, event: StreamEvent): void {
  const s = useChatStore.getState();
  const text = typeof event.text === "string" ? event.text : "";
  const id = typeof event.id === "string" ? event.id : "";
  switch (event.type) {
    case "message.start":
      flushOne(agentId);
      s.addStreamingMessage(agentId);
      s.resetStreamingThinking(agentId);
      return;
    case "text.delta":
      if (text !== "") {
        const b = batchOf(agentId);
        b.text += text;
        queueBatch(agentId, b);
      }
      return;
    case "thinking.delta":
      if (text !== "") {
        const b = batchOf(agentId);
        b.thinking += text;
        queueBatch(agentId, b);
      }
      return;
    case "tool_use.start":
      flushOne(agentId);
      if (id !== "" && typeof event.name === "string" && event.name !== "") s.addStreamingTool(agentId, id, event.name);
      return;
    case "tool_use.delta":
      if (id !== "" && text !== "") {
        const b = batchOf(agentId);
        b.toolInputs.set(id, (b.toolInputs.get(id) ?? "") + text);
        queueBatch(agentId, b);
      }
      return;
    case "tool_use.end":
      flushOne(agentId);
      if (id !== "") s.finalizeStreamingTool(agentId, id, event.input);
      return;
    case "tool_result":
      flushOne(agentId);
      if (id !== "") s.setStreamingToolResult(agentId, id, text, event.is_error === true);
      return;
    case "message.end":
      flushOne(agentId);
      s.flushStreamingMessageDisplay(agentId);
      return;
    default:
      return;
  }
}

// ---- typewriter ----

/** One typewriter tick: reveals, in every chat, what elapsed ms allow. */
export function tickTypewriter(elapsedMs: number): void {
  const s = useChatStore.getState();
  for (const [agentId, chat] of Object.entries(s.chats)) {
    chat.streamingMessages.forEach((m, index) => {
      const waiting = m.receivedText.length - m.displayedText.length;
      if (waiting > 0) s.tickStreamingMessageDisplay(agentId, index, typewriterStep(waiting, elapsedMs));
    });
  }
}

/** A frame loop that ticks at most once per 32 ms; returns its stop function. */
export function startTypewriter(
  raf: (cb: (t: number) => void) => number = requestAnimationFrame,
  cancel: (handle: number) => void = cancelAnimationFrame,
  now: () => number = () => performance.now(),
): () => void {
  let last = now();
  let handle = 0;
  let stopped = false;
  const frame = (t: number) => {
    if (stopped) return;
    if (t - last >= TYPEWRITER_MIN_TICK_MS) {
      const elapsed = t - last;
      last = t;
      tickTypewriter(elapsed);
    }
    handle = raf(frame);
  };
  handle = raf(frame);
  return () => {
    stopped = true;
    cancel(handle);
  };
}

export function useTypewriter(): void {
  useEffect(() => startTypewriter(), []);
}

// ---- local-turn guard ----

export const LOCAL_TURN_RELEASE_MS = 10_000;
const localTurns = new Set<string>();
const releaseTimers = new Map<string, ReturnType<typeof setTimeout>>();

function cancelRelease(agentId: string): void {
  const t = releaseTimers.get(agentId);
  if (t !== undefined) clearTimeout(t);
  releaseTimers.delete(agentId);
}

export function holdLocalTurn(agentId: string): void {
  cancelRelease(agentId);
  localTurns.add(agentId);
}

export function releaseLocalTurnLater(agentId: string): void {
  cancelRelease(agentId);
  releaseTimers.set(
    agentId,
    setTimeout(() => {
      releaseTimers.delete(agentId);
      localTurns.delete(agentId);
    }, LOCAL_TURN_RELEASE_MS),
  );
}

export function releaseLocalTurnNow(agentId: string): void {
  cancelRelease(agentId);
  localTurns.delete(agentId);
}

export function hasLocalTurn(agentId: string): boolean {
  return localTurns.has(agentId);
}

// Turns whose streamed answer is already in the store, by agent and input,
// until their turn.completed comes by or the hold's time runs out. The
// daemon may start a queued turn (which lifts the hold) just before the
// finished turn's own event goes out; that event must not add the answer
// a second time.
const locallyDone = new Map<string, { input: string; until: number }[]>();

export function noteLocalTurnDone(agentId: string, input: string, now = Date.now()): void {
  const live = (locallyDone.get(agentId) ?? []).filter((e) => e.until > now);
  live.push({ input: input.trim(), until: now + LOCAL_TURN_RELEASE_MS });
  locallyDone.set(agentId, live);
}

/** True once for a turn noted as done locally (and forgets it). */
export function takeLocalTurnDone(agentId: string, input: string, now = Date.now()): boolean {
  const list = (locallyDone.get(agentId) ?? []).filter((e) => e.until > now);
  const i = list.findIndex((e) => e.input === input.trim());
  if (i >= 0) list.splice(i, 1);
  if (list.length > 0) locallyDone.set(agentId, list);
  else locallyDone.delete(agentId);
  return i >= 0;
}

/** Forgets batches, timers and guards; for tests. */
export function resetChatRuntime(): void {
  for (const b of batches.values()) if (b.timer !== null) clearTimeout(b.timer);
  batches.clear();
  for (const t of releaseTimers.values()) clearTimeout(t);
  locallyDone.clear();
  releaseTimers.clear();
  localTurns.clear();
  useChatStore.setState({ chats: {} });
}
