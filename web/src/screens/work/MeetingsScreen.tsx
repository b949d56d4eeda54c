// Executive meetings the agents hold: the filtered list with counts, one
// meeting with its report progress, final synthesis and reports, and the
// two-step delete.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { api } from "@/api/api";
import type { Agent, ExecutiveMeeting, ExecutiveMeetingReport, MeetingDetail as Detail } from "@/api/types";
import { Avatar } from "@/components/ui/avatar";
import { Button } from "@/components/ui/button";
import { Markdown } from "@/components/markdown/Markdown";
import { cn } from "@/lib/utils";
import { useAgentsStore } from "@/stores/agentsStore";
import { ProgressBar } from "./parts";
import {
  MEETING_FILTERS,
  MEETING_LIMIT,
  MEETING_SORTS,
  canLoadMore,
  grownLimit,
  listOf,
  meetingCounts,
  meetingStyle,
  meetingTime,
  nextSelection,
  participantsOf,
  reportProgress,
  str,
  nextActionsText,
} from "./rules";
import { workKo as k } from "./strings";
import { queries } from "@/api/queries";
import { meetingKeys } from "@/api/keys";

function StatusBadge({ status }: { status: unknown }) {
  const s = meetingStyle(status);
  return <span className={cn("shrink-0 rounded border px-1.5 py-0.5 text-[11px]", s.badge)}>{s.label}</span>;
}

function MeetingListItem({
  meeting,
  selected,
  onSelect,
}: {
  meeting: ExecutiveMeeting;
  selected: boolean;
  onSelect: () => void;
}) {
  const style = meetingStyle(meeting.status);
  const progress = reportProgress(meeting);
  return (
    <button
      type="button"
      data-testid="meeting-item"
      data-meeting-id={meeting.id}
      onClick={onSelect}
      className={cn("w-full rounded-md border p-3 text-left hover:bg-accent", selected && "border-primary bg-primary/5")}
    >
      <div className="flex items-center gap-2">
        <span className={cn("size-2 shrink-0 rounded-full", style.dot)} />
        <span className="min-w-0 flex-1 truncate text-sm font-medium">{str(meeting.topic)}</span>
        <StatusBadge status={meeting.status} />
      </div>
      <div className="mt-1 flex text-xs text-muted-foreground">
        <span>{meetingTime(meeting.created_at)}</span>
        <span className="ml-auto">{k.meetings.reports(progress.text)}</span>
      </div>
      <ProgressBar percent={progress.percent} height={3} className="mt-1" />
    </button>
  );
}

function Labelled({ label, text, className }: { label: string; text: string; className?: string }) {
  return (
    <div className={className}>
      <div className="text-xs font-medium text-green-700 dark:text-green-400">{label}</div>
      <p className="whitespace-pre-wrap break-words text-sm">{text || "-"}</p>
    </div>
  );
}

function MeetingDetailView({ detail, agents, onDeleted }: { detail: Detail; agents: Agent[]; onDeleted: () => void }) {
  const qc = useQueryClient();
  const [confirming, setConfirming] = useState(false);
  const m = (detail.meeting ?? {}) as ExecutiveMeeting;
  const reports = listOf<ExecutiveMeetingReport>(detail.reports).filter((r) => r && typeof r === "object");
  const byId = new Map(agents.map((a) => [a.id, a]));
  const participants = participantsOf(m);
  const progress = reportProgress(m);
  const reported = new Set(reports.map((r) => str(r.participant_agent_id)));
  const waiting = participants.filter((p) => !reported.has(p)).map((p) => byId.get(p)?.name ?? p);
  const remove = useMutation({
    mutationFn: () => api.deleteExecutiveMeeting(str(m.id)),
    onSuccess: () => {
      setConfirming(false);
      onDeleted();
      void qc.invalidateQueries({ queryKey: meetingKeys.all });
      void qc.invalidateQueries({ queryKey: meetingKeys.one });
    },
  });
  const failure = remove.error ? (remove.error instanceof Error ? remove.error.message : k.meetings.deleteFailed) : "";
  return (
    <div className="mx-auto w-full max-w-[64rem] space-y-6 p-6" data-testid="meeting-detail" data-meeting-id={str(m.id)}>
      <div className="flex flex-wrap items-start gap-4">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <h2 className="truncate text-xl font-semibold">{str(m.topic)}</h2>
            <StatusBadge status={m.status} />
          </div>
          <code className="text-xs text-muted-foreground">{str(m.id)}</code>
        </div>
        <div className="space-y-2 text-right text-xs text-muted-foreground">
          <div>
            {k.meetings.times(meetingTime(m.created_at), meetingTime(m.updated_at))}
            {str(m.completed_at) && k.meetings.completed(meetingTime(m.completed_at))}
          </div>
          {!confirming ? (
            <Button size="sm" variant="destructive" disabled={remove.isPending} onClick={() => setConfirming(true)}>
              {remove.isPending ? k.meetings.deleting : k.meetings.delete}
            </Button>
          ) : (
            <div className="inline-block space-y-2 rounded-md border border-red-500/40 bg-red-500/10 p-2 text-left text-red-600 dark:text-red-400">
              <p>{k.meetings.confirmQuestion}</p>
              <div className="flex justify-end gap-2">
                <Button size="xs" variant="outline" onClick={() => setConfirming(false)}>
                  {k.common.cancel}
                </Button>
                <Button
                  size="xs"
                  className="bg-red-600 text-white hover:bg-red-700"
                  disabled={remove.isPending}
                  onClick={() => remove.mutate()}
                >
                  {remove.isPending ? k.meetings.deleting : k.meetings.confirm}
                </Button>
              </div>
            </div>
          )}
          {failure && (
            <p role="alert" className="text-red-500">
              {failure}
            </p>
          )}
        </div>
      </div>
      {str(m.context) && <p className="whitespace-pre-wrap break-words text-sm text-muted-foreground">{m.context}</p>}
      <section className="space-y-2">
        <h3 className="text-sm font-medium" data-testid="report-progress">
          {k.meetings.progress(progress.text, progress.percent)}
        </h3>
        <ProgressBar percent={progress.percent} />
        {participants.length === 0 ? (
          <p className="text-sm text-muted-foreground">{k.meetings.noParticipants}</p>
        ) : (
          <div className="grid grid-cols-1 gap-2 sm:grid-cols-2 lg:grid-cols-3">
            {participants.map((p) => {
              const a = byId.get(p);
              const arrived = reported.has(p);
              return (
                <div key={p} className="flex items-center gap-2 rounded-md border p-2 text-sm" data-testid="participant">
                  <Avatar src={a?.avatar} name={a?.name ?? p} size={24} />
                  <div className="min-w-0 flex-1">
                    <div className="truncate">{a?.name ?? p}</div>
                    <div className="truncate text-xs text-muted-foreground">{a?.class ?? "agent"}</div>
                  </div>
                  <span className={cn("text-xs", arrived ? "text-emerald-500" : "text-amber-500")}>
                    {arrived ? k.meetings.arrived : k.meetings.waitingOne}
                  </span>
                </div>
              );
            })}
          </div>
        )}
        {waiting.length > 0 && <p className="text-xs text-muted-foreground">{k.meetings.waiting(waiting.join(", "))}</p>}
      </section>
      {m.status === "synthesized" && (
        <section className="space-y-3 rounded-lg border border-green-500/30 bg-green-500/5 p-4" data-testid="final-synthesis">
          <h3 className="text-sm font-semibold text-green-700 dark:text-green-400">{k.meetings.finalSynthesis}</h3>
          <Labelled label={k.meetings.summary} text={str(m.final_summary)} />
          <div className="grid gap-3 md:grid-cols-2">
            <Labelled label={k.meetings.decision} text={str(m.final_decision)} />
            <Labelled label={k.meetings.nextActions} text={nextActionsText(m.next_actions)} />
          </div>
        </section>
      )}
      <section className="space-y-3">
        <h3 className="text-sm font-medium">{k.meetings.reportsHeading}</h3>
        {reports.length === 0 ? (
          <p className="text-sm text-muted-foreground">{k.meetings.noReports}</p>
        ) : (
          reports.map((r) => {
            const a = byId.get(str(r.participant_agent_id));
            return (
              <article key={str(r.id)} className="rounded-lg border p-4" data-testid="meeting-report">
                <header className="mb-2 flex items-center gap-2">
                  <Avatar src={a?.avatar} name={a?.name ?? str(r.participant_agent_id)} size={28} />
                  <span className="font-medium">{a?.name ?? str(r.participant_agent_id)}</span>
                  <span className="text-xs text-muted-foreground">{meetingTime(r.created_at)}</span>
                  {a && <span className="rounded bg-muted px-1.5 py-0.5 text-[10px]">{a.class.toUpperCase()}</span>}
                </header>
                <Markdown text={str(r.message)} className="prose prose-sm max-w-none text-sm dark:prose-invert" />
              </article>
            );
          })
        )}
      </section>
    </div>
  );
}

export default function MeetingsScreen() {
  const agents = useAgentsStore((s) => s.agents);
  const [status, setStatus] = useState("");
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<string>("created_at_desc");
  const [limit, setLimit] = useState<number>(MEETING_LIMIT.start);
  const [selected, setSelected] = useState("");
  const q = search.trim();
  const list = useQuery({ ...queries.meetings({ status, q, sort, limit }), refetchInterval: 5_000 });
  const counts = useQuery({ ...queries.meetingCounts(q), refetchInterval: 5_000 });
  // Meetings deleted here stay out of the selection rule until the list answer drops them.
  const [gone, setGone] = useState<ReadonlySet<string>>(() => new Set());
  const meetings = useMemo(
    () => (list.data ?? []).filter((m) => m && typeof m === "object" && !gone.has(m.id)),
    [list.data, gone],
  );
  const perStatus = meetingCounts(counts.data ?? []);

  // The selection follows the list: cleared when empty, the first meeting when the chosen one is gone.
  const current = list.data ? nextSelection(meetings, selected) : selected;
  const detail = useQuery({
    ...queries.meeting(current),
    enabled: current !== "",
    refetchInterval: 5_000,
  });

  const resetLimit = () => setLimit(MEETING_LIMIT.start);
  return (
    <div className="flex h-full min-h-0" data-testid="meetings-screen">
      <aside className="flex w-[360px] shrink-0 flex-col border-r">
        <div className="space-y-3 border-b p-4">
          <div>
            <h1 className="text-lg font-semibold">{k.meetings.title}</h1>
            <p className="text-xs text-muted-foreground">{k.meetings.subtitle}</p>
          </div>
          <div className="grid grid-cols-3 gap-1">
            {MEETING_FILTERS.map((f) => {
              const n = f.value ? (perStatus[f.value] ?? 0) : 0;
              return (
                <button
                  key={f.value || "all"}
                  type="button"
                  data-filter={f.value || "all"}
                  onClick={() => {
                    setStatus(f.value);
                    resetLimit();
                  }}
                  className={cn(
                    "rounded border px-2 py-1 text-xs",
                    status === f.value ? "border-primary bg-primary text-primary-foreground" : "hover:bg-accent",
                  )}
                >
                  {f.label}
                  {n > 0 && ` ${n}`}
                </button>
              );
            })}
          </div>
          <input
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              resetLimit();
            }}
            placeholder={k.meetings.search}
            className="w-full rounded-md border bg-background px-3 py-1.5 text-sm"
          />
          <select
            value={sort}
            onChange={(e) => {
              setSort(e.target.value);
              resetLimit();
            }}
            className="w-full rounded-md border bg-background px-2 py-1.5 text-sm"
          >
            {MEETING_SORTS.map((s) => (
              <option key={s.value} value={s.value}>
                {s.label}
              </option>
            ))}
          </select>
        </div>
        <div className="min-h-0 flex-1 space-y-2 overflow-y-auto p-3">
          {list.isError && <p className="text-sm text-red-500">{k.meetings.listFailed}</p>}
          {list.data && meetings.length === 0 && <p className="text-sm text-muted-foreground">{k.meetings.empty}</p>}
          {meetings.map((m) => (
            <MeetingListItem key={m.id} meeting={m} selected={m.id === current} onSelect={() => setSelected(m.id)} />
          ))}
          {canLoadMore(meetings.length, limit) && (
            <Button variant="outline" size="sm" className="w-full" onClick={() => setLimit(grownLimit(limit))}>
              {k.meetings.more}
            </Button>
          )}
        </div>
      </aside>
      <main className="min-h-0 min-w-0 flex-1 overflow-y-auto">
        {current === "" ? (
          <p className="p-6 text-sm text-muted-foreground">{k.meetings.nothingSelected}</p>
        ) : detail.isPending ? (
          <p className="p-6 text-sm text-muted-foreground">{k.meetings.detailLoading}</p>
        ) : detail.isError && !detail.data ? (
          <p className="p-6 text-sm text-red-500">{k.meetings.detailFailed}</p>
        ) : detail.data ? (
          // Keyed by the meeting, so a pending delete confirmation does not carry over to another one.
          <MeetingDetailView
            key={current}
            detail={detail.data}
            agents={agents}
            onDeleted={() => {
              setGone((g) => new Set(g).add(current));
              setSelected("");
            }}
          />
        ) : null}
      </main>
    </div>
  );
}
