// The daemon's live-event stream on the wire: frames cut at blank lines,
// each an "event:" line and "data:" lines holding the event as JSON.
import type { JsonObject } from "@/api/types";

/** One event as the page's subscribers get it. */
export interface LiveEvent {
  type: string;
  payload: JsonObject;
  tenant_id: string;
  at: string;
  /** The daemon's own tenant field, "" when the event named none. */
  rawTenant: string;
}

export interface RawFrame {
  type: string;
  data: string;
}

/** Splits decoded text into frames; the text after the last blank line waits for more. */
export class FrameSplitter {
  private buffer = "";

  push(text: string): string[] {
    this.buffer += text;
    const pieces = this.buffer.split("\n\n");
    this.buffer = pieces.pop() ?? "";
    return pieces;
  }

  /** What is left when the body ends counts as one more frame. */
  end(): string[] {
    const rest = this.buffer;
    this.buffer = "";
    return rest === "" ? [] : [rest];
  }
}

/** A frame without data lines gives null. */
export function parseFrame(raw: string): RawFrame | null {
  let type = "message";
  const data: string[] = [];
  for (const line of raw.split("\n")) {
    if (line.startsWith("event:")) type = line.slice(6).trim();
    else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^[ \t]+/, ""));
  }
  if (data.length === 0) return null;
  return { type, data: data.join("\n") };
}

const isObject = (v: unknown): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

/**
 * The event of a frame, or null when its data or payload does not parse.
 * Payloads that parse to something other than an object count as {}.
 */
export function decodeEvent(frame: RawFrame): Omit<LiveEvent, "tenant_id"> | null {
  let value: unknown;
  try {
    value = JSON.parse(frame.data);
  } catch {
    return null;
  }
  const body = isObject(value) ? value : {};
  let payload: unknown = body.payload;
  if (typeof payload === "string") {
    if (payload === "") payload = {};
    else {
      try {
        payload = JSON.parse(payload);
      } catch {
        return null;
      }
    }
  }
  return {
    type: text(body.type) || frame.type || "unknown",
    payload: isObject(payload) ? payload : {},
    rawTenant: text(body.tenant_id),
    at: text(body.at),
  };
}

/**
 * What a subscriber for one agent (or for all, with "") gets of an event:
 * the events of that agent and those without tenant, tenant filled in, as a
 * stream filtered by the daemon would deliver them.
 */
export function eventFor(agentId: string, e: Omit<LiveEvent, "tenant_id">): LiveEvent | null {
  if (agentId !== "" && e.rawTenant !== "" && e.rawTenant !== agentId) return null;
  return { ...e, tenant_id: e.rawTenant || agentId };
}

/** Waits before attempt n + 1: 2, 4, 8, 16 s, then 30 s. */
export function reconnectDelayMs(attempt: number): number {
  return Math.min(2_000 * 2 ** Math.max(0, attempt), 30_000);
}
