// Workflows the CEO agent submitted, waiting for the user's approval: the
// list, the step diagram, the step list, the YAML, approve and reject.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useId, useMemo, useState } from "react";
import { api } from "@/api/api";
import type { Workflow, WorkflowStep } from "@/api/types";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useAgentsStore } from "@/stores/agentsStore";
import { WriteNotice, useWriteNotice } from "./parts";
import { FLOW, approverOf, flowTitle, listOf, num, stepAssignee, stepFlowLayout, str, textsOf, workflowTimeText } from "./rules";
import { workKo as k } from "./strings";
import { queries } from "@/api/queries";
import { issueKeys, workflowKeys } from "@/api/keys";

export function StepFlowView({ steps }: { steps: readonly Partial<WorkflowStep>[] }) {
  const flow = useMemo(() => stepFlowLayout(steps), [steps]);
  const marker = `arrow-${useId().replace(/[^a-zA-Z0-9_-]/g, "")}`;
  if (flow.boxes.length === 0) return null;
  return (
    <svg
      data-testid="step-flow"
      width={flow.width}
      height={flow.height}
      viewBox={`0 0 ${flow.width} ${flow.height}`}
      className="max-w-full rounded-md border bg-card"
      role="img"
    >
      <defs>
        <marker
          id={marker}
          viewBox="0 0 10 10"
          refX="9"
          refY="5"
          markerWidth="8"
          markerHeight="8"
          markerUnits="userSpaceOnUse"
          orient="auto"
        >
          <path d="M0,0 L10,5 L0,10 z" className="fill-muted-foreground" />
        </marker>
      </defs>
      {flow.edges.map((e) => (
        <line
          key={`${e.from}->${e.to}`}
          x1={e.x1}
          y1={e.y1}
          x2={e.x2}
          y2={e.y2}
          strokeWidth={1.5}
          className="stroke-muted-foreground"
          markerEnd={`url(#${marker})`}
        />
      ))}
      {flow.boxes.map((b) => (
        // A nested drawing per box clips wide titles (Hangul) at the box's edge.
        <svg key={b.id} x={b.x} y={b.y} width={FLOW.boxW} height={FLOW.boxH} data-step-box={b.id}>
          <title>{b.title}</title>
          <rect
            x={0.5}
            y={0.5}
            width={FLOW.boxW - 1}
            height={FLOW.boxH - 1}
            rx={FLOW.radius}
            className="fill-background stroke-border"
            strokeWidth={1}
          />
          <text x={8} y={18} className="fill-muted-foreground font-mono text-[10px]">
            {b.id}
          </text>
          <text x={8} y={34} className="fill-foreground text-[11px]">
            {flowTitle(b.title)}
          </text>
        </svg>
      ))}
    </svg>
  );
}

function WorkflowDetail({
  wf,
  onApprove,
  onReject,
  approving,
  rejecting,
  rejectMode,
  setRejectMode,
  reason,
  setReason,
}: {
  wf: Workflow;
  onApprove: () => void;
  onReject: () => void;
  approving: boolean;
  rejecting: boolean;
  rejectMode: boolean;
  setRejectMode: (v: boolean) => void;
  reason: string;
  setReason: (v: string) => void;
}) {
  const steps = listOf<Partial<WorkflowStep>>(wf.steps).filter((s) => s && typeof s === "object");
  return (
    <div className="mx-auto max-w-4xl space-y-5 p-6" data-testid="workflow-detail" data-workflow-id={wf.id}>
      <div>
        <h2 className="break-words text-xl font-semibold">{str(wf.title)}</h2>
        <p className="mt-1 text-xs text-muted-foreground">
          id: {str(wf.id)}
          {str(wf.template_id) && k.approvals.template(wf.template_id)}
        </p>
      </div>
      <section className="space-y-2">
        <h3 className="text-sm font-medium">{k.approvals.flow}</h3>
        <div className="overflow-x-auto">
          <StepFlowView steps={steps} />
        </div>
      </section>
      <section className="space-y-2">
        <h3 className="text-sm font-medium">{k.approvals.steps(steps.length)}</h3>
        {steps.map((s, n) => {
          const deps = textsOf(s.depends_on);
          const minutes = num(s.estimated_minutes);
          return (
            <div key={`${str(s.id)}-${n}`} className="rounded-md border p-3 text-sm" data-testid="step-row">
              <div className="flex items-center gap-2">
                <code className="rounded bg-muted px-1.5 py-0.5 text-xs">{str(s.id)}</code>
                <span className="break-words">{str(s.title)}</span>
              </div>
              <div className="mt-1 flex flex-wrap gap-3 text-xs text-muted-foreground">
                <span>{k.approvals.assignee(stepAssignee(s))}</span>
                {deps.length > 0 && <span>{k.approvals.dependsOn(deps.join(", "))}</span>}
                {minutes > 0 && <span>{k.approvals.estimate(minutes)}</span>}
              </div>
            </div>
          );
        })}
      </section>
      <details className="rounded-md border">
        <summary className="cursor-pointer px-3 py-2 text-sm font-medium">{k.approvals.yaml}</summary>
        <pre className="overflow-x-auto whitespace-pre-wrap break-words border-t p-3 font-mono text-xs">{str(wf.yaml_spec)}</pre>
      </details>
      <div className="border-t pt-4">
        {!rejectMode ? (
          <div className="flex gap-2">
            <Button onClick={onApprove} disabled={approving}>
              {approving ? k.approvals.approving : k.approvals.approve}
            </Button>
            <Button variant="outline" onClick={() => setRejectMode(true)}>
              {k.approvals.reject}
            </Button>
          </div>
        ) : (
          <div className="space-y-2">
            <textarea
              autoFocus
              rows={3}
              value={reason}
              onChange={(e) => setReason(e.target.value)}
              placeholder={k.approvals.reasonPlaceholder}
              className="w-full rounded-md border bg-background px-3 py-2 text-sm"
            />
            <div className="flex gap-2">
              <Button
                className="bg-red-600 text-white hover:bg-red-700"
                disabled={!reason.trim() || rejecting}
                onClick={onReject}
              >
                {rejecting ? k.approvals.rejecting : k.approvals.rejectConfirm}
              </Button>
              <Button
                variant="outline"
                onClick={() => {
                  setRejectMode(false);
                  setReason("");
                }}
              >
                {k.common.cancel}
              </Button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}

export default function ApprovalsScreen() {
  const qc = useQueryClient();
  const agents = useAgentsStore((s) => s.agents);
  const [selected, setSelected] = useState("");
  const [rejectMode, setRejectMode] = useState(false);
  const [reason, setReason] = useState("");
  const { notice, clear, fail } = useWriteNotice();
  const workflows = useQuery({ ...queries.pendingWorkflows(), refetchInterval: 5_000 });
  const approve = useMutation({
    mutationFn: (id: string) => api.approveWorkflow(id, approverOf(agents)),
    onSuccess: () => {
      clear();
      void qc.invalidateQueries({ queryKey: workflowKeys.all });
      void qc.invalidateQueries({ queryKey: issueKeys.all });
      setSelected("");
    },
    onError: fail(k.approvals.approveFailed),
  });
  const reject = useMutation({
    mutationFn: (v: { id: string; reason: string }) => api.rejectWorkflow(v.id, v.reason),
    onSuccess: () => {
      clear();
      void qc.invalidateQueries({ queryKey: workflowKeys.all });
      setSelected("");
      setRejectMode(false);
      setReason("");
    },
    onError: fail(k.approvals.rejectFailed),
  });
  const list = (workflows.data ?? []).filter((w) => w && typeof w === "object");
  const current = list.find((w) => w.id === selected);
  return (
    <div className="flex h-full min-h-0" data-testid="approvals-screen">
      <aside className="flex w-96 shrink-0 flex-col border-r">
        <h1 className="border-b px-4 py-3 text-lg font-semibold">{k.approvals.heading}</h1>
        <div className="min-h-0 flex-1 space-y-2 overflow-y-auto p-3">
          {workflows.isPending ? (
            <p className="text-sm text-muted-foreground">{k.approvals.loading}</p>
          ) : list.length === 0 ? (
            <div className="p-2 text-sm text-muted-foreground">
              <p>{k.approvals.empty}</p>
              <br />
              <p>{k.approvals.emptyHint}</p>
            </div>
          ) : (
            list.map((w) => (
              <button
                key={w.id}
                type="button"
                data-testid="workflow-card"
                data-workflow-id={w.id}
                onClick={() => {
                  setSelected(w.id);
                  setRejectMode(false);
                  setReason("");
                }}
                className={cn(
                  "w-full rounded-md border p-3 text-left hover:bg-accent",
                  w.id === selected && "border-primary ring-1 ring-primary",
                )}
              >
                <div className="truncate font-medium">{str(w.title)}</div>
                <div className="mt-1 flex items-center gap-1 text-xs text-muted-foreground">
                  <span>{k.approvals.cardLine(listOf(w.steps).length, workflowTimeText(w.created_at))}</span>
                  {str(w.template_id) && <span className="rounded bg-muted px-1.5 py-0.5 text-[10px]">{w.template_id}</span>}
                </div>
              </button>
            ))
          )}
        </div>
      </aside>
      <main className="min-h-0 min-w-0 flex-1 overflow-y-auto">
        <WriteNotice notice={notice} onClose={clear} />
        {current ? (
          <WorkflowDetail
            wf={current}
            onApprove={() => approve.mutate(current.id)}
            onReject={() => reject.mutate({ id: current.id, reason: reason.trim() })}
            approving={approve.isPending}
            rejecting={reject.isPending}
            rejectMode={rejectMode}
            setRejectMode={setRejectMode}
            reason={reason}
            setReason={setReason}
          />
        ) : (
          <p className="p-6 text-sm text-muted-foreground">{k.approvals.nothingSelected}</p>
        )}
      </main>
    </div>
  );
}
