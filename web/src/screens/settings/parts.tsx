// The building blocks the settings sections share.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { api } from "@/api/api";
import { settingsKeys } from "@/api/keys";
import type { Settings } from "@/api/types";
import { cn } from "@/lib/utils";
import { settingsQuery } from "@/api/sharedQueries";
import { s } from "./strings";

export function SettingsSection({ title, subtitle, children }: { title: string; subtitle?: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-4">
      <div>
        <h2 className="text-base font-semibold">{title}</h2>
        {subtitle ? <p className="text-[11px] text-muted-foreground">{subtitle}</p> : null}
      </div>
      {children}
    </section>
  );
}

export function SettingsField({ label, action, children }: { label: string; action?: ReactNode; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex max-w-md items-center justify-between">
        <span className="text-xs">{label}</span>
        {action}
      </div>
      {children}
    </div>
  );
}

export function PlaceholderSection({ title, message }: { title: string; message: string }) {
  return (
    <div data-testid="placeholder-section" className="rounded-lg border border-dashed p-8 text-center">
      <p className="text-sm font-medium">{title}</p>
      <p className="text-xs text-muted-foreground">{message}</p>
    </div>
  );
}

export function Switch({
  checked,
  label,
  disabled,
  onChange,
}: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  onChange: () => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-pressed={checked}
      aria-label={label}
      disabled={disabled}
      onClick={onChange}
      className={cn(
        "relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-50",
        checked ? "bg-primary" : "bg-input",
      )}
    >
      <span
        className={cn(
          "inline-block size-4 rounded-full bg-background shadow transition-transform",
          checked ? "translate-x-4.5" : "translate-x-0.5",
        )}
      />
    </button>
  );
}

export function ErrorLine({ prefix, error }: { prefix: string; error: unknown }) {
  if (!error) return null;
  const message = error instanceof Error ? error.message : String(error);
  return (
    <p role="alert" className="whitespace-pre-wrap break-words text-xs text-destructive">
      {prefix}
      {message}
    </p>
  );
}

export function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return; // a refused write changes nothing
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  return (
    <button type="button" onClick={copy} className="shrink-0 rounded border px-2 py-0.5 text-xs hover:bg-accent">
      {copied ? s.runners.copied : s.runners.copy}
    </button>
  );
}

/** A flag that reads true for ms after flash(). */
export function useFlash(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const flash = () => {
    setOn(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOn(false), ms);
  };
  return [on, flash];
}

export function useSettings() {
  return useQuery(settingsQuery);
}

/** PUT /v1/settings; the answer replaces the cached settings, which are then refetched. */
export function useSaveSettings(onSaved?: (answer: Settings) => void) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (body: Settings) => api.saveSettings(body),
    onSuccess: (answer) => {
      client.setQueryData(settingsKeys.all, answer);
      onSaved?.(answer);
      void client.invalidateQueries({ queryKey: settingsKeys.all });
    },
  });
}

export const inputClass =
  "h-8 w-full max-w-md rounded-md border bg-background px-2.5 text-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:opacity-50";
export const cardClass = "rounded-lg border bg-card p-4 text-card-foreground";
