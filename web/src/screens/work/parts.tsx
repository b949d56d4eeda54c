// Small pieces the work screens share: the modal box (a shared primitive), the
// error line of a dialog and the notice of a failed write.
import { useState, type ReactNode } from "react";
import { cn } from "@/lib/utils";
import { TINT, type Tint } from "./rules";
import { workKo as k } from "./strings";

export { Modal } from "@/components/ui/modal";

/** "Error: <status>: <message>" of a failed creation. */
export function errorLine(err: unknown): string {
  const message = err instanceof Error ? err.message : String(err);
  return `Error: ${message}`;
}

export function ErrorLine({ error }: { error: unknown }) {
  if (!error) return null;
  return (
    <p role="alert" className="whitespace-pre-wrap break-words text-sm text-red-500" data-testid="dialog-error">
      {errorLine(error)}
    </p>
  );
}

/** The message of a failed write, shown until the next write or a dismissal. */
export function useWriteNotice() {
  const [notice, setNotice] = useState("");
  return {
    notice,
    clear: () => setNotice(""),
    fail: (what: string) => (err: unknown) => setNotice(`${what}: ${err instanceof Error ? err.message : String(err)}`),
  };
}

export function WriteNotice({ notice, onClose }: { notice: string; onClose: () => void }) {
  if (!notice) return null;
  return (
    <div
      role="alert"
      data-testid="write-notice"
      className="flex items-start gap-2 border-b border-red-500/30 bg-red-500/10 px-4 py-2 text-sm text-red-600 dark:text-red-400"
    >
      <span className="min-w-0 flex-1 whitespace-pre-wrap break-words">{notice}</span>
      <button type="button" title={k.common.close} className="shrink-0" onClick={onClose}>
        ✕
      </button>
    </div>
  );
}

export function TintBadge({
  tint,
  children,
  title,
  className,
}: {
  tint: Tint;
  children: ReactNode;
  title?: string;
  className?: string;
}) {
  return (
    <span
      title={title}
      className={cn(
        "inline-flex shrink-0 items-center rounded border px-1.5 py-0.5 text-[11px] font-medium",
        TINT[tint],
        className,
      )}
    >
      {children}
    </span>
  );
}

/** The current time, advanced every `ms`, so elapsed texts move on. */
export function ProgressBar({ percent, height = 6, className }: { percent: number; height?: number; className?: string }) {
  return (
    <div className={cn("w-full overflow-hidden rounded-full bg-muted", className)} style={{ height }}>
      <div
        data-testid="progress-fill"
        data-percent={percent}
        className="h-full rounded-full bg-primary"
        style={{ width: `${percent}%` }}
      />
    </div>
  );
}
