// Markdown of model answers and reports. Raw HTML stays text (react-markdown
// turns raw nodes into text when no raw-HTML plugin runs), addresses go
// through the default URL transform (web, mail, IRC, XMPP and relative ones
// survive; others become ""). Links to the page's own origin navigate inside
// the app: leaving the page would end a streamed answer, which the daemon
// then cancels. Any other link opens a new window without opener or referrer.
import { memo, type ComponentProps, type JSX, type MouseEvent, type ReactElement } from "react";
import renderMarkdown, { type Components } from "react-markdown";
import { useInRouterContext, useNavigate } from "react-router";
import remarkGfm from "remark-gfm";
import { cn } from "@/lib/utils";

/** Where a link goes: "none" for an emptied address, "app" for this origin, else "away". */
export function linkTarget(href: string | undefined, origin: string): { kind: "none" | "app" | "away"; path: string } {
  if (href === undefined || href.trim() === "") return { kind: "none", path: "" };
  let url: URL;
  try {
    url = new URL(href, origin);
  } catch {
    return { kind: "none", path: "" };
  }
  if (url.origin === origin) return { kind: "app", path: url.pathname + url.search + url.hash };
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

// Parsed trees by text: a virtualised list mounts a row anew each time it
// scrolls into view, and parsing is most of a row's cost. The elements are
// immutable, so one tree serves every mount of the same text.
const CACHE_LIMIT = 400;
const CACHE_MAX_TEXT = 64 * 1024;
const parsed = new Map<string, ReactElement>();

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
    if (parsed.size > CACHE_LIMIT) parsed.delete(parsed.keys().next().value as string);
  }
  return tree;
}

const MarkdownView = memo(function MarkdownView({ text, className }: { text: string; className?: string }) {
  return (
    <div data-slot="markdown" className={cn("break-words text-[13px] leading-[1.55]", className)}>
      {treeOf(text)}
    </div>
  );
});

/** Renders Markdown text; unchanged text and class draw nothing anew. */
export function Markdown(props: { text: string; className?: string }): JSX.Element {
  return <MarkdownView text={props.text} {...(props.className !== undefined ? { className: props.className } : {})} />;
}

/**
 * Cuts Markdown at blank lines outside fenced code, so a growing text can be
 * drawn block by block: every finished block keeps its parsed tree and only
 * the last one is parsed again as text arrives.
 */
export function markdownBlocks(text: string): string[] {
  const blocks: string[] = [];
  let fence = "";
  let start = 0;
  let pos = 0;
  while (pos < text.length) {
    const end = text.indexOf("\n", pos);
    const lineEnd = end < 0 ? text.length : end;
    const line = text.slice(pos, lineEnd);
    const marker = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (marker) {
      const m = marker[1] as string;
      if (fence === "") fence = m;
      else if (m[0] === fence[0] && m.length >= fence.length && line.trim() === m) fence = "";
    } else if (fence === "" && line.trim() === "" && lineEnd > start && end >= 0) {
      const block = text.slice(start, lineEnd).replace(/\n$/, "");
      if (block.trim() !== "") blocks.push(block);
      start = lineEnd + 1;
    }
    if (end < 0) break;
    pos = end + 1;
  }
  if (start < text.length) blocks.push(text.slice(start));
  return blocks;
}

/** Markdown of an answer still arriving: one memoised block per paragraph. */
export function StreamingMarkdown(props: { text: string; className?: string }): JSX.Element {
  const blocks = markdownBlocks(props.text);
  return (
    <div data-slot="markdown" className={cn("break-words text-[13px] leading-[1.55]", props.className)}>
      {blocks.map((b, i) => (
        <MarkdownBlock key={i} text={b} />
      ))}
    </div>
  );
}

const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return treeOf(text);
});
