// The chat's rendering paths, bundled for the browser benchmark: the
// conversation list (virtualised or not) scrolled end to end, and a long
// answer streamed through hub -> store -> typewriter -> Markdown.
import { useMemo, useRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { applyEventToStores } from "@/events/applyEvent";
import { createEventHub } from "@/events/hub";
import { ChatRowList, useRowVirtualizer } from "@/screens/chat/ChatRowList";
import { buildRows, buildTimelineItems } from "@/screens/chat/rules";
import { ChatRow, type RowContext } from "@/screens/chat/rows";
import type { ChatMessage } from "@/stores/chatRules";
import { resetChatRuntime, useChatStore, useTypewriter } from "@/stores/chatStore";

const ctx: RowContext = {
  master: true,
  agentName: "벨마르",
  agent: { name: "벨마르" },
  user: { name: "나" },
  onShowMore: () => undefined,
};

function conversation(n: number): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (let i = 0; out.length < n; i++) {
    const at = 1_700_000_000_000 + i * 60_000;
    out.push({ role: "user", content: [{ type: "text", text: `질문 ${i}: 이 파일을 정리해 줄래요?` }], created_at: at });
    out.push({
      role: "assistant",
      content: [
        { type: "text", text: `## 단계 ${i}\n\n- 첫째 **항목**\n- 둘째 \`code\`\n\n확인하겠습니다.` },
        { type: "tool_use", id: `t${i}a`, name: "bash", input: { command: `ls -la /tmp/${i}` } },
        { type: "tool_use", id: `t${i}b`, name: "bash", input: { command: `wc -l file${i}` } },
      ],
      created_at: at + 1,
    });
    out.push({
      role: "user",
      content: [
        { type: "tool_result", tool_use_id: `t${i}a`, content: `total ${i}\n-rw-r--r-- 1 me me 120 a.txt\n`.repeat(8) },
        { type: "tool_result", tool_use_id: `t${i}b`, content: `${i * 7} file${i}` },
      ],
      created_at: at + 2,
    });
    out.push({
      role: "assistant",
      content: [
        {
          type: "text",
          text: `결과입니다.\n\n\`\`\`ts\nconst n${i} = ${i};\nfor (let k = 0; k < n${i}; k++) console.log(k);\n\`\`\`\n\n| a | b |\n|---|---|\n| ${i} | ${i * 2} |`,
        },
      ],
      created_at: at + 3,
    });
  }
  return out.slice(0, n);
}

function List({ messages, virtual }: { messages: ChatMessage[]; virtual: boolean }) {
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useMemo(
    () =>
      buildRows({
        items: buildTimelineItems(messages, []),
        hidden: 0,
        thinking: null,
        tools: [],
        live: [],
        pendingCount: 0,
        loading: false,
      }),
    [messages],
  );
  const virtualizer = useRowVirtualizer(rows, virtual, scroller);
  return (
    <div ref={scroller} id="bench-scroll" style={{ height: "800px", overflowY: "auto" }} className="px-4 py-4">
      <div className="mx-auto flex max-w-4xl flex-col gap-3">
        <ChatRowList rows={rows} virtual={virtual} virtualizer={virtualizer} ctx={ctx} />
      </div>
    </div>
  );
}

let root: Root | null = null;
function mount(node: React.ReactNode) {
  root?.unmount();
  document.body.innerHTML = '<div id="root"></div>';
  root = createRoot(document.getElementById("root")!);
  root.render(<MemoryRouter>{node}</MemoryRouter>);
}

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));

function summary(deltas: number[]) {
  const sorted = deltas.slice().sort((a, b) => a - b);
  const p95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] ?? 0;
  const dropped = deltas.reduce((n, d) => n + Math.max(0, Math.round(d / (1000 / 60)) - 1), 0);
  return { frames: deltas.length, p95, dropped, max: sorted[sorted.length - 1] ?? 0 };
}

export async function scrollList(n: number, virtual: boolean, step: number) {
  const t0 = performance.now();
  mount(<List messages={conversation(n)} virtual={virtual} />);
  await frame();
  await frame();
  const mountMs = performance.now() - t0;
  const el = document.getElementById("bench-scroll")!;
  // The page's own handling of each scroll event (the list's render, commit
  // and measuring): a capture listener runs before the list's, one added now after it.
  const handling: number[] = [];
  let began = 0;
  const begin = () => (began = performance.now());
  const end = () => handling.push(performance.now() - began);
  window.addEventListener("scroll", begin, { capture: true });
  el.addEventListener("scroll", end);
  const deltas: number[] = [];
  let last = await frame();
  for (;;) {
    const before = el.scrollTop;
    el.scrollTop = before + step;
    const t = await frame();
    deltas.push(t - last);
    last = t;
    if (el.scrollTop <= before) break;
  }
  window.removeEventListener("scroll", begin, { capture: true });
  el.removeEventListener("scroll", end);
  const h = handling.slice().sort((a, b) => a - b);
  return {
    mountMs,
    ...summary(deltas),
    rendered: document.querySelectorAll('[data-testid="chat-bubble"]').length,
    handling: { mean: h.reduce((a, b) => a + b, 0) / Math.max(1, h.length), p95: h[Math.floor(h.length * 0.95)] ?? 0 },
  };
}

function Streamed({ markdown }: { markdown: boolean }) {
  useTypewriter();
  const live = useChatStore((s) => s.chats.bench?.streamingMessages);
  if (!live) return null;
  return (
    <div style={{ height: "800px", overflowY: "auto" }}>
      {live.map((m, i) =>
        markdown ? (
          <ChatRow key={i} row={{ kind: "live", key: `l${i}`, text: m.displayedText, last: i === live.length - 1 }} ctx={ctx} />
        ) : (
          <pre key={i} style={{ whiteSpace: "pre-wrap" }}>
            {m.displayedText}
          </pre>
        ),
      )}
    </div>
  );
}

function answerText(bytes: number): string {
  const parts: string[] = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const p = `### 부분 ${i}\n\n문단 ${i}: 이 답은 **굵은 글**과 \`코드\`와 [링크](https://example.com/${i})를 섞어 씁니다.\n\n- 항목 ${i}.1\n- 항목 ${i}.2\n\n\`\`\`js\nconsole.log(${i});\n\`\`\`\n\n`;
    parts.push(p);
    size += p.length;
  }
  return parts.join("").slice(0, bytes);
}

/** Streams the answer as `deltas` pieces every `everyMs` through the live-event hub; resolves after the end is drawn. */
export async function streamAnswer(markdown: boolean, bytes: number, deltas: number, everyMs: number) {
  resetChatRuntime();
  mount(<Streamed markdown={markdown} />);
  const text = answerText(bytes);
  const piece = Math.ceil(text.length / deltas);
  const longTasks: number[] = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTasks.push(e.duration);
  });
  observer.observe({ type: "longtask", buffered: false });
  const enc = new TextEncoder();
  const frameOf = (event: object) =>
    enc.encode(
      `event: workflow.chat.delta\ndata: ${JSON.stringify({ type: "workflow.chat.delta", tenant_id: "bench", payload: { agent_id: "bench", event } })}\n\n`,
    );
  let finished: () => void = () => undefined;
  const done = new Promise<void>((r) => (finished = r));
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      c.enqueue(frameOf({ type: "message.start" }));
      let i = 0;
      const tick = () => {
        if (i >= deltas) {
          c.enqueue(frameOf({ type: "message.end" }));
          setTimeout(finished, 50);
          return;
        }
        c.enqueue(frameOf({ type: "text.delta", text: text.slice(i * piece, (i + 1) * piece) }));
        i++;
        setTimeout(tick, everyMs);
      };
      setTimeout(tick, everyMs);
    },
  });
  const hub = createEventHub({
    request: async () => new Response(body, { headers: { "Content-Type": "text/event-stream" } }),
    setTimer: () => null,
    clearTimer: () => undefined,
  });
  const frames: number[] = [];
  let running = true;
  let last = await frame();
  const loop = (t: number) => {
    frames.push(t - last);
    last = t;
    if (running) requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  const stop = hub.subscribe("", (e) => applyEventToStores(e.type, e.payload, e.at));
  const t0 = performance.now();
  await done;
  await frame();
  await frame();
  const ms = performance.now() - t0;
  running = false;
  stop();
  observer.disconnect();
  const shown = useChatStore.getState().chats.bench?.streamingMessages[0]?.displayedText.length ?? 0;
  return {
    ms,
    ...summary(frames),
    longTasks: longTasks.filter((d) => d > 50).length,
    longestTask: Math.max(0, ...longTasks),
    shown,
    bytes: text.length,
  };
}
