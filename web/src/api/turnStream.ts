// The streamed turn: frames of "event: <name>" and "data: <json>" lines,
// each ended by a blank line.
import { ApiError, bodyText, failWithBody, parseJson, send, unreachable } from "./http";
import type { JsonObject, QueuedTurnAnswer, StreamEvent, TurnResult } from "./types";

export interface SseFrame {
  event: string;
  data: string;
}

/** Cuts frames out of decoded text as it arrives; text after the last blank line is dropped at the end. */
export class SseFrameParser {
  private buffer = "";

  push(text: string): SseFrame[] {
    this.buffer += text;
    const frames: SseFrame[] = [];
    let cut: number;
    while ((cut = this.buffer.indexOf("\n\n")) >= 0) {
      const raw = this.buffer.slice(0, cut);
      this.buffer = this.buffer.slice(cut + 2);
      const frame = parseFrame(raw);
      if (frame) frames.push(frame);
    }
    return frames;
  }
}

function parseFrame(raw: string): SseFrame | null {
  let event = "";
  const data: string[] = [];
  for (const line of raw.split("\n")) {
    if (line.startsWith("event: ")) event = line.slice(7);
    else if (line.startsWith("data: ")) data.push(line.slice(6));
  }
  return event === "" ? null : { event, data: data.join("\n") };
}

function tryParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isObject(v: unknown): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** What a finished stream leaves behind: the summary, or the reason it has none. */
export interface TurnStreamOutcome {
  summary?: unknown;
  error?: string;
}

/** Applies one frame: keeps summary and error, hands every other event to the callback. */
export function applyFrame(frame: SseFrame, outcome: TurnStreamOutcome, onEvent: (e: StreamEvent) => void): void {
  if (frame.event === "turn.summary") {
    const value = tryParse(frame.data);
    if (value !== undefined) outcome.summary = value;
    return;
  }
  if (frame.event === "turn.error") {
    const value = tryParse(frame.data);
    const message = isObject(value) && typeof value.error === "string" ? value.error : undefined;
    outcome.error = message ?? "turn error";
    return;
  }
  const value = tryParse(frame.data);
  if (!isObject(value)) return;
  if (typeof value.type !== "string" || value.type === "") value.type = frame.event;
  onEvent(value as unknown as StreamEvent);
}

export function finishOutcome(outcome: TurnStreamOutcome): TurnResult {
  if (outcome.error !== undefined) throw new ApiError(200, outcome.error);
  if (outcome.summary === undefined) throw new ApiError(200, "turn ended without summary");
  return outcome.summary as TurnResult;
}

function isEventStream(res: Response): boolean {
  return (res.headers.get("Content-Type") ?? "").startsWith("text/event-stream");
}

async function failTurn(res: Response): Promise<never> {
  // The turn operations fail with "<status>: <body>", the body empty when unreadable.
  return failWithBody(res);
}

export async function queueAgentTurn(route: string, input: string, clientId: string): Promise<QueuedTurnAnswer> {
  const res = await send(route, {
    method: "POST",
    body: { input, client_id: clientId },
    headers: { Accept: "text/event-stream" },
  });
  if (!res.ok) return failTurn(res);
  if (isEventStream(res)) {
    void res.body?.cancel().catch(() => undefined);
    throw new ApiError(res.status, "agent accepted turn immediately instead of queueing");
  }
  const answer = await parseJson<unknown>(res);
  if (!isObject(answer) || answer.queued !== true) throw new ApiError(res.status, "turn was not queued");
  return answer as unknown as QueuedTurnAnswer;
}

export async function runTurnStream(
  route: string,
  input: string,
  onEvent: (e: StreamEvent) => void,
  signal?: AbortSignal,
): Promise<TurnResult | QueuedTurnAnswer> {
  const res = await send(route, {
    method: "POST",
    body: { input },
    headers: { Accept: "text/event-stream" },
    ...(signal ? { signal } : {}),
  });
  if (!res.ok) return failTurn(res);
  if (!res.body) {
    await bodyText(res);
    throw new ApiError(res.status, "no response body");
  }
  if (!isEventStream(res)) return parseJson<QueuedTurnAnswer>(res);

  const reader = res.body.getReader();
  const decoder = new TextDecoder("utf-8");
  const parser = new SseFrameParser();
  const outcome: TurnStreamOutcome = {};
  try {
    for (;;) {
      // A connection lost mid-answer fails like one never made.
      const { done, value } = await reader.read().catch(unreachable);
      if (done) break;
      for (const frame of parser.push(decoder.decode(value, { stream: true }))) applyFrame(frame, outcome, onEvent);
    }
    for (const frame of parser.push(decoder.decode())) applyFrame(frame, outcome, onEvent);
  } finally {
    reader.releaseLock();
  }
  return finishOutcome(outcome);
}
