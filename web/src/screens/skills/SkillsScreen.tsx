// The daemon's tools as cards: pick some and add them to one agent's own list.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useNavigate } from "react-router";
import { api } from "@/api/api";
import { agentKeys } from "@/api/keys";
import type { ToolInfo } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useAgentsStore } from "@/stores/agentsStore";
import { explicitTools, mergedTools, toggleTool, toolLook } from "./skillRules";
import { queries } from "@/api/queries";
import { skillsKo as k } from "./strings";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function ToolCard({ tool, selected, onClick }: { tool: ToolInfo; selected: boolean; onClick: () => void }) {
  const look = toolLook(tool.name);
  return (
    <button
      type="button"
      data-testid="tool-card"
      data-tool={tool.name}
      aria-pressed={selected}
      onClick={onClick}
      className={cn(
        "flex min-w-0 flex-col gap-1.5 rounded-lg border bg-card p-3 text-left hover:border-primary/50",
        selected && "border-primary ring-1 ring-primary",
      )}
    >
      <div className="flex items-start justify-between gap-2">
        <span className={cn("font-mono text-lg leading-none", look.color)}>{look.icon}</span>
        <span
          className={cn(
            "flex size-4 shrink-0 items-center justify-center rounded-sm border text-[10px]",
            selected ? "border-primary bg-primary text-primary-foreground" : "text-transparent",
          )}
        >
          ✓
        </span>
      </div>
      <div className="flex min-w-0 items-center gap-1.5">
        <span className="min-w-0 truncate text-sm font-semibold">{tool.name}</span>
        <Badge variant="outline" className="px-1.5 text-[10px]">
          {look.category}
        </Badge>
      </div>
      <p data-testid="tool-description" className="line-clamp-2 break-words text-xs text-muted-foreground">
        {typeof tool.description === "string" ? tool.description : ""}
      </p>
    </button>
  );
}

function ToolAssignBar({ count, onAssign, onCancel }: { count: number; onAssign: (id: string) => void; onCancel: () => void }) {
  const agents = useAgentsStore((s) => s.agents);
  const [chosen, setChosen] = useState("");
  return (
    <div data-testid="tool-assign-bar" className="flex items-center gap-3 border-t bg-card px-5 py-3">
      <span className="text-sm font-medium">{k.selectedCount(count)}</span>
      <select
        data-testid="tool-assign-agent"
        className="min-w-0 rounded-md border bg-background px-2 py-1 text-sm"
        value={chosen}
        onChange={(e) => setChosen(e.target.value)}
      >
        <option value="">{k.chooseAgent}</option>
        {agents.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
      </select>
      <Button size="sm" data-testid="tool-assign" disabled={chosen === ""} onClick={() => onAssign(chosen)}>
        {k.assign}
      </Button>
      <Button size="sm" variant="ghost" data-testid="tool-assign-cancel" onClick={onCancel}>
        {k.cancel}
      </Button>
    </div>
  );
}

export default function SkillsScreen() {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const tools = useQuery({ ...queries.tools(), staleTime: 0 });
  const agents = useAgentsStore((s) => s.agents);
  const [selected, setSelected] = useState<string[]>([]);
  const assign = useMutation({
    mutationFn: async ({ agentId, names }: { agentId: string; names: string[] }) => {
      const agent = useAgentsStore.getState().agents.find((a) => a.id === agentId);
      if (!agent) throw new Error("Agent not found");
      return api.updateAgent(agentId, { tools: mergedTools(agent, names) });
    },
    onSuccess: (_, { agentId }) => {
      void qc.invalidateQueries({ queryKey: agentKeys.all });
      void navigate(`/a/${encodeURIComponent(agentId)}`);
    },
  });
  const list = (Array.isArray(tools.data) ? tools.data : []).filter(
    (t): t is ToolInfo => typeof t === "object" && t !== null && typeof t.name === "string",
  );
  return (
    <div data-testid="skills-screen" className="flex h-full flex-col overflow-hidden">
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-5">
        <div className="mx-auto flex max-w-5xl flex-col gap-4">
          <div className="flex items-center gap-2">
            <h2 className="text-lg font-semibold">{k.title}</h2>
            <Badge variant="secondary" data-testid="skills-count">
              {k.toolCount(list.length)}
            </Badge>
            {selected.length > 0 && (
              <span className="ml-auto text-sm text-muted-foreground">{k.selectedCount(selected.length)}</span>
            )}
          </div>
          {tools.isPending ? (
            <p className="text-sm text-muted-foreground">{k.loading}</p>
          ) : (
            <>
              <p className="text-sm text-muted-foreground">{k.intro}</p>
              <div className="grid grid-cols-3 gap-3">
                {list.map((t) => (
                  <ToolCard
                    key={t.name}
                    tool={t}
                    selected={selected.includes(t.name)}
                    onClick={() => setSelected((s) => toggleTool(s, t.name))}
                  />
                ))}
              </div>
            </>
          )}
          {agents.length > 0 && (
            <div className="flex flex-col gap-1.5">
              <p className="text-[11px] font-medium uppercase tracking-wider text-muted-foreground">{k.byAgent}</p>
              {agents.map((a, i) => {
                const own = explicitTools(a);
                return (
                  <div
                    key={a.id}
                    data-testid="skills-agent-row"
                    data-agent-id={a.id}
                    className={cn("flex items-center gap-3 rounded-md border px-3 py-2", i === 0 && "bg-accent/40")}
                  >
                    <span className="flex size-7 shrink-0 items-center justify-center rounded-md bg-muted text-xs font-bold">
                      {Array.from(a.name ?? "")[0] ?? "?"}
                    </span>
                    <span className="w-40 shrink-0 truncate text-sm font-medium">{a.name}</span>
                    <div className="flex min-w-0 flex-wrap gap-1">
                      {own.length === 0 ? (
                        <span className="text-xs text-muted-foreground">{k.allDefaults}</span>
                      ) : (
                        own.map((t) => (
                          <Badge key={t} variant="outline" data-testid="skills-agent-tool" className="px-1.5 text-[10px]">
                            {t}
                          </Badge>
                        ))
                      )}
                    </div>
                  </div>
                );
              })}
            </div>
          )}
        </div>
      </div>
      {assign.isError && (
        <p data-testid="tool-assign-error" className="border-t bg-destructive/10 px-5 py-2 text-sm text-destructive">
          {k.assignFailed}
          {errText(assign.error)}
        </p>
      )}
      {selected.length > 0 && (
        <ToolAssignBar
          count={selected.length}
          onCancel={() => setSelected([])}
          onAssign={(agentId) => {
            assign.mutate({ agentId, names: selected });
            setSelected([]);
          }}
        />
      )}
    </div>
  );
}
