// Section "대화기록": the message-trace switches and the traced runs of one agent.
import { useQuery } from "@tanstack/react-query";
import { useMemo, useState, type ReactNode } from "react";
import type { Agent } from "@/api/types";
import { Button } from "@/components/ui/button";
import { buildSettingsBody, isRecord } from "@/lib/settingsSave";
import { cn } from "@/lib/utils";
import { cardClass, ErrorLine, inputClass, SettingsSection, Switch, useSaveSettings, useSettings } from "./parts";
import { s } from "./strings";
import { clampPreview, count, PREVIEW_MAX, PREVIEW_MIN, previewShown, tracedRuns, type TracedRun } from "./traceRules";
import { queries } from "@/api/queries";

export const TRACE_POLL_MS = 5_000;

function Collapsible({ summary, className, children }: { summary: ReactNode; className?: string; children: () => ReactNode }) {
  // The body is built only while open: a run's raw request can be megabytes.
  const [open, setOpen] = useState(false);
  return (
    <div className={className}>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="flex w-full items-start gap-1.5 text-left"
      >
        <span className="mt-0.5 w-3 shrink-0 text-[10px] text-muted-foreground">{open ? "▾" : "▸"}</span>
        <span className="min-w-0 flex-1">{summary}</span>
      </button>
      {open ? <div className="mt-2 pl-4">{children()}</div> : null}
    </div>
  );
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

function MessageTraceRun({ item, agentName }: { item: TracedRun; agentName: string }) {
  const { run, breakdown: b, traces } = item;
  const started = new Date(text(run.started_at));
  const facts: string[] = [];
  if (b.request_count) facts.push(s.history.requests(count(b.request_count)));
  if (b.request_total_tokens) facts.push(s.history.tokens(count(b.request_total_tokens)));
  if (b.stdin_bytes) facts.push(s.history.stdin(count(b.stdin_bytes)));
  if (b.handoff_bytes) facts.push(s.history.handoff(count(b.handoff_bytes)));
  if (b.brain_context_bytes) facts.push(s.history.memory(count(b.brain_context_bytes)));
  if (b.rotation_reason) facts.push(s.history.rotation(text(b.rotation_reason)));
  const line = text(run.input) || text(run.output) || text(run.error) || s.history.empty;
  return (
    <Collapsible
      className="rounded-md border p-2"
      summary={
        <span data-testid="trace-run" className="flex min-w-0 flex-col gap-0.5">
          <span className="flex flex-wrap items-center gap-2 text-xs">
            <span className="font-mono">{text(run.id).slice(0, 8)}</span>
            <span>{agentName || text(run.agent_id).slice(0, 8)}</span>
            <span className="text-muted-foreground">{s.history.status[text(run.status)] ?? ""}</span>
            <span className="text-muted-foreground">
              {Number.isNaN(started.getTime()) ? "" : started.toLocaleString("ko-KR")}
            </span>
            <span className="text-muted-foreground">
              {s.history.input}
              {count(run.input_tokens)}
              {s.history.output}
              {count(run.output_tokens)}
            </span>
          </span>
          <span className="truncate text-xs text-muted-foreground">{line}</span>
        </span>
      }
    >
      {() => (
        <div className="flex flex-col gap-2">
          {facts.length > 0 ? <p className="text-xs text-muted-foreground">{facts.join(" · ")}</p> : null}
          {traces.map((t, i) => (
            <div key={i} data-testid="trace" className="flex flex-col gap-1.5 rounded-md border bg-background p-2">
              <div className="flex flex-wrap items-center gap-2 text-xs">
                <span className="rounded bg-secondary px-1.5 py-0.5">{text(t.kind)}</span>
                {t.provider ? <span>{s.history.provider + text(t.provider)}</span> : null}
                {t.model ? <span>{s.history.model + text(t.model)}</span> : null}
                {t.raw_stored === true ? (
                  <span className="rounded bg-destructive/15 px-1.5 py-0.5 text-destructive">raw</span>
                ) : null}
              </div>
              {(Array.isArray(t.segments) ? t.segments.filter(isRecord) : []).map((seg, j) => (
                <Collapsible
                  key={j}
                  summary={
                    <span data-testid="trace-segment" className="flex flex-wrap gap-2 text-xs">
                      <span className="font-medium">{text(seg.layer)}</span>
                      {seg.role ? <span>{text(seg.role)}</span> : null}
                      {seg.type ? <span>{text(seg.type)}</span> : null}
                      <span className="text-muted-foreground">{s.history.segmentSize(count(seg.tokens), count(seg.bytes))}</span>
                    </span>
                  }
                >
                  {() => (
                    <pre className="max-h-48 overflow-auto whitespace-pre-wrap break-words rounded bg-muted p-2 font-mono text-[11px]">
                      {text(seg.raw) || text(seg.preview) || s.history.noPreview}
                    </pre>
                  )}
                </Collapsible>
              ))}
              {typeof t.raw === "string" && t.raw !== "" ? (
                <Collapsible summary={<span className="text-xs text-destructive">{s.history.rawRequest}</span>}>
                  {() => (
                    <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words rounded bg-destructive/5 p-2 font-mono text-[11px]">
                      {t.raw}
                    </pre>
                  )}
                </Collapsible>
              ) : null}
            </div>
          ))}
        </div>
      )}
    </Collapsible>
  );
}

export function ConversationHistorySettings() {
  const { data } = useSettings();
  const [previewText, setPreviewText] = useState<string | null>(null);
  const save = useSaveSettings(() => setPreviewText(null));
  const tracing = data?.message_trace_enabled === true;
  const raw = data?.message_trace_store_raw === true;
  const [picked, setPicked] = useState("");

  const agentsQ = useQuery(queries.conversationAgents());
  const agents: Agent[] = (agentsQ.data ?? []).filter((a) => isRecord(a) && typeof a.id === "string");
  const chosen = agents.find((a) => a.id === picked) ?? agents[0];
  const runsQ = useQuery({
    ...queries.conversationRuns(chosen?.id ?? ""),
    enabled: chosen !== undefined,
    refetchInterval: tracing ? TRACE_POLL_MS : false,
  });
  const traced = useMemo(() => tracedRuns(runsQ.data ?? []), [runsQ.data]);
  const names = new Map(agents.map((a) => [a.id, text(a.name)]));

  const saveField = (changes: Record<string, unknown>) => save.mutate(buildSettingsBody(data, changes));
  const apply = () => {
    const n = clampPreview(previewText ?? String(previewShown(data?.message_trace_preview_chars)));
    setPreviewText(String(n));
    saveField({ message_trace_preview_chars: n });
  };

  let body: ReactNode;
  if (!chosen) body = <p className="text-xs text-muted-foreground">{s.history.noAgent}</p>;
  else if (runsQ.isPending) body = <p className="text-xs text-muted-foreground">{s.history.loading}</p>;
  else if (traced.length === 0) body = <p className="text-xs text-muted-foreground">{s.history.none}</p>;
  else
    body = (
      <div className="flex flex-col gap-2">
        {traced.map((t) => (
          <MessageTraceRun key={t.run.id} item={t} agentName={names.get(t.run.agent_id) ?? ""} />
        ))}
      </div>
    );

  return (
    <SettingsSection title={s.history.title} subtitle={s.history.subtitle}>
      <div className={cn(cardClass, "flex max-w-3xl flex-col gap-3")}>
        <div className="flex items-start justify-between gap-4">
          <div>
            <p className="text-sm font-medium">{s.history.traceTitle}</p>
            <p className="text-xs text-muted-foreground">{s.history.traceText}</p>
          </div>
          <Switch
            checked={tracing}
            label={s.history.traceToggle}
            disabled={save.isPending}
            onChange={() => saveField({ message_trace_enabled: !tracing })}
          />
        </div>
        <hr />
        <div className="flex items-start justify-between gap-4">
          <div>
            <p className="text-sm font-medium">{s.history.rawTitle}</p>
            <p className="text-xs text-muted-foreground">{s.history.rawText}</p>
          </div>
          <Switch
            checked={raw}
            label={s.history.rawToggle}
            disabled={!tracing || save.isPending}
            onChange={() => saveField({ message_trace_store_raw: !raw })}
          />
        </div>
        <div className="flex flex-col gap-1.5">
          <span className="text-xs">{s.history.preview}</span>
          <div className="flex gap-2">
            <input
              data-testid="preview-chars"
              type="number"
              min={PREVIEW_MIN}
              max={PREVIEW_MAX}
              disabled={!tracing}
              value={previewText ?? String(previewShown(data?.message_trace_preview_chars))}
              onChange={(e) => setPreviewText(e.target.value)}
              className={cn(inputClass, "w-32")}
            />
            <Button variant="outline" disabled={!tracing || save.isPending} onClick={apply}>
              {s.history.apply}
            </Button>
          </div>
        </div>
        <ErrorLine prefix={s.history.failed} error={save.error} />
      </div>
      <div className={cn(cardClass, "flex max-w-3xl flex-col gap-3")}>
        <div>
          <p className="text-sm font-medium">{s.history.recentTitle}</p>
          <p className="text-xs text-muted-foreground">{s.history.recentText}</p>
        </div>
        <div className="flex gap-2">
          <select
            aria-label={s.history.agent}
            value={chosen?.id ?? ""}
            onChange={(e) => setPicked(e.target.value)}
            className={cn(inputClass, "w-64")}
          >
            {agents.length === 0 ? <option value="">{s.history.noAgents}</option> : null}
            {agents.map((a) => (
              <option key={a.id} value={a.id}>
                {text(a.name) || a.id}
              </option>
            ))}
          </select>
          <Button variant="outline" disabled={!chosen || runsQ.isFetching} onClick={() => void runsQ.refetch()}>
            {s.history.refresh}
          </Button>
        </div>
        {body}
      </div>
    </SettingsSection>
  );
}
