// What one shown chat does beside drawing: its notices and their seen ids,
// held-back notices, the replay cursor and diagnostics, sending (streamed or
// queued), stop and cancelling a queued turn. One instance per shown agent.
import { agentKeys, chatKeys } from "@/api/keys";
import type { AgentRun, JsonObject, Message, QueuedTurnAnswer, SessionAnswer, StreamEvent, TurnQueueItem } from "@/api/types";
import type { LiveEvent } from "@/events/hub";
import { pendingTurnFromQueueItem, type ChatMessage } from "@/stores/chatRules";
import {
  chatClock,
  flushStreamBatch,
  handleStreamEvent,
  hasLocalTurn,
  holdLocalTurn,
  noteLocalTurnDone,
  releaseLocalTurnLater,
  useChatStore,
} from "@/stores/chatStore";
import {
  holdsUserText,
  liveEventRecord,
  mergeReplay,
  newClientId,
  processTimeline,
  REPLAY_LIMIT,
  sessionMessages,
  type TimelineEvent,
} from "./rules";
import { chatKo } from "./strings";

export interface SessionApi {
  runTurnStream: (id: string, input: string, onEvent: (e: StreamEvent) => void, signal?: AbortSignal) => Promise<unknown>;
  queueAgentTurn: (id: string, input: string, clientId: string) => Promise<QueuedTurnAnswer>;
  cancelAgentTurn: (id: string) => Promise<unknown>;
  cancelQueuedAgentTurn: (id: string, queueId: string) => Promise<TurnQueueItem>;
  getAgentChatEvents: (id: string, q: { limit?: number; since_id?: string }) => Promise<TimelineEvent[]>;
  /** Without these two the conversation is not brought back to what the daemon recorded. */
  getSession?: (id: string, limit?: number) => Promise<SessionAnswer>;
  getAgentRuns?: (id: string, q: { status?: string }) => Promise<AgentRun[]>;
}

/** How the page waits for the daemon's word on a turn whose stream broke: every 1.5 s, for at most 3 minutes. */
export const OUTCOME_POLL_MS = 1_500;
export const OUTCOME_POLL_TRIES = 120;
export const SESSION_LIMIT = 30;

export interface SessionDeps {
  api: SessionApi;
  invalidate: (key: readonly unknown[]) => void;
  reloadAgents: () => void;
  cachedEvents: () => TimelineEvent[] | undefined;
  storeEvents: (list: TimelineEvent[]) => void;
  /** An agent was fired: the screen decides where to go. */
  onFired: (agentId: string) => void;
  newClientId?: () => string;
  /** The stream broke: the agent's "busy" state the page last read is stale. */
  onStreamBroken?: (agentId: string) => void;
}

export interface Diagnostics {
  lastSSEAt: number;
  lastEventID: string;
  replayAttempts: number;
  replayRecovered: number;
  lastReplayAt: number;
  lastReplayError: string;
}

const isObject = (v: unknown): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

/** Whether a failure is the abort of the request. */
export function isAbort(err: unknown): boolean {
  if (!isObject(err as JsonObject) && !(err instanceof Error)) return false;
  const e = err as { name?: unknown; message?: unknown };
  return e.name === "AbortError" || (typeof e.message === "string" && e.message.includes("aborted"));
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

const text = (role: "user" | "assistant", body: string, at: number): ChatMessage => ({
  role,
  content: [{ type: "text", text: body }],
  created_at: at,
});

function messagesOf(v: unknown): Message[] {
  return Array.isArray(v) ? (v.filter((m) => isObject(m)) as unknown as Message[]) : [];
}

export class ChatSession {
  seen = new Set<string>();
  held: ChatMessage[] = [];
  cursor = "";
  abort: AbortController | null = null;
  private stopping: AbortController | null = null;
  /** Set after a fresh view: the first turn end the timeline shows brings the session again. */
  private syncOnTurnEnd = true;
  /** The newest failed turn the timeline showed: a new one (a restart's recovery) brings the session again. */
  private lastFailedId = "";
  private disposed = false;
  diag: Diagnostics = {
    lastSSEAt: 0,
    lastEventID: "",
    replayAttempts: 0,
    replayRecovered: 0,
    lastReplayAt: 0,
    lastReplayError: "",
  };
  private listeners = new Set<() => void>();
  readonly agentId: string;
  private readonly deps: SessionDeps;

  constructor(agentId: string, deps: SessionDeps) {
    this.agentId = agentId;
    this.deps = deps;
  }

  /** Diagnostics changes, for the strip. */
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed() {
    this.diag = { ...this.diag };
    for (const fn of this.listeners) fn();
  }

  private get store() {
    return useChatStore.getState();
  }

  /** Step 4 over a poll answer (newest first). */
  processTimeline(events: readonly unknown[] | undefined): void {
    if (!events || hasLocalTurn(this.agentId)) return;
    const out = processTimeline(events, this.seen);
    for (const id of out.seen) this.seen.add(id);
    if (out.notices.length > 0) this.store.insertMessagesChronologically(this.agentId, out.notices);
    if (out.cursor === "") return;
    if (this.cursor !== out.cursor || this.diag.lastEventID !== out.cursor) {
      this.cursor = out.cursor;
      this.diag.lastEventID = out.cursor;
      this.changed();
    }
    const newest = events.find((e) => isObject(e) && e.id === out.cursor) as TimelineEvent | undefined;
    const newFailure = newest?.type === "turn.failed" && newest.id !== this.lastFailedId;
    if (newest?.type === "turn.failed") this.lastFailedId = newest.id;
    if ((out.working === false && this.syncOnTurnEnd) || newFailure) {
      // A turn that ended while this view was loading (the page reloaded
      // mid-stream) or that the daemon closed when it came back is in the
      // session only now.
      this.syncOnTurnEnd = false;
      void this.resync();
    }
    if (out.working === true) this.store.setLoading(this.agentId, true);
    else if (out.working === false) {
      const c = this.store.chats[this.agentId];
      if (c && (c.loading || (c.streamingThinking ?? "") !== "" || c.streamingTools.length > 0 || c.streamingMessages.length > 0))
        return;
      flushStreamBatch(this.agentId);
      this.store.clearStreaming(this.agentId);
      this.store.clearTerminalPendingTurn(this.agentId, out.input);
      this.store.setLoading(this.agentId, false);
    }
  }

  /** Step 1's reset of what this screen remembers. */
  forget(): void {
    this.seen.clear();
    this.held = [];
    this.syncOnTurnEnd = true;
  }

  /** The screen went away: waits for outcomes stop. */
  dispose(): void {
    this.disposed = true;
  }

  /**
   * Brings the conversation to what the daemon recorded: its session, which
   * holds a cut-off turn's message and outcome, replaces the messages. Local
   * messages of a broken turn (keep) stay unless the daemon has that turn;
   * partial answers, which the daemon does not keep, always stay. Nothing
   * happens while a turn streams or loads here. Returns whether it applied.
   */
  async resync(keep: { input: string; turn: ChatMessage[] } | null = null): Promise<boolean> {
    const getSession = this.deps.api.getSession;
    if (!getSession || this.disposed) return false;
    let answer: SessionAnswer;
    try {
      answer = await getSession(this.agentId, SESSION_LIMIT);
    } catch {
      return false;
    }
    const c = this.store.chats[this.agentId];
    if (this.disposed || (c && (c.loading || c.streamingMessages.length > 0 || c.streamingTools.length > 0))) return false;
    const list = sessionMessages(isObject(answer) ? answer.messages : null);
    const kept = [
      ...(keep && !holdsUserText(list, keep.input) ? keep.turn : []),
      ...(c?.messages ?? []).filter((m) => m.partial === true),
    ];
    this.store.setMessages(this.agentId, list);
    if (kept.length > 0) this.store.insertMessagesChronologically(this.agentId, kept);
    // The notices are not in the session: they come back from the timeline.
    this.seen.clear();
    const notices = processTimeline(this.deps.cachedEvents() ?? [], this.seen);
    for (const id of notices.seen) this.seen.add(id);
    if (notices.notices.length > 0) this.store.insertMessagesChronologically(this.agentId, notices.notices);
    return true;
  }

  /**
   * After a stream broke (the daemon may have died with the turn): once the
   * daemon answers and no longer runs that turn, the conversation shows what
   * it recorded for it.
   */
  private async awaitOutcome(keep: { input: string; turn: ChatMessage[] }): Promise<void> {
    const runs = this.deps.api.getAgentRuns;
    if (!runs) return;
    for (let i = 0; i < OUTCOME_POLL_TRIES && !this.disposed; i++) {
      await new Promise((r) => setTimeout(r, OUTCOME_POLL_MS));
      if (this.disposed) return;
      let active: AgentRun[];
      try {
        active = await runs(this.agentId, { status: "active" });
      } catch {
        continue; // not back yet
      }
      if (Array.isArray(active) && active.some((r) => isObject(r) && r.input === keep.input)) continue;
      const c = this.store.chats[this.agentId];
      if (c?.loading) return; // a new turn of this page: its end brings the session
      if (await this.resync(keep)) return;
    }
  }

  private notice(e: TimelineEvent): void {
    const out = processTimeline([e], this.seen);
    if (out.notices.length === 0) return;
    for (const id of out.seen) this.seen.add(id);
    if (hasLocalTurn(this.agentId)) this.held.push(...out.notices);
    else this.store.insertMessagesChronologically(this.agentId, out.notices);
  }

  private releaseHeld(): void {
    const list = this.held;
    this.held = [];
    if (list.length > 0) this.store.insertMessagesChronologically(this.agentId, list);
  }

  /**
   * Step 6 for one live event of this agent. Turn and queue events reach the
   * chat store through the page-wide subscription of the shell; applying
   * them here again would finish a turn twice.
   */
  handleLiveEvent(e: LiveEvent): void {
    const p = isObject(e.payload) ? e.payload : {};
    this.diag.lastSSEAt = chatClock.now();
    if (typeof p.event_id === "string" && p.event_id !== "") {
      this.diag.lastEventID = p.event_id;
      this.cursor = p.event_id;
    }
    this.changed();
    this.notice(liveEventRecord(e.type, p, e.at, chatClock.now()));
    switch (e.type) {
      case "agent.hired":
        this.deps.reloadAgents();
        this.deps.invalidate(agentKeys.all);
        return;
      case "agent.fired": {
        const id = str(p.agent_id);
        if (id !== "") this.deps.onFired(id);
        this.deps.invalidate(agentKeys.all);
        return;
      }
      case "message.dispatched": {
        const from = str(p.from_agent_id);
        const message = str(p.message);
        if (str(p.to_agent_id) === this.agentId && from !== "" && message !== "") {
          this.store.addDispatch(this.agentId, { direction: "incoming", agentId: from, text: message });
        }
        return;
      }
      case "todos.updated":
        if (str(p.agent_id) === this.agentId && Array.isArray(p.todos)) {
          this.store.setTodos(this.agentId, p.todos.filter(isObject) as never);
        }
        return;
      default:
        return;
    }
  }

  /** Step 5: asks for what the live stream missed since the cursor. */
  async replay(): Promise<void> {
    if (this.cursor === "" || hasLocalTurn(this.agentId)) return;
    this.diag.replayAttempts += 1;
    this.diag.lastReplayAt = chatClock.now();
    this.changed();
    try {
      const events = await this.deps.api.getAgentChatEvents(this.agentId, { limit: REPLAY_LIMIT, since_id: this.cursor });
      const list = Array.isArray(events) ? events : [];
      this.diag.replayRecovered += list.length;
      this.diag.lastReplayError = "";
      this.changed();
      if (list.length > 0) {
        const merged = mergeReplay(list, this.deps.cachedEvents() ?? []);
        this.processTimeline(merged);
        this.deps.storeEvents(merged);
      }
    } catch (err) {
      this.diag.lastReplayError = errorText(err);
      this.changed();
    }
  }

  /** Step 8. */
  send(input: string): Promise<void> {
    const chat = this.store.chats[this.agentId];
    if (chat?.loading) return this.queue(input);
    return this.stream(input);
  }

  /** Step 9. */
  async stream(input: string): Promise<void> {
    const id = this.agentId;
    const s = this.store;
    holdLocalTurn(id);
    const sent = text("user", input, chatClock.now());
    s.appendMessages(id, [sent]);
    s.setLoading(id, true);
    const abort = new AbortController();
    this.abort = abort;
    try {
      const answer = await this.deps.api.runTurnStream(id, input, (e) => handleStreamEvent(id, e), abort.signal);
      const a = isObject(answer) ? answer : {};
      if (a.queued === true) {
        s.removeLatestUserTextMessage(id, input);
        const item = isObject(a.queue_item) ? a.queue_item : {};
        const created = Date.parse(str(item.created_at));
        const turn = {
          queueId: str(a.queue_id),
          text: str(item.input) || input,
          status: str(a.status) || "queued",
          createdAt: Number.isFinite(created) ? created : chatClock.now(),
          ...(str(a.client_id) ? { clientId: str(a.client_id) } : {}),
          ...(typeof a.position === "number" && Number.isFinite(a.position) ? { position: a.position } : {}),
        };
        if (turn.queueId !== "") s.upsertPendingTurn(id, turn);
        s.setLoading(id, false);
        releaseLocalTurnLater(id);
        this.deps.invalidate(chatKeys.queueOf(id));
        return;
      }
      flushStreamBatch(id);
      s.flushStreamingMessageDisplay(id);
      s.clearStreaming(id);
      const summary = isObject(a.summary) ? a.summary : {};
      let messages = messagesOf(summary.AllMessages);
      if (messages.length === 0) messages = messagesOf(summary.AssistantMessages);
      if (messages.length > 0) s.insertMessagesChronologically(id, messages);
      noteLocalTurnDone(id, input);
      this.releaseHeld();
      s.setLoading(id, false);
      releaseLocalTurnLater(id);
      this.deps.invalidate(chatKeys.historyOf(id));
      const calls = Array.isArray(summary.ToolCalls) ? summary.ToolCalls : [];
      if (calls.some((c) => isObject(c) && (c.name === "hire_agent" || c.name === "dispatch_to_agent"))) this.deps.reloadAgents();
    } catch (err) {
      flushStreamBatch(id);
      s.flushStreamingMessageDisplay(id);
      const now = chatClock.now();
      if (isAbort(err) || this.stopping === abort) {
        s.clearStreaming(id);
        s.insertMessagesChronologically(id, [text("assistant", chatKo.cancelled, now)]);
      } else {
        const partial = (this.store.chats[id]?.streamingMessages ?? [])
          .map((m) => m.receivedText.trim())
          .filter((x) => x !== "")
          .map((x): ChatMessage => ({ ...text("assistant", `${x}\n\n${chatKo.partialSuffix}`, now), partial: true }));
        const failure = text("assistant", chatKo.errorPrefix + errorText(err), now);
        s.insertMessagesChronologically(id, [...partial, failure]);
        s.clearStreaming(id);
        this.deps.onStreamBroken?.(id);
        void this.awaitOutcome({ input, turn: [sent, failure] });
      }
      noteLocalTurnDone(id, input);
      this.releaseHeld();
      s.setLoading(id, false);
      releaseLocalTurnLater(id);
    } finally {
      if (this.abort === abort) this.abort = null;
    }
  }

  /** Step 10. */
  async queue(input: string): Promise<void> {
    const id = this.agentId;
    const clientId = (this.deps.newClientId ?? newClientId)();
    const s = this.store;
    s.upsertPendingTurn(id, { queueId: clientId, clientId, text: input, status: "queued", createdAt: chatClock.now() });
    try {
      const a = await this.deps.api.queueAgentTurn(id, input, clientId);
      const item: JsonObject = isObject(a.queue_item) ? (a.queue_item as JsonObject) : {};
      const created = Date.parse(str(item.created_at));
      s.upsertPendingTurn(id, {
        queueId: str(a.queue_id) || clientId,
        clientId: str(a.client_id) || clientId,
        text: str(item.input) || input,
        status: str(a.status) || "queued",
        createdAt: Number.isFinite(created) ? created : chatClock.now(),
        ...(typeof a.position === "number" && Number.isFinite(a.position) ? { position: a.position } : {}),
      });
      this.deps.invalidate(chatKeys.queueOf(id));
    } catch (err) {
      s.updatePendingTurn(id, clientId, { status: "failed", error: errorText(err) });
    }
  }

  /**
   * Step 11; a failed cancel request is given back for the line beside the
   * button. The open stream is aborted first: the daemon's cancel would
   * otherwise often end it with its own error before the abort lands.
   */
  async stop(): Promise<string> {
    if (this.abort) {
      this.stopping = this.abort;
      this.abort.abort();
    }
    try {
      await this.deps.api.cancelAgentTurn(this.agentId);
      return "";
    } catch (err) {
      return errorText(err);
    }
  }

  /** Step 12. */
  async cancelQueued(queueId: string): Promise<void> {
    const id = this.agentId;
    const s = this.store;
    s.updatePendingTurn(id, queueId, { status: "cancelled", error: chatKo.cancelRequesting });
    try {
      const item = await this.deps.api.cancelQueuedAgentTurn(id, queueId);
      if (isObject(item) && item.status === "cancelled") s.removePendingTurn(id, queueId);
      else if (isObject(item)) {
        // The daemon's word replaces the local "cancelled" outright (a merge would keep the later-looking status).
        const next = pendingTurnFromQueueItem({ ...item, id: queueId } as TurnQueueItem, chatClock.now());
        const old = this.store.chats[id]?.pendingTurns.find((p) => p.queueId === queueId);
        s.updatePendingTurn(id, queueId, {
          status: next.status,
          error: next.error ?? "",
          text: next.text || old?.text || "",
          ...(next.position !== undefined ? { position: next.position } : {}),
        });
      }
    } catch (err) {
      s.updatePendingTurn(id, queueId, { status: "failed", error: errorText(err) });
    }
  }
}
