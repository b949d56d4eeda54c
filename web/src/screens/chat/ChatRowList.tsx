// The conversation's rows, every one or (beyond 80 rows with nothing
// streaming) only those in view plus 8 on each side, by measured heights.
import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import type { RefObject } from "react";
import { OVERSCAN_ROWS, ROW_ESTIMATE_PX, type ChatRowModel } from "./rules";
import { ChatRow, type RowContext } from "./rows";

export type RowVirtualizer = Virtualizer<HTMLDivElement, Element>;

export function useRowVirtualizer(
  rows: readonly ChatRowModel[],
  virtual: boolean,
  scroller: RefObject<HTMLDivElement | null>,
): RowVirtualizer {
  // The virtualizer hands back one mutable instance; nothing here is memoised by a compiler.
  // eslint-disable-next-line react-hooks/incompatible-library
  return useVirtualizer({
    count: virtual ? rows.length : 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE_PX,
    overscan: OVERSCAN_ROWS,
    getItemKey: (i) => rows[i]?.key ?? i,
  });
}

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
  if (!virtual) return rows.map((row) => <ChatRow key={row.key} row={row} ctx={ctx} />);
  return (
    <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
      {virtualizer.getVirtualItems().map((v) => (
        <div
          key={v.key}
          data-index={v.index}
          ref={virtualizer.measureElement}
          className="absolute left-0 top-0 w-full pb-3"
          style={{ transform: `translateY(${v.start}px)` }}
        >
          <ChatRow row={rows[v.index] as ChatRowModel} ctx={ctx} />
        </div>
      ))}
    </div>
  );
}
