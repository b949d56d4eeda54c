// The agent's run ledger: what runs or waits now (every 2 s) and every run,
// paged by the last id, all loaded pages refreshed every 3 s.
import { useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useParams } from "react-router";
import { api } from "@/api/api";
import type { AgentRun } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { shortRelativeTime, useNow } from "@/lib/time";
import {
  ACTIVE_PAGE,
  activeSummary,
  errorKindLabel,
  localDateTime,
  nextRunsCursor,
  queueCell,
  RUNS_PAGE,
  runPreview,
  runStatusBadge,
  SORTS,
  sourceCell,
  STATUS_FILTERS,
  tokens,
} from "./rules";
import { queries } from "@/api/queries";
import { agentKeys } from "@/api/keys";
import { agentKo } from "../strings";

const t = agentKo.runs;

const rows = (v: unknown): AgentRun[] =>
  Array.isArray(v) ? v.filter((r): r is AgentRun => typeof r === "object" && r !== null) : [];
const str = (v: unknown) => (typeof v === "string" ? v : "");

function StatusBadge({ status }: { status: string }) {
  const b = runStatusBadge(str(status));
  const cls = {
    plain: "",
    primary: "bg-primary/15 text-primary",
    outline: "",
    red: "",
  }[b.tone];
  return (
    <Badge
      variant={b.tone === "plain" ? "secondary" : b.tone === "outline" ? "outline" : b.tone === "red" ? "destructive" : "ghost"}
      className={cls}
    >
      {b.label}
    </Badge>
  );
}

function ActiveRunsSummary({ id }: { id: string }) {
  const active = useQuery({ ...queries.activeRuns(id, ACTIVE_PAGE), refetchInterval: 2000 });
  if (active.isPending) return <p className="text-sm text-muted-foreground">{t.checkingActive}</p>;
  const list = rows(active.data);
  if (list.length === 0)
    return (
      <p data-testid="runs-active-none" className="text-sm text-muted-foreground">
        {t.noneActive}
      </p>
    );
  const s = activeSummary(list);
  return (
    <div data-testid="runs-active" className="flex flex-wrap items-center gap-2 text-sm">
      <Badge variant="secondary">
        {t.runningCount}
        {s.running}
      </Badge>
      <Badge variant={s.queued > 0 ? "outline" : "secondary"}>
        {t.queuedCount}
        {s.queued}
      </Badge>
      {s.next && (
        <span className="truncate text-muted-foreground">
          {t.nextQueued}
          {s.next.position}: {s.next.preview}
        </span>
      )}
    </div>
  );
}

function RunDetailModal({ run, onClose }: { run: AgentRun; onClose: () => void }) {
  const kind = str(run.error_kind);
  const meta = [
    t.detail.started(localDateTime(run.started_at)),
    t.detail.heartbeat(localDateTime(run.heartbeat_at)),
    run.completed_at ? t.detail.completed(localDateTime(run.completed_at)) : "",
    run.provider ? `provider ${str(run.provider)}` : "",
    run.model ? `model ${str(run.model)}` : "",
    run.session_id ? `session ${str(run.session_id).slice(0, 8)}` : "",
    t.detail.inputTokens(tokens(run.input_tokens)),
    t.detail.outputTokens(tokens(run.output_tokens)),
    run.queue_position ? t.detail.queued(run.queue_position) : "",
    kind ? t.detail.errorKind(errorKindLabel(kind)) : "",
    run.source === "legacy_turn" ? t.detail.legacyTurn : "",
  ].filter(Boolean);
  const section = "text-[11px] font-semibold uppercase tracking-wide text-muted-foreground";
  const body = "whitespace-pre-wrap break-words rounded-md p-3 text-sm";
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-6" onClick={onClose}>
      <div
        data-testid="run-detail"
        role="dialog"
        className="flex max-h-[85vh] w-full max-w-3xl flex-col gap-3 overflow-y-auto rounded-lg border bg-background p-5 shadow-lg"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-center gap-2">
          <h2 className="font-semibold">{t.detail.title}</h2>
          <span className="font-mono text-xs text-muted-foreground">{str(run.id).slice(0, 8)}</span>
          <StatusBadge status={run.status} />
          <Button variant="ghost" size="icon-sm" className="ml-auto" title={t.detail.close} onClick={onClose}>
            x
          </Button>
        </div>
        <div className="flex flex-wrap gap-x-3 gap-y-1 text-xs text-muted-foreground">
          {meta.map((m) => (
            <span key={m}>{m}</span>
          ))}
        </div>
        <div className={section}>{t.detail.input}</div>
        <div className={cn(body, "bg-muted")}>{str(run.input) || t.empty}</div>
        {str(run.output) && (
          <>
            <div className={section}>{t.detail.output}</div>
            <div className={cn(body, "bg-muted")}>{str(run.output)}</div>
          </>
        )}
        {str(run.error) && (
          <>
            <div className={section}>{t.detail.error}</div>
            {kind && (
              <Badge variant="outline" className="border-destructive text-destructive">
                {errorKindLabel(kind)}
              </Badge>
            )}
            <div className={cn(body, "bg-destructive/10 text-destructive")}>{str(run.error)}</div>
          </>
        )}
      </div>
    </div>
  );
}

export default function AgentRunsTab() {
  const { id = "" } = useParams();
  const now = useNow();
  const [status, setStatus] = useState<string>("all");
  const [sort, setSort] = useState<string>("started_at_desc");
  const [detail, setDetail] = useState<AgentRun | null>(null);
  const list = useInfiniteQuery({
    queryKey: agentKeys.runs(id, status, sort),
    queryFn: ({ pageParam }) => api.getAgentRuns(id, { limit: RUNS_PAGE, status, sort, before: pageParam }),
    initialPageParam: undefined as string | undefined,
    getNextPageParam: (last) => nextRunsCursor(rows(last)),
    refetchInterval: 3000,
  });
  const runs = (list.data?.pages ?? []).flatMap(rows);
  const th = "px-2 py-1.5 text-left font-medium";
  return (
    <div data-testid="agent-runs" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-6xl flex-col gap-4">
        <div className="flex flex-wrap items-start gap-3">
          <div className="min-w-0 flex-1">
            <h2 className="text-lg font-semibold">{t.title}</h2>
            <p className="text-sm text-muted-foreground">{t.intro}</p>
          </div>
          <label className="flex items-center gap-1 text-sm">
            {t.sort}
            <select
              data-testid="runs-sort"
              className="rounded-md border bg-background px-2 py-1 text-sm"
              value={sort}
              onChange={(e) => setSort(e.target.value)}
            >
              {SORTS.map((s) => (
                <option key={s.value} value={s.value}>
                  {s.label}
                </option>
              ))}
            </select>
          </label>
          <div className="flex rounded-md border p-0.5 text-sm">
            {STATUS_FILTERS.map((f) => (
              <button
                key={f.value}
                type="button"
                data-testid={`runs-filter-${f.value}`}
                className={cn("rounded px-2 py-0.5", status === f.value ? "bg-secondary font-medium" : "text-muted-foreground")}
                onClick={() => setStatus(f.value)}
              >
                {f.label}
              </button>
            ))}
          </div>
        </div>
        <ActiveRunsSummary id={id} />
        {list.isPending ? (
          <p className="text-sm text-muted-foreground">{t.loading}</p>
        ) : runs.length === 0 ? (
          <p data-testid="runs-empty" className="text-sm text-muted-foreground">
            {t.noRuns}
          </p>
        ) : (
          <div className="overflow-x-auto rounded-lg border">
            <table data-testid="runs-table" className="w-full text-sm">
              <thead className="bg-muted/50 text-xs text-muted-foreground">
                <tr>
                  <th className={th}>ID</th>
                  <th className={th}>{t.columns.status}</th>
                  <th className={th}>{t.columns.queue}</th>
                  <th className={th}>{t.columns.started}</th>
                  <th className={th}>{t.columns.heartbeat}</th>
                  <th className={cn(th, "text-right")}>{t.columns.inputTokens}</th>
                  <th className={cn(th, "text-right")}>{t.columns.outputTokens}</th>
                  <th className={th}>{t.columns.source}</th>
                  <th className={th}>{t.columns.preview}</th>
                </tr>
              </thead>
              <tbody>
                {runs.map((r, i) => {
                  const src = sourceCell(str(r.source));
                  return (
                    <tr
                      key={`${str(r.id)}-${i}`}
                      data-testid="run-row"
                      data-run-id={str(r.id)}
                      className="cursor-pointer border-t hover:bg-muted/40"
                      onClick={() => setDetail(r)}
                    >
                      <td className="px-2 py-1.5 font-mono text-xs">{str(r.id).slice(0, 8)}</td>
                      <td className="px-2 py-1.5">
                        <StatusBadge status={str(r.status)} />
                      </td>
                      <td className="px-2 py-1.5 text-xs">{queueCell(r)}</td>
                      <td className="px-2 py-1.5 text-xs">{shortRelativeTime(r.started_at, now)}</td>
                      <td className="px-2 py-1.5 text-xs">{shortRelativeTime(r.heartbeat_at, now)}</td>
                      <td className="px-2 py-1.5 text-right tabular-nums">{tokens(r.input_tokens)}</td>
                      <td className="px-2 py-1.5 text-right tabular-nums">{tokens(r.output_tokens)}</td>
                      <td className="px-2 py-1.5 text-xs">
                        {src.kind === "legacy" ? <Badge variant="outline">{t.legacy}</Badge> : src.text}
                      </td>
                      <td data-testid="run-preview" className="max-w-[28rem] truncate px-2 py-1.5">
                        {runPreview(r)}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
        {list.hasNextPage ? (
          <Button
            data-testid="runs-more"
            variant="outline"
            className="self-center"
            disabled={list.isFetchingNextPage}
            onClick={() => void list.fetchNextPage()}
          >
            {list.isFetchingNextPage ? t.loading : t.more(RUNS_PAGE)}
          </Button>
        ) : (
          runs.length > 0 && <p className="text-center text-xs text-muted-foreground">{t.noOlder}</p>
        )}
      </div>
      {detail && <RunDetailModal run={detail} onClose={() => setDetail(null)} />}
    </div>
  );
}
