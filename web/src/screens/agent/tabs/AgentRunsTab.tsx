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
  if (active.isPending) return <p className="text-sm text-muted-foreground">실행 상태 확인 중...</p>;
  const list = rows(active.data);
  if (list.length === 0)
    return (
      <p data-testid="runs-active-none" className="text-sm text-muted-foreground">
        현재 실행 중이거나 대기 중인 작업이 없습니다.
      </p>
    );
  const s = activeSummary(list);
  return (
    <div data-testid="runs-active" className="flex flex-wrap items-center gap-2 text-sm">
      <Badge variant="secondary">실행 {s.running}</Badge>
      <Badge variant={s.queued > 0 ? "outline" : "secondary"}>대기 {s.queued}</Badge>
      {s.next && (
        <span className="truncate text-muted-foreground">
          다음 대기 #{s.next.position}: {s.next.preview}
        </span>
      )}
    </div>
  );
}

function RunDetailModal({ run, onClose }: { run: AgentRun; onClose: () => void }) {
  const kind = str(run.error_kind);
  const meta = [
    `시작 ${localDateTime(run.started_at)}`,
    `마지막 신호 ${localDateTime(run.heartbeat_at)}`,
    run.completed_at ? `종료 ${localDateTime(run.completed_at)}` : "",
    run.provider ? `provider ${str(run.provider)}` : "",
    run.model ? `model ${str(run.model)}` : "",
    run.session_id ? `session ${str(run.session_id).slice(0, 8)}` : "",
    `입력 토큰 ${tokens(run.input_tokens)}`,
    `출력 토큰 ${tokens(run.output_tokens)}`,
    run.queue_position ? `대기 #${run.queue_position}` : "",
    kind ? `오류 분류 ${errorKindLabel(kind)}` : "",
    run.source === "legacy_turn" ? "이전 turn 기록" : "",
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
          <h2 className="font-semibold">실행 상세</h2>
          <span className="font-mono text-xs text-muted-foreground">{str(run.id).slice(0, 8)}</span>
          <StatusBadge status={run.status} />
          <Button variant="ghost" size="icon-sm" className="ml-auto" title="닫기" onClick={onClose}>
            x
          </Button>
        </div>
        <div className="flex flex-wrap gap-x-3 gap-y-1 text-xs text-muted-foreground">
          {meta.map((m) => (
            <span key={m}>{m}</span>
          ))}
        </div>
        <div className={section}>입력</div>
        <div className={cn(body, "bg-muted")}>{str(run.input) || "(비어있음)"}</div>
        {str(run.output) && (
          <>
            <div className={section}>출력</div>
            <div className={cn(body, "bg-muted")}>{str(run.output)}</div>
          </>
        )}
        {str(run.error) && (
          <>
            <div className={section}>오류</div>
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
            <h2 className="text-lg font-semibold">실행 기록</h2>
            <p className="text-sm text-muted-foreground">신규 실행 기록과 예전 대화 turn을 최신순으로 함께 보여줍니다.</p>
          </div>
          <label className="flex items-center gap-1 text-sm">
            정렬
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
          <p className="text-sm text-muted-foreground">불러오는 중...</p>
        ) : runs.length === 0 ? (
          <p data-testid="runs-empty" className="text-sm text-muted-foreground">
            아직 실행 기록이 없습니다.
          </p>
        ) : (
          <div className="overflow-x-auto rounded-lg border">
            <table data-testid="runs-table" className="w-full text-sm">
              <thead className="bg-muted/50 text-xs text-muted-foreground">
                <tr>
                  <th className={th}>ID</th>
                  <th className={th}>상태</th>
                  <th className={th}>대기</th>
                  <th className={th}>시작</th>
                  <th className={th}>마지막 신호</th>
                  <th className={cn(th, "text-right")}>입력 토큰</th>
                  <th className={cn(th, "text-right")}>출력 토큰</th>
                  <th className={th}>기록</th>
                  <th className={th}>미리보기</th>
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
                        {src.kind === "legacy" ? <Badge variant="outline">이전 기록</Badge> : src.text}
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
            {list.isFetchingNextPage ? "불러오는 중..." : `이전 실행 ${RUNS_PAGE}개 더 보기`}
          </Button>
        ) : (
          runs.length > 0 && <p className="text-center text-xs text-muted-foreground">더 오래된 기록이 없습니다.</p>
        )}
      </div>
      {detail && <RunDetailModal run={detail} onClose={() => setDetail(null)} />}
    </div>
  );
}
