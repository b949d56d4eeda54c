// Runs every journey of e2e/journeys/ against one real daemon in Debian's
// chromium. Each journey exports `name` and `run(ctx)`; a journey fails by
// throwing. Every wait is bounded in seconds; a failure leaves a screenshot.
// E2E_ONLY=<text> runs only the journeys whose file name contains it. With
// E2E_FIREFOX (firefox-esr's path) the Firefox smoke journey (firefox.mjs)
// runs after them.
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import { existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, "..");
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (start through e2e/run.sh)`);
  return v;
};
const outDir = env("E2E_OUT");
const SECOND = 1000;
// A login link's code lives this long unused: short enough that the login
// journey sees one expire, long enough for a loaded machine to use one.
const LOGIN_CODE_SECONDS = 20;

async function waitFor(what, seconds, probe) {
  const deadline = Date.now() + seconds * SECOND;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out after ${seconds} s waiting for ${what}${last ? `: ${last}` : ""}`);
}

// A release service for the update panel: the daemon's VELMAR_UPDATE_BASE_URL
// points here. A journey sets what it answers: {status, body}, or "drop" to
// close the connection unanswered.
async function startReleaseServer() {
  let reply = { status: 204 };
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (reply === "drop") {
      req.socket.destroy();
      return;
    }
    res.writeHead(reply.status, reply.body === undefined ? {} : { "Content-Type": "application/json" });
    res.end(reply.body === undefined ? undefined : JSON.stringify(reply.body));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    set(next) {
      reply = next;
    },
    close: () => new Promise((r) => (server.close(r), server.closeAllConnections())),
  };
}

async function startDaemon(releaseUrl) {
  const work = mkdtempSync(path.join(tmpdir(), "velmar-web-e2e-"));
  const home = path.join(work, "home");
  const workspace = path.join(work, "workspace");
  for (const d of [home, workspace]) mkdirSync(d, { recursive: true });
  const log = path.join(outDir, "daemon.log");
  let child;
  let exited = false;
  // The daemon, on the port the kernel picks at first and on that same port
  // (and home, so the same token) when a journey starts it again.
  const launch = (addr) => {
    const fd = openSync(log, "a");
    child = spawn(
      env("E2E_VELMAR"),
      [
        "-serve",
        "-addr",
        addr,
        "-workspace",
        workspace,
        "-provider",
        "stub",
        "-endpoint",
        path.join(here, "stub_script.json"),
        "-static-dir",
        path.join(web, "dist"),
        "-weftmap-bin",
        env("E2E_WEFTMAP"),
      ],
      {
        env: {
          ...process.env,
          HOME: home,
          DATABASE_URL: env("E2E_DATABASE_URL"),
          VELMAR_UPDATE_BASE_URL: releaseUrl,
          VELMAR_LOGIN_CODE_TTL_SECONDS: String(LOGIN_CODE_SECONDS),
        },
        stdio: ["ignore", fd, fd],
      },
    );
    exited = false;
    child.on("exit", () => (exited = true));
  };
  writeFileSync(log, "");
  launch("127.0.0.1:0");
  const runtime = path.join(home, ".velmar", "runtime");
  const state = await waitFor("daemon.json", 60, () => {
    if (exited) throw new Error(`the daemon exited; see ${log}`);
    const f = path.join(runtime, "daemon.json");
    return existsSync(f) && JSON.parse(readFileSync(f, "utf8"));
  });
  const base = `http://${state.addr}`;
  await waitFor("/healthz", 30, async () => (await fetch(`${base}/healthz`)).ok);
  const token = readFileSync(path.join(runtime, "daemon.token"), "utf8").trim();
  const halt = async () => {
    if (exited) return;
    child.kill("SIGTERM");
    const gone = await Promise.race([
      once(child, "exit").then(() => true),
      new Promise((r) => setTimeout(() => r(false), 15 * SECOND)),
    ]);
    if (!gone) {
      child.kill("SIGKILL");
      await once(child, "exit");
    }
  };
  const relaunch = async () => {
    if (!exited) return;
    launch(state.addr);
    await waitFor("/healthz after a restart", 60, async () => {
      if (exited) throw new Error(`the daemon exited; see ${log}`);
      return (await fetch(`${base}/healthz`)).ok;
    });
  };
  const stop = async () => {
    await halt();
    rmSync(work, { recursive: true, force: true });
  };
  // The link a user gets: `velmar -login-link` against this daemon's home.
  const loginLink = () =>
    new Promise((resolve, reject) => {
      execFile(
        env("E2E_VELMAR"),
        ["-login-link"],
        { env: { ...process.env, HOME: home }, timeout: 30 * SECOND },
        (err, out, errOut) => (err ? reject(new Error(`velmar -login-link: ${err.message} ${errOut}`)) : resolve(out.trim())),
      );
    });
  return { base, token, stop, log, loginLink, halt, relaunch };
}

const release = await startReleaseServer();
const daemon = await startDaemon(release.url);
const injectScript = readFileSync(path.join(web, "src", "auth", "token-inject.js"), "utf8");
const browserArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
  "--disable-dev-shm-usage",
];
const browser = await chromium.launch({
  executablePath: env("E2E_CHROMIUM"),
  headless: true,
  args: browserArgs,
  timeout: 60 * SECOND,
});

const only = process.env.E2E_ONLY ?? "";
const files = readdirSync(path.join(here, "journeys"))
  .filter((f) => f.endsWith(".mjs") && f.includes(only))
  .sort();
let passed = 0;
let failed = 0;
try {
  for (const file of files) {
    const journey = await import(pathToFileURL(path.join(here, "journeys", file)).href);
    const contexts = [];
    let lastPage = null;
    const ctx = {
      base: daemon.base,
      token: daemon.token,
      release,
      outDir,
      waitFor,
      /** Stops the daemon (halt) and starts it again on the same port and home (relaunch). */
      daemon: { halt: daemon.halt, relaunch: daemon.relaunch },
      chromiumPath: env("E2E_CHROMIUM"),
      chromiumArgs: browserArgs,
      loginLink: daemon.loginLink,
      loginCodeSeconds: LOGIN_CODE_SECONDS,
      /**
       * A fresh browser context; with token: true the page gets the token as
       * the desktop shell gives it (a journey that logs in as a browser user
       * does opens ctx.loginLink() without it).
       */
      async newPage({ token = true, viewport = { width: 1280, height: 800 } } = {}) {
        const context = await browser.newContext({ viewport });
        contexts.push(context);
        if (token) {
          await context.addInitScript({
            content: `${injectScript}\nwindow.__velmarInstallToken(${JSON.stringify(daemon.token)});`,
          });
        }
        const page = await context.newPage();
        page.setDefaultTimeout(15 * SECOND);
        page.errors = [];
        page.on("pageerror", (e) => page.errors.push(String(e)));
        lastPage = page;
        return page;
      },
      async screenshot(page, name) {
        await page.screenshot({ path: path.join(outDir, name), fullPage: true });
      },
    };
    const started = Date.now();
    try {
      await Promise.race([
        journey.run(ctx),
        new Promise((_, reject) => setTimeout(() => reject(new Error("journey took over 120 s")), 120 * SECOND)),
      ]);
      passed++;
      console.log(`ok    ${journey.name ?? file} (${((Date.now() - started) / 1000).toFixed(1)}s)`);
    } catch (err) {
      failed++;
      console.log(`FAIL  ${journey.name ?? file}: ${err?.stack ?? err}`);
      if (lastPage) {
        const shot = `${path.basename(file, ".mjs")}-failure.png`;
        await lastPage.screenshot({ path: path.join(outDir, shot), fullPage: true }).catch(() => undefined);
        console.log(`      screenshot: ${path.join(outDir, shot)}`);
      }
    } finally {
      for (const c of contexts) await c.close().catch(() => undefined);
    }
  }
  // The smoke journey in Firefox, against the same daemon.
  const firefox = process.env.E2E_FIREFOX ?? "";
  if (firefox !== "" && "firefox".includes(only)) {
    const { name: smokeName, runFirefoxSmoke } = await import("./firefox.mjs");
    const started = Date.now();
    try {
      await Promise.race([
        runFirefoxSmoke({ base: daemon.base, token: daemon.token, injectScript, executablePath: firefox, outDir }),
        // A browser of its own to start and some forty routes: a hang bound of its own.
        new Promise((_, reject) => setTimeout(() => reject(new Error("journey took over 240 s")), 240 * SECOND)),
      ]);
      passed++;
      console.log(`ok    ${smokeName} (${((Date.now() - started) / 1000).toFixed(1)}s)`);
    } catch (err) {
      failed++;
      console.log(`FAIL  ${smokeName}: ${err?.stack ?? err}`);
    }
  }
} finally {
  await browser.close().catch(() => undefined);
  await daemon.stop();
  await release.close();
}
if (failed > 0) console.log(`daemon log: ${daemon.log}`);
console.log(`web e2e: ${passed} passed, ${failed} failed`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
