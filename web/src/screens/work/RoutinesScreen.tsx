// Routines: prompts the daemon's scheduler sends to an agent on a cron
// schedule; switched on and off, deleted and created here.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "@/api/api";
import type { Agent, Routine } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useAgentsStore } from "@/stores/agentsStore";
import { useNow } from "@/lib/time";
import { ErrorLine, Modal, WriteNotice, useWriteNotice } from "./parts";
import { CRON_PRESETS, DEFAULT_CRON, lastRunText, nextRunText, str } from "./rules";
import { workKo as k } from "./strings";
import { Clip } from "@/components/ui/clip";
import { queries } from "@/api/queries";
import { routineKeys } from "@/api/keys";

function RoutineCard({
  routine,
  agents,
  now,
  onToggle,
  onDelete,
}: {
  routine: Routine;
  agents: Agent[];
  now: number;
  onToggle: () => void;
  onDelete: () => void;
}) {
  const agent = agents.find((a) => a.id === routine.AgentID);
  const on = routine.Enabled === true;
  return (
    <div data-testid="routine-card" data-routine-id={routine.ID} className="group rounded-lg border bg-card p-3">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <Clip className="font-medium" text={str(routine.Name)} />
          {str(routine.Prompt) && <div className="truncate text-sm text-muted-foreground">{routine.Prompt}</div>}
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={on}
          title={on ? k.routines.switchOff : k.routines.switchOn}
          onClick={onToggle}
          className={cn("relative h-5 w-9 shrink-0 rounded-full transition-colors", on ? "bg-primary" : "bg-muted-foreground/30")}
        >
          <span className={cn("absolute top-0.5 size-4 rounded-full bg-white transition-all", on ? "left-4.5" : "left-0.5")} />
        </button>
        <button
          type="button"
          title={k.common.delete}
          onClick={onDelete}
          className="shrink-0 text-muted-foreground opacity-0 group-hover:opacity-100 hover:text-destructive focus-visible:opacity-100"
        >
          ✕
        </button>
      </div>
      <div className="mt-2 flex flex-wrap gap-1">
        <Badge variant="outline" className="font-mono">
          {str(routine.CronExpr)}
        </Badge>
        {agent && (
          <Badge variant="secondary" className="max-w-full min-w-0">
            <Clip text={agent.name} />
          </Badge>
        )}
      </div>
      <div className="mt-2 text-xs text-muted-foreground" data-testid="routine-times">
        {k.routines.times(lastRunText(routine.LastRunAt, now), nextRunText(routine.NextRunAt, now))}
      </div>
    </div>
  );
}

function NewRoutineDialog({ agents, onClose }: { agents: Agent[]; onClose: () => void }) {
  const qc = useQueryClient();
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const [cron, setCron] = useState(DEFAULT_CRON);
  const [agentId, setAgentId] = useState(agents[0]?.id ?? "");
  const [enabled, setEnabled] = useState(true);
  const create = useMutation({
    mutationFn: () =>
      api.createRoutine({ name: name.trim(), prompt: prompt.trim(), cron_expr: cron, agent_id: agentId, enabled }),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: routineKeys.all });
      onClose();
    },
  });
  const ready = name.trim() !== "" && cron !== "" && !create.isPending;
  return (
    <Modal onClose={onClose} label={k.routines.dialogTitle}>
      <form
        className="space-y-3"
        data-testid="new-routine-dialog"
        onSubmit={(e) => {
          e.preventDefault();
          if (ready) create.mutate();
        }}
      >
        <h2 className="text-lg font-semibold">{k.routines.dialogTitle}</h2>
        <input
          autoFocus
          value={name}
          onChange={(e) => setName(e.target.value)}
          placeholder={k.routines.namePlaceholder}
          className="w-full rounded-md border bg-background px-3 py-2 text-sm"
        />
        <textarea
          rows={2}
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
          placeholder={k.routines.promptPlaceholder}
          className="w-full rounded-md border bg-background px-3 py-2 text-sm"
        />
        <div className="space-y-2">
          <div className="text-sm font-medium">{k.routines.schedule}</div>
          <div className="flex flex-wrap gap-1">
            {CRON_PRESETS.map((p) => (
              <button
                key={p.expr}
                type="button"
                onClick={() => setCron(p.expr)}
                className={cn(
                  "rounded border px-2 py-0.5 text-xs",
                  cron === p.expr ? "border-primary bg-primary/10 text-primary" : "hover:bg-accent",
                )}
              >
                {p.label}
              </button>
            ))}
          </div>
          <input
            value={cron}
            onChange={(e) => setCron(e.target.value)}
            placeholder={k.routines.cronPlaceholder}
            data-testid="cron-input"
            className="w-full rounded-md border bg-background px-3 py-2 font-mono text-sm"
          />
        </div>
        {agents.length > 0 && (
          <label className="block space-y-1 text-sm">
            <span className="font-medium">{k.routines.agent}</span>
            <select
              value={agentId}
              onChange={(e) => setAgentId(e.target.value)}
              className="w-full rounded-md border bg-background px-2 py-1.5 text-sm"
            >
              {agents.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.name} ({a.class})
                </option>
              ))}
            </select>
          </label>
        )}
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
          {k.routines.enableNow}
        </label>
        <ErrorLine error={create.error} />
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            {k.common.cancel}
          </Button>
          <Button type="submit" disabled={!ready}>
            {create.isPending ? k.common.creating : k.common.create}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export default function RoutinesScreen() {
  const qc = useQueryClient();
  const agents = useAgentsStore((s) => s.agents);
  const now = useNow(30_000);
  const [creating, setCreating] = useState(false);
  const { notice, clear, fail } = useWriteNotice();
  const routines = useQuery({ ...queries.routines(), staleTime: 15_000 });
  const done = () => {
    clear();
    void qc.invalidateQueries({ queryKey: routineKeys.all });
  };
  const toggle = useMutation({
    mutationFn: (r: Routine) => api.updateRoutine(r.ID, { enabled: r.Enabled !== true }),
    onSuccess: done,
    onError: fail(k.routines.switchFailed),
  });
  const remove = useMutation({
    mutationFn: (id: string) => api.deleteRoutine(id),
    onSuccess: done,
    onError: fail(k.common.deleteFailed),
  });
  const list = routines.data ?? [];
  const on = list.filter((r) => r.Enabled === true);
  const off = list.filter((r) => r.Enabled !== true);
  const card = (r: Routine) => (
    <RoutineCard
      key={r.ID}
      routine={r}
      agents={agents}
      now={now}
      onToggle={() => toggle.mutate(r)}
      onDelete={() => remove.mutate(r.ID)}
    />
  );
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="routines-screen">
      <header className="flex items-center gap-3 border-b px-4 py-3">
        <h1 className="text-lg font-semibold">{k.routines.title}</h1>
        {on.length > 0 && <Badge variant="secondary">{k.routines.enabledCount(on.length)}</Badge>}
        <Button size="sm" className="ml-auto" onClick={() => setCreating(true)}>
          {k.routines.newRoutine}
        </Button>
      </header>
      <WriteNotice notice={notice} onClose={clear} />
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {routines.isPending ? (
          <p className="text-sm text-muted-foreground">{k.common.loading}</p>
        ) : list.length === 0 ? (
          <div className="py-12 text-center text-sm text-muted-foreground">
            <p>{k.routines.empty}</p>
            <p className="mt-1">{k.routines.emptyHint}</p>
          </div>
        ) : (
          <div className="mx-auto max-w-3xl space-y-2">
            <div className="space-y-2" data-testid="routines-enabled">
              {on.map(card)}
            </div>
            {off.length > 0 && (
              <div className="space-y-2 pt-3" data-testid="routines-disabled">
                <div className="text-xs font-medium text-muted-foreground">{k.routines.disabled}</div>
                <div className="space-y-2 opacity-50">{off.map(card)}</div>
              </div>
            )}
          </div>
        )}
      </div>
      {creating && <NewRoutineDialog agents={agents} onClose={() => setCreating(false)} />}
    </div>
  );
}
