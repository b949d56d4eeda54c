// The conversation's rows, every one or (beyond 80 rows with nothing
// streaming) only those in view plus 8 on each side, by measured heights.
import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { memo, useEffect, type RefObject } from "react";
import { warmMarkdown } from "@/components/markdown/Markdown";
import { OVERSCAN_ROWS, ROW_ESTIMATE_PX, type ChatRowModel } from "./rules";
import { ChatRow, type RowContext } from "./rows";

export type RowVirtualizer = Virtualizer<HTMLDivElement, Element>;

export function useRowVirtualizer(
  rows: readonly ChatRowModel[],
  virtual: boolean,
  scroller: RefObject<HTMLDivElement | null>,
  scrollMargin = 0,
): RowVirtualizer {
  // The virtualizer hands back one mutable instance; nothing here is memoised by a compiler.
  // eslint-disable-next-line react-hooks/incompatible-library
  return useVirtualizer({
    count: virtual ? rows.length : 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE_PX,
    overscan: OVERSCAN_ROWS,
    // Where the list starts in the scroller: the older turns may stand above it.
    scrollMargin,
    getItemKey: (i) => rows[i]?.key ?? i,
  });
}

// Rows beyond the drawn ones, on each side, whose Markdown is parsed while
// the page is idle, so a row scrolling in only builds its elements.
export const WARM_ROWS = 24;

/** The Markdown texts a row draws. */
export function rowTexts(row: ChatRowModel | undefined): string[] {
  if (row?.kind !== "item" || row.item.kind !== "message" || !Array.isArray(row.item.message.content)) return [];
  const out: string[] = [];
  for (const b of row.item.message.content)
    if (typeof b === "object" && b !== null && b.type === "text" && typeof b.text === "string" && b.text !== "") out.push(b.text);
  return out;
}

type Idle = (cb: (deadline: { timeRemaining: () => number }) => void) => () => void;
const whenIdle: Idle = (cb) => {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(cb, { timeout: 500 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(() => {
    const end = performance.now() + 4;
    cb({ timeRemaining: () => end - performance.now() });
  }, 50);
  return () => clearTimeout(id);
};

/** Parses, in idle time, the Markdown of the rows around [first, last], nearest first. */
function useWarmRows(rows: readonly ChatRowModel[], first: number, last: number, enabled: boolean) {
  useEffect(() => {
    if (!enabled) return;
    const order: number[] = [];
    for (let d = 1; d <= WARM_ROWS; d++) order.push(last + d, first - d);
    let next = 0;
    let cancel = () => {};
    const step = (deadline: { timeRemaining: () => number }) => {
      const more = () => deadline.timeRemaining() > 1;
      while (next < order.length && more()) {
        const texts = rowTexts(rows[order[next] as number]);
        if (!texts.every((text) => warmMarkdown(text, more))) break;
        next++;
      }
      if (next < order.length) cancel = whenIdle(step);
    };
    cancel = whenIdle(step);
    return () => cancel();
  }, [rows, first, last, enabled]);
}

const VirtualRow = memo(function VirtualRow({
  row,
  index,
  start,
  measure,
  ctx,
}: {
  row: ChatRowModel;
  index: number;
  start: number;
  measure: (el: Element | null) => void;
  ctx: RowContext;
}) {
  return (
    <div
      data-index={index}
      ref={measure}
      className="absolute left-0 top-0 w-full pb-3"
      style={{ transform: `translateY(${start}px)` }}
    >
      <ChatRow row={row} ctx={ctx} />
    </div>
  );
});

export function ChatRowList({
  rows,
  virtual,
  virtualizer,
  ctx,
}: {
  rows: readonly ChatRowModel[];
  virtual: boolean;
  virtualizer: RowVirtualizer;
  ctx: RowContext;
}) {
  const items = virtual ? virtualizer.getVirtualItems() : [];
  useWarmRows(rows, items[0]?.index ?? 0, items[items.length - 1]?.index ?? 0, virtual && items.length > 0);
  if (!virtual) return rows.map((row) => <ChatRow key={row.key} row={row} ctx={ctx} />);
  return (
    <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
      {items.map((v) => (
        <VirtualRow
          key={v.key}
          row={rows[v.index] as ChatRowModel}
          index={v.index}
          start={v.start - virtualizer.options.scrollMargin}
          measure={virtualizer.measureElement}
          ctx={ctx}
        />
      ))}
    </div>
  );
}
