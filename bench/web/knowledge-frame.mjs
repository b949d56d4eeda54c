// The knowledge screen's graph frame at the viewer's size limit: a graph of
// close to 5,000 nodes built by the real builder from generated brain pages,
// fetched with the token and shown in the sandboxed srcdoc frame, beside the
// same graph.html opened straight from disk in the same chromium. Prints;
// never fails on a figure. Run inside scripts/with-postgres.sh after the
// release build and the web build (web/dist):
//   node bench/web/knowledge-frame.mjs   (BENCH_RUNS=3 by default)
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const web = path.join(repo, "web");
const require = createRequire(path.join(web, "package.json"));
const { chromium } = require("playwright-core");
const build = process.env.VELMAR_BUILD_DIR ?? path.join(repo, "build");
const runs = Number(process.env.BENCH_RUNS ?? "3");
const CAP = 5000;
if (!process.env.DATABASE_URL) throw new Error("DATABASE_URL is not set (run inside scripts/with-postgres.sh)");

const wait = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, seconds, probe) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    try {
      const v = await probe();
      if (v) return v;
    } catch {
      // not yet
    }
    await wait(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const home = mkdtempSync(path.join(tmpdir(), "velmar-bench-kg-"));
const workspace = path.join(home, "workspace");
execFileSync("mkdir", ["-p", workspace]);
const log = path.join(home, "daemon.log");
const daemon = spawn(
  path.join(build, "cmd", "velmar", "velmar"),
  ["-serve", "-addr", "127.0.0.1:0", "-workspace", workspace, "-provider", "stub", "-endpoint", path.join(web, "e2e", "stub_script.json"), "-static-dir", path.join(web, "dist"), "-weftmap-bin", path.join(build, "cmd", "velmar-weftmap", "velmar-weftmap")],
  { env: { ...process.env, HOME: home }, stdio: ["ignore", openSync(log, "w"), openSync(log, "a")] },
);
const runtime = path.join(home, ".velmar", "runtime");
let browser;
try {
  const state = await waitFor("daemon.json", 60, () => existsSync(path.join(runtime, "daemon.json")) && JSON.parse(readFileSync(path.join(runtime, "daemon.json"), "utf8")));
  const base = `http://${state.addr}`;
  await waitFor("/healthz", 30, async () => (await fetch(`${base}/healthz`)).ok);
  const token = readFileSync(path.join(runtime, "daemon.token"), "utf8").trim();
  const api = async (method, route, body) => {
    const res = await fetch(base + route, {
      method,
      headers: { "X-Velmar-Local-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text.slice(0, 300)}`);
    return text ? JSON.parse(text) : null;
  };
  // Generated pages, each with its own tags and words, linked to a neighbour.
  let made = 0;
  const addPages = async (n) => {
    for (let i = 0; i < n; i++, made++) {
      const k = made;
      await api("POST", "/v1/brain-pages", {
        slug: `bench-${k}`,
        type: ["note", "decision", "fact"][k % 3],
        title: `Bench page ${k}`,
        body: `Topic ${k} relates to bench page ${Math.max(0, k - 1)} and area${k % 50}.`,
        tags: [`t${k}`, `group${k % 40}`],
      });
    }
  };
  const nodes = async () => {
    const st = await api("GET", "/v1/knowledge/status");
    const graph = JSON.parse(readFileSync(path.join(st.graph_dir, "graph.json"), "utf8"));
    return { st, count: (graph.nodes ?? []).length };
  };
  await addPages(200);
  await api("POST", "/v1/knowledge/rebuild");
  let { count } = await nodes();
  const perPage = count / made;
  await addPages(Math.max(0, Math.floor((CAP * 0.97 - count) / perPage)));
  await api("POST", "/v1/knowledge/rebuild");
  let st;
  ({ st, count } = await nodes());
  if (!st.graph_available) throw new Error(`no graph.html at ${count} nodes`);
  const file = path.join(st.graph_dir, "graph.html");
  console.log(`graph: ${count} nodes from ${made} pages; graph.html ${statSync(file).size} bytes`);

  const inject = readFileSync(path.join(web, "src", "auth", "token-inject.js"), "utf8");
  const executablePath = process.env.VELMAR_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  browser = await chromium.launch({ executablePath, args: ["--no-sandbox", "--disable-gpu"], timeout: 60000 });
  const stabilised = 'body[data-stabilized="true"]';
  const viaScreen = [];
  const fromDisk = [];
  for (let r = 0; r < runs; r++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript({ content: `${inject}\nwindow.__velmarInstallToken(${JSON.stringify(token)});` });
    const page = await context.newPage();
    // The click: the sidebar's way onto the screen is a client-side navigation to /weftmap.
    await page.goto(base + "/settings");
    await page.getByTestId("settings-page").waitFor();
    let t0 = Date.now();
    await page.locator('[data-section="knowledge"]').click();
    await page.frameLocator('iframe[title="Velmar knowledge graph"]').locator(stabilised).waitFor({ timeout: 300_000 });
    viaScreen.push(Date.now() - t0);
    console.log(`  run ${r + 1}: screen ${viaScreen[r]} ms`);
    const disk = await context.newPage();
    t0 = Date.now();
    await disk.goto(pathToFileURL(file).href, { waitUntil: "commit", timeout: 300_000 });
    await disk.locator(stabilised).waitFor({ timeout: 300_000 });
    fromDisk.push(Date.now() - t0);
    console.log(`  run ${r + 1}: disk ${fromDisk[r]} ms`);
    await context.close();
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`click to stabilised, fetch + sandboxed srcdoc: median ${median(viaScreen)} ms (${viaScreen.join(", ")})`);
  console.log(`open from disk to stabilised:                  median ${median(fromDisk)} ms (${fromDisk.join(", ")})`);
  console.log(`ratio screen / disk: ${(median(viaScreen) / median(fromDisk)).toFixed(2)}`);
} finally {
  await browser?.close().catch(() => undefined);
  daemon.kill("SIGTERM");
  await wait(1000);
  rmSync(home, { recursive: true, force: true });
}
