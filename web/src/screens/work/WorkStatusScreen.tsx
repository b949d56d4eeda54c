// What the company of agents is doing now: agents at work, workflows in
// progress, issues that need attention and the task layer. Polls, follows
// the live events, and re-renders every second so elapsed times move.
import { useMutation, useQuery, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { api } from "@/api/api";
import type { Agent, Issue, Workflow } from "@/api/types";
import { Avatar } from "@/components/ui/avatar";
import { openEventStream } from "@/events/hub";
import { cn } from "@/lib/utils";
import { classBadge } from "@/lib/agentClass";
import { useAgentsStore } from "@/stores/agentsStore";
import { AgentTasksPanel, PrTasksSchedulerPanel, ScoutAutomationPanel } from "./TaskPanels";
import { useNow } from "@/lib/time";
import { WriteNotice, useWriteNotice } from "./parts";
import {
  applyWorkEvent,
  capped,
  elapsedText,
  listOf,
  listedAgents,
  parseTime,
  probeAgentId,
  probeBody,
  reconcileWork,
  stepIcon,
  str,
  stuckIssues,
  unassignedIssues,
  workEventKeys,
  workflowGroups,
  type ActiveMap,
} from "./rules";
import { workKo as k } from "./strings";
import { queries } from "@/api/queries";
import { dashboardKeys, issueKeys, workflowKeys } from "@/api/keys";

const SECOND = 1000;

function SectionHeader({ children }: { children: ReactNode }) {
  return (
    <div className="rounded bg-primary/5 px-3 py-1 text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">
      {children}
    </div>
  );
}

function CountBadge({ n }: { n: number }) {
  return <span className="rounded-full bg-background/60 px-1.5 py-0.5 text-[11px]">{k.common.count(n)}</span>;
}

function AgentActivityPanel({
  agents,
  active,
  issuesById,
  now,
}: {
  agents: Agent[];
  active: ActiveMap;
  issuesById: Map<string, Issue>;
  now: number;
}) {
  const navigate = useNavigate();
  if (agents.length === 0) return <p className="text-sm text-muted-foreground">{k.status.noAgents}</p>;
  return (
    <div className="divide-y rounded-md border bg-card" data-testid="agent-activity">
      {agents.map((a) => {
        const work = active[a.id];
        const badge = classBadge(a.class);
        const issue = work?.issueId ? issuesById.get(work.issueId) : undefined;
        const elapsed = work ? elapsedText(now - work.startedAt) : "";
        const text = !work ? k.status.idle : issue ? k.status.busyOn(str(issue.Title), elapsed) : k.status.busy(elapsed);
        return (
          <button
            key={a.id}
            type="button"
            data-testid="agent-activity-row"
            data-agent-id={a.id}
            data-busy={work ? "true" : "false"}
            onClick={() => void navigate(`/a/${encodeURIComponent(a.id)}`)}
            className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-accent"
          >
            <span>{work ? "🔵" : "🟢"}</span>
            <Avatar src={a.avatar} name={a.name} size={24} />
            <span className="truncate font-medium">{a.name}</span>
            {badge && <span className="rounded bg-primary/10 px-1 text-[10px] font-semibold text-primary">{badge}</span>}
            {a.provider && <span className="rounded bg-muted px-1 font-mono text-[10px]">{a.provider}</span>}
            <span className={cn("min-w-0 flex-1 truncate", work ? "text-blue-500" : "text-green-600 dark:text-green-400")}>
              {text}
            </span>
          </button>
        );
      })}
    </div>
  );
}

function WorkflowProgressPanel({
  workflows,
  issuesById,
  onCancel,
}: {
  workflows: Workflow[];
  issuesById: Map<string, Issue>;
  onCancel: (id: string) => void;
}) {
  const navigate = useNavigate();
  const toApprovals = () => void navigate("/approvals");
  const { waiting, active, finished } = workflowGroups(workflows);
  if (waiting.length + active.length + finished.length === 0) {
    return <p className="text-sm text-muted-foreground">{k.status.noWorkflows}</p>;
  }
  return (
    <div className="space-y-2" data-testid="workflow-progress">
      {waiting.length > 0 && (
        <button
          type="button"
          onClick={toApprovals}
          className="flex items-center gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 px-3 py-1.5 text-sm text-amber-600 dark:text-amber-400"
        >
          {k.status.waitingApproval} <CountBadge n={waiting.length} />
        </button>
      )}
      {active.map((w) => {
        const steps = listOf<{ id?: unknown; title?: unknown }>(w.steps).filter((s) => s && typeof s === "object");
        return (
          <div key={w.id} className="space-y-2 rounded-md border bg-card p-3 text-sm" data-testid="active-workflow">
            <div className="flex items-center gap-2">
              <button
                type="button"
                onClick={toApprovals}
                className="min-w-0 flex-1 truncate text-left font-medium hover:underline"
              >
                📋 {str(w.title)}
              </button>
              <span className="rounded bg-muted px-1.5 py-0.5 text-[11px]">{str(w.status)}</span>
              <button
                type="button"
                title={k.status.cancelWorkflow}
                onClick={() => onCancel(w.id)}
                className="text-muted-foreground hover:text-destructive"
              >
                ✕
              </button>
            </div>
            <div className="flex flex-wrap items-center gap-1 text-xs">
              {steps.map((s, n) => (
                <span key={`${str(s.id)}-${n}`} className="inline-flex items-center gap-1">
                  {n > 0 && <span className="text-muted-foreground">→</span>}
                  <span>{stepIcon(w, str(s.id), issuesById)}</span>
                  <span className="max-w-[10ch] truncate">{str(s.title) || str(s.id)}</span>
                </span>
              ))}
            </div>
          </div>
        );
      })}
      {finished.length > 0 && (
        <div className="space-y-1">
          <div className="flex items-center gap-2 text-xs text-muted-foreground">
            {k.status.finished} <CountBadge n={finished.length} />
          </div>
          {finished.slice(0, 5).map((w) => (
            <button
              key={w.id}
              type="button"
              onClick={toApprovals}
              className="flex w-full items-center gap-2 rounded px-2 py-1 text-left text-xs hover:bg-accent"
            >
              <span className="min-w-0 flex-1 truncate">{str(w.title)}</span>
              <span className="text-muted-foreground">{str(w.status)}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function AttentionIssuesPanel({ issues, agents, now }: { issues: Issue[]; agents: Agent[]; now: number }) {
  const navigate = useNavigate();
  const toIssues = () => void navigate("/issues");
  const stuck = stuckIssues(issues, now);
  const free = unassignedIssues(issues);
  if (stuck.length === 0 && free.length === 0) return <p className="text-sm text-muted-foreground">{k.status.noAttention}</p>;
  const names = new Map(agents.map((a) => [a.id, a.name]));
  const s = capped(stuck, 5);
  const f = capped(free, 5);
  return (
    <div className="grid gap-2 md:grid-cols-2" data-testid="attention-issues">
      {stuck.length > 0 && (
        <div className="space-y-1 rounded-md border border-red-500/30 bg-red-500/5 p-3 text-sm">
          <div className="flex items-center gap-2 font-medium">
            {k.status.stuck} <CountBadge n={stuck.length} />
          </div>
          {s.shown.map((i) => {
            const hours = Math.floor((now - (parseTime(i.UpdatedAt) ?? now)) / 3_600_000);
            return (
              <button
                key={i.ID}
                type="button"
                onClick={toIssues}
                className="block w-full truncate text-left text-xs hover:underline"
              >
                {names.get(str(i.AssigneeID)) ?? (str(i.AssigneeID) || "?")} · {str(i.Title)}{" "}
                <span className="text-red-500">({hours}h)</span>
              </button>
            );
          })}
          {s.more > 0 && <div className="text-xs text-muted-foreground">{k.common.more(s.more)}</div>}
        </div>
      )}
      {free.length > 0 && (
        <div className="space-y-1 rounded-md border border-yellow-500/30 bg-yellow-500/5 p-3 text-sm">
          <div className="flex items-center gap-2 font-medium">
            {k.status.unassigned} <CountBadge n={free.length} />
          </div>
          {f.shown.map((i) => (
            <button
              key={i.ID}
              type="button"
              onClick={toIssues}
              className="block w-full truncate text-left text-xs hover:underline"
            >
              {str(i.Title)}
            </button>
          ))}
          {f.more > 0 && <div className="text-xs text-muted-foreground">{k.common.more(f.more)}</div>}
        </div>
      )}
    </div>
  );
}

const poll = (refetchInterval: number, staleTime: number) => ({ refetchInterval, staleTime });

export default function WorkStatusScreen() {
  const qc = useQueryClient();
  const allAgents = useAgentsStore((s) => s.agents);
  const agents = useMemo(() => listedAgents(allAgents), [allAgents]);
  const probeId = probeAgentId(allAgents);
  const now = useNow(SECOND);
  const [active, setActive] = useState<ActiveMap>({});
  const { notice, clear, fail } = useWriteNotice();

  const states = useQuery({ ...queries.agentStates(), ...poll(30 * SECOND, 5 * SECOND) });
  const issues = useQuery({ ...queries.dashboardIssues(), ...poll(30 * SECOND, 10 * SECOND) });
  const workflows = useQuery({
    ...queries.dashboardWorkflows(),
    ...poll(30 * SECOND, 10 * SECOND),
  });
  const prTasks = useQuery({
    ...queries.dashboardPRTasks(),
    ...poll(15 * SECOND, 5 * SECOND),
  });
  const agentTasks = useQuery({
    ...queries.dashboardAgentTasks(),
    ...poll(15 * SECOND, 5 * SECOND),
  });
  const locks = useQuery({ ...queries.taskLocks(), ...poll(15 * SECOND, 5 * SECOND) });
  const scheduler = useQuery({
    ...queries.scheduler(),
    ...poll(15 * SECOND, 5 * SECOND),
  });
  const scout = useQuery({
    ...queries.scoutStatus(),
    ...poll(30 * SECOND, 10 * SECOND),
  });
  const dryRun = useQuery({
    queryKey: dashboardKeys.scoutDryRun(probeId),
    queryFn: () => api.dryRunScoutAutomation(probeBody(probeId)),
    ...poll(30 * SECOND, 10 * SECOND),
  });
  const decisions = useQuery({
    ...queries.scoutDecisions(),
    ...poll(30 * SECOND, 10 * SECOND),
  });

  // The screen's own subscription: starts and stops with it.
  useEffect(
    () =>
      openEventStream("", (e) => {
        setActive((m) => applyWorkEvent(m, e, Date.now()));
        for (const key of workEventKeys(e.type)) void qc.invalidateQueries({ queryKey: key });
      }),
    [qc],
  );

  // Reconciled whenever a new states or issues answer arrives (during render, so no extra pass).
  const [reconciled, setReconciled] = useState<{ states?: unknown; issues?: unknown }>({});
  if (states.data && (reconciled.states !== states.data || reconciled.issues !== issues.data)) {
    const s = states.data;
    const list = issues.data ?? [];
    setReconciled({ states: s, issues: issues.data });
    setActive((m) => reconcileWork(m, s, list, now));
  }

  const cancel = useMutation({
    mutationFn: (id: string) => api.cancelWorkflow(id),
    onSuccess: () => {
      clear();
      for (const key of [dashboardKeys.workflows, dashboardKeys.issues, workflowKeys.all, issueKeys.all])
        void qc.invalidateQueries({ queryKey: key });
    },
    onError: fail(k.status.cancelFailed),
  });

  const issueList = useMemo(() => listOf<Issue>(issues.data).filter((i) => i && typeof i === "object"), [issues.data]);
  const issuesById = useMemo(() => new Map(issueList.map((i) => [str(i.ID), i])), [issueList]);
  const workflowList = listOf<Workflow>(workflows.data).filter((w) => w && typeof w === "object");
  const busy = Object.keys(active).length;
  const idle = Math.max(0, agents.length - busy);
  const invalidate =
    (...keys: QueryKey[]) =>
    () => {
      for (const key of keys) void qc.invalidateQueries({ queryKey: key });
    };

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="work-status">
      <header className="flex items-center gap-2 border-b px-4 py-3">
        <h1 className="text-lg font-semibold">{k.status.title}</h1>
        <span className="size-2 animate-pulse rounded-full bg-green-500" />
        <div className="ml-auto flex gap-3 text-xs text-muted-foreground" data-testid="busy-idle">
          <span>
            <span className="text-blue-500">●</span> {busy} busy
          </span>
          <span>
            <span className="text-green-500">●</span> {idle} idle
          </span>
        </div>
      </header>
      <WriteNotice notice={notice} onClose={clear} />
      <div className="min-h-0 flex-1 space-y-4 overflow-y-auto p-4">
        <SectionHeader>{k.status.agents}</SectionHeader>
        <AgentActivityPanel agents={agents} active={active} issuesById={issuesById} now={now} />
        <SectionHeader>{k.status.workflows}</SectionHeader>
        <WorkflowProgressPanel workflows={workflowList} issuesById={issuesById} onCancel={(id) => cancel.mutate(id)} />
        <SectionHeader>{k.status.attention}</SectionHeader>
        <AttentionIssuesPanel issues={issueList} agents={allAgents} now={now} />
        <SectionHeader>{k.status.scout}</SectionHeader>
        <ScoutAutomationPanel
          status={scout.data}
          dryRun={dryRun.data}
          decisions={decisions.data}
          refresh={invalidate(dashboardKeys.scoutStatus, dashboardKeys.scoutDryRuns, dashboardKeys.scoutDecisions)}
        />
        <SectionHeader>{k.status.tasks}</SectionHeader>
        <AgentTasksPanel
          tasks={agentTasks.data}
          prTasks={prTasks.data}
          agents={allAgents}
          refresh={invalidate(dashboardKeys.agentTasks, dashboardKeys.prTasks)}
        />
        <SectionHeader>{k.status.prs}</SectionHeader>
        <PrTasksSchedulerPanel
          prTasks={prTasks.data}
          locks={locks.data}
          status={scheduler.data}
          refresh={invalidate(dashboardKeys.prTasks, dashboardKeys.taskLocks, dashboardKeys.scheduler)}
        />
      </div>
    </div>
  );
}
