// The agent's and the shared brain pages: search, pick, edit tags,
// confidence and body, delete.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "@/api/api";
import type { BrainPage } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { confidenceText, parseConfidence, parseTags, tagsText } from "./rules";
import { queries } from "@/api/queries";
import { agentKeys } from "@/api/keys";
import { agentKo } from "../strings";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const str = (v: unknown) => (typeof v === "string" ? v : "");

function BinIcon() {
  return (
    <svg viewBox="0 0 16 16" className="size-4" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden>
      <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4" />
    </svg>
  );
}

export function BrainPageEditor({ agentId }: { agentId: string }) {
  const qc = useQueryClient();
  const [search, setSearch] = useState("");
  const [selectedSlug, setSelectedSlug] = useState("");
  const [body, setBody] = useState("");
  const [tags, setTags] = useState("");
  const [confidence, setConfidence] = useState("1");
  const options = queries.brainPages(agentId, search);
  const { queryKey: key } = options;
  const pages = useQuery({ ...options, staleTime: 10_000 });
  const list = (Array.isArray(pages.data) ? pages.data : []).filter((p): p is BrainPage => typeof p === "object" && p !== null);
  const page = list.find((p) => p.slug === selectedSlug) ?? list[0];
  const pageSlug = page?.slug ?? "";

  // Only a change of the selected page (by slug) reloads the fields.
  const [loadedSlug, setLoadedSlug] = useState<string | null>(null);
  if (loadedSlug !== pageSlug) {
    setLoadedSlug(pageSlug);
    setBody(str(page?.body));
    setTags(tagsText(page?.tags));
    setConfidence(page ? confidenceText(page.confidence) : "1");
  }

  const save = useMutation({
    mutationFn: (p: BrainPage) =>
      api.updateBrainPage(p.slug, { body, tags: parseTags(tags), confidence: parseConfidence(confidence, p.confidence) }),
    onSuccess: (updated) =>
      qc.setQueryData(key, (old) => (Array.isArray(old) ? old.map((p) => (p.slug === updated.slug ? updated : p)) : old)),
  });
  const remove = useMutation({
    mutationFn: (slug: string) => api.deleteBrainPage(slug),
    onSuccess: () => {
      setSelectedSlug("");
      void qc.invalidateQueries({ queryKey: agentKeys.brainPages(agentId) });
    },
  });
  const failure = save.error ?? remove.error;

  return (
    <section data-testid="brain-editor" className="flex flex-col gap-2">
      <h3 className="text-sm font-semibold">{agentKo.brain.title}</h3>
      <p className="text-xs text-muted-foreground">{agentKo.brain.intro}</p>
      <label className="flex items-center gap-2 text-sm">
        {agentKo.brain.search}
        <input
          data-testid="brain-search"
          className="flex-1 rounded-md border bg-background px-2 py-1 text-sm"
          placeholder={agentKo.brain.searchPlaceholder}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </label>
      <div className="flex min-h-[320px] gap-3">
        <div className="flex w-64 shrink-0 flex-col gap-1 overflow-y-auto rounded-lg border p-2">
          <div className="flex items-center text-xs text-muted-foreground">
            {agentKo.brain.count}
            {list.length}
            {pages.isFetching && !pages.isPending && <span className="ml-auto">{agentKo.brain.refreshing}</span>}
          </div>
          {list.length === 0 && <p className="text-xs text-muted-foreground">{agentKo.brain.empty}</p>}
          {list.map((p) => (
            <button
              key={p.slug}
              type="button"
              data-testid="brain-row"
              className={cn(
                "flex flex-col items-start rounded-md px-2 py-1 text-left",
                p.slug === pageSlug ? "bg-secondary" : "hover:bg-muted",
              )}
              onClick={() => setSelectedSlug(p.slug)}
            >
              <span className="flex items-center gap-1 text-sm">
                {str(p.title)}
                {str(p.type) && <Badge variant="outline">{str(p.type)}</Badge>}
              </span>
              <span className="text-xs text-muted-foreground">
                {p.owner_agent_id ? "agent" : "global"} · {tagsText(p.tags) || agentKo.brain.noTags}
              </span>
            </button>
          ))}
        </div>
        {!page ? (
          <p className="flex-1 text-sm text-muted-foreground">{agentKo.brain.nothingSelected}</p>
        ) : (
          <div className="flex min-w-0 flex-1 flex-col gap-2">
            <div className="flex items-center gap-2">
              <span className="font-medium">{str(page.title)}</span>
              <span className="font-mono text-xs text-muted-foreground">{page.slug}</span>
              <Button
                size="sm"
                className="ml-auto"
                data-testid="brain-save"
                disabled={save.isPending}
                onClick={() => save.mutate(page)}
              >
                {save.isPending ? agentKo.brain.saving : agentKo.brain.save}
              </Button>
              <Button
                size="icon-sm"
                variant="ghost"
                title={agentKo.brain.delete}
                disabled={remove.isPending}
                onClick={() => {
                  if (window.confirm(agentKo.brain.confirmDelete(str(page.title)))) remove.mutate(page.slug);
                }}
              >
                <BinIcon />
              </Button>
            </div>
            <label className="text-xs text-muted-foreground">
              {agentKo.brain.tags}
              <input
                className="mt-1 w-full rounded-md border bg-background px-2 py-1 text-sm text-foreground"
                placeholder="comma, separated, tags"
                value={tags}
                onChange={(e) => setTags(e.target.value)}
              />
            </label>
            <label className="text-xs text-muted-foreground">
              {agentKo.brain.confidence}
              <input
                inputMode="decimal"
                className="mt-1 w-24 rounded-md border bg-background px-2 py-1 text-sm text-foreground"
                value={confidence}
                onChange={(e) => setConfidence(e.target.value)}
              />
            </label>
            <label className="text-xs text-muted-foreground">
              {agentKo.brain.facts}
              <textarea
                className="mt-1 h-40 w-full rounded-md border bg-background p-2 font-mono text-sm text-foreground"
                value={body}
                onChange={(e) => setBody(e.target.value)}
              />
            </label>
            <div className="text-xs text-muted-foreground">{agentKo.brain.timeline}</div>
            <pre className="max-h-40 overflow-y-auto whitespace-pre-wrap rounded-md bg-muted p-2 text-xs">
              {str(page.timeline) || agentKo.brain.emptyTimeline}
            </pre>
            {failure && (
              <p className="text-xs text-destructive">
                {agentKo.brain.failed}
                {errText(failure)}
              </p>
            )}
          </div>
        )}
      </div>
    </section>
  );
}
