// Hiring: create an agent from a character class, or write the request into
// the CEO's composer for the user to send.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { api } from "@/api/api";
import { agentKeys } from "@/api/keys";
import type { CharacterClass } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Modal } from "@/components/ui/modal";
import { isCliProvider, providerHint, providerOptions } from "@/lib/catalog";
import { cn } from "@/lib/utils";
import { useAgentsStore } from "@/stores/agentsStore";
import { useChatStore } from "@/stores/chatStore";
import { classDepartmentLabel, classFacts, filterClasses, groupClasses, hireBody, hireRequestText } from "./listRules";
import { agentsKo as k } from "./strings";
import { queries } from "@/api/queries";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const field = "rounded-md border bg-background px-2 py-1 text-sm";
const label = "text-xs font-medium text-muted-foreground";
const hireBackends = providerOptions.filter((o) => o.kind === "default" || o.kind === "cli");

function Segmented<T extends string>({
  options,
  value,
  onChange,
  testId,
}: {
  options: readonly { id: T; label: string }[];
  value: T;
  onChange: (v: T) => void;
  testId?: string;
}) {
  return (
    <div data-testid={testId} className="flex w-fit flex-wrap gap-1 rounded-lg bg-muted p-1">
      {options.map((o) => (
        <button
          key={o.id}
          type="button"
          aria-pressed={o.id === value}
          onClick={() => onChange(o.id)}
          className={cn(
            "rounded-md px-2.5 py-1 text-xs",
            o.id === value ? "bg-background font-medium shadow-sm" : "text-muted-foreground",
          )}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function HireAgentDialog({ ceoID, onClose }: { ceoID: string | null; onClose: () => void }) {
  const [mode, setMode] = useState<"direct" | "request">("direct");
  return (
    <Modal onClose={onClose} label={k.hireTitle} className="max-w-md">
      <div data-testid="hire-dialog" className="flex max-h-[85vh] flex-col gap-3 overflow-y-auto">
        <h2 className="font-semibold">{k.hireTitle}</h2>
        <Segmented
          options={[
            { id: "direct", label: k.direct },
            { id: "request", label: k.askTop },
          ]}
          value={mode}
          onChange={setMode}
        />
        {mode === "direct" ? (
          <DirectHireForm onClose={onClose} />
        ) : ceoID ? (
          <CeoHireRequestForm ceoID={ceoID} onClose={onClose} />
        ) : (
          <p className="text-sm text-muted-foreground">{k.noTop}</p>
        )}
      </div>
    </Modal>
  );
}

function ClassRow({ c, chosen, onPick }: { c: CharacterClass; chosen: boolean; onPick: () => void }) {
  return (
    <button
      type="button"
      data-testid="hire-class"
      data-class-id={c.id}
      onClick={onPick}
      className={cn("flex w-full flex-col gap-0.5 rounded-md px-2 py-1.5 text-left hover:bg-accent", chosen && "bg-accent")}
    >
      <span className="flex items-center gap-1.5 text-sm">
        <span>{c.emoji}</span>
        <span className="font-medium">{c.label}</span>
        {c.tier && c.tier !== "worker" && (
          <Badge variant="outline" className="text-[10px]">
            {c.tier}
          </Badge>
        )}
        {chosen && <span className="ml-auto text-[11px] text-primary">{k.chosen}</span>}
      </span>
      <span className="line-clamp-2 text-[11px] text-muted-foreground">{c.description}</span>
    </button>
  );
}

export function DirectHireForm({ onClose }: { onClose: () => void }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const classesQ = useQuery({ ...queries.classes(), staleTime: 5 * 60_000 });
  const [name, setName] = useState("");
  const [search, setSearch] = useState("");
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [classID, setClassID] = useState("");
  const [instructions, setInstructions] = useState("");
  const [backend, setBackend] = useState("");
  const [model, setModel] = useState("");
  const classes = useMemo(
    () => (Array.isArray(classesQ.data) ? classesQ.data.filter((c) => typeof c?.id === "string") : []),
    [classesQ.data],
  );
  const groups = useMemo(() => groupClasses(filterClasses(classes, search)), [classes, search]);
  const searching = search.trim() !== "";
  const chosen = classes.find((c) => c.id === classID);
  const cli = isCliProvider(backend);
  const hint = providerHint(backend);
  const hire = useMutation({
    mutationFn: () => api.createAgent(hireBody({ name, classID, instructions, backend, model })),
    onSuccess: (agent) => {
      useAgentsStore.getState().addAgent(agent);
      void qc.invalidateQueries({ queryKey: agentKeys.all });
      onClose();
      navigate(`/a/${encodeURIComponent(agent.id)}`);
    },
  });
  return (
    <form
      data-testid="direct-hire"
      className="flex flex-col gap-3"
      onSubmit={(e) => {
        e.preventDefault();
        if (name.trim() !== "" && classID !== "" && !hire.isPending) hire.mutate();
      }}
    >
      <label className="flex flex-col gap-1">
        <span className={label}>{k.name}</span>
        <input
          data-testid="hire-name"
          className={field}
          value={name}
          placeholder={k.namePlaceholder}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <div className="flex flex-col gap-1">
        <span className={label}>{k.classLabel}</span>
        <input
          data-testid="hire-class-search"
          className={field}
          value={search}
          placeholder={k.classSearch}
          onChange={(e) => setSearch(e.target.value)}
        />
        <div className="max-h-[280px] overflow-y-auto rounded-md border p-1">
          {classesQ.isPending ? (
            <p className="p-2 text-xs text-muted-foreground">{k.classesLoading}</p>
          ) : classesQ.isError ? (
            <p className="p-2 text-xs text-destructive">{errText(classesQ.error)}</p>
          ) : groups.length === 0 ? (
            <p className="p-2 text-xs text-muted-foreground">{k.noMatch}</p>
          ) : (
            groups.map((g) => {
              const isOpen = searching || open[g.key] === true;
              return (
                <div key={g.key} data-testid="hire-class-group" data-department={g.key}>
                  <button
                    type="button"
                    disabled={searching}
                    title={searching ? k.searching : isOpen ? k.collapse : k.expand}
                    onClick={() => setOpen((m) => ({ ...m, [g.key]: !m[g.key] }))}
                    className="flex w-full items-center gap-1 px-1 py-1 text-[10px] font-medium uppercase tracking-wider text-muted-foreground"
                  >
                    <span>{isOpen ? "▾" : "▸"}</span>
                    <span>{classDepartmentLabel(g.key)}</span>
                    <span className="ml-auto">{g.classes.length}</span>
                  </button>
                  {isOpen &&
                    g.classes.map((c) => <ClassRow key={c.id} c={c} chosen={c.id === classID} onPick={() => setClassID(c.id)} />)}
                </div>
              );
            })
          )}
        </div>
        {chosen && (
          <p data-testid="hire-class-facts" className="text-[11px] text-muted-foreground">
            {classFacts(chosen)}
          </p>
        )}
      </div>
      <label className="flex flex-col gap-1">
        <span className={label}>{k.instructions}</span>
        <textarea
          rows={2}
          className={field}
          value={instructions}
          placeholder={k.instructionsPlaceholder}
          onChange={(e) => setInstructions(e.target.value)}
        />
      </label>
      <div className="flex flex-col gap-1">
        <span className={label}>{k.backend}</span>
        <Segmented testId="hire-backend" options={hireBackends} value={backend} onChange={setBackend} />
        {hint && <span className="text-[11px] text-muted-foreground">{hint}</span>}
      </div>
      {!cli && (
        <label className="flex flex-col gap-1">
          <span className={label}>{k.model}</span>
          <input
            data-testid="hire-model"
            className={`${field} font-mono`}
            value={model}
            placeholder={k.modelPlaceholder}
            onChange={(e) => setModel(e.target.value)}
          />
        </label>
      )}
      {hire.isError && (
        <p role="alert" data-testid="hire-error" className="break-words text-xs text-destructive">
          {errText(hire.error)}
        </p>
      )}
      <Button
        type="submit"
        data-testid="hire-submit"
        className="w-full"
        disabled={name.trim() === "" || classID === "" || hire.isPending}
      >
        {hire.isPending ? k.hiring : k.hire}
      </Button>
    </form>
  );
}

/** Sends the request to the CEO as one user message of its conversation; the composer is left alone. */
export function CeoHireRequestForm({ ceoID, onClose }: { ceoID: string; onClose: () => void }) {
  const navigate = useNavigate();
  const [name, setName] = useState("");
  const [role, setRole] = useState("");
  return (
    <form
      data-testid="hire-request"
      className="flex flex-col gap-3"
      onSubmit={(e) => {
        e.preventDefault();
        useChatStore.getState().setOutbox(ceoID, hireRequestText(name, role));
        onClose();
        navigate(`/a/${encodeURIComponent(ceoID)}`);
      }}
    >
      <p className="text-xs text-muted-foreground">{k.requestNote}</p>
      <label className="flex flex-col gap-1">
        <span className={label}>{k.wantedName}</span>
        <input
          data-testid="hire-request-name"
          className={field}
          value={name}
          placeholder={k.namePlaceholder}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <label className="flex flex-col gap-1">
        <span className={label}>{k.wantedRole}</span>
        <input
          data-testid="hire-request-role"
          className={field}
          value={role}
          placeholder={k.wantedRolePlaceholder}
          onChange={(e) => setRole(e.target.value)}
        />
      </label>
      <Button type="submit" data-testid="hire-request-submit">
        {k.askTop}
      </Button>
    </form>
  );
}
