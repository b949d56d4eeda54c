// The settings page against the real daemon: section addresses, the theme
// kept over a reload, the provider key in the keep form, automatic mode.
import { assert, daemonApi } from "../support.mjs";

export const name = "settings: sections, theme, provider key kept, automatic mode";

export async function run(ctx) {
  const api = daemonApi(ctx);
  // An address with a password in it, stored before the page reads the settings.
  await api("PUT", "/v1/settings", { endpoint: "https://e2e:hunter2@proxy.example/v1" });
  const redacted = (await api("GET", "/v1/settings")).endpoint;
  assert(redacted && !redacted.includes("hunter2"), `endpoint not redacted: ${redacted}`);
  const page = await ctx.newPage();
  const main = page.getByTestId("settings-main");
  const shown = () => main.getAttribute("data-section");
  const current = () => page.locator('nav [aria-current="page"]').getAttribute("data-section");

  // An unknown section shows "일반"; choosing "일반" leaves /settings without a query.
  await page.goto(ctx.base + "/settings?section=nope");
  await main.waitFor();
  assert((await shown()) === "general" && (await current()) === "general", "an unknown section did not show general");
  await page.locator('nav [data-section="billing"]').click();
  await page.getByTestId("placeholder-section").getByText("결제 수단과 청구서는 곧 추가됩니다.").waitFor();
  assert(new URL(page.url()).search === "?section=billing", `billing address ${page.url()}`);
  await page.locator('nav [data-section="general"]').click();
  await ctx.waitFor(
    "/settings without a query",
    5,
    async () => new URL(page.url()).search === "" && (await shown()) === "general",
  );
  await page.goBack();
  await ctx.waitFor("back to billing", 5, async () => (await shown()) === "billing");
  await page.goForward();

  // The theme: light first, then "다크" on the root element and kept over a reload.
  await page.getByRole("switch", { name: "개발자 진단 표시 토글" }).waitFor();
  await page.getByText("실행 중", { exact: true }).waitFor();
  await ctx.screenshot(page, "settings-general-light.png");
  await page.locator('[data-theme-card="bmw"]').click();
  const rootClass = () => page.evaluate(() => document.documentElement.className);
  await ctx.waitFor(
    "theme-bmw dark",
    10,
    async () => /\btheme-bmw\b/.test(await rootClass()) && /\bdark\b/.test(await rootClass()),
  );
  await page.reload();
  await page.locator('[data-theme-card="bmw"][aria-pressed="true"]').waitFor();
  await ctx.waitFor("theme-bmw dark after the reload", 10, async () =>
    /\btheme-bmw\b.*\bdark\b|\bdark\b.*\btheme-bmw\b/.test(await rootClass()),
  );
  await page.getByText("실행 중", { exact: true }).waitFor();
  await ctx.screenshot(page, "settings-general-dark.png");
  assert((await api("GET", "/v1/settings")).appearance_theme === "bmw", "the theme was not stored");
  await page.locator('[data-theme-card="apple"]').click();
  await ctx.waitFor("theme-apple", 10, async () => /\btheme-apple\b/.test(await rootClass()));

  // The provider key: typed and saved, stored; saved again empty, sent as the
  // sentinel and kept; a redacted endpoint goes back as read.
  const puts = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && new URL(r.url()).pathname === "/v1/settings") puts.push(r.postDataJSON());
  });
  await page.locator('nav [data-section="provider"]').click();
  const key = page.locator('[data-key-input="anthropic"]');
  await key.waitFor();
  await key.fill("sk-ant-e2e-1234");
  await page.getByRole("button", { name: "저장 및 적용" }).click();
  await page.getByText("저장됨 ✓").waitFor();
  let stored = await api("GET", "/v1/settings");
  assert(
    stored.api_key?.configured === true && stored.keys?.anthropic?.configured === true,
    `key not stored: ${JSON.stringify(stored)}`,
  );
  assert(puts[0]?.api_key === "sk-ant-e2e-1234" && puts[0]?.endpoint === redacted, `first body ${JSON.stringify(puts[0])}`);
  await ctx.waitFor("the key input emptied", 5, async () => (await key.inputValue()) === "");
  await page.getByText("저장됨 ✓").waitFor({ state: "detached", timeout: 5000 });
  await page.getByRole("button", { name: "저장 및 적용" }).click();
  await page.getByText("저장됨 ✓").waitFor();
  assert(puts[1]?.api_key === "__VELMAR_SECRET_UNCHANGED__", `second body api_key ${puts[1]?.api_key}`);
  assert(puts[1]?.keys?.anthropic === "__VELMAR_SECRET_UNCHANGED__", `second body keys ${JSON.stringify(puts[1]?.keys)}`);
  assert(puts[1]?.endpoint === redacted, `second body endpoint ${puts[1]?.endpoint}`);
  stored = await api("GET", "/v1/settings");
  assert(stored.api_key?.configured === true && stored.api_key?.last4 === "1234", `key lost: ${JSON.stringify(stored.api_key)}`);
  assert(stored.endpoint === redacted, `endpoint changed: ${stored.endpoint}`);
  await page.getByText("CLI 서브프로세스 인증").waitFor();
  await page.locator("[data-runner]").first().waitFor();
  // The page scrolls inside its right column; a taller window shows it whole.
  await page.setViewportSize({ width: 1280, height: 1500 });
  await ctx.screenshot(page, "settings-provider.png");
  await page.setViewportSize({ width: 1280, height: 800 });

  // Automatic mode: on, stored, off again.
  await page.locator('nav [data-section="features"]').click();
  const toggle = page.getByRole("switch", { name: "자동 발동 모드 토글" });
  await page.getByTestId("auto-mode-state").getByText("⚪ 꺼짐 (현재: Pull 모드)").waitFor();
  await toggle.click();
  await page.getByTestId("auto-mode-state").getByText("🟢 활성화됨 (현재: Push 모드)").waitFor();
  assert((await api("GET", "/v1/settings")).push_mode === true, "push mode not stored");
  await page.locator('[role="switch"][aria-label="자동 발동 모드 토글"]:not([disabled])').waitFor();
  await ctx.screenshot(page, "settings-features.png");
  await toggle.click();
  await page.getByTestId("auto-mode-state").getByText("⚪ 꺼짐").waitFor();
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
