// The pieces of the organisation chart: agent cards, department groups, the
// connector row, the detail panel, the context menu and the department dialog.
import { useDraggable, useDroppable } from "@dnd-kit/core";
import { memo, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import type { Agent, Department } from "@/api/types";
import { Avatar } from "@/components/ui/avatar";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Modal } from "@/components/ui/modal";
import { cn } from "@/lib/utils";
import { cardTitle, connectorBorders, deptLabel, groupLayout, type MenuItem, type OrgGroup } from "./orgRules";
import { DEPARTMENT_ICONS, orgKo as k } from "./strings";
import { Clip } from "@/components/ui/clip";

const text = (v: unknown) => (typeof v === "string" ? v : "");

export interface CardActions {
  onSelect: (agent: Agent) => void;
  onOpenChat: (agent: Agent) => void;
  onMenu: (agent: Agent, x: number, y: number) => void;
}

export interface DragData {
  agentID: string;
  currentDept: string;
}

function CardBody({ agent, large }: { agent: Agent; large: boolean }) {
  return (
    <>
      <Avatar src={agent.avatar} name={agent.name} size={large ? 64 : 32} />
      <span className="flex min-w-0 flex-col items-start">
        <span className="max-w-full truncate text-sm font-medium">{text(agent.name)}</span>
        <span className="text-[11px] capitalize text-muted-foreground">{text(agent.class)}</span>
      </span>
    </>
  );
}

/** One agent. Cards in groups are draggable unless the agent is fired. */
export const OrgNodeCard = memo(function OrgNodeCard({
  agent,
  actions,
  large = false,
  lead = false,
  active = false,
  draggable = false,
}: {
  agent: Agent;
  actions: CardActions;
  large?: boolean;
  lead?: boolean;
  active?: boolean;
  draggable?: boolean;
}) {
  const fired = agent.archived === true;
  const canDrag = draggable && !large && !fired;
  const data: DragData = { agentID: agent.id, currentDept: text(agent.department_id) };
  const { setNodeRef, listeners, attributes, isDragging } = useDraggable({ id: `agent:${agent.id}`, data, disabled: !canDrag });
  return (
    <button
      type="button"
      ref={setNodeRef}
      {...(canDrag ? listeners : {})}
      {...(canDrag ? attributes : {})}
      data-testid="org-card"
      data-agent-id={agent.id}
      data-lead={lead || undefined}
      data-active={active || undefined}
      data-fired={fired || undefined}
      title={cardTitle(agent, lead)}
      onClick={() => actions.onSelect(agent)}
      onDoubleClick={() => actions.onOpenChat(agent)}
      onContextMenu={(e: ReactMouseEvent) => {
        e.preventDefault();
        actions.onMenu(agent, e.clientX, e.clientY);
      }}
      className={cn(
        "relative flex items-center gap-2 rounded-lg border bg-card px-2 py-1.5 text-left shadow-sm hover:bg-accent",
        large ? "w-64 flex-col px-4 py-3 text-center" : "w-44",
        lead && "border-amber-400/60 bg-amber-50 dark:bg-amber-950/30",
        active && "ring-2 ring-primary",
        fired && "opacity-40",
        isDragging && "opacity-30",
      )}
    >
      <span className="relative">
        <Avatar src={agent.avatar} name={agent.name} size={large ? 64 : 32} />
        {lead && (
          <span title={k.lead} className="absolute -right-1.5 -top-1.5 text-xs">
            👑
          </span>
        )}
      </span>
      <span className={cn("flex min-w-0 flex-col", large ? "items-center" : "items-start")}>
        <span className="max-w-full truncate text-sm font-medium">{text(agent.name)}</span>
        <span className="text-[11px] capitalize text-muted-foreground">{text(agent.class)}</span>
        {fired && (
          <Badge variant="outline" className="mt-0.5 text-[10px]">
            {k.fired}
          </Badge>
        )}
      </span>
    </button>
  );
});

/** The copy of a card that follows the pointer while it is dragged. */
export function DragCard({ agent }: { agent: Agent }) {
  return (
    <div className="flex w-44 items-center gap-2 rounded-lg border bg-card px-2 py-1.5 shadow-lg ring-2 ring-primary">
      <CardBody agent={agent} large={false} />
    </div>
  );
}

/** The bracket over a group: a top border on the inner halves, a line down the middle. */
export function ConnectorRow({ index, count }: { index: number; count: number }) {
  const b = connectorBorders(index, count);
  return (
    <div className="flex h-6 w-full" aria-hidden>
      <div className={cn("flex-1", b.left && "border-t border-border")} />
      <div className="w-px bg-border" />
      <div className={cn("flex-1", b.right && "border-t border-border")} />
    </div>
  );
}

const VLine = () => <div className="mx-auto h-4 w-px bg-border" aria-hidden />;

export const DepartmentGroup = memo(function DepartmentGroup({
  group,
  agentsByID,
  open,
  activeID,
  actions,
  onToggle,
}: {
  group: OrgGroup;
  agentsByID: ReadonlyMap<string, Agent>;
  open: boolean;
  activeID: string;
  actions: CardActions;
  onToggle: (key: string) => void;
}) {
  const { setNodeRef, isOver } = useDroppable({ id: `dept:${group.id}`, data: { deptID: group.id } });
  const { lead, rest } = groupLayout(group, agentsByID);
  const freelancers = group.id === "";
  return (
    <div
      ref={setNodeRef}
      data-testid="org-group"
      data-group-id={group.id}
      data-open={open || undefined}
      className={cn(
        "flex min-w-48 flex-col gap-2 rounded-xl border p-2",
        freelancers ? "bg-muted/40" : "bg-background",
        isOver && "border-primary bg-primary/10",
      )}
    >
      <button
        type="button"
        data-testid="org-group-header"
        onClick={() => onToggle(group.key)}
        // No width of its own: the group is as wide as its cards, the name is cut to it.
        className="flex w-0 min-w-full items-center gap-1.5 rounded px-1 text-left text-sm font-semibold hover:bg-accent"
      >
        <span className="text-[10px] text-muted-foreground">{open ? "▼" : "▶"}</span>
        {group.icon && <span>{group.icon}</span>}
        <Clip text={group.name} />
        <span className="ml-auto text-xs font-normal text-muted-foreground">{group.members.length}</span>
      </button>
      {open &&
        (group.members.length === 0 ? (
          <p className="px-1 text-xs text-muted-foreground">{k.noMembers}</p>
        ) : (
          <div className="flex flex-col items-center">
            {lead && <OrgNodeCard agent={lead} actions={actions} lead active={lead.id === activeID} draggable />}
            {lead && rest.length > 0 && <VLine />}
            {/* Up to three cards a row; the box takes that width, so members wrap instead of stacking. */}
            <div
              className="grid justify-center gap-2"
              style={{ gridTemplateColumns: `repeat(${Math.min(3, Math.max(1, rest.length))}, 11rem)` }}
            >
              {rest.map((a) => (
                <OrgNodeCard key={a.id} agent={a} actions={actions} active={a.id === activeID} draggable />
              ))}
            </div>
          </div>
        ))}
    </div>
  );
});

const dateText = (iso: string) => {
  const t = Date.parse(iso);
  return Number.isFinite(t) ? new Date(t).toLocaleDateString("ko-KR") : "";
};

export function AgentDetailPanel({
  agent,
  department,
  isCeo,
  failure,
  onClose,
  onOpenChat,
  onFire,
  onRestore,
}: {
  agent: Agent;
  department: Department | undefined;
  isCeo: boolean;
  failure: string;
  onClose: () => void;
  onOpenChat: () => void;
  onFire: () => void;
  onRestore: () => void;
}) {
  const fired = agent.archived === true;
  const row = "flex gap-2 text-xs";
  const dt = "w-20 shrink-0 text-muted-foreground";
  return (
    <aside
      data-testid="org-detail"
      className="absolute right-14 top-3 z-20 flex w-72 flex-col gap-3 rounded-lg border bg-background p-4 shadow-lg"
    >
      <div className="flex items-center">
        <h3 className="text-sm font-semibold">{k.detailTitle}</h3>
        <button type="button" title={k.close} onClick={onClose} className="ml-auto rounded px-1 hover:bg-accent">
          ✕
        </button>
      </div>
      <div className="flex items-center gap-3">
        <Avatar src={agent.avatar} name={agent.name} size={64} />
        <div className="flex min-w-0 flex-col gap-0.5">
          <span className="truncate font-medium">{text(agent.name)}</span>
          <span className="text-xs capitalize text-muted-foreground">{text(agent.class)}</span>
          {fired && <Badge variant="outline">{k.fired}</Badge>}
        </div>
      </div>
      <dl className="flex flex-col gap-1">
        <div className={row}>
          <dt className={dt}>{k.department}</dt>
          <dd className="min-w-0 break-words">{department ? deptLabel(text(department.icon), text(department.name)) : k.none}</dd>
        </div>
        <div className={row}>
          <dt className={dt}>{k.created}</dt>
          <dd>{dateText(text(agent.created_at))}</dd>
        </div>
        {text(agent.provider) !== "" && (
          <div className={row}>
            <dt className={dt}>{k.provider}</dt>
            <dd>{text(agent.provider)}</dd>
          </div>
        )}
        <div className={row}>
          <dt className={dt}>{k.id}</dt>
          <dd className="min-w-0 break-all font-mono">{agent.id}</dd>
        </div>
      </dl>
      {failure && (
        <p role="alert" data-testid="org-detail-error" className="break-words text-xs text-destructive">
          {failure}
        </p>
      )}
      <div className="flex gap-2">
        <Button size="sm" onClick={onOpenChat}>
          {k.openChat}
        </Button>
        {!isCeo &&
          (fired ? (
            <Button size="sm" variant="outline" data-testid="org-detail-restore" onClick={onRestore}>
              {k.restore}
            </Button>
          ) : (
            <Button size="sm" variant="outline" data-testid="org-detail-fire" className="text-destructive" onClick={onFire}>
              {k.fire}
            </Button>
          ))}
      </div>
    </aside>
  );
}

export function OrgContextMenu({
  x,
  y,
  items,
  onPick,
  onClose,
}: {
  x: number;
  y: number;
  items: MenuItem[];
  onPick: (item: MenuItem) => void;
  onClose: () => void;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    // One tick later, so the click that opened the menu does not close it.
    const timer = setTimeout(() => window.addEventListener("click", onClose), 0);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("click", onClose);
    };
  }, [onClose]);
  // Opened near an edge, the menu moves back inside the window.
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    el.style.left = `${Math.max(4, Math.min(x, window.innerWidth - r.width - 4))}px`;
    el.style.top = `${Math.max(4, Math.min(y, window.innerHeight - r.height - 4))}px`;
  }, [x, y]);
  return (
    <div
      ref={ref}
      role="menu"
      data-testid="org-menu"
      style={{ left: x, top: y }}
      onClick={(e) => e.stopPropagation()}
      onContextMenu={(e) => e.preventDefault()}
      className="fixed z-50 flex max-h-[80vh] min-w-44 flex-col overflow-y-auto rounded-md border bg-popover py-1 text-sm text-popover-foreground shadow-lg"
    >
      {items.map((item, i) =>
        item.kind === "gap" ? (
          <div key={i} className="my-1 h-px bg-border" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            onClick={() => {
              onPick(item);
              onClose();
            }}
            className={cn("px-3 py-1 text-left hover:bg-accent", item.kind === "fire" && "text-destructive")}
          >
            {item.label}
          </button>
        ),
      )}
    </div>
  );
}

export function NewDepartmentDialog({
  pending,
  error,
  onCancel,
  onCreate,
}: {
  pending: boolean;
  error: string;
  onCancel: () => void;
  onCreate: (b: { name: string; description: string; icon: string }) => void;
}) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [icon, setIcon] = useState<string>(DEPARTMENT_ICONS[0]);
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);
  const field = "rounded-md border bg-background px-2 py-1 text-sm";
  return (
    <Modal onClose={onCancel} label={k.newDepartment} className="max-w-sm">
      <form
        data-testid="new-department"
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim() !== "" && !pending) onCreate({ name: name.trim(), description: description.trim(), icon });
        }}
      >
        <h2 className="font-semibold">{k.newDepartment}</h2>
        <label className="flex flex-col gap-1 text-xs">
          {k.dialogName}
          <input
            ref={nameRef}
            className={field}
            value={name}
            placeholder={k.dialogNamePlaceholder}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <label className="flex flex-col gap-1 text-xs">
          {k.dialogDescription}
          <input
            className={field}
            value={description}
            placeholder={k.dialogDescriptionPlaceholder}
            onChange={(e) => setDescription(e.target.value)}
          />
        </label>
        <div className="flex flex-col gap-1 text-xs">
          {k.dialogIcon}
          <div className="flex flex-wrap gap-1">
            {DEPARTMENT_ICONS.map((i) => (
              <button
                key={i}
                type="button"
                aria-pressed={i === icon}
                onClick={() => setIcon(i)}
                className={cn("rounded-md border px-2 py-1 text-base", i === icon && "border-primary bg-primary/15")}
              >
                {i}
              </button>
            ))}
          </div>
        </div>
        {error && (
          <p role="alert" className="break-words text-xs text-destructive">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onCancel}>
            {k.cancel}
          </Button>
          <Button type="submit" disabled={name.trim() === "" || pending}>
            {pending ? k.creating : k.create}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
