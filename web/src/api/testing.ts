// A recording stand-in for fetch, for the client's tests.
import { vi } from "vitest";

export interface Recorded {
  url: string;
  init: RequestInit;
}

export type Responder = (url: string, init: RequestInit) => Response | Promise<Response>;

export function stubFetch(responder: Responder): Recorded[] {
  const calls: Recorded[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const url = String(input);
      calls.push({ url, init });
      return responder(url, init);
    }),
  );
  return calls;
}

export function streamOf(chunks: string[], headers: Record<string, string> = { "Content-Type": "text/event-stream" }): Response {
  const enc = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const ch of chunks) c.enqueue(enc.encode(ch));
      c.close();
    },
  });
  return new Response(body, { status: 200, headers });
}

export const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });

export const text = (body: string, status: number) =>
  new Response(body, { status, headers: { "Content-Type": "text/plain; charset=utf-8" } });
