// The token reaches the page only through a login link's single-use code or
// the injected script; it never lands in a URL or in the browser's profile
// folder, only the daemon's own origin ever sees it, and no page of another
// origin can frame the UI.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { assert } from "../support.mjs";

export const name = "token: single-use login link, clean profile, reload, other origins, framing, no token";

const TOKEN_LINE = "벨마르 토큰이 없어 데몬에 연결할 수 없습니다. 실행 스크립트가 출력한 주소로 다시 여세요.";
const REFUSED_TITLE = "이 로그인 링크는 더 이상 쓸 수 없습니다";
const FRESH_COMMAND = "velmar -login-link";
/** The main chat appears once the agent list came back: the token worked. */
const loaded = (page) => page.getByTestId("chat-screen").waitFor();

/** A second local server on another port that records the headers it is sent and serves `html` at /. */
async function otherOrigin(html = "probe") {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, headers: req.headers });
    if (req.url === "/frame") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(html);
      return;
    }
    res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Content-Type": "text/plain" });
    res.end("probe");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    seen,
    port: server.address().port,
    close: () =>
      new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      }),
  };
}

/** Files of the folder holding the text as ASCII/UTF-8 or as UTF-16 (how Chromium stores storage values). */
function filesHolding(folder, text) {
  const utf16 = [...Buffer.from(text, "utf16le")].map((b) => `\\x${b.toString(16).padStart(2, "0")}`).join("");
  const found = [];
  for (const pattern of [text, utf16]) {
    try {
      found.push(...execFileSync("grep", ["-rlaP", pattern, folder], { encoding: "utf8" }).split("\n").filter(Boolean));
    } catch (e) {
      if (e.status !== 1) throw e; // 1: nothing found
    }
  }
  return found;
}

async function expectRefused(page, what) {
  const box = page.getByTestId("login-refused");
  await box.waitFor();
  const text = await box.innerText();
  assert(text.includes(REFUSED_TITLE) && text.includes(FRESH_COMMAND), `${what}: the page shows ${JSON.stringify(text)}`);
  assert((await page.evaluate(() => location.hash)) === "", `${what}: the fragment is still in the address`);
  assert((await page.getByTestId("chat-screen").count()) === 0, `${what}: the UI loaded`);
}

async function checkTokenOnEveryRequest(ctx, requests, what) {
  assert(requests.length > 0, `${what}: no /v1 request was made`);
  for (const req of requests) {
    if (new URL(req.url()).pathname === "/v1/login") continue; // the trade itself goes without a token
    const got = (await req.allHeaders())["x-velmar-local-token"];
    assert(got === ctx.token, `${what}: ${req.url()} went without the token (${got})`);
    assert(!req.url().includes(ctx.token), `${what}: ${req.url()} carries the token in its address`);
  }
}

export async function run(ctx) {
  // Minted first, used last: by then it has expired.
  const expiring = await ctx.loginLink();
  const expiresAt = Date.now() + ctx.loginCodeSeconds * 1000;
  const link = await ctx.loginLink();
  const prefix = `${ctx.base}/#velmar-login=`;
  for (const l of [link, expiring]) {
    assert(l.startsWith(prefix), `the printed link is ${l}`);
    assert(!l.includes(ctx.token), "the printed link holds the token");
  }
  assert(link !== expiring, "two links share a code");

  // A browser with a profile on disk, kept across the test.
  const profile = mkdtempSync(path.join(tmpdir(), "velmar-e2e-profile-"));
  try {
    const browser = await chromium.launchPersistentContext(profile, {
      executablePath: ctx.chromiumPath,
      headless: true,
      args: ctx.chromiumArgs,
      viewport: { width: 1280, height: 800 },
    });
    try {
      const page = browser.pages()[0] ?? (await browser.newPage());
      page.setDefaultTimeout(15_000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      const v1 = [];
      page.on("request", (req) => {
        if (new URL(req.url()).pathname.startsWith("/v1/")) v1.push(req);
      });
      await page.goto(link);
      await loaded(page);
      assert((await page.evaluate(() => location.hash)) === "", "the fragment is still in the address");
      const logins = v1.filter((r) => new URL(r.url()).pathname === "/v1/login");
      assert(logins.length === 1 && logins[0].method() === "POST", `the code was traded ${logins.length} times`);
      // Using the UI: another screen, and a reload that keeps the tab logged in.
      await page.getByRole("button", { name: "이슈", exact: true }).click();
      await page.waitForURL(/\/issues$/);
      await page.getByRole("heading", { name: "이슈 트래킹" }).waitFor();
      v1.length = 0;
      await page.reload();
      await page.getByRole("heading", { name: "이슈 트래킹" }).waitFor();
      await page.goto(ctx.base + "/");
      await loaded(page);
      await checkTokenOnEveryRequest(ctx, v1, "after a reload");
      assert(!v1.some((r) => new URL(r.url()).pathname === "/v1/login"), "a reload traded a code again");
      assert(
        !(await page.evaluate(() => JSON.stringify(Object.entries(sessionStorage)))).includes(ctx.token),
        "session storage holds the token itself",
      );
      await ctx.screenshot(page, "login-link-used.png");

      // The same link again, in a new tab: refused with the way to a fresh one.
      const again = await browser.newPage();
      await again.goto(link);
      await expectRefused(again, "a second use");
      await ctx.screenshot(again, "login-link-refused.png");
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
    } finally {
      await browser.close();
    }
    // Closed, so everything it keeps is on disk now.
    const holding = filesHolding(profile, ctx.token);
    assert(holding.length === 0, `profile files hold the token: ${holding.join(", ")}`);
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }

  // The code minted first, once its time has passed.
  await new Promise((r) => setTimeout(r, Math.max(0, expiresAt - Date.now()) + 1000));
  const late = await ctx.newPage({ token: false });
  await late.goto(expiring);
  await expectRefused(late, "an expired code");

  // The shell's way: the injected script, no link.
  const page = await ctx.newPage({ token: true });
  await page.goto(ctx.base + "/");
  await loaded(page);
  assert((await page.evaluate(() => window.__VELMAR_DAEMON_TOKEN_PRESENT__)) === true, "token flag not set");

  // Another port of the same host never sees the token, nor is it asked to allow it.
  const other = await otherOrigin();
  try {
    const body = await page.evaluate((port) => fetch(`http://127.0.0.1:${port}/probe`).then((r) => r.text()), other.port);
    assert(body === "probe", `the other server answered ${body}`);
    assert(other.seen.length > 0, "the other server saw no request");
    for (const r of other.seen) {
      assert(!("x-velmar-local-token" in r.headers), "the other server got the token header");
      assert(
        !String(r.headers["access-control-request-headers"] ?? "").includes("x-velmar-local-token"),
        "a preflight asked for the token header",
      );
    }
  } finally {
    await other.close();
  }

  // A page of another port cannot frame the UI, not even in a tab that holds the token.
  const framer = await otherOrigin(
    `<!doctype html><title>framer</title><iframe id="ui" src="${ctx.base}/issues" width="800" height="600"></iframe>`,
  );
  try {
    const refusals = [];
    page.on("console", (m) => {
      if (/frame-ancestors|X-Frame-Options/.test(m.text())) refusals.push(m.text());
    });
    const framed = [];
    page.on("response", (r) => {
      if (r.url() === `${ctx.base}/issues`) framed.push(r);
    });
    await page.goto(`http://127.0.0.1:${framer.port}/frame`);
    await ctx.waitFor("the framed answer", 15, async () => framed.length > 0);
    const headers = await framed[0].allHeaders();
    assert(headers["content-security-policy"] === "frame-ancestors 'self'", `CSP ${headers["content-security-policy"]}`);
    assert(headers["x-frame-options"] === "SAMEORIGIN", `X-Frame-Options ${headers["x-frame-options"]}`);
    assert(headers["x-content-type-options"] === "nosniff", "no nosniff");
    await ctx.waitFor("chromium refusing the frame", 15, async () => refusals.length > 0);
    const child = page.frames().find((f) => f !== page.mainFrame());
    const shown = child ? await child.evaluate(() => document.querySelectorAll("#root *").length).catch(() => 0) : 0;
    assert(shown === 0, "the framed UI rendered");
    await ctx.screenshot(page, "login-framed-refused.png");
  } finally {
    await framer.close();
  }

  // Without any token the shell says why it is empty, in one line; an old
  // link's token leaves the address unused.
  const bare = await ctx.newPage({ token: false });
  await bare.goto(`${ctx.base}/#velmar-token=${ctx.token}`);
  assert((await bare.evaluate(() => location.hash)) === "", "an old token fragment stayed");
  const line = bare.getByTestId("token-missing");
  await line.waitFor();
  const shown = await line.textContent();
  assert(shown === TOKEN_LINE, `the page shows ${JSON.stringify(shown)}`);
  assert((await bare.getByTestId("token-missing").count()) === 1, "the token line shows more than once");

  // A malformed code is refused without a request.
  const malformed = await ctx.newPage({ token: false });
  const trades = [];
  malformed.on("request", (r) => new URL(r.url()).pathname === "/v1/login" && trades.push(r));
  await malformed.goto(`${ctx.base}/#velmar-login=not-a-code`);
  await expectRefused(malformed, "a malformed code");
  assert(trades.length === 0, "a malformed code was sent");
  for (const p of [late, page, bare, malformed]) assert(p.errors.length === 0, `page errors: ${p.errors.join("; ")}`);
}
