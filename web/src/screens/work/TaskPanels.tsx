// The lower panels of the work status screen: scout automation, agent tasks,
// and the worker PR tasks with the scheduler's locks. Read-only; each has a
// refresh button.
import { ExternalLink, Lock, RefreshCw, ShieldCheck, TriangleAlert } from "lucide-react";
import { useState, type ReactNode } from "react";
import type {
  Agent,
  AgentTask,
  SchedulerStatus,
  ScoutAutomationDecision,
  ScoutAutomationStatus,
  ScoutDryRunAnswer,
  TaskLock,
  WorkerPRTask,
} from "@/api/types";
import { cn } from "@/lib/utils";
import { TintBadge } from "./parts";
import {
  TINT,
  activePrTasks,
  agentTaskCounts,
  capped,
  decisionLook,
  distinctSorted,
  durationText,
  failedGuards,
  filterTasks,
  firstLines,
  guardLabel,
  listOf,
  providerLimitsText,
  schedulerCounts,
  scoutDecisionTint,
  shortDateTime,
  str,
  taskStatusLabel,
  taskStatusTint,
  taskSummary,
  taskTypeLabel,
  textsOf,
  type Tint,
} from "./rules";
import { workKo as k } from "./strings";

/** Only web addresses become links; anything else stays text. */
export function safeHref(url: unknown): string | null {
  const s = str(url);
  try {
    const u = new URL(s);
    return u.protocol === "https:" || u.protocol === "http:" ? u.href : null;
  } catch {
    return null;
  }
}

function Tile({ label, value, tint }: { label: string; value: ReactNode; tint?: Tint | undefined }) {
  return (
    <div className={cn("rounded-md border px-3 py-2", tint ? TINT[tint] : "bg-card")}>
      <div className="text-[11px] opacity-80">{label}</div>
      <div className="text-sm font-semibold">{value}</div>
    </div>
  );
}

function RefreshButton({ title, onClick }: { title: string; onClick: () => void }) {
  return (
    <button
      type="button"
      title={title}
      onClick={onClick}
      className="ml-auto inline-flex shrink-0 items-center gap-1 rounded border px-2 py-0.5 text-xs hover:bg-accent"
    >
      <RefreshCw className="size-3" />
      {k.panels.refresh}
    </button>
  );
}

function DecisionBadge({ decision }: { decision: unknown }) {
  const [label, tint] = decisionLook(decision);
  return <TintBadge tint={tint}>{label}</TintBadge>;
}

function PrLink({ task }: { task: Pick<WorkerPRTask, "pr_url" | "pr_number"> }) {
  const href = safeHref(task.pr_url);
  const text = k.panels.prNumber(String(task.pr_number ?? ""));
  if (!href) return <span>{text}</span>;
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer noopener"
      onClick={(e) => e.stopPropagation()}
      className="inline-flex items-center gap-0.5 text-blue-500 hover:underline"
    >
      {text}
      <ExternalLink className="size-3" />
    </a>
  );
}

export function ScoutAutomationPanel({
  status,
  dryRun,
  decisions,
  refresh,
}: {
  status: ScoutAutomationStatus | undefined;
  dryRun: ScoutDryRunAnswer | undefined;
  decisions: ScoutAutomationDecision[] | undefined;
  refresh: () => void;
}) {
  const policy = status?.policy;
  const window = policy?.schedule_window;
  const failed = dryRun ? failedGuards(dryRun.guards) : null;
  const reasons = capped(textsOf(dryRun?.reasons), 3);
  const ledger = listOf<ScoutAutomationDecision>(decisions).filter((d) => d && typeof d === "object");
  const num = (v: unknown) => (typeof v === "number" ? String(v) : "-");
  return (
    <div className="space-y-3" data-testid="scout-panel">
      <div className="grid grid-cols-2 gap-2 md:grid-cols-4">
        <Tile
          label={k.panels.automation}
          value={policy ? (policy.enabled ? k.panels.on : k.panels.off) : k.panels.checking}
          tint={policy?.enabled ? "emerald" : undefined}
        />
        <Tile
          label={k.panels.killSwitch}
          value={policy ? (policy.kill_switch ? k.panels.blocked : k.panels.released) : k.panels.checking}
          tint={policy?.kill_switch ? "amber" : undefined}
        />
        <Tile label={k.panels.window} value={window ? `${str(window.start)}-${str(window.end)} ${str(window.timezone)}` : "-"} />
        <Tile
          label={k.panels.dryRun}
          value={dryRun ? (dryRun.would_run ? k.panels.wouldRun : k.panels.wouldBlock) : k.panels.checking}
          tint={dryRun ? (dryRun.would_run ? "emerald" : "sky") : undefined}
        />
      </div>
      <div className="space-y-2 rounded-md border bg-card p-3 text-xs">
        <div className="flex items-center gap-2 text-muted-foreground">
          <ShieldCheck className="size-4 shrink-0" />
          <span className="min-w-0 flex-1 break-words">
            {k.panels.policyLine(
              str(policy?.source) || "-",
              num(policy?.daily_task_limit),
              num(policy?.daily_issue_limit),
              providerLimitsText(policy?.provider_limits),
            )}
          </span>
          <RefreshButton title={k.panels.scoutRefresh} onClick={refresh} />
        </div>
        <div className="flex flex-wrap gap-1" data-testid="scout-guards">
          {!failed ? (
            <span className="text-muted-foreground">{k.panels.dryRunWaiting}</span>
          ) : failed.shown.length === 0 ? (
            <span className="text-emerald-600 dark:text-emerald-400">{k.panels.allGuardsPassed}</span>
          ) : (
            <>
              {failed.shown.map((g, n) => (
                <TintBadge key={`${str(g.name)}-${n}`} tint="amber" title={str(g.message)}>
                  {guardLabel(g.name)}
                </TintBadge>
              ))}
              {failed.more > 0 && <TintBadge tint="amber">{k.panels.plus(failed.more)}</TintBadge>}
            </>
          )}
        </div>
        {reasons.shown.map((r, n) => (
          <div key={n} className="break-words text-muted-foreground">
            {r}
          </div>
        ))}
        {reasons.more > 0 && <div className="text-muted-foreground">{k.panels.moreCount(reasons.more)}</div>}
      </div>
      <div className="space-y-2 rounded-md border bg-card p-3 text-xs">
        <div className="flex items-center gap-2">
          <span className="font-semibold">{k.panels.ledger}</span>
          <span className="text-muted-foreground">{k.panels.ledgerNote}</span>
          <span className="ml-auto rounded bg-muted px-1.5 py-0.5">{k.panels.recent(ledger.length)}</span>
        </div>
        {ledger.length === 0 ? (
          <p className="text-muted-foreground">{k.panels.noDecisions}</p>
        ) : (
          ledger.slice(0, 5).map((d, n) => {
            const first = textsOf(d.reasons)[0];
            return (
              <div key={str(d.id) || n} className="flex items-start gap-2 border-t pt-2">
                <div className="w-28 shrink-0 space-y-0.5">
                  <TintBadge tint={scoutDecisionTint(d.decision)}>{str(d.decision)}</TintBadge>
                  <div className="text-muted-foreground">{shortDateTime(d.checked_at)}</div>
                </div>
                <div className="min-w-0 flex-1">
                  <div className="truncate">{str(d.topic) || str(d.task_id) || k.panels.untitledDecision}</div>
                  <div className="truncate text-muted-foreground">
                    {[d.provider, d.runner_agent_id, d.source].map((v) => str(v) || "-").join(" · ")}
                  </div>
                </div>
                <div className="max-w-48 shrink-0 truncate text-muted-foreground" title={first}>
                  {first ?? k.panels.guardsPassed}
                </div>
              </div>
            );
          })
        )}
      </div>
    </div>
  );
}

function FilterSelect({
  all,
  value,
  options,
  label,
  onChange,
}: {
  all: string;
  value: string;
  options: string[];
  label: (v: string) => string;
  onChange: (v: string) => void;
}) {
  return (
    <select
      value={value}
      onChange={(e) => onChange(e.target.value)}
      className="rounded-md border bg-background px-2 py-1 text-xs"
    >
      <option value="">{all}</option>
      {options.map((o) => (
        <option key={o} value={o}>
          {label(o)}
        </option>
      ))}
    </select>
  );
}

export function AgentTasksPanel({
  tasks,
  prTasks,
  agents,
  refresh,
}: {
  tasks: AgentTask[] | undefined;
  prTasks: WorkerPRTask[] | undefined;
  agents: Agent[];
  refresh: () => void;
}) {
  const [type, setType] = useState("");
  const [status, setStatus] = useState("");
  const [decision, setDecision] = useState("");
  const list = listOf<AgentTask>(tasks).filter((t) => t && typeof t === "object");
  if (list.length === 0) {
    return <p className="text-sm text-muted-foreground">{k.panels.noTasks}</p>;
  }
  const counts = agentTaskCounts(list);
  const shown = filterTasks(list, { type, status, decision });
  const prs = new Map(listOf<WorkerPRTask>(prTasks).map((p) => [p.id, p]));
  const names = new Map(agents.map((a) => [a.id, a.name]));
  return (
    <div className="space-y-3" data-testid="agent-tasks-panel">
      <div className="grid grid-cols-2 gap-2 md:grid-cols-4">
        <Tile label={k.panels.all} value={counts.all} />
        <Tile label={k.panels.active} value={counts.active} />
        <Tile label={k.panels.scheduleWaiting} value={counts.blocked} tint={counts.blocked > 0 ? "amber" : undefined} />
        <Tile label={k.panels.failed} value={counts.failed} tint={counts.failed > 0 ? "red" : undefined} />
      </div>
      <div className="flex flex-wrap items-center gap-2 text-xs">
        <FilterSelect
          all={k.panels.allTypes}
          value={type}
          options={distinctSorted(list.map((t) => t.type))}
          label={taskTypeLabel}
          onChange={setType}
        />
        <FilterSelect
          all={k.panels.allStatuses}
          value={status}
          options={distinctSorted(list.map((t) => t.status))}
          label={taskStatusLabel}
          onChange={setStatus}
        />
        <FilterSelect
          all={k.panels.allSchedules}
          value={decision}
          options={distinctSorted(list.map((t) => t.scheduler_decision))}
          label={(d) => decisionLook(d)[0]}
          onChange={setDecision}
        />
        <span className="text-muted-foreground">{k.panels.shown(shown.length)}</span>
        <RefreshButton title={k.panels.tasksRefresh} onClick={refresh} />
      </div>
      {shown.slice(0, 10).map((t, n) => {
        const summary = taskSummary(t);
        const linked = str(t.linked_pr_task_id);
        const pr = linked ? prs.get(linked) : undefined;
        const runner = str(t.runner_agent_id);
        const locks = textsOf(t.lock_keys).slice(0, 3);
        const prHref = pr ? safeHref(pr.pr_url) : null;
        return (
          <div
            key={str(t.id) || n}
            className="space-y-2 rounded-md border bg-card p-3 text-xs"
            data-testid="agent-task"
            data-task-id={str(t.id)}
          >
            <div className="flex items-start gap-2">
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <TintBadge tint="neutral">{taskTypeLabel(t.type)}</TintBadge>
                  <span className="truncate text-sm font-medium">{str(t.title)}</span>
                </div>
                <div className="mt-1 flex flex-wrap gap-1 text-muted-foreground">
                  <span className="font-mono">{str(t.id)}</span>
                  <span>·</span>
                  <span>{names.get(runner) ?? (runner || k.panels.noRunner)}</span>
                  {str(t.last_run_id) && (
                    <>
                      <span>·</span>
                      <span className="font-mono">{t.last_run_id}</span>
                    </>
                  )}
                  <span>·</span>
                  <span>{shortDateTime(t.updated_at)}</span>
                </div>
              </div>
              <div className="flex shrink-0 flex-col items-end gap-1">
                <TintBadge tint={taskStatusTint(t.status)}>{taskStatusLabel(t.status)}</TintBadge>
                <DecisionBadge decision={t.scheduler_decision} />
              </div>
            </div>
            {summary && <div className="line-clamp-2 whitespace-pre-wrap break-words rounded bg-muted/50 p-2">{summary}</div>}
            {linked && (
              <div className={cn("flex flex-wrap items-center gap-2 rounded border p-2", TINT.blue)}>
                <TintBadge tint="blue">{k.panels.prTask}</TintBadge>
                <span className="font-mono">{linked}</span>
                {pr && (
                  <>
                    <span>{taskStatusLabel(pr.status)}</span>
                    {str(pr.branch) && <span className="max-w-48 truncate font-mono">{pr.branch}</span>}
                    {prHref && (
                      <a href={prHref} target="_blank" rel="noreferrer noopener" className="hover:underline">
                        {k.panels.openPr}
                      </a>
                    )}
                  </>
                )}
              </div>
            )}
            {(locks.length > 0 || str(t.error_kind)) && (
              <div className="flex flex-wrap gap-1">
                {locks.map((k) => (
                  <TintBadge key={k} tint="neutral">
                    <Lock className="mr-0.5 size-3" />
                    {k}
                  </TintBadge>
                ))}
                {str(t.error_kind) && <TintBadge tint="red">{t.error_kind}</TintBadge>}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

function MoreList({ items }: { items: string[] }) {
  const { shown, more } = capped(items, 3);
  return (
    <>
      {shown.map((s, n) => (
        <div key={n} className="truncate font-mono">
          {s}
        </div>
      ))}
      {more > 0 && <div className="text-muted-foreground">{k.panels.moreCount(more)}</div>}
    </>
  );
}

export function PrTasksSchedulerPanel({
  prTasks,
  locks,
  status,
  refresh,
}: {
  prTasks: WorkerPRTask[] | undefined;
  locks: TaskLock[] | undefined;
  status: SchedulerStatus | undefined;
  refresh: () => void;
}) {
  const tasks = listOf<WorkerPRTask>(prTasks).filter((t) => t && typeof t === "object");
  const lockList = listOf<TaskLock>(locks).filter((l) => l && typeof l === "object");
  const active = activePrTasks(tasks);
  const c = schedulerCounts(tasks, lockList, status && typeof status === "object" ? status : undefined);
  const byId = new Map(tasks.map((t) => [t.id, t]));
  if (active.length === 0 && c.blocked === 0 && c.locks === 0 && c.stale === 0) {
    return <p className="text-sm text-muted-foreground">{k.panels.noPrWork}</p>;
  }
  const oldest = status?.oldest_lock_age_seconds;
  return (
    <div className="space-y-3" data-testid="pr-panel">
      <div className="grid grid-cols-2 gap-2 md:grid-cols-4">
        <Tile label={k.panels.activeTasks} value={c.active} />
        <Tile label={k.panels.safeWaiting} value={c.blocked} tint={c.blocked > 0 ? "amber" : undefined} />
        <Tile label={k.panels.activeLocks} value={c.locks} />
        <Tile label={k.panels.needsRepair} value={c.stale} tint={c.stale > 0 ? "red" : undefined} />
      </div>
      <div className="flex flex-wrap items-center gap-1 text-xs text-muted-foreground">
        <span>{k.panels.activeTasksCount(c.active)}</span>
        <span>·</span>
        <span>{k.panels.activeLocksCount(c.locks)}</span>
        {c.blocked > 0 && (
          <>
            <span>·</span>
            <span className="text-amber-500">{k.panels.safeWaitingCount(c.blocked)}</span>
          </>
        )}
        {c.stale > 0 && (
          <>
            <span>·</span>
            <span className="text-red-500">{k.panels.needsRepairCount(c.stale)}</span>
          </>
        )}
        {typeof oldest === "number" && oldest > 0 && (
          <>
            <span>·</span>
            <span>{k.panels.oldestLock(durationText(oldest))}</span>
          </>
        )}
        <RefreshButton title={k.panels.schedulerRefresh} onClick={refresh} />
      </div>
      {active.slice(0, 8).map((t, n) => {
        const blocked = t.scheduler_decision === "blocked";
        const blocker = str(t.blocked_by_task_id) ? byId.get(str(t.blocked_by_task_id)) : undefined;
        const scope = textsOf(t.write_scope);
        const changed = textsOf(t.changed_files);
        const keys = capped(textsOf(t.lock_keys), 4);
        const showCheck = changed.length > 0 || str(t.last_check_status) || str(t.error_kind);
        return (
          <div
            key={str(t.id) || n}
            data-testid="pr-task"
            data-task-id={str(t.id)}
            className={cn("space-y-2 rounded-md border p-3 text-xs", blocked ? TINT.amber : "bg-card")}
          >
            <div className="flex items-start gap-2">
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-1 text-sm font-medium">
                  {blocked && <TriangleAlert className="size-4 shrink-0" />}
                  <span className="truncate">{str(t.title)}</span>
                </div>
                <div className="mt-1 flex flex-wrap items-center gap-1 text-muted-foreground">
                  <span className="font-mono">{str(t.id)}</span>
                  <span>·</span>
                  <span>{taskStatusLabel(t.status)}</span>
                  {str(t.pr_url) && (
                    <>
                      <span>·</span>
                      <PrLink task={t} />
                    </>
                  )}
                  {str(t.agent_name) && (
                    <>
                      <span>·</span>
                      <span>{t.agent_name}</span>
                    </>
                  )}
                </div>
              </div>
              <DecisionBadge decision={t.scheduler_decision} />
            </div>
            {str(t.blocked_reason) && (
              <div className={cn("space-y-1 rounded border p-2", TINT.amber)}>
                <div className="break-words">{t.blocked_reason}</div>
                {str(t.blocked_by_task_id) && (
                  <div>
                    {k.panels.blockingTask}
                    {blocker ? str(blocker.title) : t.blocked_by_task_id}
                    {blocker && str(blocker.pr_url) && (
                      <>
                        {" "}
                        <PrLink task={blocker} />
                      </>
                    )}
                  </div>
                )}
                {str(t.next_scheduler_check_at) && <div>{k.panels.nextCheck(shortDateTime(t.next_scheduler_check_at))}</div>}
              </div>
            )}
            {(scope.length > 0 || showCheck) && (
              <div className="grid gap-2 md:grid-cols-2">
                {scope.length > 0 && (
                  <div className="min-w-0 rounded border bg-background/50 p-2">
                    <div className="mb-1 font-medium">{k.panels.writeScope}</div>
                    <MoreList items={scope} />
                  </div>
                )}
                {showCheck && (
                  <div className="min-w-0 rounded border bg-background/50 p-2">
                    <div className="mb-1 flex items-center gap-1 font-medium">
                      {k.panels.checks}
                      {str(t.last_check_status) && <TintBadge tint="neutral">{t.last_check_status}</TintBadge>}
                      {str(t.error_kind) && <TintBadge tint="amber">{t.error_kind}</TintBadge>}
                    </div>
                    {changed.length > 0 ? (
                      <MoreList items={changed} />
                    ) : (
                      <pre className="whitespace-pre-wrap break-words font-mono">
                        {firstLines(str(t.last_check_output), 2).slice(0, 400)}
                      </pre>
                    )}
                  </div>
                )}
              </div>
            )}
            {keys.shown.length > 0 && (
              <div className="flex flex-wrap gap-1">
                {keys.shown.map((k) => (
                  <TintBadge key={k} tint="neutral">
                    <Lock className="mr-0.5 size-3" />
                    {k}
                  </TintBadge>
                ))}
                {keys.more > 0 && <TintBadge tint="neutral">{k.panels.plus(keys.more)}</TintBadge>}
              </div>
            )}
          </div>
        );
      })}
      {lockList.length > 0 && (
        <div className="space-y-1 rounded-md border bg-card p-3 text-xs">
          <div className="flex items-center gap-1 font-medium">
            <Lock className="size-3" />
            {k.panels.activeLocks}
          </div>
          {lockList.slice(0, 8).map((l, n) => (
            <div key={str(l.id) || n} className="flex items-center gap-2">
              <span className="min-w-0 flex-1 truncate font-mono">{str(l.lock_key)}</span>
              <span className="text-muted-foreground">{str(l.lock_type)}</span>
              <span className="font-mono text-muted-foreground">{str(l.task_id)}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
