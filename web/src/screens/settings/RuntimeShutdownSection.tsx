// The last part of "일반": the background runtime's state and its shutdown.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "@/api/api";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { cardClass, SettingsSection } from "./parts";
import { shutdownFlow, type ShutdownLine } from "./runtimeRules";
import { s } from "./strings";
import { queries } from "@/api/queries";

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function RuntimeShutdownSection() {
  const status = useQuery({ ...queries.daemonStatus(), refetchOnWindowFocus: true });
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<ShutdownLine | null>(null);
  const d = status.data;
  const active = num(d?.active_runs);
  const queued = num(d?.queued_turns);
  const pid = num(d?.pid);

  const stop = async () => {
    setBusy(true);
    try {
      const next = await shutdownFlow(
        { active, queued },
        (q) => window.confirm(q),
        (mode) => api.shutdownDaemon(mode),
      );
      if (next) setLine(next);
    } finally {
      setBusy(false);
    }
  };

  const tiles: [string, string][] = [
    [s.runtime.state, d ? s.runtime.running : s.runtime.checking],
    [s.runtime.active, String(active)],
    [s.runtime.queued, String(queued)],
    [s.runtime.pid, pid ? String(pid) : "-"],
  ];
  return (
    <SettingsSection title={s.runtime.title} subtitle={s.runtime.subtitle}>
      <div className={cn(cardClass, "flex max-w-xl flex-col gap-3")}>
        <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
          {tiles.map(([label, value]) => (
            <div key={label} className="rounded-md bg-muted px-2.5 py-2">
              <p className="text-[11px] text-muted-foreground">{label}</p>
              <p data-testid={`runtime-${label}`} className="text-sm font-medium">
                {value}
              </p>
            </div>
          ))}
        </div>
        <div className="flex gap-2">
          <Button variant="outline" disabled={busy} onClick={() => void status.refetch()}>
            {s.runtime.refresh}
          </Button>
          <Button variant="destructive" disabled={busy} onClick={() => void stop()}>
            {busy ? s.runtime.stopping : s.runtime.shutdown}
          </Button>
        </div>
        {line ? (
          <p
            data-testid="shutdown-line"
            className={cn("break-words text-xs", line.error ? "text-destructive" : "text-muted-foreground")}
          >
            {line.text}
          </p>
        ) : null}
      </div>
    </SettingsSection>
  );
}
