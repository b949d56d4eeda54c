// The backend and model choices of one agent, shared by its configuration tab
// and the agent list's settings card.
import type { ReactNode } from "react";
import { isCliProvider, modelChoices, modelOptionsFor, providerHint, providerOptions } from "@/lib/catalog";
import { ko } from "@/strings/ko";

const field = "rounded-md border bg-background px-2 py-1 text-sm disabled:opacity-60";
const label = "text-xs font-medium text-muted-foreground";

function BackendOptions({ kind }: { kind: "api" | "cli" }) {
  return providerOptions
    .filter((o) => o.kind === kind)
    .map((o) => (
      <option key={o.id} value={o.id}>
        {o.label}
      </option>
    ));
}

export function BackendModelFields({
  backend,
  model,
  disabled,
  onBackend,
  onModel,
  warning,
  testIdPrefix = "config",
}: {
  backend: string;
  model: string;
  disabled: boolean;
  onBackend: (v: string) => void;
  onModel: (v: string) => void;
  /** A line under the backend's hint, such as a missing key. */
  warning?: ReactNode;
  testIdPrefix?: string;
}) {
  const cli = backend !== "" && isCliProvider(backend);
  const hint = providerHint(backend);
  return (
    <>
      <label className="flex flex-col gap-1">
        <span className={label}>{ko.backendFields.backend}</span>
        <select
          data-testid={`${testIdPrefix}-backend`}
          className={`${field} w-full`}
          value={backend}
          disabled={disabled}
          onChange={(e) => onBackend(e.target.value)}
        >
          <option value="">{ko.providers.default}</option>
          <optgroup label={ko.backendFields.apiGroup}>
            <BackendOptions kind="api" />
          </optgroup>
          <optgroup label={ko.backendFields.cliGroup}>
            <BackendOptions kind="cli" />
          </optgroup>
          {backend && !providerOptions.some((o) => o.id === backend) && <option value={backend}>{backend}</option>}
        </select>
        <span className="text-xs text-muted-foreground">{ko.backendFields.switchNote}</span>
        {hint && <span className="text-xs text-muted-foreground">{hint}</span>}
        {warning}
      </label>
      {!cli && (
        <label className="flex flex-col gap-1">
          <span className={label}>{ko.backendFields.model}</span>
          <select
            data-testid={`${testIdPrefix}-model`}
            className={`${field} w-full font-mono`}
            value={model}
            disabled={disabled}
            onChange={(e) => onModel(e.target.value)}
          >
            <option value="">{ko.backendFields.defaultModel}</option>
            {modelChoices(backend, model, backend ? modelOptionsFor(backend) : []).map((m) => (
              <option key={m.value} value={m.value}>
                {m.label}
              </option>
            ))}
          </select>
        </label>
      )}
    </>
  );
}
