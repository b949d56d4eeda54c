// The knowledge graph screen: the builder's status, a search over brain pages
// and the graph page the builder wrote, shown in a sandboxed frame.
import { useEffect, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { RefreshCw, Search } from "lucide-react";
import { api } from "@/api/api";
import { failWithBody, send } from "@/api/http";
import type { BrainPage, KnowledgeStatus } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { capNodeCount, countOf, frameAddress, frameVersion, localTime, pollInterval, tagChips } from "./knowledgeRules";
import { queries } from "@/api/queries";
import { knowledgeKeys } from "@/api/keys";
import { knowledgeKo as k } from "./strings";

const errorText = (err: unknown): string => (err instanceof Error ? err.message : String(err));

/** The graph page through the API client, so the same-origin wrapper adds the token. */
async function fetchGraphPage(version: string, signal: AbortSignal): Promise<string> {
  const res = await send(frameAddress(version), { signal });
  if (!res.ok) return failWithBody(res);
  return res.text();
}

function KnowledgeStat({ label, value, tone }: { label: string; value: string | number; tone?: "warn" | "ok" }) {
  return (
    <div
      data-testid={`knowledge-stat-${label}`}
      className={cn(
        "rounded-md border bg-background px-2.5 py-2",
        tone === "warn" && "border-red-500/60 bg-red-500/10",
        tone === "ok" && "border-green-500/60",
      )}
    >
      <p className="text-[11px] text-muted-foreground">{label}</p>
      <p className={cn("text-sm font-semibold", tone === "warn" && "text-red-600")}>{value}</p>
    </div>
  );
}

export function KnowledgeScreen() {
  const client = useQueryClient();
  const status = useQuery({
    ...queries.knowledgeStatus(),
    refetchInterval: (q) => pollInterval(q.state.data),
    refetchOnMount: "always",
    refetchOnReconnect: true,
    refetchOnWindowFocus: true,
  });
  useEffect(() => {
    const again = () => void client.invalidateQueries({ queryKey: knowledgeKeys.status });
    const onVisible = () => {
      if (document.visibilityState === "visible") again();
    };
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [client]);
  const rebuild = useMutation({
    mutationFn: api.rebuildKnowledgeGraph,
    onSuccess: async () => {
      await Promise.all([
        client.invalidateQueries({ queryKey: knowledgeKeys.status }),
        client.invalidateQueries({ queryKey: knowledgeKeys.searches }),
      ]);
    },
  });

  const st: Partial<KnowledgeStatus> | undefined = status.data ?? undefined;
  const dirty = st?.dirty === true;
  const ready = st?.weftmap_bin_ready === true;
  const capCount = capNodeCount(st?.last_rebuild_output);
  const updatedAt = typeof st?.graph_updated_at === "string" && st.graph_updated_at !== "" ? st.graph_updated_at : null;

  return (
    <div className="flex h-full min-h-0 w-full flex-col" data-testid="knowledge-screen">
      <header className="flex h-12 shrink-0 items-center gap-3 border-b px-4">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <h1 className="text-sm font-semibold">{k.title}</h1>
            {dirty && (
              <Badge variant="destructive" data-testid="knowledge-dirty-badge">
                {k.needsRebuild}
              </Badge>
            )}
          </div>
          <p className="truncate text-xs text-muted-foreground">{k.subtitle}</p>
        </div>
        <Button
          size="sm"
          variant={dirty ? "default" : "outline"}
          className={cn(dirty && "shadow-md")}
          disabled={rebuild.isPending || !ready}
          onClick={() => rebuild.mutate()}
          data-testid="knowledge-rebuild"
        >
          <RefreshCw className={cn(rebuild.isPending && "animate-spin")} />
          {k.rebuild}
        </Button>
      </header>
      <div className="flex min-h-0 flex-1">
        <aside className="flex w-[320px] shrink-0 flex-col gap-4 overflow-y-auto border-r bg-muted/30 p-3">
          <section className="space-y-2">
            <div className="flex items-center gap-2">
              <h2 className="text-xs font-semibold">{k.status}</h2>
              <Badge variant={ready ? "default" : "secondary"} data-testid="knowledge-helper-badge">
                {ready ? "helper ready" : k.noHelper}
              </Badge>
            </div>
            <div className="grid grid-cols-2 gap-2">
              <KnowledgeStat label={k.memories} value={countOf(st?.brain_page_count)} />
              <KnowledgeStat label={k.documents} value={countOf(st?.exported_doc_count)} />
              <KnowledgeStat label={k.graph} value={st?.graph_available === true ? k.present : k.absent} />
              <KnowledgeStat label={k.sync} value={dirty ? k.syncNeeded : k.upToDate} tone={dirty ? "warn" : "ok"} />
            </div>
            {updatedAt && (
              <p className="text-xs text-muted-foreground" data-testid="knowledge-updated-at">
                {k.lastBuilt}
                {localTime(updatedAt)}
              </p>
            )}
            {dirty && capCount === null && (
              <p className="text-xs text-red-600" data-testid="knowledge-dirty-notice">
                {k.dirtyNotice}
              </p>
            )}
            {status.isError && <p className="break-words text-xs text-red-600">{errorText(status.error)}</p>}
            {rebuild.isError && (
              <pre
                className="max-h-64 overflow-auto whitespace-pre-wrap break-words font-sans text-xs text-red-600"
                data-testid="knowledge-rebuild-error"
              >
                {errorText(rebuild.error)}
              </pre>
            )}
          </section>
          <KnowledgeSearch />
        </aside>
        <GraphFrame status={st} answeredAt={status.dataUpdatedAt} capCount={capCount} />
      </div>
    </div>
  );
}

function KnowledgeSearch() {
  const [text, setText] = useState("");
  const results = useQuery({
    ...queries.knowledgeSearch(text),
    staleTime: 10_000,
  });
  const pages: BrainPage[] = Array.isArray(results.data) ? results.data : [];
  return (
    <section className="flex min-h-0 flex-col gap-2">
      <div className="relative">
        <Search className="pointer-events-none absolute top-1/2 left-2 size-4 -translate-y-1/2 text-muted-foreground" />
        <input
          aria-label={k.search}
          placeholder={k.search}
          className="h-8 w-full rounded-md border bg-background pr-2 pl-8 text-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </div>
      <div className="space-y-2" data-testid="knowledge-results">
        {results.isError && <p className="text-xs text-red-600">{errorText(results.error)}</p>}
        {pages.map((p, i) => {
          const tags = tagChips(p.tags);
          const body = (typeof p.body === "string" && p.body) || (typeof p.timeline === "string" && p.timeline) || k.noBody;
          return (
            <div key={p.id ?? `${p.slug}-${i}`} className="rounded-md border bg-background p-2" data-testid="knowledge-result">
              <div className="flex items-start gap-2">
                <p className="min-w-0 flex-1 break-words text-sm font-medium">{String(p.title ?? "")}</p>
                {typeof p.type === "string" && p.type !== "" && <Badge variant="outline">{p.type}</Badge>}
              </div>
              <p className="mt-1 line-clamp-3 break-words text-xs whitespace-pre-wrap text-muted-foreground">{body}</p>
              {tags.length > 0 && (
                <div className="mt-1 flex flex-wrap gap-1">
                  {tags.map((t) => (
                    <span key={t} className="rounded border px-1.5 text-[10px] text-muted-foreground" data-testid="knowledge-tag">
                      {t}
                    </span>
                  ))}
                </div>
              )}
            </div>
          );
        })}
      </div>
    </section>
  );
}

function GraphFrame({
  status,
  answeredAt,
  capCount,
}: {
  status: Partial<KnowledgeStatus> | undefined;
  answeredAt: number;
  capCount: number | null;
}) {
  const [version, setVersion] = useState<string | null>(null);
  const next = frameVersion(status, version, answeredAt);
  if (next !== version) setVersion(next);
  const [page, setPage] = useState<{ version: string; html?: string; error?: string } | null>(null);
  useEffect(() => {
    if (version === null) return;
    const ctl = new AbortController();
    fetchGraphPage(version, ctl.signal).then(
      (html) => setPage({ version, html }),
      (err: unknown) => {
        if (!ctl.signal.aborted) setPage({ version, error: errorText(err) });
      },
    );
    return () => ctl.abort();
  }, [version]);

  if (capCount !== null && status?.graph_available !== true) {
    return (
      <div className="flex flex-1 items-center justify-center p-8" data-testid="knowledge-cap">
        <p className="max-w-md text-center text-sm text-muted-foreground">{k.capped(capCount)}</p>
      </div>
    );
  }
  if (version === null) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center" data-testid="knowledge-empty">
        <div className="flex size-12 items-center justify-center rounded-lg border bg-muted text-xl">⌘</div>
        <h2 className="text-base font-semibold">{k.emptyTitle}</h2>
        <p className="max-w-md text-sm text-muted-foreground">{k.emptyBody}</p>
      </div>
    );
  }
  const current = page && page.version === version ? page : null;
  if (current?.error !== undefined) {
    return (
      <div className="flex flex-1 items-center justify-center p-8" data-testid="knowledge-frame-error">
        <p className="max-w-lg whitespace-pre-wrap break-words text-sm text-red-600">{current.error}</p>
      </div>
    );
  }
  if (current?.html === undefined) {
    return <div className="flex-1" data-testid="knowledge-frame-loading" />;
  }
  // No allow-same-origin: the page's labels come from agents' pages, and its
  // scripts must run in an opaque origin that can reach neither us nor the daemon.
  return (
    <iframe
      key={version}
      className="min-h-0 flex-1 border-0"
      title="Velmar knowledge graph"
      sandbox="allow-scripts"
      srcDoc={current.html}
      data-testid="knowledge-frame"
    />
  );
}

export default function KnowledgeRoute() {
  return <KnowledgeScreen />;
}
