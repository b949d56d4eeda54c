// The tools one configured MCP server exposes, as the daemon lists them.
import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { Badge } from "@/components/ui/badge";
import { toolsOf } from "./mcpRules";
import { mcpServersQuery } from "@/api/sharedQueries";
import { Clip } from "@/components/ui/clip";
import { ko } from "@/strings/ko";

export function McpServerToolsDialog(props: { serverName: string; open: boolean; onOpenChange: (open: boolean) => void }) {
  const { serverName, open, onOpenChange } = props;
  const servers = useQuery({ ...mcpServersQuery, enabled: open });
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onOpenChange(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onOpenChange]);
  if (!open) return null;
  const server = (servers.data ?? []).find((x) => x.server === serverName);
  const tools = toolsOf(server);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4" onClick={() => onOpenChange(false)}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={serverName}
        data-testid="mcp-tools-dialog"
        className="flex max-h-[80vh] w-full max-w-lg flex-col rounded-lg border bg-background p-5 shadow-xl"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="mb-3 flex items-center gap-2">
          <h2 className="min-w-0 font-mono text-base font-semibold">
            <Clip text={serverName} />
          </h2>
          <Badge variant="secondary">{ko.mcpTools.count(tools.length)}</Badge>
          <button
            type="button"
            aria-label={ko.dialog.close}
            className="ml-auto rounded px-2 text-muted-foreground hover:bg-muted"
            onClick={() => onOpenChange(false)}
          >
            ✕
          </button>
        </div>
        <div className="min-h-0 flex-1 space-y-2 overflow-y-auto">
          {tools.length === 0 ? (
            <p className="text-sm text-muted-foreground">{ko.mcpTools.none}</p>
          ) : (
            tools.map((t) => (
              <div key={t.name} className="rounded-md border p-2" data-testid="mcp-tool">
                <div className="flex flex-wrap items-baseline gap-2">
                  <span className="font-mono text-sm font-medium">{t.raw_name}</span>
                  <span className="font-mono text-xs text-muted-foreground">{t.name}</span>
                </div>
                {t.description && (
                  <p className="mt-1 whitespace-pre-wrap break-words text-xs text-muted-foreground">{t.description}</p>
                )}
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
