import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  buildProviderViews,
  defaultEndpointFor,
  eventsCatalog,
  isCliProvider,
  modelCatalog,
  modelOptionsFor,
  providerHint,
  providerOptions,
  providerViews,
} from "./catalog";

const daemonFile = (name: string) =>
  JSON.parse(readFileSync(new URL(`../../../internal/catalog/${name}`, import.meta.url), "utf8"));

describe("catalogues", () => {
  it("carry the daemon's files unchanged", () => {
    expect(eventsCatalog).toEqual(daemonFile("events.json"));
    expect(modelCatalog).toEqual(daemonFile("providers.json"));
    expect(eventsCatalog.events).toHaveLength(59);
    expect(new Set(eventsCatalog.events.map((e) => e.type)).size).toBe(59);
  });

  it.each([
    ["anthropic", ["claude-sonnet-4-6", "claude-opus-4-7", "claude-haiku-4-5-20251001"]],
    ["openai", ["gpt-4o-mini", "gpt-4o", "o1-mini"]],
    ["gemini", ["gemini-2.0-flash", "gemini-1.5-pro", "gemini-1.5-flash"]],
    ["deepseek", ["deepseek-v4-flash", "deepseek-v4-pro"]],
    [
      "grok",
      [
        "grok-4-1-fast-non-reasoning",
        "grok-4-1-fast-reasoning",
        "grok-4.20-0309-non-reasoning",
        "grok-4.20-0309-reasoning",
        "grok-4.20-multi-agent-0309",
      ],
    ],
    [
      "local",
      [
        "gemma-4-26b-a4b-it-8bit",
        "gemma-4-26b-a4b-it-4bit",
        "gemma-4-31b-it-4bit",
        "llama-3.3-70b-it-4bit",
        "mistral-7b-instruct-v0.3-4bit",
      ],
    ],
    ["claude-code", []],
    ["", []],
    ["unknown", []],
  ])("models of %j", (id, models) => {
    expect(modelOptionsFor(id)).toEqual(models);
    if (models.length > 0) expect(providerViews.find((v) => v.id === id)?.defaultModel).toBe(models[0]);
  });

  it("views in order, only local with an editable endpoint", () => {
    expect(providerViews.map((v) => v.id)).toEqual(["anthropic", "openai", "gemini", "deepseek", "grok", "local"]);
    expect(providerViews.filter((v) => v.endpointEditable).map((v) => v.id)).toEqual(["local"]);
    expect(defaultEndpointFor("local")).toBe("http://127.0.0.1:8080/v1");
    expect(defaultEndpointFor("anthropic")).toBe("");
    expect(defaultEndpointFor("codex-cli")).toBe("");
    const local = providerViews.find((v) => v.id === "local");
    expect([local?.keyLabel, local?.keyPlaceholder]).toEqual(["API Key (선택)", "없으면 비워두세요"]);
  });

  it("a default mark wins over the first model; a provider without models has none", () => {
    const views = buildProviderViews({
      schema_version: 1,
      providers: Object.fromEntries(
        ["anthropic", "openai", "gemini", "deepseek", "grok", "local"].map((id) => [
          id,
          { label: id, key_label: "", key_placeholder: "", endpoint: "", endpoint_editable: false, console_url: null },
        ]),
      ),
      models: [
        { id: "a1", provider: "anthropic" },
        { id: "a2", provider: "anthropic", default: true },
      ],
    });
    expect(views.map((v) => v.defaultModel)).toEqual(["a2", "", "", "", "", ""]);
  });

  it("a catalogue without a provider stops the start", () => {
    const { local: _local, ...rest } = modelCatalog.providers;
    expect(() => buildProviderViews({ ...modelCatalog, providers: rest })).toThrow('catalog.json missing provider "local"');
  });

  it("provider options", () => {
    expect(providerOptions[0]).toMatchObject({ id: "", label: "기본 (설정 따름)", kind: "default" });
    expect(providerOptions.map((o) => o.id)).toEqual([
      "",
      "anthropic",
      "openai",
      "gemini",
      "deepseek",
      "grok",
      "local",
      "claude-code",
      "codex-cli",
      "gemini-cli",
    ]);
    expect(providerOptions.filter((o) => isCliProvider(o.id)).map((o) => o.requiredTool)).toEqual(["claude", "codex", "gemini"]);
    expect(providerHint("codex-cli")).toBe("머신에 codex CLI가 설치·인증 (codex login) 되어 있어야 합니다.");
    expect(providerHint("openai")).toBe("");
    expect(isCliProvider("gemini")).toBe(false);
  });
});
