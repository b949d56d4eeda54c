// Settings section "connectors": the daemon's MCP presets and the servers of
// mcp.json, with their environment and tools.
import { useEffect, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "@/api/api";
import { failWithBody, path, send } from "@/api/http";
import type { MCPPreset, MCPServerInfo } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { McpServerToolsDialog } from "@/components/mcp/McpServerToolsDialog";
import { mcpKeys } from "@/api/keys";
import { mcpPresetsQuery, mcpServersQuery } from "@/api/sharedQueries";
import { envKeysOf, needsEnvOf, toolsOf } from "@/components/mcp/mcpRules";
import { cn } from "@/lib/utils";
import { customServers, errorText, parseEnvText, presetEnvBody, splitArgs } from "./connectorRules";
import { Clip } from "@/components/ui/clip";
import { ko } from "@/strings/ko";
import { connectorsKo as t } from "./strings";

const inputClass =
  "h-8 w-full rounded-md border bg-background px-2.5 text-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:opacity-50";
const areaClass =
  "w-full rounded-md border bg-background px-2.5 py-1.5 font-mono text-xs outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50";

/** DELETE with the daemon's message kept, so a failed removal can say why. */
async function deleteServer(name: string): Promise<void> {
  const res = await send(path`/mcp/servers/${name}`, { method: "DELETE" });
  if (!res.ok) return failWithBody(res);
  void res.body?.cancel().catch(() => undefined);
}

function useInvalidateMcp() {
  const client = useQueryClient();
  return () => client.invalidateQueries({ queryKey: mcpKeys.servers });
}

/** One mutation per kind, with the id of the row it runs for. */
function useRowMutation<A>(fn: (name: string, arg: A) => Promise<unknown>, onDone?: (answer: unknown, name: string) => void) {
  const invalidate = useInvalidateMcp();
  return useMutation({
    mutationFn: ({ name, arg }: { name: string; arg: A }) => fn(name, arg),
    onSuccess: async (answer, v) => {
      onDone?.(answer, v.name);
      await invalidate();
    },
  });
}

export function ConnectorsSettings() {
  const presets = useQuery(mcpPresetsQuery);
  const servers = useQuery(mcpServersQuery);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const [toolsFor, setToolsFor] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const toggle = (id: string) => setExpanded((e) => ({ ...e, [id]: !e[id] }));

  const activate = useRowMutation<null>(
    (name) => api.addMCPServer({ preset: name }),
    (answer, name) => {
      const server = (answer as { server?: unknown } | null)?.server;
      const id = typeof server === "string" && server !== "" ? server : name;
      setExpanded((e) => ({ ...e, [id]: true }));
    },
  );
  const remove = useRowMutation<null>((name) => deleteServer(name));

  const presetList = Array.isArray(presets.data) ? presets.data : [];
  const serverList = Array.isArray(servers.data) ? servers.data : [];
  const byName = new Map(serverList.map((s) => [s.server, s]));
  const custom = customServers(presetList, serverList);
  const removing = remove.isPending ? remove.variables?.name : undefined;
  const removeRow = (name: string) => remove.mutate({ name, arg: null });

  return (
    <div className="flex max-w-[48rem] flex-col gap-6" data-testid="connectors-settings">
      <div>
        <h2 className="text-lg font-semibold">{t.title}</h2>
        <p className="mt-1 text-sm text-muted-foreground">{t.intro}</p>
      </div>

      <section className="space-y-2" data-testid="connectors-presets">
        <div className="flex items-center gap-2">
          <h3 className="text-sm font-semibold">{t.presets}</h3>
          <Badge variant="secondary">{presetList.length}</Badge>
        </div>
        {presets.isPending ? (
          <p className="text-sm text-muted-foreground">{t.loading}</p>
        ) : (
          presetList.map((p) => (
            <PresetConnectorRow
              key={p.id}
              preset={p}
              live={byName.get(p.id)}
              expanded={!!expanded[p.id]}
              onToggle={() => toggle(p.id)}
              onTools={() => setToolsFor(p.id)}
              activating={activate.isPending && activate.variables?.name === p.id}
              onActivate={() => activate.mutate({ name: p.id, arg: null })}
              removing={removing === p.id}
              onRemove={() => removeRow(p.id)}
              removeError={remove.isError && remove.variables?.name === p.id ? remove.error : null}
            />
          ))
        )}
        {presets.isError && <p className="text-sm text-red-500">{errorText(presets.error)}</p>}
        {activate.isError && (
          <p className="whitespace-pre-wrap break-words text-sm text-red-500" role="alert">
            {t.activateFailed}
            {errorText(activate.error)}
          </p>
        )}
      </section>

      <section className="space-y-2" data-testid="connectors-custom">
        <div className="flex items-center gap-2">
          <h3 className="text-sm font-semibold">{t.custom}</h3>
          <Badge variant="secondary">{custom.length}</Badge>
          <Button size="sm" variant="outline" className="ml-auto" onClick={() => setAdding(true)}>
            {t.addDirect}
          </Button>
        </div>
        {custom.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t.noCustom}</p>
        ) : (
          custom.map((srv) => (
            <CustomConnectorRow
              key={srv.server}
              server={srv}
              expanded={!!expanded[srv.server]}
              onToggle={() => toggle(srv.server)}
              onTools={() => setToolsFor(srv.server)}
              removing={removing === srv.server}
              onRemove={() => removeRow(srv.server)}
              removeError={remove.isError && remove.variables?.name === srv.server ? remove.error : null}
            />
          ))
        )}
      </section>

      <McpServerToolsDialog
        serverName={toolsFor ?? ""}
        open={toolsFor !== null}
        onOpenChange={(open) => {
          if (!open) setToolsFor(null);
        }}
      />
      <AddConnectorDialog open={adding} onClose={() => setAdding(false)} />
    </div>
  );
}

function RemoveError({ error }: { error: unknown }) {
  if (!error) return null;
  return (
    <p className="mt-1 whitespace-pre-wrap break-words text-xs text-red-500" role="alert">
      {t.removeFailed}
      {errorText(error)}
    </p>
  );
}

function PresetConnectorRow(props: {
  preset: MCPPreset;
  live: MCPServerInfo | undefined;
  expanded: boolean;
  onToggle: () => void;
  onTools: () => void;
  activating: boolean;
  onActivate: () => void;
  removing: boolean;
  onRemove: () => void;
  removeError: unknown;
}) {
  const { preset, live } = props;
  const active = live !== undefined;
  const needs = needsEnvOf(preset);
  const homepage = typeof preset.homepage === "string" && /^https?:\/\//i.test(preset.homepage) ? preset.homepage : "";
  return (
    <div
      data-testid={`preset-row-${preset.id}`}
      data-active={active ? "true" : "false"}
      className={cn("rounded-lg border p-3", active && "border-primary/50 bg-primary/5")}
    >
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            {active && <span className="text-primary">✓</span>}
            <span className="text-sm font-medium">{preset.label}</span>
            {active && <Badge variant="secondary">{ko.mcpTools.count(toolsOf(live).length)}</Badge>}
            {needs.length > 0 && <Badge variant="outline">{t.needsEnv}</Badge>}
          </div>
          <p className="truncate text-xs text-muted-foreground" title={preset.description}>
            {preset.description}
          </p>
        </div>
        <div className="flex shrink-0 items-center gap-1.5">
          {active ? (
            <>
              {needs.length > 0 && (
                <Button size="sm" variant="outline" onClick={props.onToggle} aria-expanded={props.expanded}>
                  {t.token}
                  {props.expanded ? "▴" : "▾"}
                </Button>
              )}
              <Button size="sm" variant="outline" onClick={props.onTools}>
                {t.tools}
              </Button>
              <Button size="sm" variant="outline" disabled={props.removing} onClick={props.onRemove}>
                {props.removing ? t.removing : t.remove}
              </Button>
            </>
          ) : (
            <Button size="sm" disabled={props.activating} onClick={props.onActivate}>
              {props.activating ? t.activating : t.activate}
            </Button>
          )}
          {homepage && (
            <a
              href={homepage}
              target="_blank"
              rel="noopener noreferrer"
              referrerPolicy="no-referrer"
              className="px-1 text-sm text-muted-foreground hover:text-foreground"
              aria-label={`${preset.label} homepage`}
            >
              ↗
            </a>
          )}
        </div>
      </div>
      <RemoveError error={props.removeError} />
      {active && props.expanded && needs.length > 0 && <PresetEnvEditor name={preset.id} keys={needs} stored={envKeysOf(live)} />}
    </div>
  );
}

function PresetEnvEditor({ name, keys, stored }: { name: string; keys: string[]; stored: string[] }) {
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [changing, setChanging] = useState<Record<string, boolean>>({});
  const invalidate = useInvalidateMcp();
  const save = useMutation({
    mutationFn: (env: Record<string, string>) => api.updateMCPServerEnv(name, env),
    onSuccess: async () => {
      setTyped({});
      setChanging({});
      await invalidate();
    },
  });
  // A new stored key list drops what was typed against the old one.
  const storedText = stored.join("\n");
  const [seen, setSeen] = useState(storedText);
  if (seen !== storedText) {
    setSeen(storedText);
    setTyped({});
    setChanging({});
  }
  const storedSet = new Set(stored);
  const canSave = Object.values(typed).some((v) => v.trim() !== "");
  return (
    <div className="mt-3 space-y-2 border-t pt-3" data-testid={`preset-env-${name}`}>
      {keys.map((key) => {
        const isStored = storedSet.has(key);
        return (
          <div key={key} className="space-y-1">
            <label className="block font-mono text-xs" htmlFor={`env-${name}-${key}`}>
              {key}
            </label>
            {isStored && !changing[key] ? (
              <div className="flex items-center gap-2 rounded-md border bg-muted/40 px-2.5 py-1 text-xs">
                <span className="text-green-600">{t.stored}</span>
                <button
                  type="button"
                  className="ml-auto rounded px-1.5 text-xs text-muted-foreground hover:bg-muted"
                  onClick={() => setChanging((c) => ({ ...c, [key]: true }))}
                >
                  {t.change}
                </button>
              </div>
            ) : (
              <input
                id={`env-${name}-${key}`}
                type="password"
                autoComplete="off"
                autoFocus={isStored}
                className={inputClass}
                placeholder={isStored ? t.newValue : t.tokenPlaceholder}
                value={typed[key] ?? ""}
                onChange={(e) => setTyped((t) => ({ ...t, [key]: e.target.value }))}
              />
            )}
          </div>
        );
      })}
      {save.isError && (
        <p className="whitespace-pre-wrap break-words text-xs text-red-500">
          {t.saveFailed}
          {errorText(save.error)}
        </p>
      )}
      <div className="flex items-center gap-2">
        <Button size="sm" disabled={!canSave || save.isPending} onClick={() => save.mutate(presetEnvBody(stored, typed))}>
          {save.isPending ? t.saving : t.save}
        </Button>
        <span className="text-xs text-muted-foreground">{t.presetSaveNote}</span>
      </div>
    </div>
  );
}

function CustomConnectorRow(props: {
  server: MCPServerInfo;
  expanded: boolean;
  onToggle: () => void;
  onTools: () => void;
  removing: boolean;
  onRemove: () => void;
  removeError: unknown;
}) {
  const { server } = props;
  return (
    <div data-testid={`custom-row-${server.server}`} className="rounded-lg border border-primary/50 bg-primary/5 p-3">
      <div className="flex items-center gap-2">
        <span className="text-primary">✓</span>
        <Clip className="font-mono text-sm font-medium" text={server.server} />
        <Badge variant="secondary">{ko.mcpTools.count(toolsOf(server).length)}</Badge>
        <div className="ml-auto flex shrink-0 items-center gap-1.5">
          <Button size="sm" variant="outline" onClick={props.onToggle} aria-expanded={props.expanded}>
            {t.env}
            {props.expanded ? "▴" : "▾"}
          </Button>
          <Button size="sm" variant="outline" onClick={props.onTools}>
            {t.tools}
          </Button>
          <Button size="sm" variant="outline" disabled={props.removing} onClick={props.onRemove}>
            {props.removing ? t.removing : t.remove}
          </Button>
        </div>
      </div>
      <RemoveError error={props.removeError} />
      {props.expanded && <CustomEnvEditor name={server.server} stored={envKeysOf(server)} />}
    </div>
  );
}

export function CustomEnvEditor({ name, stored }: { name: string; stored: string[] }) {
  const [editing, setEditing] = useState(stored.length === 0);
  const [text, setText] = useState("");
  const invalidate = useInvalidateMcp();
  const save = useMutation({
    // The parsed map becomes the whole environment: keys left out go.
    mutationFn: (env: Record<string, string>) => api.updateMCPServerEnv(name, env),
    onSuccess: () => invalidate(),
  });
  const storedText = stored.join("\n");
  const [seen, setSeen] = useState(storedText);
  if (seen !== storedText) {
    setSeen(storedText);
    setEditing(storedText === "");
    setText("");
  }
  if (!editing) {
    return (
      <div className="mt-3 flex flex-wrap items-center gap-1.5 border-t pt-3 text-xs" data-testid={`custom-env-${name}`}>
        <span className="text-muted-foreground">{t.storedKeys(stored.length)}</span>
        {stored.map((k) => (
          <Badge key={k} variant="outline" className="font-mono" data-testid="stored-key">
            ✓ {k}
          </Badge>
        ))}
        <button
          type="button"
          className="ml-auto rounded px-1.5 text-muted-foreground hover:bg-muted"
          onClick={() => setEditing(true)}
        >
          {t.change}
        </button>
      </div>
    );
  }
  return (
    <div className="mt-3 space-y-2 border-t pt-3" data-testid={`custom-env-${name}`}>
      <label className="block text-xs" htmlFor={`custom-env-text-${name}`}>
        {t.envLines}
      </label>
      <textarea
        id={`custom-env-text-${name}`}
        className={cn(areaClass, "min-h-[80px]")}
        placeholder={"API_TOKEN=abc\nDEBUG=1"}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      {save.isError && (
        <p className="whitespace-pre-wrap break-words text-xs text-red-500">
          {t.saveFailed}
          {errorText(save.error)}
        </p>
      )}
      <div className="flex items-center gap-2">
        <Button size="sm" disabled={text.trim() === "" || save.isPending} onClick={() => save.mutate(parseEnvText(text))}>
          {save.isPending ? t.saving : t.save}
        </Button>
        {stored.length > 0 && (
          <Button
            size="sm"
            variant="outline"
            onClick={() => {
              setEditing(false);
              setText("");
            }}
          >
            {t.cancel}
          </Button>
        )}
        <span className="text-xs text-muted-foreground">{t.customSaveNote}</span>
      </div>
    </div>
  );
}

function AddConnectorDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [name, setName] = useState("");
  const [command, setCommand] = useState("npx");
  const [args, setArgs] = useState("");
  const [envText, setEnvText] = useState("");
  const invalidate = useInvalidateMcp();
  const add = useMutation({
    mutationFn: () => {
      const env = parseEnvText(envText);
      return api.addMCPServer({
        name: name.trim(),
        command: command.trim(),
        args: splitArgs(args),
        ...(Object.keys(env).length > 0 ? { env } : {}),
      });
    },
    onSuccess: async () => {
      await invalidate();
      close();
    },
  });
  const close = () => {
    setName("");
    setCommand("npx");
    setArgs("");
    setEnvText("");
    add.reset();
    onClose();
  };
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
  if (!open) return null;
  const disabled = name.trim() === "" || command.trim() === "" || add.isPending;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4" onClick={close}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t.addTitle}
        data-testid="add-connector-dialog"
        className="w-full max-w-[24rem] space-y-3 rounded-lg border bg-background p-5 shadow-xl"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 className="text-base font-semibold">{t.addTitle}</h2>
        <div className="space-y-1">
          <label className="block text-xs font-medium" htmlFor="add-mcp-name">
            {t.name}
          </label>
          <input
            id="add-mcp-name"
            className={inputClass}
            placeholder="my-server"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <p className="text-[11px] text-muted-foreground">{t.nameHint}</p>
        </div>
        <div className="space-y-1">
          <label className="block text-xs font-medium" htmlFor="add-mcp-command">
            {t.command}
          </label>
          <input
            id="add-mcp-command"
            className={inputClass}
            placeholder="npx"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
          />
        </div>
        <div className="space-y-1">
          <label className="block text-xs font-medium" htmlFor="add-mcp-args">
            {t.args}
          </label>
          <input
            id="add-mcp-args"
            className={inputClass}
            placeholder="-y @scope/server@latest"
            value={args}
            onChange={(e) => setArgs(e.target.value)}
          />
        </div>
        <div className="space-y-1">
          <label className="block text-xs font-medium" htmlFor="add-mcp-env">
            {t.envOptional}
          </label>
          <textarea
            id="add-mcp-env"
            className={cn(areaClass, "min-h-[60px]")}
            placeholder="API_TOKEN=abc"
            value={envText}
            onChange={(e) => setEnvText(e.target.value)}
          />
        </div>
        {add.isError && (
          <p className="whitespace-pre-wrap break-words text-xs text-red-500" role="alert">
            {errorText(add.error)}
          </p>
        )}
        <Button className="w-full" disabled={disabled} onClick={() => add.mutate()}>
          {add.isPending ? t.adding : t.add}
        </Button>
      </div>
    </div>
  );
}
