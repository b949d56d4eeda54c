// Names and titles come from the daemon, and the daemon (or an agent, by
// tool) may make them thousands of characters long. Every one is drawn
// through Clip: one line cut to its box with an ellipsis, the whole text as
// its tooltip, so no name can widen or lengthen the screen around it.
import type { ComponentProps } from "react";
import { cn } from "@/lib/utils";

export type ClipProps = Omit<ComponentProps<"span">, "children" | "title"> & {
  text: string;
  /** The tooltip when it should say more than the text (defaults to the text). */
  title?: string;
  /** Lines before the cut: 1 (one line, an ellipsis at its end) or up to 3 wrapped ones. */
  lines?: 1 | 2 | 3;
};

const clamp = { 2: "line-clamp-2", 3: "line-clamp-3" } as const;

export function Clip({ text, title, lines = 1, className, ...rest }: ClipProps) {
  const cut = lines === 1 ? "truncate" : cn(clamp[lines], "[overflow-wrap:anywhere]");
  return (
    <span data-slot="clip" title={title ?? text} className={cn("block min-w-0 max-w-full", cut, className)} {...rest}>
      {text}
    </span>
  );
}
