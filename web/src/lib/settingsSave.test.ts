import { describe, expect, it } from "vitest";
import { buildSettingsBody, SECRET_UNCHANGED, secretConfigured, secretKeepForm, secretPlainText } from "./settingsSave";

describe("secret readings", () => {
  // value, configured, plain text, keep form with nothing typed, keep form with "typed"
  it.each([
    ["text", "sk-abc", true, "sk-abc", SECRET_UNCHANGED],
    ["empty text", "", false, "", ""],
    ["sentinel", SECRET_UNCHANGED, false, "", ""],
    ["summary configured", { configured: true, last4: "abcd" }, true, "", SECRET_UNCHANGED],
    ["summary not configured", { configured: false }, false, "", ""],
    ["summary with text flag", { configured: "true" }, false, "", ""],
    ["absent", undefined, false, "", ""],
    ["null", null, false, "", ""],
  ])("%s", (_name, value, configured, plain, keep) => {
    expect(secretConfigured(value)).toBe(configured);
    expect(secretPlainText(value)).toBe(plain);
    expect(secretKeepForm("", value)).toBe(keep);
    expect(secretKeepForm("typed", value)).toBe("typed");
  });
});

describe("buildSettingsBody", () => {
  it("sends secrets in the keep form and every other field as read", () => {
    const read = {
      provider: "openai",
      api_key: { configured: true, last4: "1234" },
      keys: { openai: { configured: true }, gemini: { configured: false } },
      endpoint: "https://user:xxxxx@example.com/v1",
      database_url: "postgres://u:xxxxx@h/db",
      user_name: "민지",
      push_mode: true,
    };
    const body = buildSettingsBody(read, { appearance_theme: "bmw" });
    expect(body).toEqual({
      ...read,
      api_key: SECRET_UNCHANGED,
      keys: { openai: SECRET_UNCHANGED, gemini: "" },
      appearance_theme: "bmw",
    });
    expect(read.api_key).toEqual({ configured: true, last4: "1234" });
  });

  it.each([
    ["nothing read", undefined, { api_key: "", push_mode: true }],
    ["keys as text are left out", { keys: "oops", api_key: "" }, { api_key: "", push_mode: true }],
    ["keys as a list are left out", { keys: ["a"] }, { api_key: "", push_mode: true }],
  ])("%s", (_name, read, want) => {
    expect(buildSettingsBody(read as never, { push_mode: true })).toEqual(want);
  });
});
