// The company as a tree: the CEO on top, one group per department, the
// freelancers last. Pan and zoom over the canvas; drag cards between groups.
import {
  DndContext,
  DragOverlay,
  PointerSensor,
  pointerWithin,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
  type Modifier,
} from "@dnd-kit/core";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { TransformComponent, TransformWrapper, useControls } from "react-zoom-pan-pinch";
import { api } from "@/api/api";
import { agentKeys, departmentKeys } from "@/api/keys";
import type { Agent } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { queries } from "@/api/queries";
import { departmentsQuery } from "@/api/sharedQueries";
import { activeCount, buildOrgChart, contextMenuItems, dropMove, type MenuItem } from "./orgRules";
import {
  AgentDetailPanel,
  ConnectorRow,
  DepartmentGroup,
  DragCard,
  NewDepartmentDialog,
  OrgContextMenu,
  OrgNodeCard,
  type CardActions,
  type DragData,
} from "./parts";
import { orgKo as k } from "./strings";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const isAgent = (a: unknown): a is Agent => typeof a === "object" && a !== null && typeof (a as { id?: unknown }).id === "string";

// The overlay's centre sits on the pointer rather than where the card was grabbed.
const centreOnPointer: Modifier = ({ activatorEvent, draggingNodeRect, transform }) => {
  if (!draggingNodeRect || !(activatorEvent instanceof PointerEvent || activatorEvent instanceof MouseEvent)) return transform;
  return {
    ...transform,
    x: transform.x + activatorEvent.clientX - draggingNodeRect.left - draggingNodeRect.width / 2,
    y: transform.y + activatorEvent.clientY - draggingNodeRect.top - draggingNodeRect.height / 2,
  };
};

function ZoomControls() {
  const { zoomIn, zoomOut, resetTransform } = useControls();
  const btn = "size-7 rounded-md border bg-background text-sm shadow-sm hover:bg-accent";
  return (
    <div className="absolute right-3 top-3 z-10 flex flex-col gap-1">
      <button type="button" title={k.zoomIn} className={btn} onClick={() => zoomIn(0.2)}>
        +
      </button>
      <button type="button" title={k.zoomOut} className={btn} onClick={() => zoomOut(0.2)}>
        −
      </button>
      <button type="button" title={k.reset} className={btn} onClick={() => resetTransform()}>
        ⌂
      </button>
    </div>
  );
}

type Failure = { where: "chart" | "panel"; text: string } | null;

export function OrgChart({ routed = false }: { routed?: boolean }) {
  const { id: activeID = "" } = useParams();
  const navigate = useNavigate();
  const qc = useQueryClient();
  const agentsQ = useQuery({ ...queries.agentsWithFired(), refetchInterval: 15_000 });
  const deptsQ = useQuery(departmentsQuery);
  const agents = useMemo(() => (Array.isArray(agentsQ.data) ? agentsQ.data.filter(isAgent) : []), [agentsQ.data]);
  const departments = useMemo(
    () => (Array.isArray(deptsQ.data) ? deptsQ.data.filter((d) => typeof d?.id === "string") : []),
    [deptsQ.data],
  );
  const chart = useMemo(() => buildOrgChart(agents, departments), [agents, departments]);

  const [openGroups, setOpenGroups] = useState<Record<string, boolean>>({});
  const [selected, setSelected] = useState<Agent | null>(null);
  const [menu, setMenu] = useState<{ agent: Agent; x: number; y: number } | null>(null);
  const [dialog, setDialog] = useState(false);
  const [dragging, setDragging] = useState<Agent | null>(null);
  const [failure, setFailure] = useState<Failure>(null);

  const refresh = () => {
    for (const key of [agentKeys.withFired, agentKeys.all, agentKeys.tree, departmentKeys.all]) {
      void qc.invalidateQueries({ queryKey: key });
    }
  };
  const failed = (prefix: string, where: "chart" | "panel") => (e: unknown) => setFailure({ where, text: prefix + errText(e) });
  const start = () => setFailure(null);
  const fire = useMutation({ mutationFn: (v: { id: string }) => api.deleteAgent(v.id), onMutate: start, onSuccess: refresh });
  const restore = useMutation({ mutationFn: (v: { id: string }) => api.restoreAgent(v.id), onMutate: start, onSuccess: refresh });
  const move = useMutation({
    mutationFn: (v: { id: string; deptID: string }) => api.updateAgent(v.id, { department_id: v.deptID }),
    onMutate: start,
    onSuccess: refresh,
    onError: failed(k.failed.move, "chart"),
  });
  const setLead = useMutation({
    mutationFn: (v: { deptID: string; agentID: string }) => api.updateDepartment(v.deptID, { lead_agent_id: v.agentID }),
    onMutate: start,
    onSuccess: refresh,
    onError: failed(k.failed.lead, "chart"),
  });
  const create = useMutation({
    mutationFn: (b: { name: string; description: string; icon: string }) => api.createDepartment(b),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: departmentKeys.all });
      setDialog(false);
      create.reset();
    },
  });

  const openChat = useCallback((a: Agent) => navigate(`/a/${encodeURIComponent(a.id)}`), [navigate]);
  const actions: CardActions = useMemo(
    () => ({
      onSelect: (a) => {
        setSelected(a);
        // In the settings section the chart stays where it is; the route is the screen's own.
        if (routed) navigate(`/org/${encodeURIComponent(a.id)}`);
      },
      onOpenChat: openChat,
      onMenu: (agent, x, y) => setMenu({ agent, x, y }),
    }),
    [navigate, openChat, routed],
  );
  const toggle = useCallback((key: string) => setOpenGroups((m) => ({ ...m, [key]: !m[key] })), []);
  const closeMenu = useCallback(() => setMenu(null), []);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 6 } }));

  const onDragStart = (e: DragStartEvent) => {
    const data = e.active.data.current as DragData | undefined;
    setDragging(data ? (chart.agentsByID.get(data.agentID) ?? null) : null);
  };
  const onDragEnd = (e: DragEndEvent) => {
    setDragging(null);
    const from = e.active.data.current as DragData | undefined;
    const to = e.over?.data.current as { deptID?: string } | undefined;
    const m = dropMove(from?.agentID, from?.currentDept, to?.deptID);
    if (m) move.mutate({ id: m.agentID, deptID: m.deptID });
  };
  const pick = (agent: Agent, item: MenuItem) => {
    const onError = (prefix: string) => ({ onError: failed(prefix, "chart") });
    switch (item.kind) {
      case "chat":
        return openChat(agent);
      case "lead":
        return setLead.mutate({ deptID: item.deptID, agentID: agent.id });
      case "move":
        return move.mutate({ id: agent.id, deptID: item.deptID });
      case "restore":
        return restore.mutate({ id: agent.id }, onError(k.failed.restore));
      case "fire":
        return fire.mutate({ id: agent.id }, onError(k.failed.fire));
    }
  };

  const loading = agentsQ.isPending || deptsQ.isPending;
  const empty = !chart.ceo && chart.groups.every((g) => g.members.length === 0);
  const isCeo = (a: Agent) => chart.ceo?.id === a.id;
  return (
    <div data-testid="org-chart" className="flex h-full min-h-0 flex-col">
      <header className="flex items-center gap-2 border-b px-4 py-3">
        <h2 className="text-base font-semibold">{k.title}</h2>
        <Badge variant="secondary" data-testid="org-count">
          {activeCount(agents)}
          {k.countSuffix}
        </Badge>
        <Button size="sm" variant="outline" className="ml-auto" onClick={() => setDialog(true)}>
          {k.newDepartment}
        </Button>
      </header>
      {failure?.where === "chart" && (
        <p role="alert" data-testid="org-error" className="border-b bg-destructive/10 px-4 py-1.5 text-xs text-destructive">
          {failure.text}
        </p>
      )}
      {(agentsQ.isError || deptsQ.isError) && (
        <p role="alert" className="px-4 py-1.5 text-xs text-destructive">
          {errText(agentsQ.error ?? deptsQ.error)}
        </p>
      )}
      {loading ? (
        <p className="p-6 text-sm text-muted-foreground">{k.loading}</p>
      ) : empty ? (
        <p className="p-6 text-sm text-muted-foreground">{k.empty}</p>
      ) : (
        <div className="relative min-h-0 flex-1 overflow-hidden bg-muted/20" data-testid="org-canvas">
          <DndContext
            sensors={sensors}
            collisionDetection={pointerWithin}
            onDragStart={onDragStart}
            onDragEnd={onDragEnd}
            onDragCancel={() => setDragging(null)}
          >
            <TransformWrapper
              initialScale={1}
              minScale={0.3}
              maxScale={2.5}
              limitToBounds={false}
              centerOnInit
              wheel={{ step: 0.12 }}
              pinch={{ step: 5 }}
              doubleClick={{ disabled: true }}
              panning={{ velocityDisabled: true, excluded: ["button", "input", "textarea"] }}
            >
              <ZoomControls />
              <TransformComponent wrapperClass="!h-full !w-full" contentClass="!block">
                <div className="flex flex-col items-center px-16 pb-24 pt-12">
                  {chart.ceo && <OrgNodeCard agent={chart.ceo} actions={actions} large active={chart.ceo.id === activeID} />}
                  {chart.ceo && chart.groups.length > 0 && <div className="h-6 w-px bg-border" aria-hidden />}
                  <div className="flex flex-nowrap items-start">
                    {chart.groups.map((g, i) => (
                      <div key={g.key} className="flex flex-col items-center">
                        <ConnectorRow index={i} count={chart.groups.length} />
                        <div className="px-2">
                          <DepartmentGroup
                            group={g}
                            agentsByID={chart.agentsByID}
                            open={openGroups[g.key] === true}
                            activeID={activeID}
                            actions={actions}
                            onToggle={toggle}
                          />
                        </div>
                      </div>
                    ))}
                  </div>
                </div>
              </TransformComponent>
            </TransformWrapper>
            <DragOverlay dropAnimation={null} modifiers={[centreOnPointer]}>
              {dragging ? <DragCard agent={dragging} /> : null}
            </DragOverlay>
          </DndContext>
          {selected && (
            <AgentDetailPanel
              agent={selected}
              department={departments.find((d) => d.id === selected.department_id)}
              isCeo={isCeo(selected)}
              failure={failure?.where === "panel" ? failure.text : ""}
              onClose={() => setSelected(null)}
              onOpenChat={() => openChat(selected)}
              onRestore={() => restore.mutate({ id: selected.id }, { onError: failed(k.failed.restore, "panel") })}
              onFire={() => {
                // The panel closes at once, so a failure shows under the header.
                fire.mutate({ id: selected.id }, { onError: failed(k.failed.fire, "chart") });
                setSelected(null);
              }}
            />
          )}
        </div>
      )}
      {menu && (
        <OrgContextMenu
          x={menu.x}
          y={menu.y}
          items={contextMenuItems(menu.agent, departments, isCeo(menu.agent))}
          onPick={(item) => pick(menu.agent, item)}
          onClose={closeMenu}
        />
      )}
      {dialog && (
        <NewDepartmentDialog
          pending={create.isPending}
          error={create.isError ? errText(create.error) : ""}
          onCancel={() => setDialog(false)}
          onCreate={(b) => create.mutate(b)}
        />
      )}
    </div>
  );
}

export default function OrgChartScreen() {
  return <OrgChart routed />;
}
