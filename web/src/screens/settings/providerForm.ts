// The provider form as pure functions: derived from the settings, edited, and
// turned into the save body.
import type { Settings } from "@/api/types";
import { providerViews, type ProviderView } from "@/lib/catalog";
import { buildSettingsBody, isRecord, isText, recordOf, secretKeepForm, secretPlainText } from "@/lib/settingsSave";

export interface ProviderForm {
  provider: string;
  keys: Record<string, string>;
  models: Record<string, string>;
  endpoints: Record<string, string>;
}

export const storedProvider = (s: Settings | undefined) =>
  typeof s?.provider === "string" && s.provider !== "" ? s.provider : "anthropic";

export const viewOf = (id: string): ProviderView | undefined => providerViews.find((v) => v.id === id);

export function deriveProviderForm(s: Settings | undefined): ProviderForm {
  const provider = storedProvider(s);
  const keys: Record<string, string> = {};
  if (isRecord(s?.keys)) for (const [k, v] of Object.entries(s.keys)) keys[k] = secretPlainText(v);
  const models = recordOf(s?.models, isText);
  const endpoints = recordOf(s?.endpoints, isText);
  const apiKey = secretPlainText(s?.api_key);
  if (apiKey !== "" && !keys[provider]) keys[provider] = apiKey;
  if (typeof s?.model === "string" && s.model !== "" && !models[provider]) models[provider] = s.model;
  if (typeof s?.endpoint === "string" && s.endpoint !== "" && !endpoints[provider]) endpoints[provider] = s.endpoint;
  return { provider, keys, models, endpoints };
}

/** Choosing a provider fills its default model and catalogue endpoint where none is set. */
export function chooseProvider(form: ProviderForm, id: string): ProviderForm {
  const view = viewOf(id);
  const models = { ...form.models };
  const endpoints = { ...form.endpoints };
  if (!models[id] && view?.defaultModel) models[id] = view.defaultModel;
  if (!endpoints[id] && view?.endpoint) endpoints[id] = view.endpoint;
  return { ...form, provider: id, models, endpoints };
}

/**
 * The stored key of a provider: its `keys` entry, else `api_key` when it is
 * the stored default provider (the default key is never kept for another
 * provider, which would send it to that provider's service).
 */
export function storedKeyOf(s: Settings | undefined, id: string): unknown {
  if (isRecord(s?.keys) && id in s.keys) return s.keys[id];
  return id === storedProvider(s) ? s?.api_key : undefined;
}

export function providerSaveBody(read: Settings | undefined, form: ProviderForm): Settings {
  const chosen = form.provider;
  const keys: Record<string, string> = { ...form.keys };
  for (const [id, stored] of Object.entries(isRecord(read?.keys) ? read.keys : {})) {
    keys[id] = secretKeepForm(keys[id] ?? "", stored);
  }
  return buildSettingsBody(read, {
    provider: chosen,
    api_key: secretKeepForm(form.keys[chosen] ?? "", storedKeyOf(read, chosen)),
    model: form.models[chosen] ?? "",
    endpoint: form.endpoints[chosen] ?? "",
    keys,
    models: form.models,
    endpoints: form.endpoints,
  });
}

/** The account section's reduced body: the daemon keeps every field it leaves out. */
export function accountSaveBody(read: Settings | undefined, name: string, image: string): Settings {
  return {
    provider: storedProvider(read),
    api_key: secretKeepForm("", read?.api_key),
    model: typeof read?.model === "string" ? read.model : "",
    endpoint: typeof read?.endpoint === "string" ? read.endpoint : "",
    user_name: name.trim(),
    user_avatar: image,
  };
}
