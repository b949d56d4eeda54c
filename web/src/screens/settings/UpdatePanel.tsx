// The update panel: channel, check, and the desktop install or the browser download.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Download, RefreshCw } from "lucide-react";
import { useState } from "react";
import { api } from "@/api/api";
import type { UpdateManifest } from "@/api/types";
import { Button } from "@/components/ui/button";
import { DesktopUpdaterUnavailableError, fetchDesktopUpdate, installDesktopUpdate } from "@/native/bridge";
import { cn } from "@/lib/utils";
import { s } from "./strings";
import {
  channelOf,
  downloadAddress,
  formatUpdateDate,
  installProgressLabel,
  updateDateText,
  updateErrorMessage,
  type Channel,
  type Update,
} from "./updateRules";
import { queries } from "@/api/queries";
import { daemonKeys } from "@/api/keys";

interface CheckResult {
  mode: "desktop" | "download";
  update: Update | null;
}

async function check(channel: Channel): Promise<CheckResult> {
  try {
    return { mode: "desktop", update: await fetchDesktopUpdate(channel) };
  } catch (err) {
    if (!(err instanceof DesktopUpdaterUnavailableError)) throw err;
  }
  return { mode: "download", update: await api.getLatestUpdate({ channel }) };
}

export function UpdatePanel() {
  const client = useQueryClient();
  const stored = useQuery(queries.updateChannel());
  const channel = channelOf(stored.data);
  const [progress, setProgress] = useState("");
  const [downloadError, setDownloadError] = useState<unknown>(null);

  const saveChannel = useMutation({
    mutationFn: (c: Channel) => api.saveUpdateChannel(c),
    onSuccess: () => void client.invalidateQueries({ queryKey: daemonKeys.updateChannel }),
  });
  const checkRun = useMutation({
    mutationFn: () => {
      setProgress("");
      setDownloadError(null);
      return check(channel);
    },
  });
  const install = useMutation({
    mutationFn: () => {
      setProgress(s.update.preparing);
      return installDesktopUpdate((m) => setProgress(installProgressLabel(m)));
    },
  });

  const result = checkRun.data;
  const update = result?.update ?? null;
  const failure = saveChannel.error ?? checkRun.error ?? install.error ?? downloadError;
  const busy = checkRun.isPending || install.isPending;

  const act = () => {
    if (!update || !result) return;
    if (result.mode === "desktop") {
      install.mutate();
      return;
    }
    const target = downloadAddress(update as UpdateManifest);
    if (target === null) return;
    if ("error" in target) {
      setDownloadError(target.error);
      return;
    }
    setDownloadError(null);
    window.open(target.url, "_blank", "noopener,noreferrer");
  };

  const date = update ? updateDateText(update) : "";
  const notes = update && typeof update.notes === "string" ? update.notes : "";
  return (
    <div data-testid="update-panel" className="flex max-w-xl flex-col gap-3 rounded-lg border bg-card p-4 text-card-foreground">
      <div className="flex items-center justify-between gap-2">
        <h3 className="text-sm font-semibold">{s.update.title}</h3>
        <Button variant="outline" size="sm" disabled={busy} onClick={() => checkRun.mutate()}>
          <RefreshCw />
          {checkRun.isPending ? s.update.checking : s.update.check}
        </Button>
      </div>
      <div className="flex gap-2">
        {(["stable", "beta"] as const).map((c) => (
          <Button
            key={c}
            size="sm"
            data-channel={c}
            aria-pressed={channel === c}
            variant={channel === c ? "default" : "outline"}
            disabled={saveChannel.isPending}
            onClick={() => saveChannel.mutate(c)}
          >
            {c === "stable" ? "Stable" : "Beta"}
          </Button>
        ))}
      </div>
      {result && !update ? <p className="text-xs text-muted-foreground">{s.update.latest}</p> : null}
      {update && result ? (
        <div data-testid="update-found" className="flex flex-col gap-2 rounded-md border bg-background p-3">
          <div className="flex items-start justify-between gap-3">
            <div className="text-sm">
              <p className="font-medium">
                {s.update.newVersion}
                {typeof update.version === "string" ? update.version : ""}
              </p>
              {date ? (
                <p className="text-xs text-muted-foreground">
                  {s.update.date}
                  {formatUpdateDate(date)}
                </p>
              ) : null}
            </div>
            <Button size="sm" disabled={install.isPending} onClick={act}>
              <Download />
              {result.mode === "desktop" ? (install.isPending ? s.update.installing : s.update.install) : s.update.download}
            </Button>
          </div>
          {progress ? <p className={cn("text-xs text-primary")}>{progress}</p> : null}
          {notes ? <p className="whitespace-pre-wrap text-xs text-muted-foreground">{notes}</p> : null}
        </div>
      ) : null}
      {failure ? (
        <p role="alert" className="break-words text-xs text-destructive">
          {s.update.failed}
          {updateErrorMessage(failure)}
        </p>
      ) : null}
    </div>
  );
}
