// Markdown of model answers and reports. Raw HTML stays text (react-markdown
// turns raw nodes into text when no raw-HTML plugin runs), addresses go
// through the default URL transform (web, mail, IRC, XMPP and relative ones
// survive; others become ""). Links to the app's own screens navigate inside
// it: leaving the page would end a streamed answer, which the daemon then
// cancels. Any other link, an API route or asset of the same origin included
// (the router would show it as an empty screen), opens a new window without
// opener or referrer.
import { memo, useEffect, useMemo, useState, type ComponentProps, type JSX, type MouseEvent, type ReactElement } from "react";
import renderMarkdown, { type Components } from "react-markdown";
import { useInRouterContext, useNavigate } from "react-router";
import remarkGfm from "remark-gfm";
import { cn } from "@/lib/utils";
import { isAppPath } from "@/lib/appPaths";

/** Where a link goes: "none" for an emptied address, "app" for a screen of this app, else "away". */
export function linkTarget(href: string | undefined, origin: string): { kind: "none" | "app" | "away"; path: string } {
  if (href === undefined || href.trim() === "") return { kind: "none", path: "" };
  let url: URL;
  try {
    url = new URL(href, origin);
  } catch {
    return { kind: "none", path: "" };
  }
  if (url.origin === origin && isAppPath(url.pathname)) return { kind: "app", path: url.pathname + url.search + url.hash };
  return { kind: "away", path: url.href };
}

function RouterLink(props: ComponentProps<"a">) {
  const navigate = useNavigate();
  return <PlainLink {...props} go={(to) => void navigate(to)} />;
}

function PlainLink({
  href,
  children,
  go,
  node: _node,
  ...rest
}: ComponentProps<"a"> & { go?: (to: string) => void; node?: unknown }) {
  const target = linkTarget(href, window.location.origin);
  const className = "text-primary underline underline-offset-2 break-words";
  if (target.kind === "away") {
    return (
      <a {...rest} href={href} target="_blank" rel="noopener noreferrer" className={className}>
        {children}
      </a>
    );
  }
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) {
      if (target.kind === "none") e.preventDefault();
      return;
    }
    e.preventDefault();
    if (target.kind === "app") {
      if (go) go(target.path);
      else window.history.pushState(null, "", target.path);
    }
  };
  return (
    <a {...rest} href={href ?? ""} onClick={onClick} className={className}>
      {children}
    </a>
  );
}

function AppLink(props: ComponentProps<"a">) {
  return useInRouterContext() ? <RouterLink {...props} /> : <PlainLink {...props} />;
}

const components: Components = {
  a: ({ node: _node, ...props }) => <AppLink {...props} />,
  code: ({ node: _node, className, ...props }) => {
    const block = typeof className === "string" && className.startsWith("language-");
    return (
      <code
        {...props}
        className={cn(block ? "font-mono text-[12px]" : "rounded bg-foreground/10 px-1 py-px font-mono text-[12px]", className)}
      />
    );
  },
  pre: ({ node: _node, ...props }) => (
    <pre
      {...props}
      className="my-2 overflow-x-auto rounded-md bg-muted p-3 font-mono text-[12px] [&>code]:bg-transparent [&>code]:p-0"
    />
  ),
  ul: ({ node: _node, ...props }) => <ul {...props} className="my-1 list-disc pl-5" />,
  ol: ({ node: _node, ...props }) => <ol {...props} className="my-1 list-decimal pl-5" />,
  table: ({ node: _node, ...props }) => (
    <div className="my-2 w-full overflow-x-auto">
      <table {...props} className="w-full border-separate border-spacing-y-1 text-left" />
    </div>
  ),
  th: ({ node: _node, ...props }) => <th {...props} className="bg-foreground/5 px-2 py-1 text-left align-top font-bold" />,
  td: ({ node: _node, ...props }) => <td {...props} className="bg-foreground/5 px-2 py-1 align-top" />,
  p: ({ node: _node, ...props }) => <p {...props} className="my-1 first:mt-0 last:mb-0" />,
};

const plugins = [remarkGfm];

// Parsed trees by block text, least recently used first: a virtualised row
// mounts anew each time it scrolls into view, a finished answer follows its
// live copy, and parsing is most of a row's cost. The elements are immutable,
// so one tree serves every mount of the same text. Bounded by entries and by
// the characters they hold.
const CACHE_ENTRIES = 4000;
const CACHE_CHARS = 1_000_000;
const CACHE_MAX_TEXT = 64 * 1024;
const parsed = new Map<string, ReactElement>();
let cachedChars = 0;

function treeOf(text: string): ReactElement {
  const hit = parsed.get(text);
  if (hit) {
    parsed.delete(text);
    parsed.set(text, hit);
    return hit;
  }
  const tree = renderMarkdown({ children: text, remarkPlugins: plugins, components }) as ReactElement;
  if (text.length <= CACHE_MAX_TEXT) {
    parsed.set(text, tree);
    cachedChars += text.length;
    while (parsed.size > CACHE_ENTRIES || cachedChars > CACHE_CHARS) {
      const oldest = parsed.keys().next().value as string;
      parsed.delete(oldest);
      cachedChars -= oldest.length;
    }
  }
  return tree;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const BLANK = /^[ \t]*\r?$/;
// After a blank line, an indented line or a list item may still belong to
// the list or code above: no cut before them.
const CONTINUES = /^(?:[ \t]|[-*+](?:[ \t]|\r?$)|\d{1,9}[.)](?:[ \t]|\r?$))/;
// An HTML block can hold blank lines, and reference or footnote definitions
// tie blocks together: texts with either are not cut unless `loose`.
const HTML_START = /^ {0,3}</;
const DEFINITION = /\]:/;

/**
 * Cuts Markdown into blocks at blank lines where the cut cannot change how
 * the text renders: outside fenced code, not before a line that may continue
 * a list or code, and not at all in a text with raw HTML blocks or link
 * definitions (one block then). `loose` cuts such texts too, for a live
 * answer whose end is still arriving. Every finished block keeps its parsed
 * tree; only changed blocks are parsed again.
 */
export function markdownBlocks(text: string, loose = false): string[] {
  const blocks: string[] = [];
  let fence = "";
  let start = 0;
  let blockEnd = -1; // end of the block before the blank lines seen, -1 when none
  let pos = 0;
  while (pos < text.length) {
    const nl = text.indexOf("\n", pos);
    const lineEnd = nl < 0 ? text.length : nl;
    const line = text.slice(pos, lineEnd);
    if (fence !== "") {
      const m = FENCE.exec(line);
      if (m && (m[1] as string)[0] === fence[0] && (m[1] as string).length >= fence.length && (m[2] as string).trim() === "")
        fence = "";
    } else if (BLANK.test(line)) {
      if (blockEnd < 0 && pos > start) blockEnd = pos - 1;
    } else {
      if (blockEnd >= 0 && !CONTINUES.test(line)) {
        const block = text.slice(start, blockEnd);
        if (!BLANK.test(block)) blocks.push(block);
        start = pos;
      }
      blockEnd = -1;
      if (!loose && (HTML_START.test(line) || DEFINITION.test(line))) return text.trim() === "" ? [] : [text];
      const m = FENCE.exec(line);
      if (m && !((m[1] as string).startsWith("`") && (m[2] as string).includes("`"))) fence = m[1] as string;
    }
    if (nl < 0) break;
    pos = nl + 1;
  }
  const rest = text.slice(start);
  if (rest.trim() !== "") blocks.push(rest);
  return blocks;
}

/** Parses a text's blocks ahead of its first draw (a row about to scroll in); false when the deadline passed first. */
export function warmMarkdown(text: string, more: () => boolean = () => true): boolean {
  for (const block of markdownBlocks(text)) {
    if (!more()) return false;
    treeOf(block);
  }
  return true;
}

// A long text is drawn over several frames, this many characters of blocks
// each, so that its first draw (a long answer arriving at once) never holds
// the page; a text drawn before grows at once by up to this much.
export const REVEAL_CHARS = 2000;

function reach(blocks: readonly string[], from: number): number {
  let i = from;
  let n = 0;
  while (i < blocks.length && (i === from || n + (blocks[i] as string).length <= REVEAL_CHARS)) {
    n += (blocks[i] as string).length;
    i++;
  }
  return i;
}

const nextFrame = (cb: () => void): (() => void) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(cb);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(cb, 16);
  return () => clearTimeout(id);
};

function Blocks({ text, loose, className }: { text: string; loose: boolean; className?: string | undefined }) {
  const blocks = useMemo(() => markdownBlocks(text, loose), [text, loose]);
  // Blocks drawn so far; what is left is drawn at once when it fits in one
  // frame's share, else a share per frame.
  const [drawn, setDrawn] = useState(() => reach(blocks, 0));
  const all = reach(blocks, drawn) >= blocks.length;
  if (all && drawn < blocks.length) setDrawn(blocks.length);
  const count = all ? blocks.length : drawn;
  useEffect(() => (count < blocks.length ? nextFrame(() => setDrawn(reach(blocks, count))) : undefined), [blocks, count]);
  return (
    <div data-slot="markdown" className={cn("break-words text-[13px] leading-[1.55]", className)}>
      {blocks.slice(0, count).map((b, i) => (
        <MarkdownBlock key={i} text={b} />
      ))}
    </div>
  );
}

const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return treeOf(text);
});

const MarkdownView = memo(Blocks);

/** Renders Markdown text block by block; unchanged text and class draw nothing anew. */
export function Markdown(props: { text: string; className?: string }): JSX.Element {
  return <MarkdownView text={props.text} loose={false} className={props.className} />;
}

/** Markdown of an answer still arriving: only its changed last blocks are parsed again. */
export function StreamingMarkdown(props: { text: string; className?: string }): JSX.Element {
  return <MarkdownView text={props.text} loose className={props.className} />;
}
