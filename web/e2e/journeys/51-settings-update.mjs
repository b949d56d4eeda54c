// The update panel: the stored channel, the browser route against the e2e
// release service (no update, a manifest, a refused address, the daemon's
// 502), and the desktop route through a stand-in of the shell's bridge.
import { assert, daemonApi } from "../support.mjs";

export const name = "settings: update panel in a browser and in the desktop shell";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const page = await ctx.newPage();
  const paths = [];
  page.on("request", (r) => paths.push(`${r.method()} ${new URL(r.url()).pathname}`));
  await page.goto(ctx.base + "/settings?section=account");
  const panel = page.getByTestId("update-panel");
  await panel.locator('[data-channel="stable"][aria-pressed="true"]').waitFor();
  assert(paths.includes("GET /v1/update/channel"), "the stored channel was not read");

  // A channel save, then the stored channel read again.
  await panel.locator('[data-channel="beta"]').click();
  await panel.locator('[data-channel="beta"][aria-pressed="true"]').waitFor();
  assert(paths.filter((p) => p === "GET /v1/update/channel").length >= 2, "the channel was not read after the save");

  const check = () => panel.getByRole("button", { name: "업데이트 확인" }).click();
  ctx.release.set({ status: 204 });
  await check();
  await panel.getByText("현재 설치된 버전이 최신입니다.").waitFor();
  assert(ctx.release.requests.at(-1).includes("channel=beta"), `asked ${ctx.release.requests.at(-1)}`);

  const manifest = (url) => ({
    version: "0.9.0",
    notes: "고친 점\n- 빠른 시작",
    pub_date: "2026-03-05T00:00:00Z",
    platforms: { "linux-x86_64": { signature: "sig", url } },
  });
  ctx.release.set({ status: 200, body: manifest("https://dl.example/velmar-0.9.0.tar.gz") });
  await check();
  const found = panel.getByTestId("update-found");
  await found.getByText("새 버전 0.9.0").waitFor();
  await found.getByText(/배포일 2026년 3월 5일/).waitFor();
  await page.evaluate(() => {
    window.__opened = [];
    window.open = (...args) => (window.__opened.push(args), null);
  });
  await found.getByRole("button", { name: "브라우저에서 받기" }).click();
  const opened = await page.evaluate(() => window.__opened);
  assert(
    opened.length === 1 &&
      opened[0][0] === "https://dl.example/velmar-0.9.0.tar.gz" &&
      /noopener/.test(opened[0][2]) &&
      /noreferrer/.test(opened[0][2]),
    `opened ${JSON.stringify(opened)}`,
  );
  await ctx.screenshot(page, "settings-account.png");

  // The account's name, saved trimmed.
  await page.getByTestId("account-name").fill("  민지 ");
  await page.getByRole("button", { name: "저장", exact: true }).click();
  await page.getByText("저장됨 ✓").waitFor();
  const stored = await api("GET", "/v1/settings");
  assert(stored.user_name === "민지", `user_name ${JSON.stringify(stored.user_name)}`);
  assert(
    (await page.getByTestId("account-name").inputValue()) === "  민지 " ||
      (await page.getByTestId("account-name").inputValue()) === "민지",
    "the name input lost its text",
  );

  // An address that is not https is not opened.
  ctx.release.set({ status: 200, body: manifest("http://dl.example/velmar.tar.gz") });
  await check();
  await found.getByRole("button", { name: "브라우저에서 받기" }).click();
  await panel.getByText("업데이트 요청 실패: invalid_download_url").waitFor();
  assert((await page.evaluate(() => window.__opened.length)) === 1, "a plain http address was opened");

  // The release service unreachable: the daemon's 502 code on the error line.
  ctx.release.set("drop");
  await check();
  await panel.getByText('업데이트 요청 실패: 502: {"error":"homepage_unavailable"}').waitFor();
  ctx.release.set({ status: 204 });

  // Inside the desktop shell: the bridge's check and install; the browser route is never asked.
  const desk = await ctx.newPage();
  const deskPaths = [];
  desk.on("request", (r) => deskPaths.push(new URL(r.url()).pathname));
  await desk.addInitScript(() => {
    const calls = [];
    let deliver = null;
    let finish = null;
    window.__bridgeCalls = calls;
    window.__emit = (m) => deliver && deliver(m);
    window.__finish = () => finish && finish(null);
    window.__VELMAR_NATIVE__ = {
      invoke(command, args) {
        calls.push([command, args]);
        if (command === "velmar_fetch_update") {
          return Promise.resolve({ version: "1.2.0", currentVersion: "0.1.3", notes: "데스크톱 노트", pubDate: "2026-03-05" });
        }
        if (command === "velmar_install_update") return new Promise((resolve) => (finish = resolve));
        return Promise.reject("command_not_allowed");
      },
      channel(onMessage) {
        deliver = onMessage;
        return { __velmarChannel: 1 };
      },
    };
  });
  await desk.goto(ctx.base + "/settings?section=account");
  const dpanel = desk.getByTestId("update-panel");
  await dpanel.locator('[data-channel="beta"][aria-pressed="true"]').waitFor();
  await dpanel.getByRole("button", { name: "업데이트 확인" }).click();
  await dpanel.getByText("새 버전 1.2.0").waitFor();
  await dpanel.getByRole("button", { name: "설치 및 재시작" }).click();
  await dpanel.getByText("다운로드 준비 중").waitFor();
  await dpanel.getByRole("button", { name: "설치 중..." }).waitFor();
  await desk.evaluate(() => window.__emit({ event: "started", data: { contentLength: 200 } }));
  await dpanel.getByText("다운로드 준비 중").waitFor();
  await desk.evaluate(() => window.__emit({ event: "progress", data: { downloaded: 100, contentLength: 200 } }));
  await dpanel.getByText("다운로드 중 50%").waitFor();
  await desk.evaluate(() => window.__emit({ event: "finished", data: null }));
  await dpanel.getByText("설치 중", { exact: true }).waitFor();
  const calls = await desk.evaluate(() => window.__bridgeCalls);
  assert(
    JSON.stringify(calls) ===
      JSON.stringify([
        ["velmar_fetch_update", { channel: "beta" }],
        ["velmar_install_update", { onEvent: { __velmarChannel: 1 } }],
      ]),
    `bridge calls ${JSON.stringify(calls)}`,
  );
  assert(!deskPaths.includes("/v1/update/latest"), "the desktop panel asked the browser route");
  await desk.evaluate(() => window.__finish());
  await api("PUT", "/v1/update/channel", { channel: "stable" });
  assert(page.errors.length === 0 && desk.errors.length === 0, `page errors: ${[...page.errors, ...desk.errors].join("; ")}`);
}
