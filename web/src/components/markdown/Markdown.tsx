// Stand-in until the chat's renderer lands: the text as it is, line breaks
// kept, markup shown as text.
import type { JSX } from "react";
import { cn } from "@/lib/utils";

export function Markdown(props: { text: string; className?: string }): JSX.Element {
  return <div className={cn("whitespace-pre-wrap break-words", props.className)}>{props.text}</div>;
}
