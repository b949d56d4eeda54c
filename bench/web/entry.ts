// The chat store's hot paths, bundled for the browser benchmark.
import { flushStreamBatch, handleStreamEvent, resetChatRuntime, useChatStore } from "@/stores/chatStore";
import type { ChatMessage } from "@/stores/chatRules";

function time(fn: () => void, reps = 1): number {
  const t0 = performance.now();
  for (let r = 0; r < reps; r++) fn();
  return (performance.now() - t0) / reps;
}

// The browser's clock is coarse (0.1 ms): a plain loop runs many times and is divided.
const PLAIN_REPS = 200;

export function insertMessages(n: number): { store: number; plain: number } {
  resetChatRuntime();
  // Mostly in order with every tenth one late, as reloads and live events mix them.
  const msgs: ChatMessage[] = Array.from({ length: n }, (_, i) => ({
    role: i % 2 ? "assistant" : "user",
    content: [{ type: "text", text: `message ${i}` }],
    created_at: 1_000_000 + (i % 10 === 9 ? i - 5 : i) * 10,
  }));
  const store = time(() => {
    const insert = useChatStore.getState().insertMessagesChronologically;
    for (const m of msgs) insert("bench", [m]);
  });
  let sink = 0;
  const plain = time(() => {
    const plainList: ChatMessage[] = [];
    for (const m of msgs) plainList.push(m);
    sink += plainList.length;
  }, PLAIN_REPS);
  if (sink === 0) throw new Error("nothing appended");
  return { store, plain };
}

export function streamDeltas(n: number): { store: number; plain: number } {
  resetChatRuntime();
  handleStreamEvent("bench", { type: "message.start" });
  const store = time(() => {
    for (let i = 0; i < n; i++) handleStreamEvent("bench", { type: "text.delta", text: "tok " });
    flushStreamBatch("bench");
  });
  let sink = 0;
  const plain = time(() => {
    const parts: string[] = [];
    for (let i = 0; i < n; i++) parts.push("tok ");
    sink += parts.length;
  }, PLAIN_REPS);
  if (sink === 0) throw new Error("nothing appended");
  const received = useChatStore.getState().chats.bench?.streamingMessages[0]?.receivedText.length ?? 0;
  if (received !== n * 4) throw new Error(`received ${received} characters`);
  return { store, plain };
}
