// The backend and model choices of one agent, shared by its configuration tab
// and the agent list's settings card.
import type { ReactNode } from "react";
import { isCliProvider, modelChoices, modelOptionsFor, providerHint, providerOptions } from "@/lib/catalog";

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
        <span className={label}>LLM 백엔드</span>
        <select
          data-testid={`${testIdPrefix}-backend`}
          className={`${field} w-full`}
          value={backend}
          disabled={disabled}
          onChange={(e) => onBackend(e.target.value)}
        >
          <option value="">기본 (설정 따름)</option>
          <optgroup label="API 직접 호출">
            <BackendOptions kind="api" />
          </optgroup>
          <optgroup label="CLI 서브프로세스">
            <BackendOptions kind="cli" />
          </optgroup>
          {backend && !providerOptions.some((o) => o.id === backend) && <option value={backend}>{backend}</option>}
        </select>
        <span className="text-xs text-muted-foreground">
          프로바이더를 변경하면 새 백엔드의 빈 컨텍스트로 시작합니다 — 이전 대화의 디테일은 자동으로 이전되지 않으며, brain 기억과
          lessons만 유지됩니다.
        </span>
        {hint && <span className="text-xs text-muted-foreground">{hint}</span>}
        {warning}
      </label>
      {!cli && (
        <label className="flex flex-col gap-1">
          <span className={label}>모델 오버라이드</span>
          <select
            data-testid={`${testIdPrefix}-model`}
            className={`${field} w-full font-mono`}
            value={model}
            disabled={disabled}
            onChange={(e) => onModel(e.target.value)}
          >
            <option value="">기본 (해당 프로바이더의 기본 모델)</option>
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
