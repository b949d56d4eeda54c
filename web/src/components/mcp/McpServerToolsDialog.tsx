// One MCP server's tools in a modal: the raw name, the name offered to agents
// and the description.
import { useQuery } from "@tanstack/react-query";
import { api } from "@/api/api";
import { Badge } from "@/components/ui/badge";

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function McpServerToolsDialog(props: { serverName: string; open: boolean; onOpenChange: (open: boolean) => void }) {
  const servers = useQuery({ queryKey: ["mcp"], queryFn: api.listMCP, staleTime: 60_000, enabled: props.open });
  if (!props.open) return null;
  const server = (Array.isArray(servers.data) ? servers.data : []).find((s) => s?.server === props.serverName);
  const tools = Array.isArray(server?.tools) ? server.tools : [];
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-6"
      onClick={() => props.onOpenChange(false)}
    >
      <div
        role="dialog"
        data-testid="mcp-tools-dialog"
        className="flex w-full max-w-xl flex-col gap-3 rounded-lg border bg-background p-5 shadow-lg"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-center gap-2">
          <h2 className="font-mono font-semibold">{props.serverName}</h2>
          <Badge variant="secondary">{tools.length} 도구</Badge>
          <button
            type="button"
            title="닫기"
            className="ml-auto px-1 text-muted-foreground"
            onClick={() => props.onOpenChange(false)}
          >
            ×
          </button>
        </div>
        {tools.length === 0 ? (
          <p className="text-sm text-muted-foreground">이 서버는 도구를 노출하지 않습니다.</p>
        ) : (
          <ul className="flex max-h-[60vh] flex-col gap-2 overflow-y-auto">
            {tools.map((t, i) => (
              <li key={`${str(t.name)}-${i}`} className="text-sm">
                <div className="font-mono">{str(t.raw_name)}</div>
                <div className="font-mono text-xs text-muted-foreground">{str(t.name)}</div>
                <p className="text-xs">{str(t.description)}</p>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
