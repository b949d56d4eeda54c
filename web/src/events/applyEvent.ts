// Live events into the chat store: pushed work, queued turns and their
// stream, turn starts and ends seen from elsewhere. Turns this page streams
// itself are held by the local-turn guard and left to that stream.
import type { JsonObject, JsonValue, Message, StreamEvent } from "@/api/types";
import type { ChatMessage, PendingTurn } from "@/stores/chatRules";
import { userText } from "@/stores/chatRules";
import {
  chatClock,
  flushStreamBatch,
  handleStreamEvent,
  hasLocalTurn,
  releaseLocalTurnNow,
  takeLocalTurnDone,
  useChatStore,
} from "@/stores/chatStore";
import { ko } from "@/strings/ko";

const isObject = (v: unknown): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: JsonValue | undefined): string => (typeof v === "string" ? v : "");

/** The event's time in Unix ms; the page's clock when it does not parse. */
export function eventTime(at: string): number {
  const t = Date.parse(at);
  return Number.isFinite(t) ? t : chatClock.now();
}

const textMessage = (role: "user" | "assistant", text: string, createdAt: number): ChatMessage => ({
  role,
  content: [{ type: "text", text }],
  created_at: createdAt,
});

function messagesOf(v: JsonValue | undefined): Message[] {
  return Array.isArray(v) ? (v.filter(isObject) as unknown as Message[]) : [];
}

const positive = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

/** The messages of a finished turn: the summary's, else the fallback, with the input in front when missing. */
export function buildTurnMessages(input: string, summary: unknown, fallback: ChatMessage[], at: number): ChatMessage[] {
  let out: ChatMessage[] = [];
  if (isObject(summary)) {
    out = messagesOf(summary.AllMessages);
    if (out.length === 0) out = messagesOf(summary.AssistantMessages);
  }
  if (out.length === 0) out = fallback;
  const wanted = input.trim();
  if (wanted !== "" && !out.some((m) => userText(m) === wanted)) {
    let first = 0;
    for (const m of out) {
      const t = positive(m.created_at) || positive(m.client_time);
      if (t > 0 && (first === 0 || t < first)) first = t;
    }
    out = [textMessage("user", input, first || at), ...out];
  }
  return out;
}

function turnAgent(p: JsonObject): string {
  return str(p.tenant_id) || str(p.agent_id);
}

function finishTurn(agentId: string, p: JsonObject, at: number, failed: boolean): void {
  const s = useChatStore.getState();
  flushStreamBatch(agentId);
  let fallback: ChatMessage[] = [];
  if (!failed) {
    for (const live of s.chats[agentId]?.streamingMessages ?? []) {
      const text = (live.receivedText || live.displayedText).trim();
      if (text !== "") fallback.push(textMessage("assistant", text, at));
    }
  }
  s.clearStreaming(agentId);
  const error = failed ? str(p.error) || "turn failed" : str(p.error);
  if (error !== "") fallback = [textMessage("assistant", ko.chat.errorPrefix + error, at)];
  const input = str(p.input);
  const messages = buildTurnMessages(input, p.summary, fallback, at);
  if (messages.length > 0) s.insertMessagesChronologically(agentId, messages);
  s.clearTerminalPendingTurn(agentId, input);
  s.setLoading(agentId, false);
}

function upsertQueued(p: JsonObject, at: number, started: boolean): void {
  const agentId = str(p.agent_id);
  const queueId = str(p.queue_id);
  if (agentId === "" || queueId === "") return;
  const s = useChatStore.getState();
  const clientId = str(p.client_id);
  const pending = s.chats[agentId]?.pendingTurns ?? [];
  const existing =
    pending.find((t) => t.queueId === queueId) ?? (clientId !== "" ? pending.find((t) => t.clientId === clientId) : undefined);
  const text = str(p.input) || existing?.text || "";
  if (text === "") return;
  const created = Date.parse(str(p.created_at));
  const turn: PendingTurn = {
    queueId,
    text,
    status: started ? "running" : str(p.status) || "queued",
    createdAt: Number.isFinite(created) ? created : (existing?.createdAt ?? at),
  };
  const cid = clientId || existing?.clientId;
  if (cid) turn.clientId = cid;
  const position = typeof p.position === "number" && Number.isFinite(p.position) ? p.position : existing?.position;
  if (position !== undefined) turn.position = position;
  const error = str(p.error) || existing?.error;
  if (error) turn.error = error;
  s.upsertPendingTurn(agentId, turn);
  if (started) {
    releaseLocalTurnNow(agentId);
    s.setLoading(agentId, true);
  }
}

const SETTLED = new Set([
  "agent.turn_queue.completed",
  "agent.turn_queue.cancelled",
  "agent.turn_queue.failed",
  "agent.turn_queue.expired",
]);

export function applyEventToStores(type: string, payload: JsonObject, at: string): void {
  const p = isObject(payload) ? payload : {};
  const time = () => eventTime(at);
  const s = useChatStore.getState();
  switch (type) {
    case "agent.push": {
      const agentId = str(p.agent_id);
      if (agentId === "") return;
      const text = str(p.input) || str(p.input_preview) || ko.chat.pushFallback;
      flushStreamBatch(agentId);
      s.clearStreaming(agentId);
      s.insertMessagesChronologically(agentId, [
        { ...textMessage("user", text, time()), source: str(p.source) || "system_push" },
      ]);
      s.setLoading(agentId, true);
      return;
    }
    case "workflow.chat.delta": {
      const agentId = str(p.agent_id);
      if (agentId === "" || !isObject(p.event) || hasLocalTurn(agentId)) return;
      handleStreamEvent(agentId, p.event as unknown as StreamEvent);
      s.setLoading(agentId, true);
      return;
    }
    case "turn.started": {
      const agentId = turnAgent(p);
      if (agentId === "" || hasLocalTurn(agentId)) return;
      s.setLoading(agentId, true);
      return;
    }
    case "agent.turn_queue.enqueued":
    case "agent.turn_queue.started":
      upsertQueued(p, time(), type === "agent.turn_queue.started");
      return;
    case "turn.completed":
    case "turn.failed": {
      const agentId = turnAgent(p);
      if (agentId === "") return;
      const shownAlready = takeLocalTurnDone(agentId, str(p.input));
      if (shownAlready || hasLocalTurn(agentId)) return;
      finishTurn(agentId, p, time(), type === "turn.failed");
      return;
    }
    default:
      if (SETTLED.has(type)) {
        const agentId = str(p.agent_id);
        const queueId = str(p.queue_id);
        if (agentId === "" || queueId === "") return;
        const err = str(p.error);
        s.settlePendingTurn(agentId, queueId, type.slice(type.lastIndexOf(".") + 1), err === "" ? undefined : err);
      }
  }
}
