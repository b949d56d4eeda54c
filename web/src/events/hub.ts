// One live-event connection for the whole page. Browsers give a host six
// HTTP/1.1 connections; a stream per subscriber would leave too few for the
// polling, so one GET /v1/events (all agents) is open while anyone listens
// and each event is handed to every subscriber in turn.
import { send } from "@/api/http";
import { decodeEvent, eventFor, FrameSplitter, parseFrame, reconnectDelayMs, type LiveEvent } from "./frames";

export type { LiveEvent } from "./frames";
export type EventCallback = (event: LiveEvent) => void;

export interface HubEnv {
  request: (signal: AbortSignal) => Promise<Response>;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

interface Subscriber {
  agentId: string;
  callback: EventCallback;
  onResume?: () => void;
}

export interface EventHub {
  /**
   * onResume runs when the stream opens again after an open one was lost:
   * what happened in between was never delivered, so what depends on the
   * events must be read afresh.
   */
  subscribe(agentId: string, callback: EventCallback, onResume?: () => void): () => void;
  /** Open requests and pending retries, for tests. */
  readonly active: boolean;
}

export function createEventHub(env: HubEnv): EventHub {
  const subscribers = new Set<Subscriber>();
  let attempt = 0;
  // A connection has been open since the first subscriber came.
  let wasOpen = false;
  let timer: unknown = null;
  let abort: AbortController | null = null;
  // Bumped when the connection is stopped, so a late reader of an old one stays quiet.
  let generation = 0;

  const deliver = (raw: string) => {
    const frame = parseFrame(raw);
    if (!frame) return;
    const event = decodeEvent(frame);
    if (!event) return;
    for (const s of [...subscribers]) {
      if (!subscribers.has(s)) continue;
      const mine = eventFor(s.agentId, event);
      if (!mine) continue;
      try {
        s.callback(mine);
      } catch {
        // One failing subscriber must not keep the event from the others.
      }
    }
  };

  const schedule = (gen: number) => {
    if (gen !== generation) return;
    const delay = reconnectDelayMs(attempt);
    attempt += 1;
    timer = env.setTimer(() => {
      timer = null;
      void connect(gen);
    }, delay);
  };

  const connect = async (gen: number) => {
    if (gen !== generation) return;
    const controller = new AbortController();
    abort = controller;
    try {
      const res = await env.request(controller.signal);
      if (gen !== generation) return;
      if (res.status < 200 || res.status > 299 || !res.body) {
        void res.body?.cancel().catch(() => undefined);
        return;
      }
      attempt = 0;
      if (wasOpen) {
        for (const s of [...subscribers]) {
          try {
            s.onResume?.();
          } catch {
            // As with events: one subscriber's failure is its own.
          }
        }
      }
      wasOpen = true;
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      const splitter = new FrameSplitter();
      for (;;) {
        const { done, value } = await reader.read();
        if (gen !== generation) return;
        if (done) break;
        for (const raw of splitter.push(decoder.decode(value, { stream: true }))) deliver(raw);
      }
      for (const raw of splitter.push(decoder.decode())) deliver(raw);
      for (const raw of splitter.end()) deliver(raw);
    } catch {
      // A network error or an abort: the schedule below decides.
    } finally {
      if (abort === controller) abort = null;
      schedule(gen);
    }
  };

  const start = () => {
    attempt = 0;
    wasOpen = false;
    void connect(generation);
  };

  const stop = () => {
    generation += 1;
    if (timer !== null) env.clearTimer(timer);
    timer = null;
    abort?.abort();
    abort = null;
  };

  return {
    subscribe(agentId, callback, onResume) {
      const s: Subscriber = { agentId, callback, ...(onResume ? { onResume } : {}) };
      subscribers.add(s);
      if (subscribers.size === 1) start();
      let stopped = false;
      return () => {
        if (stopped) return;
        stopped = true;
        subscribers.delete(s);
        if (subscribers.size === 0) stop();
      };
    },
    get active() {
      return timer !== null || abort !== null;
    },
  };
}

const pageHub = createEventHub({
  request: (signal) => send("/events", { query: { agent_id: "" }, signal }),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});

/**
 * Subscribes to the page's live events: "" for all agents, or one agent's
 * (its events and those without tenant); onResume when the stream is back
 * after a loss. Returns the stop function.
 */
export function openEventStream(agentId: string, callback: EventCallback, onResume?: () => void): () => void {
  return pageHub.subscribe(agentId, callback, onResume);
}
