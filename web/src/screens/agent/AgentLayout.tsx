// An agent's workspace at /a/:id: identity header, the ten tabs as links and
// the selected tab below. The master agent has no workspace: its chat is /a.
import { Navigate, NavLink, Outlet, useParams } from "react-router";
import { Avatar } from "@/components/ui/avatar";
import { Badge } from "@/components/ui/badge";
import { Clip } from "@/components/ui/clip";
import { cn } from "@/lib/utils";
import { classBadge, classSubtitle } from "@/lib/agentClass";
import { agentKo as t } from "./strings";
import { useAgentsStore } from "@/stores/agentsStore";

const TAB_PATHS = ["", "dashboard", "memory", "instructions", "skills", "tools", "magic", "config", "runs", "budget"] as const;

function Centred({ text, testId }: { text: string; testId: string }) {
  return (
    <div data-testid={testId} className="flex h-full items-center justify-center text-sm text-muted-foreground">
      {text}
    </div>
  );
}

export default function AgentLayout() {
  const { id = "" } = useParams();
  const agent = useAgentsStore((s) => s.agents.find((a) => a.id === id));
  const empty = useAgentsStore((s) => s.agents.length === 0);
  if (id === "") return <Centred testId="agent-missing" text={t.noAgentId} />;
  if (!agent) return <Centred testId="agent-missing" text={empty ? t.loading : t.agentNotFound} />;
  if (agent.class === "velmar_master") return <Navigate to="/a" replace />;
  const badge = agent.class === "ceo" ? null : classBadge(agent.class);
  const base = `/a/${encodeURIComponent(agent.id)}`;
  return (
    <div data-testid="agent-layout" data-agent-id={agent.id} className="flex h-full min-h-0 flex-col">
      <header className="shrink-0 border-b px-6 pt-4">
        <div className="flex min-w-0 text-xs text-muted-foreground">
          <span className="shrink-0 whitespace-pre">{t.crumb}</span>
          <Clip text={agent.name} />
        </div>
        <div className="mt-2 flex items-center gap-3">
          <Avatar src={agent.avatar ?? null} name={agent.name} size={48} className="rounded-lg" />
          <div className="flex min-w-0 flex-col gap-0.5">
            <div className="flex min-w-0 items-center gap-2">
              <h1 className="min-w-0 text-lg font-semibold">
                <Clip text={agent.name} />
              </h1>
              {badge && <Badge variant="secondary">{badge}</Badge>}
              {agent.archived && <Badge variant="outline">{t.fired}</Badge>}
            </div>
            <div className="text-xs text-muted-foreground">{classSubtitle(agent.class ?? "")}</div>
          </div>
        </div>
        <nav data-testid="agent-tabs" className="mt-3 flex gap-4 overflow-x-auto text-sm">
          {TAB_PATHS.map((p, i) => (
            <NavLink
              key={p || "chat"}
              to={p === "" ? base : `${base}/${p}`}
              end={p === ""}
              className={({ isActive }) =>
                cn(
                  "shrink-0 border-b-2 pb-2",
                  isActive
                    ? "border-foreground font-medium text-foreground"
                    : "border-transparent text-muted-foreground hover:text-foreground",
                )
              }
            >
              {t.tabs[i]}
            </NavLink>
          ))}
        </nav>
      </header>
      <div className="min-h-0 flex-1">
        <Outlet />
      </div>
    </div>
  );
}
