// One agent's avatar, name, department, backend and model; session restart;
// fire and restore; its long-term memory.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useParams } from "react-router";
import { api } from "@/api/api";
import type { Agent } from "@/api/types";
import { ConfirmDialog } from "@/components/ConfirmDialog";
import { AvatarPicker } from "@/components/ui/avatar-picker";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { BackendModelFields } from "@/components/BackendModelFields";
import { isCliProvider } from "@/lib/catalog";
import { secretConfigured } from "@/lib/settingsSave";
import { queries } from "@/api/queries";
import { settingsQuery } from "@/api/sharedQueries";
import { useAgentsStore } from "@/stores/agentsStore";
import { useChatStore } from "@/stores/chatStore";
import { BrainPageEditor } from "./BrainPageEditor";
import { missingKeyWarning } from "./rules";
import { agentKeys, chatKeys } from "@/api/keys";
import { agentKo } from "../strings";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const str = (v: unknown) => (typeof v === "string" ? v : "");

function RestartIcon() {
  return (
    <svg viewBox="0 0 16 16" className="size-4" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden>
      <path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v2.5h-2.5" />
    </svg>
  );
}

export default function AgentConfigTab() {
  const { id = "" } = useParams();
  const agent = useAgentsStore((s) => s.agents.find((a) => a.id === id));
  if (!agent) return null;
  return <ConfigForm key={agent.id} agent={agent} />;
}

function ConfigForm({ agent }: { agent: Agent }) {
  const qc = useQueryClient();
  const id = agent.id;
  const settings = useQuery({ ...settingsQuery, staleTime: 30_000 });
  const departments = useQuery({ ...queries.departments(), staleTime: 30_000 });
  const [name, setName] = useState("");
  const [backend, setBackend] = useState("");
  const [model, setModel] = useState("");
  const [avatar, setAvatar] = useState("");
  const [dept, setDept] = useState("");
  const [saved, setSaved] = useState(false);
  const [restarted, setRestarted] = useState(false);
  const [confirm, setConfirm] = useState<"" | "restart" | "fire">("");
  const stored = [str(agent.name), str(agent.provider), str(agent.model_override), str(agent.avatar), str(agent.department_id)];
  const storedKey = JSON.stringify(stored);
  // The fields follow the stored values only when one of them changes, so a
  // refresh that brings the same values keeps what was typed.
  const [seen, setSeen] = useState("");
  if (seen !== storedKey) {
    setSeen(storedKey);
    const [n, p, m, a, d] = stored as [string, string, string, string, string];
    setName(n);
    setBackend(p);
    setModel(m);
    setAvatar(a);
    setDept(d);
  }

  const refreshAgents = () => {
    void qc.invalidateQueries({ queryKey: agentKeys.all });
    void qc.invalidateQueries({ queryKey: agentKeys.withFired });
  };
  const store = useAgentsStore.getState;
  const save = useMutation({
    mutationFn: () =>
      api.updateAgent(id, { name: name.trim(), provider: backend, model_override: model.trim(), avatar, department_id: dept }),
    onSuccess: (a) => {
      store().updateAgent(a);
      refreshAgents();
      setSaved(true);
      setTimeout(() => setSaved(false), 1500);
    },
  });
  const restart = useMutation({
    mutationFn: () => api.restartAgentSession(id),
    onSuccess: async (a) => {
      if (a?.agent && typeof a.agent === "object") store().updateAgent(a.agent);
      refreshAgents();
      void qc.invalidateQueries({ queryKey: agentKeys.session(id) });
      void qc.invalidateQueries({ queryKey: agentKeys.status(id) });
      void qc.invalidateQueries({ queryKey: chatKeys.historyOf(id) });
      setRestarted(true);
      setTimeout(() => setRestarted(false), 2000);
      // The chat shows the conversation the daemon now holds (the new session's).
      try {
        const s = await api.getSession(id, 30);
        const messages = Array.isArray(s?.messages) ? s.messages.filter((m) => typeof m === "object" && m !== null) : [];
        useChatStore.getState().setMessages(id, messages);
      } catch {
        useChatStore.getState().setMessages(id, []);
      }
    },
  });
  const fire = useMutation({
    mutationFn: () => api.deleteAgent(id),
    onSuccess: () => {
      store().removeAgent(id);
      refreshAgents();
    },
  });
  const restore = useMutation({
    mutationFn: () => api.restoreAgent(id),
    onSuccess: (a) => {
      store().updateAgent(a);
      refreshAgents();
    },
  });

  const fired = agent.archived === true;
  const isCeo = agent.class === "ceo";
  const warning = settings.data ? missingKeyWarning(backend, settings.data, secretConfigured, isCliProvider) : "";
  const depts = Array.isArray(departments.data) ? departments.data : [];
  const field = "rounded-md border bg-background px-2 py-1 text-sm disabled:opacity-60";
  const label = "text-xs font-medium text-muted-foreground";
  const quoted = `'${str(agent.name)}'`;
  return (
    <div data-testid="agent-config" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-3xl flex-col gap-4">
        <div>
          <h2 className="text-lg font-semibold">{agentKo.settings.title}</h2>
          <p className="text-sm text-muted-foreground">{agentKo.settings.subtitle}</p>
        </div>
        <div className="flex flex-col gap-1">
          <span className={label}>{agentKo.settings.avatar}</span>
          <AvatarPicker value={avatar} name={name || agent.name} size={64} onChange={setAvatar} />
        </div>
        <label className="flex flex-col gap-1">
          <span className={label}>{agentKo.settings.name}</span>
          <input
            data-testid="config-name"
            className={field}
            value={name}
            disabled={fired}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <div className="flex flex-col gap-1">
          <span className={label}>{agentKo.settings.role}</span>
          <span className="text-sm">{str(agent.class)}</span>
        </div>
        {!isCeo && (
          <label className="flex flex-col gap-1">
            <span className={label}>{agentKo.settings.department}</span>
            <select
              data-testid="config-department"
              className={`${field} w-full`}
              value={dept}
              disabled={fired}
              onChange={(e) => setDept(e.target.value)}
            >
              <option value="">{agentKo.settings.freelancer}</option>
              {depts.map((d) => (
                <option key={d.id} value={d.id}>
                  {d.icon ? `${d.icon} ${d.name}` : d.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <BackendModelFields
          backend={backend}
          model={model}
          disabled={fired}
          onBackend={setBackend}
          onModel={setModel}
          warning={
            warning && (
              <span data-testid="config-key-warning" className="text-xs text-destructive">
                {warning}
              </span>
            )
          }
        />
        <hr />
        <div className="flex items-center gap-2">
          <Button
            data-testid="config-save"
            disabled={name.trim() === "" || save.isPending || fired}
            onClick={() => save.mutate()}
          >
            {save.isPending ? agentKo.settings.saving : agentKo.settings.save}
          </Button>
          {saved && <span className="text-xs text-emerald-600">{agentKo.settings.saved}</span>}
          {save.isError && <span className="text-xs text-destructive">{errText(save.error)}</span>}
        </div>
        <h3 className="text-sm font-semibold">{agentKo.settings.lifecycle}</h3>
        <div className="flex flex-wrap items-center gap-2">
          <Button
            variant="outline"
            data-testid="config-restart"
            disabled={restart.isPending || fired}
            onClick={() => setConfirm("restart")}
          >
            <RestartIcon />
            {restart.isPending ? agentKo.settings.restarting : agentKo.settings.restart}
          </Button>
          <span className="text-xs text-muted-foreground">{agentKo.settings.restartNote}</span>
          {restarted && (
            <span data-testid="config-restarted" className="text-xs text-emerald-600">
              {agentKo.settings.restarted}
            </span>
          )}
        </div>
        {restart.isError && (
          <p className="text-xs text-destructive">
            {agentKo.settings.restartFailed}
            {errText(restart.error)}
          </p>
        )}
        <div className="flex flex-wrap items-center gap-2">
          {fired ? (
            <>
              <Badge variant="outline">{agentKo.settings.fired}</Badge>
              <Button
                variant="outline"
                data-testid="config-restore"
                disabled={restore.isPending}
                onClick={() => restore.mutate()}
              >
                {restore.isPending ? agentKo.settings.restoring : agentKo.settings.restore}
              </Button>
              {restore.isError && <span className="text-xs text-destructive">{errText(restore.error)}</span>}
            </>
          ) : isCeo ? (
            <span className="text-sm text-muted-foreground">{agentKo.settings.ceoCannotBeFired}</span>
          ) : (
            <>
              <Button
                variant="outline"
                data-testid="config-fire"
                className="border-destructive text-destructive"
                disabled={fire.isPending}
                onClick={() => setConfirm("fire")}
              >
                {agentKo.settings.fire}
              </Button>
              <span className="text-xs text-muted-foreground">{agentKo.settings.fireNote}</span>
              {fire.isError && <span className="text-xs text-destructive">{errText(fire.error)}</span>}
            </>
          )}
        </div>
        <hr />
        <BrainPageEditor agentId={id} />
      </div>
      <ConfirmDialog
        open={confirm === "restart"}
        onOpenChange={(o) => !o && setConfirm("")}
        title={agentKo.settings.restart}
        description={agentKo.settings.restartQuestion(quoted)}
        confirmLabel={agentKo.settings.restartConfirm}
        onConfirm={() => restart.mutate()}
      />
      <ConfirmDialog
        open={confirm === "fire"}
        onOpenChange={(o) => !o && setConfirm("")}
        title={agentKo.settings.fireTitle}
        description={agentKo.settings.fireQuestion(quoted)}
        confirmLabel={agentKo.settings.fire}
        destructive
        onConfirm={() => fire.mutate()}
      />
    </div>
  );
}
