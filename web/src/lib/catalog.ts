// The daemon's two catalogues, bundled from the same files the daemon embeds,
// and the page's own provider options.
import eventsJson from "@catalog/events.json";
import providersJson from "@catalog/providers.json";
import { ko } from "@/strings/ko";

const t = ko.providers;

export interface EventCatalogEntry {
  type: string;
  icon: string;
  label: string;
  color: string;
}
export interface EventsCatalog {
  schema_version: number;
  events: EventCatalogEntry[];
}

export interface CatalogProvider {
  label: string;
  key_label: string;
  key_placeholder: string;
  endpoint: string;
  endpoint_editable: boolean;
  console_url: string | null;
}
export interface CatalogModel {
  id: string;
  provider: string;
  default?: boolean;
  aliases?: string[];
  price?: { input_cache_hit: number; input_cache_miss: number; output: number };
}
export interface ModelCatalog {
  schema_version: number;
  providers: Record<string, CatalogProvider>;
  models: CatalogModel[];
}

export const eventsCatalog: EventsCatalog = eventsJson as EventsCatalog;
export const modelCatalog: ModelCatalog = providersJson as ModelCatalog;

export type ProviderKind = "default" | "api" | "cli";
export interface ProviderOption {
  id: string;
  label: string;
  kind: ProviderKind;
  hint: string;
  requiredTool: string;
}

const option = (id: string, label: string, kind: ProviderKind, hint = "", requiredTool = ""): ProviderOption => ({
  id,
  label,
  kind,
  hint,
  requiredTool,
});

export const providerOptions: readonly ProviderOption[] = [
  option("", t.default, "default"),
  option("anthropic", "Anthropic", "api"),
  option("openai", "OpenAI", "api"),
  option("gemini", "Google Gemini", "api"),
  option("deepseek", "DeepSeek", "api"),
  option("grok", "Grok (xAI)", "api"),
  option("local", t.local, "api"),
  option("claude-code", "Claude Code", "cli", t.claudeHint, "claude"),
  option("codex-cli", "Codex", "cli", t.codexHint, "codex"),
  option("gemini-cli", "Gemini CLI", "cli", t.geminiHint, "gemini"),
];

export interface ProviderView {
  id: string;
  label: string;
  keyLabel: string;
  keyPlaceholder: string;
  defaultModel: string;
  modelOptions: string[];
  endpointEditable: boolean;
  endpoint: string;
}

export const API_PROVIDER_IDS = ["anthropic", "openai", "gemini", "deepseek", "grok", "local"] as const;

export function buildProviderViews(catalog: ModelCatalog): ProviderView[] {
  return API_PROVIDER_IDS.map((id) => {
    const p = catalog.providers[id];
    if (!p) throw new Error(`catalog.json missing provider "${id}"`);
    const models = catalog.models.filter((m) => m.provider === id);
    return {
      id,
      label: p.label,
      keyLabel: p.key_label,
      keyPlaceholder: p.key_placeholder,
      defaultModel: (models.find((m) => m.default) ?? models[0])?.id ?? "",
      modelOptions: models.map((m) => m.id),
      endpointEditable: p.endpoint_editable,
      endpoint: p.endpoint,
    };
  });
}

export const providerViews: readonly ProviderView[] = buildProviderViews(modelCatalog);

const viewOf = (id: string) => providerViews.find((v) => v.id === id);

export function isCliProvider(id: string): boolean {
  return id === "claude-code" || id === "codex-cli" || id === "gemini-cli";
}

export function providerHint(id: string): string {
  return providerOptions.find((o) => o.id === id)?.hint ?? "";
}

export function modelOptionsFor(id: string): string[] {
  return viewOf(id)?.modelOptions ?? [];
}

export function defaultEndpointFor(id: string): string {
  return viewOf(id)?.endpoint ?? "";
}

/** The model select's options after the default one: the catalogue's, and a stored custom one. */
export function modelChoices(
  backend: string,
  override: string,
  catalogue: readonly string[],
): { value: string; label: string }[] {
  const out = catalogue.map((m) => ({ value: m, label: m }));
  const o = override.trim();
  if (backend && o && !catalogue.includes(o)) out.push({ value: o, label: t.custom(o) });
  return out;
}
