// The agent's five instruction files: managed or external folder, editor per
// file, save and cancel, and restore from the daemon's automatic backups.
// An automatic refetch never replaces a dirty form (it would wipe typing).
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useParams } from "react-router";
import { api } from "@/api/api";
import type { InstructionFileKey, Instructions } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import {
  byteSize,
  formFromAnswer,
  INSTRUCTION_FILES,
  instructionsBody,
  instructionsDirty,
  versionLabel,
  type InstructionsForm,
} from "./rules";
import { queries } from "@/api/queries";
import { agentKeys } from "@/api/keys";
import { agentKo } from "../strings";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function BackupHistoryPopover(p: {
  id: string;
  file: InstructionFileKey;
  entries: { version: string; size: number }[] | null;
  loading: boolean;
  onClose: () => void;
  onReverted: (body: string, label: string) => void;
}) {
  const [error, setError] = useState("");
  const revert = useMutation({
    mutationFn: (version: string) => api.revertInstructions(p.id, p.file, version),
    onSuccess: (a) => p.onReverted(typeof a.body === "string" ? a.body : "", versionLabel(a.version)),
    onError: (e) => setError(errText(e)),
  });
  return (
    <div
      data-testid="backup-history"
      className="absolute right-0 top-full z-20 mt-1 w-80 rounded-lg border bg-popover p-3 shadow-lg"
    >
      <div className="mb-2 flex items-center">
        <span className="text-sm font-medium">{agentKo.instructions.backups.title}</span>
        <button
          type="button"
          title={agentKo.instructions.backups.close}
          className="ml-auto px-1 text-muted-foreground"
          onClick={p.onClose}
        >
          ×
        </button>
      </div>
      {p.loading ? (
        <p className="text-xs text-muted-foreground">{agentKo.instructions.backups.loading}</p>
      ) : !p.entries || p.entries.length === 0 ? (
        <p className="text-xs text-muted-foreground">{agentKo.instructions.backups.empty}</p>
      ) : (
        <ul className="flex max-h-72 flex-col gap-1 overflow-y-auto">
          {p.entries.map((e) => (
            <li key={e.version} data-testid="backup-row" className="flex items-center gap-2 text-xs">
              <span className="font-mono">{versionLabel(e.version)}</span>
              <span className="text-muted-foreground">{Number(e.size) || 0}B</span>
              <Button
                size="xs"
                variant="outline"
                className="ml-auto"
                disabled={revert.isPending}
                onClick={() => {
                  if (!window.confirm(agentKo.instructions.backups.confirmRevert(versionLabel(e.version)))) return;
                  setError("");
                  revert.mutate(e.version);
                }}
              >
                {agentKo.instructions.backups.revert}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {error && <p className="mt-2 text-xs text-destructive">{error}</p>}
    </div>
  );
}

export default function InstructionsTab() {
  const { id = "" } = useParams();
  const qc = useQueryClient();
  const options = queries.instructions(id);
  const { queryKey: key } = options;
  const query = useQuery({ ...options, staleTime: 30_000 });
  const [form, setForm] = useState<InstructionsForm>(() => formFromAnswer(null));
  const [selected, setSelected] = useState<InstructionFileKey>("agents");
  const [saved, setSaved] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [status, setStatus] = useState("");
  const [saveError, setSaveError] = useState("");
  // The answer the form last took: a new answer replaces the form only while
  // the form still equals that one.
  const [synced, setSynced] = useState<Instructions | undefined>(undefined);
  if (query.data !== undefined && query.data !== synced) {
    if (synced === undefined || !instructionsDirty(form, synced)) setForm(formFromAnswer(query.data));
    setSynced(query.data);
  }

  const history = useQuery({ ...queries.instructionsHistory(id, selected), staleTime: 10_000 });

  const save = useMutation({
    mutationFn: () => api.saveInstructions(id, instructionsBody(form)),
    onSuccess: (a) => {
      setSynced(a);
      setForm(formFromAnswer(a));
      qc.setQueryData(key, a);
      // An overwrite leaves a backup behind: the "이력" count follows it.
      void qc.invalidateQueries({ queryKey: agentKeys.instructionsHistory(id) });
      setSaveError("");
      setSaved(true);
      setTimeout(() => setSaved(false), 1500);
    },
    onError: (e) => setSaveError(errText(e)),
  });

  useEffect(() => {
    if (!status) return;
    const t = setTimeout(() => setStatus(""), 2000);
    return () => clearTimeout(t);
  }, [status]);

  if (query.isPending) return <p className="px-6 py-5 text-sm text-muted-foreground">{agentKo.instructions.loading}</p>;
  if (query.isError || !query.data)
    return <p className="px-6 py-5 text-sm text-destructive">{agentKo.instructions.loadFailed}</p>;

  const answer = query.data;
  const dirty = instructionsDirty(form, answer);
  const entries = Array.isArray(history.data?.entries) ? history.data.entries : null;
  const count = entries?.length ?? 0;
  const label = INSTRUCTION_FILES.find((f) => f.key === selected)!.label;
  const root = typeof answer.root === "string" ? answer.root : "";

  const onReverted = (body: string, versionText: string) => {
    setForm((f) => ({ ...f, files: { ...f.files, [selected]: body } }));
    const next = { ...answer, files: { ...formFromAnswer(answer).files, [selected]: body } };
    setSynced(next);
    qc.setQueryData(key, next);
    void qc.invalidateQueries({ queryKey: agentKeys.instructionsHistory(id, selected) });
    setHistoryOpen(false);
    setStatus(agentKo.instructions.reverted(versionText));
  };

  const modeButton = (mode: "managed" | "external", text: string, title: string) => (
    <button
      type="button"
      data-testid={`mode-${mode}`}
      title={title}
      className={cn("rounded px-2 py-0.5", form.mode === mode ? "bg-secondary font-medium" : "text-muted-foreground")}
      onClick={() =>
        setForm((f) => ({
          ...f,
          mode,
          root: mode === "external" && f.mode !== "external" ? (answer.mode === "external" ? root : "") : f.root,
        }))
      }
    >
      {text}
    </button>
  );

  return (
    <div data-testid="agent-instructions" className="flex h-full flex-col gap-3 overflow-y-auto px-6 py-4">
      <div className="flex flex-wrap items-center gap-3 text-sm">
        <span className="text-muted-foreground">{agentKo.instructions.mode}</span>
        <div className="flex rounded-md border p-0.5">
          {modeButton("managed", agentKo.instructions.managed, agentKo.instructions.managedTitle(id))}
          {modeButton("external", agentKo.instructions.external, agentKo.instructions.externalTitle)}
        </div>
        <span className="text-muted-foreground">{agentKo.instructions.directory}</span>
        {form.mode === "managed" ? (
          <button
            type="button"
            title={agentKo.instructions.copyTitle}
            data-testid="instructions-root"
            className="max-w-md truncate font-mono text-xs"
            onClick={() => void navigator.clipboard?.writeText(root).catch(() => undefined)}
          >
            {root || agentKo.instructions.noRoot}
          </button>
        ) : (
          <input
            data-testid="instructions-root-input"
            className="w-80 rounded-md border bg-background px-2 py-1 font-mono text-xs"
            placeholder={agentKo.instructions.rootPlaceholder}
            value={form.root}
            onChange={(e) => setForm((f) => ({ ...f, root: e.target.value }))}
          />
        )}
        <div className="ml-auto flex items-center gap-2">
          {saved && <span className="text-xs text-emerald-600">{agentKo.instructions.saved}</span>}
          {saveError && (
            <span data-testid="instructions-save-error" className="text-xs text-destructive">
              {saveError}
            </span>
          )}
          <Button
            variant="outline"
            size="sm"
            data-testid="instructions-cancel"
            disabled={!dirty || save.isPending}
            onClick={() => {
              setSynced(answer);
              setForm(formFromAnswer(answer));
            }}
          >
            {agentKo.instructions.cancel}
          </Button>
          <Button size="sm" data-testid="instructions-save" disabled={!dirty || save.isPending} onClick={() => save.mutate()}>
            {save.isPending ? agentKo.instructions.saving : agentKo.instructions.save}
          </Button>
        </div>
      </div>
      <div className="flex min-h-0 flex-1 gap-4">
        <div className="flex w-56 shrink-0 flex-col gap-1">
          <div className="text-xs font-semibold text-muted-foreground">{agentKo.instructions.agentFiles}</div>
          {INSTRUCTION_FILES.map((f) => (
            <button
              key={f.key}
              type="button"
              data-testid={`file-${f.key}`}
              className={cn(
                "flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm",
                selected === f.key ? "bg-secondary font-medium" : "hover:bg-muted",
              )}
              onClick={() => {
                setSelected(f.key);
                setHistoryOpen(false);
              }}
            >
              <span className="font-mono">{f.label}</span>
              {f.entry && <Badge variant="outline">{agentKo.instructions.entry}</Badge>}
              <span className="ml-auto text-xs text-muted-foreground">{byteSize(form.files[f.key])}B</span>
            </button>
          ))}
        </div>
        <div className="flex min-w-0 flex-1 flex-col gap-2">
          <div className="relative flex items-center gap-2">
            <span className="font-mono text-sm font-medium">{label}</span>
            <span className="text-xs text-muted-foreground">{agentKo.instructions.fileKind}</span>
            <span data-testid="instructions-status" className="ml-auto text-xs text-emerald-600">
              {status}
            </span>
            <Button
              variant="outline"
              size="sm"
              data-testid="history-button"
              title={agentKo.instructions.historyTitle}
              className={status ? "" : "ml-auto"}
              onClick={() => setHistoryOpen((o) => !o)}
            >
              {agentKo.instructions.history}
              {count > 0 ? `(${count})` : ""}
            </Button>
            {historyOpen && (
              <BackupHistoryPopover
                id={id}
                file={selected}
                entries={entries}
                loading={history.isPending}
                onClose={() => setHistoryOpen(false)}
                onReverted={onReverted}
              />
            )}
          </div>
          <textarea
            data-testid="instructions-editor"
            className="min-h-[360px] flex-1 resize-none rounded-md border bg-background p-3 font-mono text-sm"
            placeholder={agentKo.instructions.editorPlaceholder(label)}
            value={form.files[selected]}
            onChange={(e) => {
              const v = e.target.value;
              setForm((f) => ({ ...f, files: { ...f.files, [selected]: v } }));
            }}
          />
        </div>
      </div>
      <p className="text-xs text-muted-foreground">
        {agentKo.instructions.noteBefore}
        <code>{agentKo.instructions.noteTab}</code>
        {agentKo.instructions.noteAfter}
      </p>
    </div>
  );
}
