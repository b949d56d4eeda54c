// The sidebar: home, pinned chats, work screens, the organisation's agents
// (executives, departments, freelancers) and settings at the foot.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  Building2,
  ChartColumn,
  ChevronDown,
  ChevronRight,
  ClipboardCheck,
  Flag,
  MessageSquare,
  Pin,
  Repeat,
  Settings,
  Target,
  Users,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { matchPath, useLocation, useNavigate } from "react-router";
import { agentKeys } from "@/api/keys";
import type { Agent, Department } from "@/api/types";
import { Avatar } from "@/components/ui/avatar";
import { openEventStream } from "@/events/hub";
import { cn } from "@/lib/utils";
import { useAgentsStore } from "@/stores/agentsStore";
import { classBadge } from "@/lib/agentClass";
import { ko } from "@/strings/ko";
import { agentStatesQuery, departmentsQuery } from "@/api/sharedQueries";
import {
  BUSY_EVENT_TYPES,
  busyChange,
  displayName,
  groupAgents,
  leadLine,
  masterAgent,
  parsePins,
  pinnedAgents,
  PINS_STORAGE_KEY,
  providerBadge,
  togglePin,
} from "./sidebarRules";

function readPins(): string[] {
  try {
    return parsePins(window.localStorage.getItem(PINS_STORAGE_KEY));
  } catch {
    return [];
  }
}

function writePins(pins: readonly string[]): void {
  try {
    window.localStorage.setItem(PINS_STORAGE_KEY, JSON.stringify(pins));
  } catch {
    // Storage refused: pins last while the sidebar stays mounted.
  }
}

/** Pins read once at mount and written back at mount (replacing an unreadable value) and on every change. */
function usePins(): [string[], (id: string) => void] {
  const [pins, setPins] = useState(readPins);
  useEffect(() => writePins(pins), [pins]);
  const toggle = useCallback((id: string) => setPins((p) => togglePin(p, id)), []);
  return [pins, toggle];
}

/** Busy flags from the live events, on top of the daemon's states. */
function useBusyFlags(): ReadonlySet<string> {
  const client = useQueryClient();
  const [flags, setFlags] = useState<ReadonlySet<string>>(() => new Set());
  useEffect(
    () =>
      openEventStream("", (e) => {
        if (!BUSY_EVENT_TYPES.has(e.type)) return;
        const change = busyChange(e);
        if (change) {
          setFlags((old) => {
            if (old.has(change.agentId) === change.busy) return old;
            const next = new Set(old);
            if (change.busy) next.add(change.agentId);
            else next.delete(change.agentId);
            return next;
          });
        }
        void client.invalidateQueries({ queryKey: agentKeys.states });
      }),
    [client],
  );
  return flags;
}

/** Every department of the first non-empty list starts expanded; later ones start collapsed. */
function useExpansion(departments: readonly Department[] | undefined): [ReadonlySet<string>, (id: string) => void] {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const seeded = useRef(false);
  useEffect(() => {
    if (seeded.current || !departments || departments.length === 0) return;
    seeded.current = true;
    setExpanded(new Set(departments.map((d) => d.id)));
  }, [departments]);
  const toggle = useCallback(
    (id: string) =>
      setExpanded((old) => {
        const next = new Set(old);
        if (next.has(id)) next.delete(id);
        else next.add(id);
        return next;
      }),
    [],
  );
  return [expanded, toggle];
}

function SectionHeader({ children }: { children: ReactNode }) {
  return <div className="px-3 pt-4 pb-1 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">{children}</div>;
}

function NavItem({ to, icon: Icon, label, active }: { to: string; icon: LucideIcon; label: string; active: boolean }) {
  const navigate = useNavigate();
  return (
    <button
      type="button"
      onClick={() => navigate(to)}
      aria-current={active ? "page" : undefined}
      className={cn(
        "flex w-full items-center gap-2 rounded-md px-3 py-1.5 text-left text-sm hover:bg-sidebar-accent",
        active && "bg-sidebar-accent font-medium text-sidebar-accent-foreground",
      )}
    >
      <Icon className="size-4 shrink-0 text-muted-foreground" aria-hidden="true" />
      <span className="truncate">{label}</span>
    </button>
  );
}

interface RowContext {
  pins: readonly string[];
  togglePin: (id: string) => void;
  busy: (id: string) => boolean;
  routeAgentId: string | undefined;
  masterId: string | undefined;
}

function AgentRow({ agent, ctx, indent = false }: { agent: Agent; ctx: RowContext; indent?: boolean }) {
  const navigate = useNavigate();
  const name = displayName(agent);
  const pinned = ctx.pins.includes(agent.id);
  const cls = classBadge(agent.class);
  const provider = providerBadge(agent);
  const active = ctx.routeAgentId === agent.id;
  const label = pinned ? ko.sidebar.unpin(name) : ko.sidebar.pin(name);
  return (
    <div className={cn("group flex items-center gap-0.5 pr-2", indent ? "pl-5" : "pl-1")}>
      <button
        type="button"
        title={label}
        aria-label={label}
        aria-pressed={pinned}
        onClick={() => ctx.togglePin(agent.id)}
        className={cn(
          "flex size-6 shrink-0 items-center justify-center rounded text-muted-foreground hover:text-foreground",
          pinned ? "opacity-100" : "opacity-0 group-hover:opacity-100 focus-visible:opacity-100",
        )}
      >
        <Pin className={cn("size-3.5", pinned && "fill-current text-primary")} aria-hidden="true" />
      </button>
      <button
        type="button"
        data-sidebar-agent-id={agent.id}
        aria-current={active ? "page" : undefined}
        onClick={() => navigate(agent.id === ctx.masterId ? "/a" : `/a/${encodeURIComponent(agent.id)}`)}
        className={cn(
          "flex min-w-0 flex-1 items-center gap-2 rounded-md px-2 py-1 text-left text-sm hover:bg-sidebar-accent",
          active && "bg-sidebar-accent font-medium text-sidebar-accent-foreground",
        )}
      >
        <Avatar src={agent.avatar} name={name} size={20} />
        <span className="min-w-0 flex-1 truncate" title={name}>
          {name}
        </span>
        {ctx.busy(agent.id) && (
          <span title={ko.sidebar.busy} className="size-2 shrink-0 animate-pulse rounded-full bg-emerald-500" />
        )}
        {cls && <span className="shrink-0 rounded bg-primary/10 px-1 text-[10px] font-semibold text-primary">{cls}</span>}
        {provider && (
          <span
            title={agent.model_override || agent.provider}
            className="shrink-0 rounded border border-border px-1 font-mono text-[10px] text-muted-foreground"
          >
            {provider}
          </span>
        )}
      </button>
    </div>
  );
}

function DepartmentGroup({
  department,
  members,
  agents,
  expanded,
  onToggle,
  ctx,
}: {
  department: Department;
  members: Agent[];
  agents: readonly Agent[];
  expanded: boolean;
  onToggle: () => void;
  ctx: RowContext;
}) {
  const lead = leadLine(department, agents);
  const Chevron = expanded ? ChevronDown : ChevronRight;
  return (
    <div data-testid="sidebar-department" data-department-id={department.id} data-expanded={expanded}>
      <button
        type="button"
        onClick={onToggle}
        aria-expanded={expanded}
        className="flex w-full items-center gap-1.5 rounded-md px-2 py-1.5 text-left text-sm hover:bg-sidebar-accent"
      >
        <Chevron className="size-3.5 shrink-0 text-muted-foreground" aria-hidden="true" />
        {department.icon ? (
          <span className="w-4 shrink-0 text-center">{department.icon}</span>
        ) : (
          <Building2 className="size-4 shrink-0 text-muted-foreground" aria-hidden="true" />
        )}
        <span className="min-w-0 flex-1 truncate font-medium" title={department.name}>
          {department.name}
        </span>
        <span className="shrink-0 text-xs text-muted-foreground">{members.length}</span>
      </button>
      {lead && (
        <div className="truncate pr-2 pl-8 text-[11px] text-muted-foreground" title={ko.sidebar.leadTitle(lead.name, lead.cls)}>
          {ko.sidebar.lead}
          {lead.text}
        </div>
      )}
      {expanded &&
        (members.length > 0 ? (
          members.map((a) => <AgentRow key={a.id} agent={a} ctx={ctx} indent />)
        ) : (
          <div className="py-1 pl-10 text-xs text-muted-foreground">{ko.sidebar.noMembers}</div>
        ))}
    </div>
  );
}

export function AgentSidebar() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const agents = useAgentsStore((s) => s.agents);
  const departmentsLoad = useQuery(departmentsQuery);
  const states = useQuery(agentStatesQuery);
  const [pins, toggle] = usePins();
  const flags = useBusyFlags();
  const departments = departmentsLoad.data;
  const [expanded, toggleExpanded] = useExpansion(departments);

  const routeAgentId = matchPath("/a/:id/*", pathname)?.params.id;
  const master = masterAgent(agents);
  const groups = useMemo(() => groupAgents(agents, departments ?? []), [agents, departments]);
  const pinnedList = useMemo(() => pinnedAgents(pins, agents), [pins, agents]);
  const stateMap = states.data;
  const ctx: RowContext = {
    pins,
    togglePin: toggle,
    busy: (id) => flags.has(id) || stateMap?.[id]?.state === "busy",
    routeAgentId,
    masterId: master?.id,
  };
  const homeActive = routeAgentId === undefined || routeAgentId === master?.id;
  const at = (to: string) => pathname === to;

  return (
    <aside
      data-testid="sidebar"
      className="flex h-full w-56 shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground"
    >
      <button
        type="button"
        title={ko.sidebar.homeTitle}
        onClick={() => navigate("/a")}
        className={cn(
          "m-2 flex items-center gap-2 rounded-md px-2 py-2 text-left hover:bg-sidebar-accent",
          homeActive && "bg-sidebar-accent",
        )}
      >
        <span className="flex size-6 items-center justify-center rounded bg-primary text-xs font-bold text-primary-foreground">
          {ko.app.title.charAt(0)}
        </span>
        <span className="font-bold">{ko.app.title}</span>
      </button>
      <nav className="min-h-0 flex-1 overflow-y-auto pb-2">
        <SectionHeader>{ko.sidebar.chats}</SectionHeader>
        {pinnedList.length > 0 && (
          <div data-sidebar-section="pinned-chats">
            {pinnedList.map((a) => (
              <AgentRow key={a.id} agent={a} ctx={ctx} />
            ))}
          </div>
        )}
        <SectionHeader>{ko.sidebar.work}</SectionHeader>
        <div className="px-1">
          <NavItem to="/work-status" icon={ChartColumn} label={ko.sidebar.dashboard} active={at("/work-status")} />
          <NavItem to="/issues" icon={Target} label={ko.sidebar.issues} active={at("/issues")} />
          <NavItem to="/routines" icon={Repeat} label={ko.sidebar.routines} active={at("/routines")} />
          <NavItem to="/goals" icon={Flag} label={ko.sidebar.goals} active={at("/goals")} />
          <NavItem to="/approvals" icon={ClipboardCheck} label={ko.sidebar.approvals} active={at("/approvals")} />
          <NavItem to="/meetings" icon={MessageSquare} label={ko.sidebar.meetings} active={at("/meetings")} />
        </div>
        <SectionHeader>{ko.sidebar.agents}</SectionHeader>
        <div className="px-1">
          <NavItem to="/org" icon={Users} label={ko.sidebar.org} active={at("/org")} />
        </div>
        {groups.executives.map((a) => (
          <AgentRow key={a.id} agent={a} ctx={ctx} />
        ))}
        <div className="px-1">
          {groups.departments.map((g) => (
            <DepartmentGroup
              key={g.department.id}
              department={g.department}
              members={g.members}
              agents={agents}
              expanded={expanded.has(g.department.id)}
              onToggle={() => toggleExpanded(g.department.id)}
              ctx={ctx}
            />
          ))}
        </div>
        {groups.freelancers.length > 0 && (
          <>
            <div className="px-3 pt-3 pb-1 text-[11px] text-muted-foreground">{ko.sidebar.freelancers}</div>
            {groups.freelancers.map((a) => (
              <AgentRow key={a.id} agent={a} ctx={ctx} />
            ))}
          </>
        )}
      </nav>
      <div className="border-t border-sidebar-border p-1">
        <NavItem to="/settings" icon={Settings} label={ko.sidebar.settings} active={at("/settings")} />
      </div>
    </aside>
  );
}
