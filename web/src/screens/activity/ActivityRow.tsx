// One feed entry: who, what and when on one line; a click shows the payload.
import type { Agent } from "@/api/types";
import { Avatar } from "@/components/ui/avatar";
import { cn } from "@/lib/utils";
import { eventLook, payloadJson, payloadOf, relativeTime, summaryText, type FeedItem } from "./activityRules";

export interface ActivityRowProps {
  item: FeedItem;
  actor: Agent | undefined;
  expanded: boolean;
  onToggle: () => void;
  nowMs: number;
}

export function ActivityRow({ item, actor, expanded, onToggle, nowMs }: ActivityRowProps) {
  const look = eventLook(item.type);
  const name = item.actor_name || actor?.name || "";
  const avatar = item.actor_avatar || actor?.avatar || "";
  const summary = summaryText(item.type, item.payload);
  const json = expanded ? payloadJson(item.payload) : "";
  const eventId = payloadOf(item).event_id;
  return (
    <div
      data-testid="activity-row"
      data-item-id={item.id}
      data-type={item.type}
      data-live={item.live ? "true" : undefined}
      data-event-id={typeof eventId === "string" || typeof eventId === "number" ? String(eventId) : undefined}
      className="border-b last:border-b-0"
    >
      <button
        type="button"
        aria-expanded={expanded}
        onClick={onToggle}
        className="flex w-full items-center gap-3 px-4 py-2.5 text-left hover:bg-accent/50"
      >
        {name !== "" ? (
          <Avatar src={avatar} name={name} size={28} />
        ) : (
          <span className={cn("flex size-7 shrink-0 items-center justify-center rounded-full bg-muted text-xs", look.color)}>
            {look.icon}
          </span>
        )}
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 items-center gap-1.5 text-sm">
            {name !== "" && <span className="shrink-0 font-semibold">{name}</span>}
            <span className={cn("shrink-0 font-bold", look.color)}>{look.icon}</span>
            <span className="shrink-0 text-muted-foreground">{look.label}</span>
            {summary !== "" && (
              <span data-testid="activity-summary" className="min-w-0 truncate">
                {summary}
              </span>
            )}
          </div>
          <div className="text-[11px] text-muted-foreground">{relativeTime(item.at, nowMs)}</div>
        </div>
        <span className="shrink-0 text-xs text-muted-foreground">{expanded ? "▾" : "▸"}</span>
      </button>
      {json !== "" && (
        <pre
          data-testid="activity-payload"
          className="mx-4 mb-3 whitespace-pre-wrap break-all rounded-md bg-muted px-3 py-2 font-mono text-[11px]"
        >
          {json}
        </pre>
      )}
    </div>
  );
}
