// The chat store's rules as pure functions: duplicates, chronological order,
// pending-turn merge and order, live-message reveal and the typewriter pace.
import type { ContentBlock, Message, TurnQueueItem } from "@/api/types";

export interface ChatMessage extends Message {
  /** Unix ms, set by the page when a message arrives with neither time. */
  client_time?: number;
  /** Page only: the part of an answer received before its stream broke, which the daemon does not keep. */
  partial?: boolean;
}

export type PendingStatus = "queued" | "running" | "completed" | "failed" | "cancelled" | (string & {});

export interface PendingTurn {
  queueId: string;
  clientId?: string;
  text: string;
  status: PendingStatus;
  position?: number;
  createdAt: number;
  error?: string;
}

export interface LiveTool {
  id: string;
  name: string;
  inputBuf: string;
  done: boolean;
  finalInput?: unknown;
  output?: string;
  isError?: boolean;
}

export interface LiveMessage {
  receivedText: string;
  displayedText: string;
}

export interface DispatchNotice {
  direction: "incoming" | "outgoing";
  agentId: string;
  text: string;
}

export const MAX_DISPATCHES = 50;

// ---- messages ----

const blocksOf = (m: Message): ContentBlock[] => (Array.isArray(m.content) ? m.content : []);

const finite = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function timestampOf(m: ChatMessage): number {
  if (m.created_at !== undefined && m.created_at !== null) return finite(m.created_at);
  if (m.client_time !== undefined && m.client_time !== null) return finite(m.client_time);
  return 0;
}

/** Gives a message without any time the page's time of arrival. */
export function stamp(m: ChatMessage, now: number): ChatMessage {
  if ((m.created_at === undefined || m.created_at === null) && (m.client_time === undefined || m.client_time === null)) {
    return { ...m, client_time: now };
  }
  return m;
}

function textsOf(m: Message): string[] {
  return blocksOf(m)
    .filter((b) => b && b.type === "text" && typeof b.text === "string")
    .map((b) => b.text as string);
}

export function userText(m: Message): string {
  return m.role === "user" ? textsOf(m).join("").trim() : "";
}

const MEETING_KEY = /(?:meeting_id|회의 ID)[:=\s]+([A-Za-z0-9._-]+)/;

export function meetingKey(m: Message): string {
  if (m.source !== "system_meeting_ready") return "";
  for (const text of textsOf(m)) {
    const match = MEETING_KEY.exec(text);
    if (match?.[1]) return match[1];
  }
  return "";
}

export function orderClass(m: Message): number {
  if (m.source === "system_meeting" || m.source === "system_meeting_ready" || m.source === "system_agent_task") return 1;
  return m.role === "user" ? 0 : 2;
}

export function sameMessage(a: Message, b: Message): boolean {
  const ka = meetingKey(a);
  if (ka !== "" && ka === meetingKey(b)) return true;
  if (a.role !== b.role) return false;
  const ba = blocksOf(a);
  const bb = blocksOf(b);
  if (ba.length !== bb.length) return false;
  return ba.every((x, i) => {
    const y = bb[i];
    if (!x || !y || x.type !== y.type) return false;
    if (x.type === "text") return x.text === y.text;
    if (x.type === "tool_use") return x.id === y.id && x.name === y.name;
    if (x.type === "tool_result") return x.tool_use_id === y.tool_use_id;
    return true;
  });
}

export function isDuplicateIn(list: readonly ChatMessage[], m: ChatMessage): boolean {
  const key = meetingKey(m);
  if (key !== "") return list.some((p) => meetingKey(p) === key);
  const t = timestampOf(m);
  return list.some((p) => sameMessage(p, m) && timestampOf(p) === t);
}

/** Inserts each message by its time; equal times order user, then notices, then assistant. */
export function insertChronologically(
  list: readonly ChatMessage[],
  incoming: readonly ChatMessage[],
  now: number,
): ChatMessage[] {
  const out = list.slice();
  for (const raw of incoming) {
    const m = stamp(raw, now);
    if (isDuplicateIn(out, m)) continue;
    const t = timestampOf(m);
    if (t === 0 || out.length === 0) {
      out.push(m);
      continue;
    }
    const oc = orderClass(m);
    let i = out.length - 1;
    for (; i >= 0; i--) {
      const p = out[i] as ChatMessage;
      const pt = timestampOf(p);
      if (pt === 0 || pt < t || (pt === t && orderClass(p) <= oc)) break;
    }
    out.splice(i + 1, 0, m);
  }
  return out;
}

/** Drops the last user message whose text equals the given one (trimmed). */
export function removeLatestUserText(list: readonly ChatMessage[], text: string): ChatMessage[] {
  const wanted = text.trim();
  if (wanted === "") return list.slice();
  for (let i = list.length - 1; i >= 0; i--) {
    if (userText(list[i] as ChatMessage) === wanted) return [...list.slice(0, i), ...list.slice(i + 1)];
  }
  return list.slice();
}

export function addDispatchNotice(list: readonly DispatchNotice[], notice: DispatchNotice): DispatchNotice[] {
  return [...list, notice].slice(-MAX_DISPATCHES);
}

// ---- pending turns ----

export function statusRank(status: string): number {
  if (status === "queued") return 0;
  if (status === "running") return 1;
  if (status === "completed") return 3;
  return 2;
}

const groupOf = (status: string) => (status === "running" ? 0 : status === "queued" ? 1 : 2);

export function comparePendingTurns(a: PendingTurn, b: PendingTurn): number {
  const g = groupOf(a.status) - groupOf(b.status);
  if (g !== 0) return g;
  const pa = a.position ?? Number.POSITIVE_INFINITY;
  const pb = b.position ?? Number.POSITIVE_INFINITY;
  if (pa !== pb) return pa < pb ? -1 : 1;
  if (a.createdAt !== b.createdAt) return a.createdAt - b.createdAt;
  return a.queueId < b.queueId ? -1 : a.queueId > b.queueId ? 1 : 0;
}

export const sortPendingTurns = (list: readonly PendingTurn[]): PendingTurn[] => list.slice().sort(comparePendingTurns);

export function mergePendingTurn(old: PendingTurn, next: PendingTurn): PendingTurn {
  const merged: PendingTurn = { ...old };
  for (const [k, v] of Object.entries(next)) {
    if (v !== undefined) (merged as unknown as Record<string, unknown>)[k] = v;
  }
  if (statusRank(next.status) < statusRank(old.status)) merged.status = old.status;
  if (next.error === undefined || next.error === "") {
    if (old.error !== undefined) merged.error = old.error;
    else delete merged.error;
  }
  return merged;
}

export function upsertPendingTurn(list: readonly PendingTurn[], turn: PendingTurn): PendingTurn[] {
  const i = list.findIndex(
    (p) => p.queueId === turn.queueId || (p.clientId !== undefined && p.clientId !== "" && p.clientId === turn.clientId),
  );
  if (i < 0) return sortPendingTurns([...list, turn]);
  const out = list.slice();
  out[i] = mergePendingTurn(list[i] as PendingTurn, turn);
  return sortPendingTurns(out);
}

export function pendingTurnFromQueueItem(item: TurnQueueItem, now: number): PendingTurn {
  const parsed = Date.parse(String(item.created_at ?? ""));
  const turn: PendingTurn = {
    queueId: String(item.id ?? ""),
    text: typeof item.input === "string" ? item.input : "",
    status: typeof item.status === "string" ? item.status : "queued",
    createdAt: Number.isFinite(parsed) ? parsed : now,
  };
  if (typeof item.client_id === "string" && item.client_id !== "") turn.clientId = item.client_id;
  if (typeof item.position === "number" && Number.isFinite(item.position)) turn.position = item.position;
  if (typeof item.error === "string" && item.error !== "") turn.error = item.error;
  return turn;
}

export function settlePendingTurn(list: readonly PendingTurn[], queueId: string, outcome: string, error?: string): PendingTurn[] {
  const i = list.findIndex((p) => p.queueId === queueId);
  if (i < 0) return list.slice();
  if (outcome !== "failed") return list.filter((_, j) => j !== i);
  const old = list[i] as PendingTurn;
  const out = list.slice();
  const failed: PendingTurn = { ...old, status: "failed" };
  const kept = error !== undefined && error !== "" ? error : old.error;
  if (kept !== undefined) failed.error = kept;
  out[i] = failed;
  return sortPendingTurns(out);
}

export function clearTerminalPendingTurn(list: readonly PendingTurn[], input: string): PendingTurn[] {
  let i = list.findIndex((p) => p.status === "running");
  const wanted = input.trim();
  if (i < 0 && wanted !== "") i = list.findIndex((p) => p.status === "queued" && p.text.trim() === wanted);
  return i < 0 ? list.slice() : list.filter((_, j) => j !== i);
}

// ---- live messages and the typewriter ----

/** A prefix length that does not split a surrogate pair. */
function safeCut(text: string, n: number): number {
  if (n <= 0 || n >= text.length) return Math.max(0, Math.min(n, text.length));
  const code = text.charCodeAt(n - 1);
  return code >= 0xd800 && code <= 0xdbff ? n + 1 : n;
}

export const prefixOf = (text: string, n: number): string => text.slice(0, safeCut(text, n));

export function appendLiveText(live: readonly LiveMessage[], text: string): LiveMessage[] {
  if (live.length === 0) return [{ receivedText: text, displayedText: prefixOf(text, 2) }];
  const out = live.slice();
  const last = out[out.length - 1] as LiveMessage;
  const received = last.receivedText + text;
  out[out.length - 1] = {
    receivedText: received,
    displayedText: last.displayedText === "" ? prefixOf(received, 2) : last.displayedText,
  };
  return out;
}

export function tickLive(live: readonly LiveMessage[], index: number, n: number): LiveMessage[] | null {
  const m = live[index];
  if (!(n > 0) || !m) return null;
  const waiting = m.receivedText.length - m.displayedText.length;
  if (waiting <= 0) return null;
  const out = live.slice();
  out[index] = { ...m, displayedText: prefixOf(m.receivedText, m.displayedText.length + Math.min(n, waiting)) };
  return out;
}

export const flushLive = (live: readonly LiveMessage[]): LiveMessage[] =>
  live.map((m) => (m.displayedText === m.receivedText ? m : { ...m, displayedText: m.receivedText }));

export const TYPEWRITER_MIN_TICK_MS = 32;

/** Characters to reveal for w waiting characters after elapsed ms. */
export function typewriterStep(waiting: number, elapsedMs: number): number {
  const rate = waiting >= 500 ? 250 : waiting >= 200 ? 150 : 100;
  return Math.max(1, Math.floor((rate * elapsedMs) / 1000));
}
