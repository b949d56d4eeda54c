// The agent's brain pages as one Markdown document: export, edit, import.
// A refetch replaces the text only while it is unedited.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useParams } from "react-router";
import { api } from "@/api/api";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { byteSize } from "./rules";
import { queries } from "@/api/queries";
import { agentKeys } from "@/api/keys";
import { agentKo } from "../strings";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const bodyOf = (v: { body?: unknown } | undefined) => (typeof v?.body === "string" ? v.body : "");

export default function MemoryMirrorTab() {
  const { id = "" } = useParams();
  const qc = useQueryClient();
  const options = queries.brainMarkdown(id);
  const { queryKey: key } = options;
  const query = useQuery({ ...options, staleTime: 0 });
  const [text, setText] = useState("");
  const [status, setStatus] = useState("");
  // The body the text last took: a new body replaces the text only while it is unedited.
  const [loaded, setLoaded] = useState<string | undefined>(undefined);
  const body = query.data === undefined ? undefined : bodyOf(query.data);
  if (body !== undefined && body !== loaded) {
    if (loaded === undefined || text === loaded) setText(body);
    setLoaded(body);
  }

  useEffect(() => {
    if (!status) return;
    const t = setTimeout(() => setStatus(""), 2000);
    return () => clearTimeout(t);
  }, [status]);

  const save = useMutation({
    mutationFn: () => api.saveAgentBrainMarkdown(id, text),
    onSuccess: (a) => {
      setLoaded(bodyOf(a));
      setText(bodyOf(a));
      qc.setQueryData(key, a);
      void qc.invalidateQueries({ queryKey: agentKeys.brainPages(id) });
      setStatus(agentKo.memory.saved(Number(a.imported_count) || 0));
    },
  });

  const reexport = async () => {
    const before = loaded;
    const r = await query.refetch();
    // The button takes a changed document even over edits; the same one keeps them.
    if (r.data !== undefined && bodyOf(r.data) !== before) {
      setLoaded(bodyOf(r.data));
      setText(bodyOf(r.data));
    }
  };

  const path = typeof query.data?.path === "string" ? query.data.path : "";
  return (
    <div data-testid="agent-memory" className="flex h-full flex-col gap-3 overflow-y-auto px-6 py-4">
      <div className="flex flex-wrap items-start gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <h2 className="text-lg font-semibold">{agentKo.memory.title}</h2>
            <Badge variant="outline">Markdown mirror</Badge>
          </div>
          <p className="text-sm text-muted-foreground">{agentKo.memory.intro}</p>
          {path && (
            <p data-testid="memory-path" className="select-all font-mono text-xs text-muted-foreground">
              {path}
            </p>
          )}
        </div>
        <div className="flex items-center gap-2">
          <span data-testid="memory-status" className="text-xs text-emerald-600">
            {status}
          </span>
          <Button
            variant="outline"
            size="sm"
            data-testid="memory-reexport"
            disabled={query.isFetching || save.isPending}
            onClick={() => void reexport()}
          >
            {agentKo.memory.exportAgain}
          </Button>
          <Button size="sm" data-testid="memory-save" disabled={save.isPending || text === loaded} onClick={() => save.mutate()}>
            {save.isPending ? agentKo.memory.saving : agentKo.memory.save}
          </Button>
        </div>
      </div>
      {query.isPending ? (
        <p className="text-sm text-muted-foreground">{agentKo.memory.exporting}</p>
      ) : query.isError ? (
        <p className="text-sm text-destructive">
          {agentKo.memory.loadFailed}
          {errText(query.error)}
        </p>
      ) : (
        <div className="flex flex-col rounded-lg border" style={{ height: "max(420px, calc(100vh - 230px))" }}>
          <div className="flex items-center border-b px-3 py-1.5 text-xs">
            <span className="font-mono">memory.md</span>
            <span className="ml-auto text-muted-foreground">{byteSize(text)}B</span>
          </div>
          <textarea
            data-testid="memory-editor"
            spellCheck={false}
            className="min-h-0 flex-1 resize-none bg-background p-3 font-mono text-sm outline-none"
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
        </div>
      )}
      {save.isError && (
        <p className="text-sm text-destructive">
          {agentKo.memory.saveFailed}
          {errText(save.error)}
        </p>
      )}
    </div>
  );
}
