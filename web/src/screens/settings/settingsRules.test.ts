import { describe, expect, it, vi } from "vitest";
import { ApiError } from "@/api/http";
import type { Settings } from "@/api/types";
import { providerViews } from "@/lib/catalog";
import { SECRET_UNCHANGED } from "@/lib/settingsSave";
import { accountSaveBody, chooseProvider, deriveProviderForm, providerSaveBody } from "./providerForm";
import { runnerCommand, runnersOf, shutdownFlow } from "./runtimeRules";
import { s } from "./strings";
import { clampPreview, previewShown, tracedRuns } from "./traceRules";
import { channelOf, downloadAddress, formatUpdateDate, installProgressLabel, updateErrorMessage } from "./updateRules";

const defaultModel = (id: string) => providerViews.find((v) => v.id === id)?.defaultModel ?? "";
const catalogEndpoint = (id: string) => providerViews.find((v) => v.id === id)?.endpoint ?? "";

describe("provider form", () => {
  const stored: Settings = {
    provider: "anthropic",
    api_key: { configured: true, last4: "abcd" },
    model: "claude-x",
    endpoint: "https://u:xxxxx@proxy.example/v1",
    keys: { anthropic: { configured: true, last4: "abcd" }, deepseek: { configured: false } },
    models: null as never,
    endpoints: { local: "http://127.0.0.1:9000/v1" },
  };

  it("derives from the settings: summaries give empty inputs, the default model and endpoint fill in", () => {
    expect(deriveProviderForm(stored)).toEqual({
      provider: "anthropic",
      keys: { anthropic: "", deepseek: "" },
      models: { anthropic: "claude-x" },
      endpoints: { local: "http://127.0.0.1:9000/v1", anthropic: "https://u:xxxxx@proxy.example/v1" },
    });
    expect(deriveProviderForm(undefined).provider).toBe("anthropic");
    expect(deriveProviderForm({ provider: "mistral", keys: "x" as never }).provider).toBe("mistral");
  });

  it("stored key with an empty input goes out as the sentinel; the redacted endpoint as read", () => {
    const body = providerSaveBody(stored, deriveProviderForm(stored));
    expect(body.api_key).toBe(SECRET_UNCHANGED);
    expect(body.keys).toEqual({ anthropic: SECRET_UNCHANGED, deepseek: "" });
    expect(body.endpoint).toBe("https://u:xxxxx@proxy.example/v1");
    expect(body.model).toBe("claude-x");
  });

  it("a typed key goes out as typed; an unconfigured key as empty", () => {
    const form = deriveProviderForm(stored);
    const typed = providerSaveBody(stored, { ...form, keys: { ...form.keys, anthropic: "sk-new", grok: "xai-1" } });
    expect(typed.api_key).toBe("sk-new");
    expect(typed.keys).toEqual({ anthropic: "sk-new", deepseek: "", grok: "xai-1" });
    const none = providerSaveBody({}, deriveProviderForm({}));
    expect(none.api_key).toBe("");
    expect(none.keys).toEqual({});
  });

  it("switching providers fills the default model, keeps the other provider's edits, never lends the default key", () => {
    let form = deriveProviderForm(stored);
    form = { ...form, models: { ...form.models, anthropic: "edited" } };
    form = chooseProvider(form, "gemini");
    expect(form.models.gemini).toBe(defaultModel("gemini"));
    expect(form.endpoints.gemini).toBe(catalogEndpoint("gemini"));
    const onGemini = providerSaveBody(stored, form);
    expect(onGemini).toMatchObject({ provider: "gemini", model: defaultModel("gemini"), api_key: "" });
    form = chooseProvider(form, "anthropic");
    expect(form.models.anthropic).toBe("edited");
    expect(providerSaveBody(stored, form).api_key).toBe(SECRET_UNCHANGED);
  });

  it("the account body carries only its fields, the key kept", () => {
    expect(accountSaveBody(stored, "  민지 ", "")).toEqual({
      provider: "anthropic",
      api_key: SECRET_UNCHANGED,
      model: "claude-x",
      endpoint: "https://u:xxxxx@proxy.example/v1",
      user_name: "민지",
      user_avatar: "",
    });
    expect(accountSaveBody(undefined, "", "data:image/jpeg;base64,x")).toEqual({
      provider: "anthropic",
      api_key: "",
      model: "",
      endpoint: "",
      user_name: "",
      user_avatar: "data:image/jpeg;base64,x",
    });
  });
});

describe("preview count", () => {
  it.each([
    ["50", 80],
    ["99999", 6000],
    ["", 800],
    ["abc", 800],
    ["1200", 1200],
    ["-5", 80],
  ])("clampPreview(%j) = %d", (text, want) => expect(clampPreview(text)).toBe(want));
  it.each([
    [0, 800],
    [undefined, 800],
    [-3, 800],
    ["900", 800],
    [1500, 1500],
  ])("previewShown(%j) = %d", (stored, want) => expect(previewShown(stored)).toBe(want));
});

describe("traced runs", () => {
  const run = (id: string, breakdown: string) => ({ id, agent_id: "a", context_breakdown: breakdown }) as never;
  it("keeps only runs whose breakdown parses and holds traces, in order", () => {
    const trace = JSON.stringify({ message_traces: [{ kind: "native_chat_request", segments: [] }] });
    const got = tracedRuns([
      run("1", trace),
      run("2", "not json"),
      run("3", JSON.stringify({ message_traces: [] })),
      run("4", ""),
      run("5", JSON.stringify({ message_traces: "x" })),
      run("6", trace),
    ]);
    expect(got.map((t) => t.run.id)).toEqual(["1", "6"]);
  });
});

describe("update rules", () => {
  it.each([
    [{ update: { channel: "beta" } }, "beta"],
    [{ update: { channel: "stable" } }, "stable"],
    [{ update: { channel: "nightly" } }, "stable"],
    [{ update: "beta" }, "stable"],
    [undefined, "stable"],
  ])("channelOf(%j) = %s", (answer, want) => expect(channelOf(answer)).toBe(want));

  it.each([
    [{ event: "started" }, "다운로드 준비 중"],
    [{ event: "finished" }, "설치 중"],
    [{ event: "progress", data: { downloaded: 5, contentLength: null } }, "다운로드 중"],
    [{ event: "progress", data: { downloaded: 5, contentLength: 0 } }, "다운로드 중"],
    [{ event: "progress", data: { downloaded: 0, contentLength: 10 } }, "다운로드 중 0%"],
    [{ event: "progress", data: { downloaded: 5, contentLength: 10 } }, "다운로드 중 50%"],
    [{ event: "progress", data: { downloaded: 10, contentLength: 10 } }, "다운로드 중 99%"],
  ])("installProgressLabel(%j)", (m, want) => expect(installProgressLabel(m)).toBe(want));

  it.each([
    [new Error("updater_unconfigured"), s.update.unconfigured],
    ["local_update_preflight_unavailable", s.update.preflight],
    ["signature_mismatch", "signature_mismatch"],
    [new ApiError(502, '502: {"error":"homepage_unavailable"}\n'), '502: {"error":"homepage_unavailable"}\n'],
  ])("updateErrorMessage(%j)", (err, want) => expect(updateErrorMessage(err)).toBe(want));

  const manifest = (platforms: unknown) => ({ version: "1", notes: "", pub_date: "", platforms }) as never;
  it.each([
    [{}, null],
    [null, null],
    [{ "linux-x86_64": { url: "" } }, null],
    [
      { "linux-x86_64": { url: "https://dl.example/a.tar.gz" }, other: { url: "http://x" } },
      { url: "https://dl.example/a.tar.gz" },
    ],
    [{ a: { url: "http://127.0.0.1:8000/a" } }, { url: "http://127.0.0.1:8000/a" }],
    [{ a: { url: "http://dl.example/a" } }, { error: "invalid_download_url" }],
    [{ a: { url: "javascript:alert(1)" } }, { error: "invalid_download_url" }],
    [{ a: { url: "file:///etc/passwd" } }, { error: "invalid_download_url" }],
  ])("downloadAddress(%j)", (platforms, want) => expect(downloadAddress(manifest(platforms))).toEqual(want));

  it("formats the date for Korean, '-' when it does not parse", () => {
    expect(formatUpdateDate("2026-03-05T00:00:00Z")).toMatch(/2026.*3.*5/);
    expect(formatUpdateDate("soon")).toBe("-");
  });
});

describe("shutdown flow", () => {
  const run = async (answers: boolean[], post: (mode: string) => Promise<unknown>) => {
    const asked: string[] = [];
    const sent: string[] = [];
    const line = await shutdownFlow(
      { active: 2, queued: 1 },
      (q) => {
        asked.push(q);
        return answers.shift() ?? false;
      },
      (mode) => {
        sent.push(mode);
        return post(mode);
      },
    );
    return { line, asked, sent };
  };
  const drainTimeout = () => Promise.reject(new ApiError(409, '409: {"error":"drain_timeout"}'));

  it.each([
    ["cancel first", [false], () => Promise.resolve({}), [], null],
    ["graceful", [true], () => Promise.resolve({}), ["graceful"], { text: s.runtime.graceful, error: false }],
    ["409, cancel second", [true, false], drainTimeout, ["graceful"], { text: '409: {"error":"drain_timeout"}', error: true }],
    [
      "409, force",
      [true, true],
      (m: string) => (m === "graceful" ? drainTimeout() : Promise.resolve({})),
      ["graceful", "force"],
      { text: s.runtime.forced, error: false },
    ],
    [
      "network error, force fails",
      [true, true],
      () => Promise.reject(new TypeError("Failed to fetch")),
      ["graceful", "force"],
      { text: "Failed to fetch", error: true },
    ],
  ])("%s", async (_name, answers, post, sent, line) => {
    const got = await run([...answers], post);
    expect(got.sent).toEqual(sent);
    expect(got.line).toEqual(line);
  });

  it("asks with the counts, then with the graceful error", async () => {
    const got = await run([true, false], drainTimeout);
    expect(got.asked[0]).toContain("진행 중 실행: 2개\n대기 중 메시지: 1개");
    expect(got.asked[0]?.startsWith("벨마르를 완전히 종료할까요?")).toBe(true);
    expect(got.asked[1]).toBe('30초 안에 종료되지 않았습니다.\n\n강제로 종료할까요?\n\n409: {"error":"drain_timeout"}');
  });
});

describe("coding-agent cards", () => {
  it.each([
    ["installed, not logged in", { installed: true, authenticated: false, install_command: "i", login_command: "l" }, "l"],
    ["not installed", { installed: false, authenticated: false, install_command: "i", login_command: "l" }, "i"],
    ["both hold", { installed: true, authenticated: true, install_command: "i", login_command: "l" }, null],
    ["command absent", { installed: false, authenticated: true }, null],
  ])("%s", (_name, r, want) => expect(runnerCommand({ runner: "codex-cli", ...r })).toBe(want));

  it("reads runner lists with missing fields", () => {
    expect(runnersOf({ runners: [{ runner: "claude-code" }, 5, { installed: true }] })).toEqual([
      { runner: "claude-code", installed: false, authenticated: false },
    ]);
    expect(runnersOf({ runners: "none" })).toEqual([]);
    expect(runnersOf(null)).toEqual([]);
  });
});

describe("desktop bridge", () => {
  it("without the bridge fails at once; with it passes the channel and hands the messages on", async () => {
    const { DesktopUpdaterUnavailableError, fetchDesktopUpdate, installDesktopUpdate } = await import("@/native/bridge");
    vi.stubGlobal("window", {});
    (globalThis.window as { top?: unknown }).top = globalThis.window;
    await expect(fetchDesktopUpdate("beta")).rejects.toBeInstanceOf(DesktopUpdaterUnavailableError);
    const calls: [string, unknown][] = [];
    let deliver: (m: unknown) => void = () => undefined;
    Object.assign(globalThis.window, {
      __VELMAR_NATIVE__: {
        invoke: (command: string, args: Record<string, unknown>) => {
          calls.push([command, args]);
          if (command === "velmar_install_update") {
            deliver({ event: "started" });
            deliver({ event: "finished" });
            return Promise.resolve(null);
          }
          return Promise.resolve(null);
        },
        channel: (onMessage: (m: unknown) => void) => {
          deliver = onMessage;
          return { id: 7 };
        },
      },
    });
    expect(await fetchDesktopUpdate("beta")).toBeNull();
    const seen: string[] = [];
    await installDesktopUpdate((m) => seen.push(m.event));
    expect(calls).toEqual([
      ["velmar_fetch_update", { channel: "beta" }],
      ["velmar_install_update", { onEvent: { id: 7 } }],
    ]);
    expect(seen).toEqual(["started", "finished"]);
  });
});
