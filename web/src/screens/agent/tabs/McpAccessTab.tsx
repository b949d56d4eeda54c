// Which configured MCP servers this agent may use; a switched-off server's
// tools are not offered to it.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useNavigate, useParams } from "react-router";
import { api } from "@/api/api";
import { McpServerToolsDialog } from "@/components/mcp/McpServerToolsDialog";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useAgentsStore } from "@/stores/agentsStore";
import { mcpDirty, mcpServerOn, storedMcp, toggleMcp, type McpChoice } from "./rules";
import { Clip } from "@/components/ui/clip";
import { queries } from "@/api/queries";
import { mcpServersQuery } from "@/api/sharedQueries";
import { agentKeys } from "@/api/keys";
import { ko } from "@/strings/ko";
import { agentKo } from "../strings";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const str = (v: unknown) => (typeof v === "string" ? v : "");

export default function McpAccessTab() {
  const { id = "" } = useParams();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const fromStore = useAgentsStore((s) => s.agents.find((a) => a.id === id));
  const servers = useQuery({ ...mcpServersQuery, staleTime: 60_000 });
  const fresh = useQuery({ ...queries.agent(id), staleTime: 30_000 });
  const agent = fresh.data === undefined ? fromStore : (fresh.data ?? undefined);
  const stored = storedMcp(agent?.allowed_mcp_servers);
  const storedKey = JSON.stringify(stored);
  const [local, setLocal] = useState<McpChoice>(stored);
  const [dialog, setDialog] = useState("");
  // The local choice is taken again when the agent or its stored list changes.
  const [seen, setSeen] = useState(`${id}|${storedKey}`);
  if (seen !== `${id}|${storedKey}`) {
    setSeen(`${id}|${storedKey}`);
    setLocal(stored);
  }

  const save = useMutation({
    mutationFn: () => api.updateAgent(id, { allowed_mcp_servers: local && local.length > 0 ? local : [] }),
    onSuccess: (a) => {
      useAgentsStore.getState().updateAgent(a);
      void qc.invalidateQueries({ queryKey: agentKeys.all });
      void qc.invalidateQueries({ queryKey: agentKeys.detail(id) });
    },
  });

  const list = (Array.isArray(servers.data) ? servers.data : []).filter((s) => typeof s === "object" && s !== null);
  const names = list.map((s) => str(s.server));
  const dirty = mcpDirty(stored, local);
  return (
    <div data-testid="agent-mcp" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-4xl flex-col gap-3">
        <div className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2">
              <h2 className="text-lg font-semibold">{agentKo.mcp.title}</h2>
              <Badge variant="outline">MCP</Badge>
            </div>
            <p className="text-sm text-muted-foreground">
              {agentKo.mcp.intro} <code>~/.velmar/mcp.json</code>
              {agentKo.mcp.introFile}
            </p>
          </div>
          {dirty && (
            <div className="flex items-center gap-2">
              <Button
                variant="outline"
                size="sm"
                data-testid="mcp-default"
                disabled={save.isPending}
                onClick={() => setLocal(null)}
              >
                {agentKo.mcp.reset}
              </Button>
              <Button size="sm" data-testid="mcp-save" disabled={save.isPending} onClick={() => save.mutate()}>
                {save.isPending ? agentKo.mcp.saving : agentKo.mcp.save}
              </Button>
            </div>
          )}
        </div>
        {save.isError && (
          <p data-testid="mcp-save-error" className="text-sm text-destructive">
            {errText(save.error)}
          </p>
        )}
        {servers.data === undefined ? (
          <p className="text-sm text-muted-foreground">{agentKo.mcp.loading}</p>
        ) : list.length === 0 ? (
          <div data-testid="mcp-empty" className="flex flex-col items-start gap-2 rounded-lg border border-dashed p-5 text-sm">
            <p>{agentKo.mcp.empty}</p>
            <p className="text-muted-foreground">{agentKo.mcp.emptyHint}</p>
            <Button variant="outline" size="sm" onClick={() => void navigate("/settings?section=connectors")}>
              {agentKo.mcp.toConnectors}
            </Button>
          </div>
        ) : (
          <ul className="flex flex-col gap-2">
            {list.map((s, i) => {
              const name = str(s.server);
              const on = mcpServerOn(local, name);
              const count = Array.isArray(s.tools) ? s.tools.length : 0;
              return (
                <li
                  key={`${name}-${i}`}
                  data-testid="mcp-row"
                  data-server={name}
                  data-on={on}
                  className={cn("flex items-center gap-3 rounded-lg border px-3 py-2", !on && "opacity-60")}
                >
                  <button
                    type="button"
                    data-testid="mcp-toggle"
                    title={on ? agentKo.mcp.turnOff : agentKo.mcp.turnOn}
                    className="flex min-w-0 flex-1 items-center gap-2 text-left text-sm"
                    onClick={() => setLocal(toggleMcp(local, names, name))}
                  >
                    <span
                      className={cn(
                        "flex size-4 shrink-0 items-center justify-center rounded-sm border text-[10px]",
                        on && "border-primary bg-primary text-primary-foreground",
                      )}
                    >
                      {on ? "✓" : ""}
                    </span>
                    <Clip className="font-medium" text={name} />
                    <Badge variant="secondary">{ko.mcpTools.count(count)}</Badge>
                    {!on && <Badge variant="destructive">{agentKo.mcp.blocked}</Badge>}
                  </button>
                  <Button variant="ghost" size="sm" title={agentKo.mcp.showToolsTitle} onClick={() => setDialog(name)}>
                    {agentKo.mcp.showTools}
                  </Button>
                </li>
              );
            })}
          </ul>
        )}
        {list.length > 0 && (!local || local.length === 0) && (
          <p className="text-xs text-muted-foreground">
            {agentKo.mcp.allBefore}
            <em>{agentKo.mcp.allServers}</em>
            {agentKo.mcp.allAfter}
          </p>
        )}
      </div>
      <McpServerToolsDialog serverName={dialog} open={dialog !== ""} onOpenChange={(o) => !o && setDialog("")} />
    </div>
  );
}
