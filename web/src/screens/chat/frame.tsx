// The frame around the conversation: header chips, composer with its model
// picker, the progress panel at the right and the developer diagnostics.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  Activity,
  Bot,
  Check,
  ChevronDown,
  ChevronUp,
  Circle,
  CircleDot,
  ExternalLink,
  GitBranch,
  GitPullRequest,
  Loader2,
  PanelRightClose,
  PanelRightOpen,
  Send,
  Square,
  X,
  Zap,
} from "lucide-react";
import { memo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { api } from "@/api/api";
import type { Agent, DaemonStatus, Settings, TodoItem } from "@/api/types";
import { isCliProvider, modelOptionsFor, providerOptions } from "@/lib/catalog";
import { cn } from "@/lib/utils";
import { queries } from "@/api/queries";
import { agentsQuery, daemonStatusQuery, settingsQuery } from "@/api/sharedQueries";
import { useNow } from "@/lib/time";
import { ko } from "@/strings/ko";
import type { PendingTurn } from "@/stores/chatRules";
import {
  buildArtifacts,
  eventsChip,
  pendingCounts,
  pillColour,
  isDemo,
  providerChip,
  servingOverride,
  relativeTime,
  statusChip,
  statusLabel,
  todoProgress,
  workChip,
  workspaceName,
  type PillColour,
  type Tone,
} from "./rules";
import type { Diagnostics } from "./session";
import { chatKo as t } from "./strings";
import { Clip } from "@/components/ui/clip";
import { agentKeys } from "@/api/keys";

export type InspectorMode = "auto" | "manual" | "closed";

/** The clock for relative times, moved on every 30 s. */
const toneClass: Record<Tone, string> = {
  active: "border-emerald-500/40 bg-emerald-500/10 text-emerald-700 dark:text-emerald-300",
  warning: "border-amber-500/40 bg-amber-500/10 text-amber-700 dark:text-amber-300",
  neutral: "bg-muted/50",
};

function Chip({ label, value, tone, className }: { label: string; value: string; tone: Tone; className?: string }) {
  return (
    <span
      data-testid="header-chip"
      data-label={label}
      data-tone={tone}
      className={cn("inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-[11px]", toneClass[tone], className)}
    >
      <span className="text-muted-foreground">{label}</span>
      <span className="font-medium">{value}</span>
    </span>
  );
}

export interface HeaderProps {
  agent: Agent;
  master: boolean;
  settings: Settings | undefined;
  status: DaemonStatus | undefined;
  working: boolean;
  pending: readonly PendingTurn[];
  todoCount: number;
  liveTools: number;
  liveMessages: number;
  lastLiveAt: number;
  inspectorOpen: boolean;
  inspectorMode: InspectorMode;
  onToggle: () => void;
  onWorkStatus: () => void;
}

export function ChatHeader(p: HeaderProps) {
  const c = pendingCounts(p.pending);
  const state = statusChip(p.working, c);
  const provider = providerChip(p.agent, p.settings, p.status);
  const work = workChip(c, p.todoCount);
  const events = eventsChip(p.liveTools + p.liveMessages, p.lastLiveAt);
  const tag = p.agent.class === "ceo" ? null : p.master ? t.mainChat : p.agent.class || "agent";
  const toggleTitle =
    p.inspectorMode === "auto" ? t.inspectorAuto : p.inspectorMode === "manual" ? t.inspectorManual : t.inspectorClosed;
  return (
    <header data-testid="chat-header" className="flex shrink-0 items-center gap-3 border-b px-4 py-2">
      <div className="flex min-w-0 max-w-[40%] flex-col">
        <div className="flex items-center gap-2">
          <h1 className="whitespace-nowrap text-sm font-semibold">
            {p.master ? (
              t.titleMaster
            ) : (
              <>
                <span className="hidden sm:inline">{t.titleDesktop}</span>
                <span className="sm:hidden">{t.titleShort}</span>
              </>
            )}
          </h1>
          {tag && <span className="whitespace-nowrap rounded bg-muted px-1.5 text-[10px] text-muted-foreground">{tag}</span>}
        </div>
        <div className="flex items-center gap-1 text-xs text-muted-foreground">
          <Bot className="size-3" />
          <Clip data-testid="chat-agent-name" text={p.master ? t.mainChat : p.agent.name} />
        </div>
      </div>
      <div className="ml-auto flex min-w-0 flex-wrap items-center justify-end gap-1.5">
        <Chip label={t.statusLabel} value={state.value} tone={state.tone} />
        {isDemo(p.status) && (
          <span
            data-testid="demo-badge"
            title={ko.chat.demoTitle}
            className="inline-flex items-center rounded-full border border-amber-500/40 bg-amber-500/10 px-2 py-0.5 text-[11px] font-medium text-amber-700 dark:text-amber-300"
          >
            {ko.chat.demo}
          </span>
        )}
        <Chip label={provider.label} value={provider.value} tone="neutral" className="hidden md:inline-flex" />
        <Chip label={t.workLabel} value={work.value} tone={work.tone} />
        <Chip label={t.eventsLabel} value={events.value} tone={events.tone} className="hidden lg:inline-flex" />
        <button
          type="button"
          onClick={p.onWorkStatus}
          className="hidden items-center gap-1 rounded-full border px-2 py-0.5 text-[11px] hover:bg-muted lg:inline-flex"
        >
          <GitBranch className="size-3" />
          {workspaceName(p.status?.workspace)}
          {p.status?.mode ? <span className="text-muted-foreground">{p.status.mode}</span> : null}
        </button>
        <button
          type="button"
          data-testid="inspector-toggle"
          aria-pressed={p.inspectorOpen}
          data-inspector-mode={p.inspectorMode}
          disabled={p.inspectorMode === "auto"}
          title={toggleTitle}
          onClick={p.onToggle}
          className="relative hidden rounded p-1 hover:bg-muted disabled:opacity-60 xl:inline-flex"
        >
          {p.inspectorOpen ? <PanelRightClose className="size-4" /> : <PanelRightOpen className="size-4" />}
          {p.inspectorOpen && (
            <span
              className={cn(
                "absolute right-0.5 top-0.5 size-1.5 rounded-full",
                p.inspectorMode === "auto" ? "bg-blue-500" : "bg-primary",
              )}
            />
          )}
        </button>
      </div>
    </header>
  );
}

export interface ComposerProps {
  onSend: (text: string) => void;
  disabled?: boolean;
  agentId?: string;
  onStop?: () => void;
  stopError?: string;
  running?: boolean;
  pendingCount?: number;
  placeholder?: string;
}

export function Composer({
  onSend,
  disabled = false,
  agentId,
  onStop,
  stopError,
  running = false,
  pendingCount = 0,
  placeholder = t.placeholder,
}: ComposerProps) {
  const [value, setValue] = useState("");
  const ref = useRef<HTMLTextAreaElement>(null);
  const composing = useRef(false);
  const grow = () => {
    const el = ref.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
  };
  const send = () => {
    const text = value.trim();
    if (text === "" || disabled) return;
    onSend(text);
    setValue("");
    const el = ref.current;
    if (el) el.style.height = "auto";
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || composing.current || e.keyCode === 229) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  };
  return (
    <div data-testid="composer" className="shrink-0 border-t px-4 py-3">
      <textarea
        ref={ref}
        data-testid="composer-input"
        rows={1}
        value={value}
        placeholder={placeholder}
        onChange={(e) => {
          setValue(e.target.value);
          grow();
        }}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onKeyDown={onKeyDown}
        className="block max-h-40 w-full resize-none overflow-y-auto rounded-lg border bg-background px-3 py-2 text-sm outline-none focus:ring-2 focus:ring-ring"
      />
      <div className="mt-2 flex items-center gap-2">
        <span
          title={t.chatState}
          data-testid="composer-status"
          className="inline-flex items-center gap-1 rounded-full bg-muted px-2 py-0.5 text-[11px]"
        >
          <Zap className="size-3" />
          {running ? t.statusRunning : pendingCount > 0 ? t.pendingCount(pendingCount) : t.statusIdle}
        </span>
        {agentId && <ModelPicker agentId={agentId} />}
        <div className="ml-auto flex items-center gap-2">
          {stopError && <span className="text-[11px] text-destructive">{stopError}</span>}
          {onStop && (
            <button
              type="button"
              title={t.stop}
              data-testid="stop-button"
              onClick={onStop}
              className="rounded-md border p-1.5 hover:bg-muted"
            >
              <Square className="size-4" />
            </button>
          )}
          <button
            type="button"
            title={t.send}
            data-testid="send-button"
            disabled={disabled || value.trim() === ""}
            onClick={send}
            className="rounded-md bg-primary p-1.5 text-primary-foreground disabled:opacity-40"
          >
            <Send className="size-4" />
          </button>
        </div>
      </div>
    </div>
  );
}

export function ModelPicker({ agentId }: { agentId: string }) {
  const client = useQueryClient();
  const { data: agents } = useQuery(agentsQuery);
  const { data: settings } = useQuery(settingsQuery);
  const { data: status } = useQuery(daemonStatusQuery);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState("");
  const agent = agents?.find((a) => a.id === agentId);
  if (!agent) return null;
  const provider = agent.provider ?? "";
  const option = providerOptions.find((o) => o.id === provider);
  // Without a provider of its own the agent runs on the global one, so its
  // model shows: the settings', unless the daemon serves with another.
  const serving = provider === "" ? servingOverride(settings, status) : null;
  const label = provider !== "" && option ? option.label : serving ? `${t.defaultLabel}: ${serving.provider}` : t.defaultLabel;
  const cli = isCliProvider(provider);
  const inherited =
    provider !== ""
      ? settings?.models?.[provider]
      : serving
        ? serving.model
        : settings?.models?.[settings?.provider ?? ""] || settings?.model;
  const model = cli ? "" : agent.model_override || inherited || t.defaultLabel;
  const models = cli ? [] : modelOptionsFor(provider);
  const save = async (patch: { provider?: string; model_override: string }) => {
    try {
      await api.updateAgent(agentId, patch);
      setError("");
      setOpen(false);
      void client.invalidateQueries({ queryKey: agentKeys.all });
    } catch (err) {
      // The menu stays open; the reason shows beside it.
      setError(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <div className="relative">
      <button
        type="button"
        data-testid="model-picker"
        title={t.providerLabel + label + (model !== "" ? t.modelLabel + model : "")}
        onClick={() => setOpen((v) => !v)}
        className="rounded-full border px-2 py-0.5 font-mono text-[11px] hover:bg-muted"
      >
        {label}
        {model !== "" && ` · ${model}`}
      </button>
      {error && <span className="ml-2 text-[11px] text-destructive">{error}</span>}
      {open && (
        <div
          role="menu"
          className="absolute bottom-full left-0 z-20 mb-1 max-h-80 w-64 overflow-auto rounded-lg border bg-popover p-1 text-xs shadow-lg"
        >
          <div className="px-2 py-1 font-semibold text-muted-foreground">{t.providers}</div>
          {providerOptions.map((o) => (
            <button
              key={o.id || "default"}
              type="button"
              role="menuitem"
              onClick={() => void save({ provider: o.id, model_override: "" })}
              className={cn(
                "block w-full rounded px-2 py-1 text-left hover:bg-muted",
                o.id === provider && "bg-accent font-medium",
              )}
            >
              {o.label}
            </button>
          ))}
          {models.length > 0 && (
            <>
              <div className="mt-1 px-2 py-1 font-semibold text-muted-foreground">{t.models(label)}</div>
              <button
                type="button"
                role="menuitem"
                onClick={() => void save({ model_override: "" })}
                className={cn(
                  "block w-full rounded px-2 py-1 text-left hover:bg-muted",
                  !agent.model_override && "bg-accent font-medium",
                )}
              >
                {t.globalDefault}
              </button>
              {models.map((m) => (
                <button
                  key={m}
                  type="button"
                  role="menuitem"
                  onClick={() => void save({ model_override: m })}
                  className={cn(
                    "block w-full rounded px-2 py-1 text-left font-mono hover:bg-muted",
                    agent.model_override === m && "bg-accent font-medium",
                  )}
                >
                  {m}
                </button>
              ))}
            </>
          )}
          <button
            type="button"
            role="menuitem"
            onClick={() => setOpen(false)}
            className="mt-1 block w-full rounded px-2 py-1 text-left text-muted-foreground hover:bg-muted"
          >
            {t.close}
          </button>
        </div>
      )}
    </div>
  );
}

const pillClass: Record<PillColour, string> = {
  blue: "bg-blue-500/15 text-blue-600 dark:text-blue-300",
  emerald: "bg-emerald-500/15 text-emerald-700 dark:text-emerald-300",
  destructive: "bg-destructive/15 text-destructive",
  grey: "bg-zinc-500/15 text-zinc-600 dark:text-zinc-300",
  sky: "bg-sky-500/15 text-sky-700 dark:text-sky-300",
  muted: "bg-muted text-muted-foreground",
};

export function StatusPill({ status }: { status: string }) {
  return (
    <span className={cn("rounded-full px-1.5 py-px text-[10px]", pillClass[pillColour(status)])}>{statusLabel(status)}</span>
  );
}

function Section({
  title,
  summary,
  action,
  startOpen,
  children,
}: {
  title: string;
  summary: string;
  action?: ReactNode;
  startOpen: boolean;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(startOpen);
  return (
    <section data-testid="inspector-section" data-title={title} className="rounded-lg border bg-card">
      <div className="flex items-center gap-2 px-3 py-2">
        <button
          type="button"
          title={title + (open ? t.collapse : t.expand)}
          onClick={() => setOpen((v) => !v)}
          className="flex min-w-0 flex-1 items-center gap-2 text-left"
        >
          {open ? <ChevronUp className="size-3.5" /> : <ChevronDown className="size-3.5" />}
          <span className="text-xs font-semibold">{title}</span>
          <span className="truncate text-[11px] text-muted-foreground">{summary}</span>
        </button>
        {action}
      </div>
      {open && <div className="flex flex-col gap-1.5 border-t px-3 py-2 text-xs">{children}</div>}
    </section>
  );
}

function Line({ label, value, tone, onClick }: { label: string; value: string; tone?: Tone; onClick?: () => void }) {
  return (
    <div className="flex items-center justify-between gap-2">
      <span className="text-muted-foreground">{label}</span>
      {onClick ? (
        <button type="button" onClick={onClick} className="text-primary hover:underline">
          {value}
        </button>
      ) : (
        <span className={cn(tone === "warning" && "text-amber-600")}>{value}</span>
      )}
    </div>
  );
}

const openAway = (url: string) => window.open(url, "_blank", "noopener,noreferrer");

export interface InspectorProps {
  agent: Agent;
  status: DaemonStatus | undefined;
  working: boolean;
  pending: readonly PendingTurn[];
  todos: readonly TodoItem[];
  liveTools: number;
  liveMessages: number;
  lastLiveAt: number;
  onCancelQueued: (queueId: string) => void;
  onClearTodos: () => void;
  onWorkStatus: () => void;
}

export function ChatInspector(p: InspectorProps) {
  const id = p.agent.id;
  const tasks = useQuery({
    ...queries.inspectorAgentTasks(id),
    refetchInterval: 10_000,
    staleTime: 5_000,
  });
  const prs = useQuery({
    ...queries.inspectorPRTasks(id),
    refetchInterval: 10_000,
    staleTime: 5_000,
  });
  const now = useNow();
  const c = pendingCounts(p.pending);
  const { artifacts, pr } = buildArtifacts(Array.isArray(tasks.data) ? tasks.data : [], Array.isArray(prs.data) ? prs.data : []);
  const live = p.liveTools + p.liveMessages;
  const progressSummary = p.working
    ? t.answering
    : c.active > 0
      ? t.progressCounts(c.r, c.q)
      : c.f > 0
        ? t.statusCheck
        : t.statusIdle;
  const { percent, all } = todoProgress(p.todos);
  const prNumber = typeof pr?.pr_number === "number" && pr.pr_number > 0 ? pr.pr_number : 0;
  const workSummary =
    prNumber > 0
      ? `PR #${prNumber}`
      : artifacts.length > 0
        ? t.artifactsCount(artifacts.length)
        : c.active > 0
          ? t.pendingCount(c.active)
          : t.statusIdle;
  const sources = [
    t.memory,
    ...(p.lastLiveAt > 0 ? [t.events] : []),
    ...(p.status?.workspace ? [t.workspace] : []),
    t.graph,
  ].join(" · ");
  return (
    <aside
      data-testid="chat-inspector"
      className="hidden w-[400px] shrink-0 flex-col gap-2 overflow-y-auto border-l p-3 [scrollbar-width:none] xl:flex"
    >
      <Section
        title={t.progress}
        summary={progressSummary}
        startOpen
        action={
          p.todos.length > 0 ? (
            <button type="button" onClick={p.onClearTodos} className="text-[11px] text-primary hover:underline">
              {t.clearTodos}
            </button>
          ) : undefined
        }
      >
        {p.todos.length > 0 ? (
          <>
            {p.todos.map((todo, i) => (
              <div key={i} className="flex items-center gap-2">
                {todo.status === "completed" ? (
                  <Check className="size-3.5 text-emerald-600" />
                ) : todo.status === "in_progress" ? (
                  <Loader2 className="size-3.5 animate-spin" />
                ) : (
                  <Circle className="size-3.5" />
                )}
                <span className="min-w-0 flex-1 truncate">{String(todo.content ?? "")}</span>
                <span className="text-muted-foreground">
                  {todo.status === "completed" ? t.todoDone : todo.status === "in_progress" ? t.todoRunning : t.statusIdle}
                </span>
              </div>
            ))}
            <div className="h-1.5 overflow-hidden rounded-full bg-muted">
              <div className={cn("h-full", all ? "bg-emerald-500" : "bg-primary")} style={{ width: `${percent}%` }} />
            </div>
          </>
        ) : (
          <>
            <Line label={t.currentTurn} value={p.working ? t.generating : t.waitingTurn} />
            <Line
              label={t.queue}
              value={c.active > 0 ? t.workCounts(c.r, c.q, 0) : t.queueEmpty}
              {...(c.active > 0 ? { tone: "warning" as const } : {})}
            />
            <Line
              label={t.liveSignal}
              value={live > 0 ? t.receiving(live) : p.lastLiveAt > 0 ? t.recent + relativeTime(p.lastLiveAt, now) : t.statusIdle}
            />
          </>
        )}
      </Section>
      <Section
        title={t.work}
        summary={workSummary}
        startOpen
        action={
          <button type="button" onClick={p.onWorkStatus} className="text-[11px] text-primary hover:underline">
            {t.openWorkStatus}
          </button>
        }
      >
        <div className="font-semibold text-muted-foreground">{t.branch}</div>
        <Line label={t.changes} value={artifacts.length > 0 ? `${artifacts.length}${t.count}` : t.workNone} />
        <Line label={t.workStatus} value={t.open} onClick={p.onWorkStatus} />
        <Line
          label={t.pullRequest}
          value={prNumber > 0 ? `#${prNumber}` : pr ? t.opened : t.statusIdle}
          {...(pr?.pr_url ? { onClick: () => openAway(String(pr.pr_url)) } : {})}
        />
        {p.pending.length > 0 && <Line label={t.workQueue} value={c.active > 0 ? `${c.active}${t.count}` : t.statusIdle} />}
        <div className="mt-1 font-semibold text-muted-foreground">{t.artifacts}</div>
        {artifacts.length === 0 ? (
          <span className="text-muted-foreground">{t.noArtifacts}</span>
        ) : (
          <>
            {artifacts.slice(0, 3).map((a) => (
              <div key={a.id} className="flex flex-col gap-0.5 rounded-md border p-2">
                <div className="flex items-center gap-1.5">
                  {a.kind === "pr-task" ? <GitPullRequest className="size-3.5" /> : <Activity className="size-3.5" />}
                  <span className="min-w-0 flex-1 truncate font-medium">{a.title}</span>
                  <button
                    type="button"
                    title={t.open}
                    onClick={() => a.link && openAway(a.link)}
                    className="rounded p-0.5 hover:bg-muted"
                  >
                    <ExternalLink className="size-3" />
                  </button>
                </div>
                <div className="flex items-center gap-1.5 text-[11px] text-muted-foreground">
                  <StatusPill status={a.status} />
                  <span>{a.meta}</span>
                  <span className="ml-auto">{relativeTime(a.updatedAt, now)}</span>
                </div>
                {a.detail !== "" && <div className="truncate text-[11px] text-muted-foreground">{a.detail}</div>}
              </div>
            ))}
            {artifacts.length > 3 && <span className="text-muted-foreground">{t.more(artifacts.length - 3)}</span>}
          </>
        )}
        {p.pending.length > 0 && (
          <>
            <div className="mt-1 font-semibold text-muted-foreground">{t.queue}</div>
            {p.pending.slice(0, 3).map((q) => (
              <div key={q.queueId} className="flex items-start gap-1.5 rounded-md border p-2">
                {q.status === "running" ? (
                  <Loader2 className="mt-0.5 size-3.5 animate-spin" />
                ) : (
                  <CircleDot className="mt-0.5 size-3.5" />
                )}
                <div className="flex min-w-0 flex-1 flex-col gap-0.5">
                  <span className="line-clamp-2 break-words">{q.text}</span>
                  <div className="flex items-center gap-1.5 text-[11px] text-muted-foreground">
                    <StatusPill status={q.status} />
                    {q.position !== undefined && <span>#{q.position}</span>}
                    <span>{relativeTime(q.createdAt, now)}</span>
                  </div>
                  {q.error && <span className="text-[11px] text-destructive">{q.error}</span>}
                </div>
                {q.status === "queued" && (
                  <button
                    type="button"
                    title={t.cancelQueued}
                    onClick={() => p.onCancelQueued(q.queueId)}
                    className="rounded p-0.5 hover:bg-muted"
                  >
                    <X className="size-3.5" />
                  </button>
                )}
              </div>
            ))}
          </>
        )}
      </Section>
      <Section title={t.sources} summary={sources} startOpen={false}>
        <Line label="Basic Memory" value={t.connected} />
        <Line label="Chat Events" value={p.lastLiveAt > 0 ? t.recent + relativeTime(p.lastLiveAt, now) : t.statusIdle} />
        <Line label="Work Status" value={t.open} onClick={p.onWorkStatus} />
        <Line label="Weftmap" value={t.localGraph} />
      </Section>
    </aside>
  );
}

export const DiagnosticsStrip = memo(function DiagnosticsStrip({ diag, loading }: { diag: Diagnostics; loading: boolean }) {
  return (
    <div
      data-testid="diagnostics-strip"
      className="flex shrink-0 flex-wrap items-center gap-3 border-b bg-muted/40 px-4 py-1 font-mono text-[10px] text-muted-foreground"
    >
      <span className="rounded-full bg-primary/15 px-1.5 text-primary">{t.diagnostics}</span>
      <span>
        {t.diagState}
        {loading ? "running" : "idle"}
      </span>
      <span>SSE {diag.lastSSEAt > 0 ? new Date(diag.lastSSEAt).toLocaleTimeString("ko-KR") : "-"}</span>
      <span>event {diag.lastEventID !== "" ? diag.lastEventID.slice(0, 8) : "-"}</span>
      <span>{t.diagReplays(diag.replayAttempts)}</span>
      <span>{t.diagRecovered(diag.replayRecovered)}</span>
      {diag.lastReplayAt > 0 && (
        <span>
          {t.diagLastReplay}
          {new Date(diag.lastReplayAt).toLocaleTimeString("ko-KR")}
        </span>
      )}
      {diag.lastReplayError !== "" && (
        <span className="text-destructive">
          {t.diagError}
          {diag.lastReplayError}
        </span>
      )}
    </div>
  );
});
