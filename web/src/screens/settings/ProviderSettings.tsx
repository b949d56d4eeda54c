// Section "프로바이더": the default provider with its key, model and endpoint,
// the coding agents' status, and the keys of further providers.
import { useState } from "react";
import { api } from "@/api/api";
import { Button } from "@/components/ui/button";
import { providerViews } from "@/lib/catalog";
import { isRecord, secretConfigured } from "@/lib/settingsSave";
import { cn } from "@/lib/utils";
import { CliRunnerStatusSection } from "./CliRunnerStatusSection";
import { ErrorLine, inputClass, SettingsField, SettingsSection, useFlash, useSaveSettings, useSettings } from "./parts";
import { chooseProvider, deriveProviderForm, providerSaveBody, storedKeyOf, viewOf, type ProviderForm } from "./providerForm";
import { s } from "./strings";

const LOCAL_DEFAULT_ENDPOINT = "http://127.0.0.1:8080/v1";

function KeyInput({
  id,
  value,
  placeholder,
  shown,
  onToggle,
  onChange,
}: {
  id: string;
  value: string;
  placeholder: string;
  shown: boolean;
  onToggle: () => void;
  onChange: (v: string) => void;
}) {
  return (
    <div className="flex max-w-md gap-2">
      <input
        data-key-input={id}
        type={shown ? "text" : "password"}
        autoComplete="off"
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        className={inputClass}
      />
      <Button variant="outline" size="sm" className="h-8" onClick={onToggle}>
        {shown ? s.hide : s.show}
      </Button>
    </div>
  );
}

export function ProviderSettings() {
  const { data } = useSettings();
  const [edited, setEdited] = useState<ProviderForm | null>(null);
  const [shown, setShown] = useState<Record<string, boolean>>({});
  const [fetched, setFetched] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [fetchError, setFetchError] = useState("");
  const [saved, flashSaved] = useFlash(2000);
  const save = useSaveSettings(() => {
    setEdited(null);
    flashSaved();
  });

  const form = edited ?? deriveProviderForm(data);
  const chosen = form.provider;
  const view = viewOf(chosen);
  const edit = (next: ProviderForm) => setEdited(next);
  const setKey = (id: string, v: string) => edit({ ...form, keys: { ...form.keys, [id]: v } });
  const toggle = (id: string) => setShown((m) => ({ ...m, [id]: !m[id] }));
  const storedHint = (id: string) => {
    const stored = storedKeyOf(data, id);
    if (!secretConfigured(stored)) return "";
    return s.provider.keyStored(isRecord(stored) && typeof stored.last4 === "string" ? stored.last4 : "");
  };

  const fetchModels = async () => {
    setLoading(true);
    setFetchError("");
    try {
      const list = (await api.fetchLocalModels(form.endpoints.local || LOCAL_DEFAULT_ENDPOINT)).filter(
        (m): m is string => typeof m === "string",
      );
      setFetched(list);
      const current = form.models[chosen] ?? "";
      if (list.length > 0 && !list.includes(current)) edit({ ...form, models: { ...form.models, local: list[0] ?? "" } });
    } catch (err) {
      setFetchError(err instanceof Error ? err.message : String(err));
    } finally {
      setLoading(false);
    }
  };

  const options = fetched.length > 0 && chosen === "local" ? fetched : (view?.modelOptions ?? []);
  const model = form.models[chosen] ?? "";
  const setModel = (v: string) => edit({ ...form, models: { ...form.models, [chosen]: v } });
  const showEndpoint = view?.endpointEditable === true || chosen === "gemini";
  const hint = storedHint(chosen);

  return (
    <>
      <SettingsSection title={s.provider.title} subtitle={s.provider.subtitle}>
        <SettingsField label={s.provider.field}>
          {view ? null : <p className="text-xs text-muted-foreground">{s.provider.unknown(chosen)}</p>}
          <div className="grid max-w-md grid-cols-2 gap-2">
            {providerViews.map((p) => (
              <Button
                key={p.id}
                data-provider={p.id}
                aria-pressed={p.id === chosen}
                variant={p.id === chosen ? "default" : "outline"}
                onClick={() => edit(chooseProvider(form, p.id))}
              >
                {p.label}
              </Button>
            ))}
          </div>
        </SettingsField>
        <SettingsField label={view?.keyLabel ?? s.provider.keyLabel}>
          <KeyInput
            id={chosen}
            value={form.keys[chosen] ?? ""}
            placeholder={view?.keyPlaceholder ?? ""}
            shown={shown[chosen] === true}
            onToggle={() => toggle(chosen)}
            onChange={(v) => setKey(chosen, v)}
          />
          {hint ? <p className="text-[11px] text-muted-foreground">{hint}</p> : null}
        </SettingsField>
        <SettingsField
          label={s.provider.model}
          action={
            chosen === "local" ? (
              <button
                type="button"
                disabled={loading}
                onClick={fetchModels}
                className="text-xs text-primary hover:underline disabled:opacity-50"
              >
                {loading ? s.provider.fetchingModels : s.provider.fetchModels}
              </button>
            ) : undefined
          }
        >
          {fetchError ? <p className="max-w-md break-words text-xs text-destructive">{fetchError}</p> : null}
          {options.length > 0 ? (
            <div className="flex max-w-md flex-col gap-1.5">
              {options.map((m) => (
                <Button
                  key={m}
                  data-model={m}
                  variant={m === model ? "default" : "outline"}
                  className="w-full justify-start font-mono text-xs"
                  onClick={() => setModel(m)}
                >
                  {m}
                </Button>
              ))}
              <input
                value={model}
                placeholder={s.provider.freeInput}
                onChange={(e) => setModel(e.target.value)}
                className={inputClass}
              />
            </div>
          ) : (
            <input
              value={model}
              placeholder={s.provider.freeInputOnly}
              onChange={(e) => setModel(e.target.value)}
              className={inputClass}
            />
          )}
        </SettingsField>
        {showEndpoint ? (
          <SettingsField label={s.provider.endpoint}>
            <input
              data-endpoint-input
              value={form.endpoints[chosen] ?? ""}
              placeholder={s.provider.endpointPlaceholder}
              onChange={(e) => edit({ ...form, endpoints: { ...form.endpoints, [chosen]: e.target.value } })}
              className={inputClass}
            />
          </SettingsField>
        ) : null}
        <div className="flex flex-wrap items-center gap-3">
          <Button disabled={save.isPending} onClick={() => save.mutate(providerSaveBody(data, form))}>
            {save.isPending ? s.provider.saving : s.provider.save}
          </Button>
          {saved ? <span className="text-xs text-muted-foreground">{s.saved}</span> : null}
          <ErrorLine prefix={s.saveFailed} error={save.error} />
        </div>
      </SettingsSection>
      <hr />
      <CliRunnerStatusSection />
      <hr />
      <section className="flex flex-col gap-3">
        <div>
          <h3 className="text-sm font-semibold">{s.provider.extraTitle}</h3>
          <p className="max-w-xl text-xs text-muted-foreground">{s.provider.extraText}</p>
        </div>
        {providerViews
          .filter((p) => p.id !== chosen && p.id !== "local")
          .map((p) => (
            <div key={p.id} className={cn("flex items-center gap-2")}>
              <span className="w-28 shrink-0 truncate text-xs">{p.label}</span>
              <KeyInput
                id={p.id}
                value={form.keys[p.id] ?? ""}
                placeholder={storedHint(p.id) || p.keyPlaceholder}
                shown={shown[p.id] === true}
                onToggle={() => toggle(p.id)}
                onChange={(v) => setKey(p.id, v)}
              />
            </div>
          ))}
      </section>
    </>
  );
}
