// The settings section "agents": every agent grouped as in the company, a
// second view of the fired ones, and one agent's settings card.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState, type ReactNode } from "react";
import { api } from "@/api/api";
import { agentKeys } from "@/api/keys";
import type { Agent } from "@/api/types";
import { BackendModelFields } from "@/components/BackendModelFields";
import { ConfirmDialog } from "@/components/ConfirmDialog";
import { Avatar } from "@/components/ui/avatar";
import { AvatarPicker } from "@/components/ui/avatar-picker";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { classBadge } from "@/lib/agentClass";
import { useAgentsStore } from "@/stores/agentsStore";
import { HireAgentDialog } from "./HireAgentDialog";
import { groupAgentList, selectedAgent } from "./listRules";
import { agentsKo as k } from "./strings";
import { Clip } from "@/components/ui/clip";
import { queries } from "@/api/queries";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const text = (v: unknown) => (typeof v === "string" ? v : "");
const isAgent = (a: unknown): a is Agent => typeof a === "object" && a !== null && typeof (a as { id?: unknown }).id === "string";

type View = "active" | "fired";

function GroupLabel({ label, count }: { label: string; count?: number }) {
  return (
    <p className="flex items-center px-2 pb-0.5 pt-2 text-[10px] font-medium uppercase tracking-wider text-muted-foreground">
      <Clip text={label} />
      {count !== undefined && <span className="ml-auto">{count}</span>}
    </p>
  );
}

function AgentRow({ agent, selected, onPick }: { agent: Agent; selected: boolean; onPick: () => void }) {
  const badge = classBadge(text(agent.class));
  const fired = agent.archived === true;
  return (
    <button
      type="button"
      data-testid="agent-row"
      data-agent-id={agent.id}
      aria-current={selected || undefined}
      onClick={onPick}
      className={cn(
        "flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-sm hover:bg-accent",
        selected && "bg-accent font-medium",
        fired && "opacity-60",
      )}
    >
      <Avatar src={agent.avatar} name={agent.name} size={20} />
      <Clip className="flex-1" text={text(agent.name)} />
      {badge && <span className="text-[10px] text-muted-foreground">{badge}</span>}
      {fired && <span className="text-[10px] text-destructive">{k.firedMark}</span>}
    </button>
  );
}

export default function AgentListPanel() {
  const agentsQ = useQuery({ ...queries.agentsWithFired(), staleTime: 5_000 });
  // Kept 30 s, not polled: the section reads it again on focus and on department events.
  const deptsQ = useQuery({ ...queries.departments(), staleTime: 30_000 });
  const agents = useMemo(() => (Array.isArray(agentsQ.data) ? agentsQ.data.filter(isAgent) : []), [agentsQ.data]);
  const departments = useMemo(
    () => (Array.isArray(deptsQ.data) ? deptsQ.data.filter((d) => typeof d?.id === "string") : []),
    [deptsQ.data],
  );
  const groups = useMemo(() => groupAgentList(agents, departments), [agents, departments]);
  const [view, setView] = useState<View>("active");
  const [chosen, setChosen] = useState<string | null>(null);
  const [hiring, setHiring] = useState(false);
  const list = view === "active" ? groups.activeList : groups.fired;
  const current = selectedAgent(list, chosen);
  const row = (a: Agent) => <AgentRow key={a.id} agent={a} selected={a.id === current?.id} onPick={() => setChosen(a.id)} />;

  let column: ReactNode;
  if (view === "fired") {
    column = groups.fired.length === 0 ? <p className="p-2 text-xs text-muted-foreground">{k.noFired}</p> : groups.fired.map(row);
  } else if (list.length === 0) {
    column = <p className="p-2 text-xs text-muted-foreground">{k.noAgents}</p>;
  } else {
    column = (
      <>
        {groups.ceo && row(groups.ceo)}
        {groups.executives.length > 0 && (
          <>
            <GroupLabel label={k.executives} />
            {groups.executives.map(row)}
          </>
        )}
        {groups.departments.map((g) => (
          <div key={g.department.id} data-testid="agent-list-group">
            <GroupLabel
              label={g.department.icon ? `${g.department.icon} ${text(g.department.name)}` : text(g.department.name)}
              count={g.members.length}
            />
            {g.members.length === 0 ? <p className="px-2 text-xs text-muted-foreground">{k.noMembers}</p> : g.members.map(row)}
          </div>
        ))}
        {groups.freelancers.length > 0 && (
          <>
            <GroupLabel label={k.freelancers} />
            {groups.freelancers.map(row)}
          </>
        )}
      </>
    );
  }

  const tab = (v: View, label: string, count: number) => (
    <button
      type="button"
      aria-pressed={view === v}
      data-testid={`agent-view-${v}`}
      onClick={() => setView(v)}
      className={cn("rounded-md px-3 py-1 text-sm", view === v ? "bg-background font-medium shadow-sm" : "text-muted-foreground")}
    >
      {label} ({count})
    </button>
  );
  return (
    <section data-testid="agent-list" className="flex flex-col gap-4">
      <div className="flex items-start gap-3">
        <div>
          <h2 className="text-base font-semibold">{k.title}</h2>
          <p className="text-[11px] text-muted-foreground">{k.subtitle}</p>
        </div>
        <Button size="sm" className="ml-auto" data-testid="agent-hire" onClick={() => setHiring(true)}>
          {k.newAgent}
        </Button>
      </div>
      <div className="flex w-fit gap-1 rounded-lg bg-muted p-1">
        {tab("active", k.viewActive, agents.length - groups.fired.length)}
        {tab("fired", k.viewFired, groups.fired.length)}
      </div>
      {agentsQ.isError && <p className="text-xs text-destructive">{errText(agentsQ.error)}</p>}
      <div className="flex gap-4">
        <div className="flex max-h-[70vh] w-[220px] shrink-0 flex-col overflow-y-auto rounded-lg border p-1">{column}</div>
        <div className="min-w-0 flex-1">
          {current ? (
            <AgentSettingsCard key={current.id} agent={current} />
          ) : (
            <p className="p-4 text-sm text-muted-foreground">{k.pickAgent}</p>
          )}
        </div>
      </div>
      {hiring && <HireAgentDialog ceoID={groups.ceo?.id ?? null} onClose={() => setHiring(false)} />}
    </section>
  );
}

export function AgentSettingsCard({ agent }: { agent: Agent }) {
  const qc = useQueryClient();
  // Filled once from the agent: refreshes of the list keep what was typed.
  const [name, setName] = useState(() => text(agent.name));
  const [persona, setPersona] = useState(() => text(agent.system_prompt));
  const [backend, setBackend] = useState(() => text(agent.provider));
  const [model, setModel] = useState(() => text(agent.model_override));
  const [avatar, setAvatar] = useState(() => text(agent.avatar));
  const [saved, setSaved] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const store = useAgentsStore.getState;
  const isCeo = text(agent.class).toLowerCase() === "ceo";
  const refresh = () => {
    void qc.invalidateQueries({ queryKey: agentKeys.all });
    void qc.invalidateQueries({ queryKey: agentKeys.withFired });
  };
  const save = useMutation({
    mutationFn: () =>
      api.updateAgent(agent.id, {
        name: name.trim(),
        // The CEO's prompt is locked, so the card leaves it as stored.
        system_prompt: isCeo ? undefined : persona.trim(),
        provider: backend,
        model_override: model.trim(),
        avatar,
      }),
    onSuccess: (a) => {
      store().updateAgent(a);
      refresh();
      setSaved(true);
      setTimeout(() => setSaved(false), 1500);
    },
  });
  const fire = useMutation({
    mutationFn: () => api.deleteAgent(agent.id),
    onSuccess: () => {
      store().removeAgent(agent.id);
      refresh();
    },
  });
  const restore = useMutation({
    mutationFn: () => api.restoreAgent(agent.id),
    onSuccess: (a) => {
      store().updateAgent(a);
      refresh();
    },
  });
  const fired = agent.archived === true;
  const badge = classBadge(text(agent.class));
  const field = "rounded-md border bg-background px-2 py-1 text-sm disabled:opacity-60";
  const label = "text-xs font-medium text-muted-foreground";
  return (
    <div data-testid="agent-card" data-agent-id={agent.id} className="flex flex-col gap-4 rounded-lg border p-4">
      <div className="flex items-start gap-2">
        <div className="flex min-w-0 flex-col gap-0.5">
          <div className="flex min-w-0 items-center gap-1.5">
            <Clip className="font-semibold" text={text(agent.name)} />
            {badge && <Badge variant="secondary">{badge}</Badge>}
            {fired && <Badge variant="outline">{k.fired}</Badge>}
          </div>
          <span className="break-all font-mono text-[11px] text-muted-foreground">{agent.id}</span>
        </div>
        <div className="ml-auto shrink-0">
          {fired ? (
            <Button
              size="sm"
              variant="outline"
              data-testid="agent-card-restore"
              disabled={restore.isPending}
              onClick={() => restore.mutate()}
            >
              {restore.isPending ? k.restoring : k.restore}
            </Button>
          ) : isCeo ? null : (
            <Button
              size="sm"
              variant="outline"
              data-testid="agent-card-fire"
              className="border-destructive text-destructive"
              disabled={fire.isPending}
              onClick={() => setConfirm(true)}
            >
              {k.fire}
            </Button>
          )}
        </div>
      </div>
      {fire.isError && <p className="text-xs text-destructive">{k.fireFailed + errText(fire.error)}</p>}
      {restore.isError && <p className="text-xs text-destructive">{k.restoreFailed + errText(restore.error)}</p>}
      <div className="flex flex-col gap-1">
        <span className={label}>{k.avatar}</span>
        <AvatarPicker value={avatar} name={name || text(agent.name)} size={64} onChange={setAvatar} />
      </div>
      <label className="flex flex-col gap-1">
        <span className={label}>{k.name}</span>
        <input
          data-testid="agent-card-name"
          className={field}
          value={name}
          disabled={fired}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <div className="flex flex-col gap-1">
        <span className={label}>{k.role}</span>
        <span className="text-sm">{text(agent.class)}</span>
        <span className="text-[11px] text-muted-foreground">{k.roleFixed}</span>
      </div>
      <label className="flex flex-col gap-1">
        <span className={label}>{k.persona}</span>
        <textarea
          data-testid="agent-card-persona"
          rows={8}
          className={`${field} font-mono text-xs`}
          value={persona}
          disabled={isCeo || fired}
          onChange={(e) => setPersona(e.target.value)}
        />
        {isCeo && <span className="text-[11px] text-muted-foreground">{k.ceoPersonaFixed}</span>}
      </label>
      <BackendModelFields
        backend={backend}
        model={model}
        disabled={fired}
        onBackend={setBackend}
        onModel={setModel}
        testIdPrefix="agent-card"
      />
      <div className="flex items-center gap-2">
        <Button
          data-testid="agent-card-save"
          disabled={name.trim() === "" || save.isPending || fired}
          onClick={() => save.mutate()}
        >
          {save.isPending ? k.saving : k.save}
        </Button>
        {saved && <span className="text-xs text-emerald-600">{k.saved}</span>}
        {save.isError && <span className="text-xs text-destructive">{k.saveFailed + errText(save.error)}</span>}
      </div>
      <ConfirmDialog
        open={confirm}
        onOpenChange={setConfirm}
        title={k.fireTitle}
        description={`'${text(agent.name)}'${k.fireQuestion}`}
        confirmLabel={k.fire}
        destructive
        onConfirm={() => fire.mutate()}
      />
    </div>
  );
}
