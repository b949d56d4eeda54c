// The tools the daemon offers this agent, grouped by theme; all groups start closed.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useParams } from "react-router";
import { Badge } from "@/components/ui/badge";
import { cn } from "@/lib/utils";
import { groupTools } from "./rules";
import { queries } from "@/api/queries";
import { agentKo } from "../strings";

const str = (v: unknown) => (typeof v === "string" ? v : "");

export default function AgentToolsTab() {
  const { id = "" } = useParams();
  const tools = useQuery({ ...queries.agentTools(id), staleTime: 60_000 });
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set());
  const groups = groupTools(Array.isArray(tools.data) ? tools.data : []);
  const toggle = (g: string) =>
    setOpen((s) => {
      const n = new Set(s);
      if (n.has(g)) n.delete(g);
      else n.add(g);
      return n;
    });
  return (
    <div data-testid="agent-tools" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-4xl flex-col gap-3">
        <h2 className="text-lg font-semibold">{agentKo.toolsTab.title}</h2>
        <p className="text-sm text-muted-foreground">
          {agentKo.toolsTab.intro}
          <Badge variant="outline">CEO</Badge>
          {agentKo.toolsTab.ceoOnly} <span className="opacity-50">{agentKo.toolsTab.grey}</span>
          {agentKo.toolsTab.unset}
        </p>
        {groups.length === 0 && <p className="text-sm text-muted-foreground">{agentKo.toolsTab.loading}</p>}
        {groups.map(({ group, tools: list }) => (
          <div key={group} data-testid="tool-group" className="rounded-lg border">
            <button
              type="button"
              className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm font-medium"
              onClick={() => toggle(group)}
            >
              <span>{open.has(group) ? "▾" : "▸"}</span>
              <span>{group}</span>
              <Badge variant="secondary">{list.length}</Badge>
            </button>
            {open.has(group) && (
              <ul className="flex flex-col gap-2 border-t px-3 py-2">
                {list.map((t, i) => (
                  <li
                    key={`${str(t.name)}-${i}`}
                    data-testid="tool-row"
                    className={cn("text-sm", t.available === false && "opacity-50")}
                  >
                    <div className="flex items-center gap-2">
                      <span className="font-mono">{str(t.name)}</span>
                      {t.scope === "ceo" && <Badge variant="outline">CEO</Badge>}
                      {t.available === false && (
                        <Badge className="bg-amber-500/15 text-amber-700 dark:text-amber-300">{agentKo.toolsTab.disabled}</Badge>
                      )}
                    </div>
                    <p className="text-xs text-muted-foreground">{str(t.description)}</p>
                    {t.available === false && str(t.reason) && <p className="text-xs text-amber-600">→ {str(t.reason)}</p>}
                  </li>
                ))}
              </ul>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
