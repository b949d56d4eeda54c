// What happens in the company: the daemon's recent activity joined with the
// events that arrive while the screen is open, by department and agent.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Department } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Avatar } from "@/components/ui/avatar";
import { openEventStream } from "@/events/hub";
import { cn } from "@/lib/utils";
import { useAgentsStore } from "@/stores/agentsStore";
import { ActivityRow } from "./ActivityRow";
import {
  agentsForFilter,
  composeFeed,
  fetchedItems,
  filterOfValue,
  liveItemFrom,
  selectValue,
  withLive,
  type DepartmentFilter,
  type FeedItem,
} from "./activityRules";
import { queries } from "@/api/queries";
import { activityKo } from "./strings";

export default function ActivityFeedScreen() {
  const activity = useQuery({ ...queries.activity(), staleTime: 0 });
  const departments = useQuery({ ...queries.departments(), staleTime: 30_000 });
  const agents = useAgentsStore((s) => s.agents);
  const [live, setLive] = useState<FeedItem[]>([]);
  const [department, setDepartment] = useState<DepartmentFilter>({ kind: "all" });
  const [agent, setAgent] = useState("");
  const [expanded, setExpanded] = useState<string | null>(null);
  const counter = useRef(0);
  // The clock the relative times read: moved on by arrivals, fetches and a slow tick.
  const [clock, setClock] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setClock(Date.now()), 15_000);
    return () => clearInterval(timer);
  }, []);

  useEffect(
    () =>
      openEventStream("", (e) => {
        counter.current += 1;
        const arrived = Date.now();
        const item = liveItemFrom(e, counter.current, new Date(arrived).toISOString());
        if (!item) return;
        setLive((l) => withLive(l, item));
        setClock(arrived);
      }),
    [],
  );

  const deptList: Department[] = Array.isArray(departments.data) ? departments.data : [];
  const active = useMemo(() => agents.filter((a) => !a.archived), [agents]);
  const fetched = useMemo(() => fetchedItems(activity.data), [activity.data]);
  const feed = useMemo(
    () => composeFeed(live, fetched, { department, agent }, active),
    [live, fetched, department, agent, active],
  );
  const listed = agentsForFilter(active, department);
  const byId = useMemo(() => new Map(agents.map((a) => [a.id, a])), [agents]);
  const now = Math.max(clock, activity.dataUpdatedAt);

  return (
    <div data-testid="activity-screen" className="flex h-full flex-col overflow-hidden">
      <div className="flex items-center gap-2 border-b px-5 py-3">
        <h2 className="text-lg font-semibold">{activityKo.title}</h2>
        {live.length > 0 && <span data-testid="activity-live-dot" className="size-2 animate-pulse rounded-full bg-emerald-500" />}
        <label className="ml-auto flex items-center gap-2 text-sm text-muted-foreground">
          {activityKo.department}
          <select
            data-testid="activity-department"
            className="rounded-md border bg-background px-2 py-1 text-sm text-foreground"
            value={selectValue(department)}
            onChange={(e) => {
              setDepartment(filterOfValue(e.target.value, deptList));
              setAgent("");
            }}
          >
            <option value="all">{activityKo.all}</option>
            {deptList.map((d) => (
              <option key={d.id} value={`department:${d.id}`}>
                {d.icon ? `${d.icon} ${d.name}` : d.name}
              </option>
            ))}
            <option value="none">{activityKo.noDepartment}</option>
          </select>
        </label>
      </div>
      <div className="flex min-h-0 flex-1">
        <aside data-testid="activity-agents" className="w-[220px] shrink-0 overflow-y-auto border-r p-2">
          <AgentEntry chosen={agent === ""} onClick={() => setAgent("")} testId="activity-agent-all">
            <span className="flex size-5 items-center justify-center text-muted-foreground">∗</span>
            <span className="min-w-0 flex-1 truncate">{activityKo.allAgents}</span>
            <span className="text-xs text-muted-foreground">{listed.length}</span>
          </AgentEntry>
          {listed.length === 0 ? (
            <p className="px-2 py-2 text-xs text-muted-foreground">{activityKo.noAgents}</p>
          ) : (
            listed.map((a) => (
              <AgentEntry key={a.id} chosen={agent === a.id} onClick={() => setAgent(a.id)} agentId={a.id}>
                <Avatar src={a.avatar} name={a.name} size={20} />
                <span className="min-w-0 flex-1 truncate">{a.name}</span>
                {a.class === "ceo" && (
                  <Badge variant="secondary" className="px-1.5 text-[10px]">
                    CEO
                  </Badge>
                )}
              </AgentEntry>
            ))
          )}
        </aside>
        <section data-testid="activity-feed" className="min-w-0 flex-1 overflow-y-auto">
          {feed.length === 0 ? (
            activity.isPending ? (
              <p className="p-5 text-sm text-muted-foreground">{activityKo.loading}</p>
            ) : (
              <p data-testid="activity-empty" className="p-5 text-sm text-muted-foreground">
                {activityKo.empty}
                <br />
                {activityKo.emptyHint}
              </p>
            )
          ) : (
            feed.map((item) => (
              <ActivityRow
                key={item.id}
                item={item}
                actor={item.actor_id ? byId.get(item.actor_id) : undefined}
                expanded={expanded === item.id}
                onToggle={() => setExpanded((x) => (x === item.id ? null : item.id))}
                nowMs={now}
              />
            ))
          )}
        </section>
      </div>
    </div>
  );
}

function AgentEntry(props: { chosen: boolean; onClick: () => void; children: ReactNode; testId?: string; agentId?: string }) {
  return (
    <button
      type="button"
      data-testid={props.testId ?? "activity-agent"}
      data-agent-id={props.agentId}
      aria-pressed={props.chosen}
      onClick={props.onClick}
      className={cn(
        "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm",
        props.chosen ? "bg-accent font-medium text-foreground" : "text-muted-foreground hover:bg-accent/50",
      )}
    >
      {props.children}
    </button>
  );
}
