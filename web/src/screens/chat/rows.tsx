// The rows of the conversation, the older-turns panel above it and the
// pending-turns strip below it. They only draw what they are given; message,
// tool and delegation components skip redrawing when their inputs are unchanged.
import { Check, Copy, ThumbsDown, ThumbsUp } from "lucide-react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useRef, useState, type RefObject } from "react";
import { useNavigate } from "react-router";
import type { ContentBlock, HistoryTurn } from "@/api/types";
import { Markdown, StreamingMarkdown } from "@/components/markdown/Markdown";
import { Avatar } from "@/components/ui/avatar";
import { cn } from "@/lib/utils";
import type { ChatMessage, DispatchNotice, LiveTool, PendingTurn } from "@/stores/chatRules";
import { useAgentsStore } from "@/stores/agentsStore";
import { cutResult, inputSummary, toolHeaderSummary, VISIBLE_STEP, type ChatRowModel, type ToolCall } from "./rules";
import { useOffsetIn } from "./scrollOffset";
import { chatKo as t } from "./strings";

export interface Party {
  name: string;
  avatar?: string | undefined;
}

const blocksOf = (m: ChatMessage): ContentBlock[] =>
  Array.isArray(m.content) ? m.content.filter((b): b is ContentBlock => typeof b === "object" && b !== null) : [];

/** The text the copy button writes: texts and results, empty ones left out, joined by a blank line. */
export function copyText(m: ChatMessage): string {
  return blocksOf(m)
    .map((b) =>
      b.type === "text" ? (b.text ?? "") : b.type === "tool_result" ? (typeof b.content === "string" ? b.content : "") : "",
    )
    .filter((x) => x !== "")
    .join("\n\n")
    .trim();
}

/** The system party of a notice, or null for an ordinary message. */
export function systemParty(m: ChatMessage): { name: string; tint: string } | null {
  if (m.role !== "user") return null;
  if (m.source === "system_meeting_ready") return { name: t.systemMeetingReady, tint: "bg-emerald-500/12 text-foreground" };
  if (m.source === "system_meeting") return { name: t.systemMeeting, tint: "bg-sky-500/12 text-foreground" };
  if (m.source === "system_agent_task") return { name: t.systemAgentTask, tint: "bg-cyan-500/12 text-foreground" };
  if (m.source === "system_push") return { name: t.systemPush, tint: "bg-amber-500/15 text-foreground" };
  return null;
}

function momentOf(m: ChatMessage): number {
  const v = typeof m.created_at === "number" ? m.created_at : typeof m.client_time === "number" ? m.client_time : 0;
  return Number.isFinite(v) ? v : 0;
}

export const MessageBubble = memo(function MessageBubble({
  message,
  agent,
  user,
  streaming = false,
}: {
  message: ChatMessage;
  agent: Party;
  user: Party;
  /** A live answer: drawn block by block so only its last paragraph is parsed again. */
  streaming?: boolean;
}) {
  const [copied, setCopied] = useState(false);
  const [thumb, setThumb] = useState<"up" | "down" | null>(null);
  const blocks = blocksOf(message);
  const hasText = blocks.some((b) => b.type === "text" && typeof b.text === "string" && b.text !== "");
  const hasResult = blocks.some((b) => b.type === "tool_result");
  if ((!hasText && !hasResult) || blocks.every((b) => b.type === "tool_result")) return null;
  const isUser = message.role === "user";
  const system = systemParty(message);
  const party = isUser
    ? system
      ? { name: system.name }
      : { name: user.name || t.me, avatar: user.avatar }
    : { name: agent.name || t.ai, avatar: agent.avatar };
  const tint = system ? system.tint : isUser ? "bg-primary text-primary-foreground" : "bg-muted text-foreground";
  const copy = copyText(message);
  const at = momentOf(message);
  const onCopy = () => {
    void navigator.clipboard
      ?.writeText(copy)
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1200);
      })
      .catch(() => undefined);
  };
  return (
    <div
      data-testid="chat-message"
      data-role={message.role}
      className={cn("group flex gap-2", isUser ? "flex-row-reverse" : "flex-row")}
      tabIndex={-1}
    >
      {system ? <span className="w-12 shrink-0" /> : <Avatar src={party.avatar ?? null} name={party.name} size={48} />}
      <div className={cn("flex min-w-0 max-w-[84%] flex-col gap-1", isUser ? "items-end" : "items-start")}>
        <div className="text-xs text-muted-foreground">{party.name}</div>
        <div data-testid="chat-bubble" className={cn("select-text rounded-2xl px-3.5 py-2.5 text-[13px] leading-[1.55]", tint)}>
          {blocks.map((b, i) => {
            if (b.type === "text" && typeof b.text === "string" && b.text !== "")
              return streaming ? <StreamingMarkdown key={i} text={b.text} /> : <Markdown key={i} text={b.text} />;
            if (b.type === "tool_result") {
              const content = typeof b.content === "string" ? b.content : "";
              return (
                <div
                  key={i}
                  className={cn(
                    "my-1 rounded-md bg-background/40 px-2 py-1 font-mono text-[11px] break-all",
                    b.is_error && "text-destructive",
                  )}
                >
                  {b.is_error ? "✗ " : "✓ "}
                  {cutResult(content)}
                </div>
              );
            }
            return null;
          })}
        </div>
        {copy !== "" && (
          <div className="flex gap-1 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
            <button
              type="button"
              title={t.copy}
              aria-label={t.copyLabel}
              onClick={onCopy}
              className="rounded p-1 text-muted-foreground hover:bg-muted"
            >
              {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
            </button>
            <button
              type="button"
              title={t.like}
              aria-label={t.like}
              aria-pressed={thumb === "up"}
              onClick={() => setThumb((v) => (v === "up" ? null : "up"))}
              className={cn("rounded p-1 hover:bg-muted", thumb === "up" ? "text-primary" : "text-muted-foreground")}
            >
              <ThumbsUp className="size-3.5" />
            </button>
            <button
              type="button"
              title={t.dislike}
              aria-label={t.dislike}
              aria-pressed={thumb === "down"}
              onClick={() => setThumb((v) => (v === "down" ? null : "down"))}
              className={cn("rounded p-1 hover:bg-muted", thumb === "down" ? "text-primary" : "text-muted-foreground")}
            >
              <ThumbsDown className="size-3.5" />
            </button>
          </div>
        )}
        {at > 0 && <div className="text-[11px] text-muted-foreground">{new Date(at).toLocaleString("ko-KR")}</div>}
      </div>
    </div>
  );
});

const sameCalls = (a: readonly ToolCall[], b: readonly ToolCall[]) =>
  a.length === b.length &&
  a.every((c, i) => c.id === b[i]?.id && c.input === b[i]?.input && c.output === b[i]?.output && c.error === b[i]?.error);

export const ToolCallGroup = memo(
  function ToolCallGroup({ name, calls }: { name: string; calls: readonly ToolCall[] }) {
    const [open, setOpen] = useState(false);
    const error = calls.some((c) => c.error);
    const outputs = calls.map((c) => c.output);
    const summary = open ? "" : toolHeaderSummary(outputs);
    const preview = summary.slice(summary.indexOf(t.chars) + t.chars.length);
    return (
      <div
        data-testid="tool-group"
        data-tool={name}
        className={cn(
          "ml-14 max-w-[84%] rounded-lg border text-xs",
          error ? "border-destructive/40 bg-destructive/10" : "bg-muted/40",
        )}
      >
        <button
          type="button"
          onClick={() => setOpen((v) => !v)}
          className="flex w-full min-w-0 items-center gap-2 px-3 py-1.5 text-left"
        >
          <span className={error ? "text-destructive" : "text-emerald-600"}>{error ? "✗" : "✓"}</span>
          <span className="font-mono font-semibold">{name}</span>
          {calls.length > 1 && <span className="text-muted-foreground">×{calls.length}</span>}
          {summary !== "" && (
            <span data-testid="tool-preview" title={preview} className="min-w-0 flex-1 truncate text-muted-foreground">
              {summary}
            </span>
          )}
          <span className="ml-auto text-muted-foreground">{open ? "▲" : "▼"}</span>
        </button>
        {open && (
          <div className="flex flex-col gap-2 border-t px-3 py-2">
            {calls.map((c, i) => {
              const input = inputSummary(c.input);
              return (
                <div key={i} className="flex flex-col gap-1">
                  {calls.length > 1 && <span className="text-muted-foreground">#{i + 1}</span>}
                  {input !== "" && (
                    <span title={input} className="truncate font-mono text-muted-foreground">
                      {input}
                    </span>
                  )}
                  {c.output === "" ? (
                    <span className="italic text-muted-foreground">{t.emptyOutput}</span>
                  ) : (
                    <pre className="max-h-40 overflow-auto whitespace-pre-wrap break-all rounded bg-background/60 p-2 font-mono text-[11px]">
                      {c.output}
                    </pre>
                  )}
                </div>
              );
            })}
          </div>
        )}
      </div>
    );
  },
  (a, b) => a.name === b.name && sameCalls(a.calls, b.calls),
);

export const DispatchCard = memo(function DispatchCard({ notice }: { notice: DispatchNotice }) {
  const navigate = useNavigate();
  const other = useAgentsStore((s) => s.agents.find((a) => a.id === notice.agentId)?.name);
  const name = other || notice.agentId.slice(0, 8);
  const out = notice.direction === "outgoing";
  return (
    <button
      type="button"
      data-testid="dispatch-card"
      title={t.dispatchTitle}
      onClick={() => void navigate(`/a/${encodeURIComponent(notice.agentId)}`)}
      className="mx-14 flex min-w-0 max-w-[84%] items-center gap-2 rounded-lg border bg-card px-3 py-2 text-left text-xs hover:bg-muted"
    >
      <span>{out ? "→" : "←"}</span>
      <span className="shrink-0 font-semibold">
        {name}
        {out ? t.dispatchOut : t.dispatchIn}
      </span>
      <span className="min-w-0 flex-1 truncate text-muted-foreground">{notice.text}</span>
    </button>
  );
});

export function ThinkingBox({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  if (text === "") return null;
  return (
    <div
      data-testid="thinking-box"
      className="ml-14 max-w-[84%] rounded-lg border border-dashed px-3 py-1.5 text-xs text-muted-foreground"
    >
      <button type="button" onClick={() => setOpen((v) => !v)} className="flex w-full min-w-0 items-center gap-2 text-left">
        {open ? (
          <span>▲</span>
        ) : (
          <>
            <span className="animate-pulse">💭</span>
            <span>{t.thinking}</span>
            <span className="min-w-0 flex-1 truncate">{text.length > 60 ? text.slice(0, 60) + "…" : text}</span>
            <span>▼</span>
          </>
        )}
      </button>
      {open && <div className="mt-1 max-h-60 overflow-auto whitespace-pre-wrap">{text}</div>}
    </div>
  );
}

export function LiveToolCard({ tool }: { tool: LiveTool }) {
  const [open, setOpen] = useState(false);
  const hasOutput = tool.output !== undefined;
  const marker = tool.isError ? "✗" : hasOutput ? "✓" : tool.done ? "⏳" : "•";
  const input = tool.done
    ? inputSummary(tool.finalInput)
    : tool.inputBuf.length > 80
      ? tool.inputBuf.slice(0, 80) + "…"
      : tool.inputBuf;
  return (
    <div data-testid="live-tool" data-tool={tool.name} className="ml-14 max-w-[84%] rounded-lg border bg-muted/40 text-xs">
      <button type="button" onClick={() => setOpen((v) => !v)} className="flex w-full items-center gap-2 px-3 py-1.5 text-left">
        <span className={cn(tool.isError && "text-destructive", !tool.done && !hasOutput && "animate-pulse text-primary")}>
          {marker}
        </span>
        <span className="font-mono font-semibold">{tool.name}</span>
        {!hasOutput && (
          <span className="rounded-full bg-primary/15 px-1.5 text-[10px] text-primary">{tool.done ? t.running : t.calling}</span>
        )}
        <span className="ml-auto text-muted-foreground">{open ? "▲" : "▼"}</span>
      </button>
      {open && (
        <div className="flex flex-col gap-1 border-t px-3 py-2">
          {input !== "" && <span className="truncate font-mono text-muted-foreground">{input}</span>}
          {hasOutput ? (
            tool.output === "" ? (
              <span className="italic text-muted-foreground">{t.emptyOutput}</span>
            ) : (
              <pre className="max-h-40 overflow-auto whitespace-pre-wrap break-all font-mono text-[11px]">{tool.output}</pre>
            )
          ) : (
            <span className="italic text-muted-foreground">{tool.done ? t.waitingResult : t.inputStreaming}</span>
          )}
        </div>
      )}
    </div>
  );
}

export function TypingBubble() {
  return (
    <div data-testid="typing" className="ml-14 flex w-fit gap-1 rounded-2xl bg-muted px-3 py-2 text-[10px] text-muted-foreground">
      {[0, 150, 300].map((d) => (
        <span key={d} className="animate-bounce" style={{ animationDelay: `${d}ms` }}>
          ●
        </span>
      ))}
    </div>
  );
}

export interface RowContext {
  master: boolean;
  agentName: string;
  agent: Party;
  user: Party;
  onShowMore: () => void;
}

export const ChatRow = memo(function ChatRow({ row, ctx }: { row: ChatRowModel; ctx: RowContext }) {
  switch (row.kind) {
    case "more":
      return (
        <div className="flex justify-center">
          <button
            type="button"
            data-testid="show-more"
            onClick={ctx.onShowMore}
            className="rounded-full border px-3 py-1 text-xs text-muted-foreground hover:bg-muted"
          >
            {t.showMore(Math.min(row.hidden, VISIBLE_STEP))}
          </button>
        </div>
      );
    case "empty":
      return (
        <div className="flex justify-center py-10">
          <span
            data-testid="chat-empty"
            title={ctx.master ? undefined : t.emptyAgent(ctx.agentName)}
            className="flex max-w-full min-w-0 rounded-full bg-muted px-4 py-1.5 text-sm text-muted-foreground"
          >
            {ctx.master ? (
              t.emptyMaster
            ) : (
              <>
                <span className="min-w-0 truncate">{ctx.agentName}</span>
                <span className="shrink-0">{t.emptyAgent("")}</span>
              </>
            )}
          </span>
        </div>
      );
    case "item": {
      const item = row.item;
      if (item.kind === "message") return <MessageBubble message={item.message} agent={ctx.agent} user={ctx.user} />;
      if (item.kind === "tools") return <ToolCallGroup name={item.name} calls={item.calls} />;
      return <DispatchCard notice={item.notice} />;
    }
    case "thinking":
      return <ThinkingBox text={row.text} />;
    case "tool":
      return <LiveToolCard tool={row.tool} />;
    case "live":
      return <LiveBubble text={row.text} last={row.last} agent={ctx.agent} user={ctx.user} />;
    case "typing":
      return <TypingBubble />;
  }
});

function LiveBubble({ text, last, agent, user }: { text: string; last: boolean; agent: Party; user: Party }) {
  const message: ChatMessage = { role: "assistant", content: [{ type: "text", text: last ? text + "▍" : text }] };
  return (
    <div data-testid="live-message">
      <MessageBubble message={message} agent={agent} user={user} streaming />
    </div>
  );
}

/** Beyond this many older turns the panel draws only those near the view. */
export const HISTORY_VIRTUAL_FROM = 40;
const HISTORY_ESTIMATE_PX = 120;
const HISTORY_OVERSCAN = 6;

const HistoryTurnView = memo(function HistoryTurnView({ turn }: { turn: HistoryTurn }) {
  return (
    <div data-testid="history-turn" className="flex flex-col gap-1 opacity-70">
      <div className="text-right text-[11px] text-muted-foreground">
        {Number.isFinite(Date.parse(String(turn.CreatedAt))) ? new Date(String(turn.CreatedAt)).toLocaleString("ko-KR") : ""}
      </div>
      {typeof turn.Input === "string" && turn.Input !== "" && (
        <div className="max-w-[84%] self-end whitespace-pre-wrap break-words rounded-2xl bg-primary px-3 py-2 text-[13px] text-primary-foreground">
          {turn.Input}
        </div>
      )}
      {typeof turn.Output === "string" && turn.Output !== "" && (
        <div className="max-w-[84%] self-start rounded-2xl bg-muted px-3 py-2">
          <Markdown text={turn.Output} />
        </div>
      )}
    </div>
  );
});

const turnKey = (turn: HistoryTurn | undefined, i: number) => `${String(turn?.ID)}-${i}`;

/** The older turns, all of them or, past HISTORY_VIRTUAL_FROM, those in view of the shared scroller. */
function HistoryTurns({ turns, scroller }: { turns: readonly HistoryTurn[]; scroller?: RefObject<HTMLDivElement | null> }) {
  const virtual = scroller !== undefined && turns.length > HISTORY_VIRTUAL_FROM;
  const top = useRef<HTMLDivElement>(null);
  const margin = useOffsetIn(scroller ?? top, top, virtual);
  // The virtualizer hands back one mutable instance; nothing here is memoised by a compiler.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: virtual ? turns.length : 0,
    getScrollElement: () => scroller?.current ?? null,
    estimateSize: () => HISTORY_ESTIMATE_PX,
    overscan: HISTORY_OVERSCAN,
    scrollMargin: margin,
    getItemKey: (i) => turnKey(turns[i], i),
  });
  if (!virtual) return turns.map((turn, i) => <HistoryTurnView key={turnKey(turn, i)} turn={turn} />);
  return (
    <div ref={top} data-testid="history-virtual" style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
      {virtualizer.getVirtualItems().map((v) => (
        <div
          key={v.key}
          data-index={v.index}
          ref={virtualizer.measureElement}
          className="absolute left-0 top-0 flex w-full flex-col pb-2"
          style={{ transform: `translateY(${v.start - margin}px)` }}
        >
          <HistoryTurnView turn={turns[v.index] as HistoryTurn} />
        </div>
      ))}
    </div>
  );
}

export function HistoryPanel({
  turns,
  hasMore,
  loading,
  onMore,
  scroller,
}: {
  turns: readonly HistoryTurn[];
  hasMore: boolean;
  loading: boolean;
  onMore: () => void;
  /** The chat's scroller; with it a long history is drawn only near the view. */
  scroller?: RefObject<HTMLDivElement | null>;
}) {
  const [open, setOpen] = useState(false);
  if (turns.length === 0 && !hasMore) return null;
  return (
    <div data-testid="history-panel" className="flex flex-col gap-2">
      <button
        type="button"
        onClick={() => setOpen((v) => !v)}
        className="flex items-center gap-1.5 text-xs text-muted-foreground"
      >
        <span className={cn("inline-block transition-transform", open && "rotate-90")}>▶</span>
        {t.history(turns.length)}
      </button>
      {open && (
        <div className="flex flex-col gap-2">
          {hasMore && (
            <button
              type="button"
              disabled={loading}
              onClick={onMore}
              className="self-center rounded-full border px-3 py-1 text-xs disabled:opacity-50"
            >
              {loading ? t.historyLoading : t.historyMore(VISIBLE_STEP)}
            </button>
          )}
          <HistoryTurns turns={turns} {...(scroller ? { scroller } : {})} />
          <div className="flex items-center gap-2 text-[11px] text-muted-foreground">
            <span className="h-px flex-1 bg-border" />
            <span className="rounded-full bg-muted px-2 py-0.5">{t.currentSession}</span>
            <span className="h-px flex-1 bg-border" />
          </div>
        </div>
      )}
    </div>
  );
}

export function PendingTurnsStrip({
  turns,
  user,
  onCancel,
}: {
  turns: readonly PendingTurn[];
  user: Party;
  onCancel: (queueId: string) => void;
}) {
  if (turns.length === 0) return null;
  return (
    <div data-testid="pending-strip" className="flex flex-col gap-1 px-4 pb-2">
      {turns.map((p) => (
        <div
          key={p.queueId}
          data-testid="pending-turn"
          data-status={p.status}
          className="group flex max-w-[76%] items-center gap-2 rounded-lg border bg-card px-3 py-1.5 text-xs"
        >
          <span className="min-w-0 flex-1 truncate">{p.text}</span>
          <span className="shrink-0 text-muted-foreground">{user.name || t.me}</span>
          <span
            className={cn(
              "shrink-0 rounded-full px-2 py-0.5",
              p.status === "failed"
                ? "bg-destructive/15 text-destructive"
                : p.status === "running"
                  ? "bg-blue-500/15 text-blue-600"
                  : "bg-muted",
            )}
          >
            {p.status === "failed"
              ? t.sendError
              : p.status === "running"
                ? t.running
                : t.waiting + (p.position !== undefined ? ` #${p.position}` : "")}
          </span>
          {p.error && <span className="min-w-0 truncate text-destructive">{p.error}</span>}
          {p.status === "queued" && (
            <button
              type="button"
              onClick={() => onCancel(p.queueId)}
              className="shrink-0 rounded px-1.5 text-muted-foreground opacity-0 hover:bg-muted group-hover:opacity-100"
            >
              {t.cancel}
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
