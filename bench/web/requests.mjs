// Requests per minute per screen with the page idle, against the real daemon,
// beside what the screens' polling intervals predict. A screen above its
// prediction is a finding. Prints; never fails on a figure.
// Run inside scripts/with-postgres.sh after the release build:
//   node bench/web/requests.mjs   (BENCH_MINUTES=3 by default)
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const web = path.join(repo, "web");
const require = createRequire(path.join(web, "package.json"));
const { chromium } = require("playwright-core");
const minutes = Number(process.env.BENCH_MINUTES ?? "3");
const build = process.env.VELMAR_BUILD_DIR ?? path.join(repo, "build");
const work = path.join(repo, "build", "web-bench-requests");
if (!process.env.DATABASE_URL) throw new Error("DATABASE_URL is not set (run inside scripts/with-postgres.sh)");

// Per screen: path pattern -> requests per minute its queries promise.
// The chat adds its timeline every 5 s and the daemon status every 15 s; the
// queue is read on focus only, history, session and to-dos once, and the
// progress panel's lists only while it is open (closed when idle).
const chatPolling = {
  "/v1/agents/:id/chat-events": 60 / 5,
  "/v1/daemon/status": 60 / 15,
  "/v1/agents/:id/turn-queue": 0,
  "/v1/agents/:id/history": 0,
  "/v1/agents/:id/session": 0,
  "/v1/agents/:id/todos": 0,
};
const screens = [
  {
    route: "/a",
    predicted: {
      "/v1/agents": 60 / 10,
      "/v1/departments": 60 / 30,
      "/v1/agents/states": 60 / 10,
      "/v1/settings": 0,
      "/v1/events": 0,
      ...chatPolling,
    },
  },
  // A worker's chat tab (an agent made first; the route gets its id).
  {
    route: "/a/:id",
    setup: "worker",
    predicted: {
      "/v1/agents": 60 / 10,
      "/v1/departments": 60 / 30,
      "/v1/agents/states": 60 / 10,
      "/v1/settings": 0,
      "/v1/events": 0,
      ...chatPolling,
    },
  },
  // The settings page: only the agent list polls (AgentsSync); the sections
  // load once and refetch on focus. Tracing on polls the chosen agent's runs.
  ...["general", "account", "provider", "features", "usage"].map((section) => ({
    route: `/settings?section=${section}`,
    ready: "settings-page",
    predicted: { "/v1/agents": 60 / 10, "/v1/events": 0 },
  })),
  {
    route: "/settings?section=conversation-history",
    ready: "settings-page",
    tracing: true,
    predicted: { "/v1/agents": 60 / 10, "/v1/agents/:id/runs": 60 / 5, "/v1/events": 0 },
  },
];

// The work screens, each beside the shell's own polling above.
const shell = { "/v1/agents": 60 / 10, "/v1/departments": 60 / 30, "/v1/settings": 0, "/v1/events": 0 };
screens.push(
  {
    route: "/work-status",
    // The shell polls the agent states every 10 s, the screen every 30 s: one key, and the
    // 30 s refetch falls on a 10 s one, so it adds nothing. The screen's own share is 28.
    predicted: {
      ...shell,
      "/v1/agents/states": 60 / 10,
      "/v1/issues": 2,
      "/v1/workflows": 2,
      "/v1/pr-tasks": 4,
      "/v1/agent-tasks": 4,
      "/v1/task-locks": 4,
      "/v1/scheduler/status": 4,
      "/v1/agent-tasks/scout-automation/status": 2,
      "/v1/agent-tasks/scout-automation/dry-run": 2,
      "/v1/agent-tasks/scout-automation/decisions": 2,
    },
  },
  {
    route: "/meetings",
    // List and counts every 5 s, and the open meeting (the screen selects the first one).
    predicted: { ...shell, "/v1/agents/states": 6, "/v1/executive-meetings": 24, "/v1/executive-meetings/:id": 12 },
    setup: "meeting",
  },
  { route: "/approvals", predicted: { ...shell, "/v1/agents/states": 6, "/v1/workflows": 12 } },
  { route: "/issues", predicted: { ...shell, "/v1/agents/states": 6, "/v1/issues": 0 } },
);
// The knowledge screen polls its status every 2 s while the graph is stale,
// every 30 s once it is current (above the viewer cap: 30 s too, not measured here).
screens.push(
  { route: "/weftmap", label: "/weftmap dirty", setup: "knowledge-dirty", predicted: { ...shell, "/v1/agents/states": 6, "/v1/knowledge/status": 30, "/v1/knowledge/search": 0 } },
  { route: "/weftmap", label: "/weftmap clean", setup: "knowledge-clean", predicted: { ...shell, "/v1/agents/states": 6, "/v1/knowledge/status": 2, "/v1/knowledge/search": 0, "/v1/weftmap/graph.html": 0 } },
);
// The organisation chart adds the list with the fired agents every 15 s (same
// path as the shell's list) and shares the shell's department poll; the agent
// list reads both lists once.
screens.push(
  { route: "/org", predicted: { ...shell, "/v1/agents": 60 / 10 + 60 / 15, "/v1/agents/states": 6 } },
  {
    route: "/settings?section=organization",
    ready: "settings-page",
    predicted: { "/v1/agents": 60 / 10 + 60 / 15, "/v1/departments": 60 / 30, "/v1/events": 0 },
  },
  { route: "/settings?section=agents", ready: "settings-page", predicted: { "/v1/agents": 60 / 10, "/v1/departments": 0, "/v1/events": 0 } },
  { route: "/activity", predicted: { ...shell, "/v1/agents/states": 6, "/v1/activity": 0 } },
  { route: "/skills", predicted: { ...shell, "/v1/agents/states": 6, "/v1/tools": 0 } },
  // The runs tab with three pages loaded: the active runs every 2 s, all loaded pages every 3 s.
  {
    route: "/a/:id/runs",
    setup: "runs-pages",
    ready: "runs-table",
    prepare: async (page) => {
      const rows = page.getByTestId("run-row");
      for (const least of [51, 101]) {
        await page.getByTestId("runs-more").click();
        await waitFor(`${least} run rows`, 30, async () => (await rows.count()) >= least);
      }
    },
    predicted: { ...shell, "/v1/agents/states": 6, "/v1/agents/:id/runs": 60 / 2 + 3 * (60 / 3) },
  },
  // The cost overview refreshes every 10 s.
  { route: "/budget", predicted: { ...shell, "/v1/agents/states": 6, "/v1/budget": 60 / 10 } },
);
// BENCH_ROUTES=/meetings,/issues measures only those screens.
const only = (process.env.BENCH_ROUTES ?? "").split(",").filter(Boolean);
if (only.length > 0) screens.splice(0, screens.length, ...screens.filter((s) => only.includes(s.route)));

rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });
const dist = path.join(work, "dist");
execFileSync(path.join(web, "node_modules", ".bin", "vite"), ["build", "--logLevel", "error", "--outDir", dist], {
  cwd: web,
  env: { ...process.env, VITE_VELMAR_REQUEST_STATS: "1" },
  stdio: "inherit",
});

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

const home = mkdtempSync(path.join(tmpdir(), "velmar-bench-home-"));
const workspace = path.join(home, "workspace");
mkdirSync(workspace);
// The shared stub script, with replies for the runs tab's many turns in front.
const script = JSON.parse(readFileSync(path.join(web, "e2e", "stub_script.json"), "utf8"));
const benchReplies = Array.from({ length: 150 }, (_, i) => ({ kind: "text", text: `bench reply ${i}` }));
script.scenarios.unshift({ match_user_message: "(?i)bench run ", responses: benchReplies });
const stubScript = path.join(work, "stub_script.json");
writeFileSync(stubScript, JSON.stringify(script));
const log = path.join(work, "daemon.log");
const daemon = spawn(
  path.join(build, "cmd", "velmar", "velmar"),
  ["-serve", "-addr", "127.0.0.1:0", "-workspace", workspace, "-provider", "stub", "-endpoint", stubScript, "-static-dir", dist, "-weftmap-bin", path.join(build, "cmd", "velmar-weftmap", "velmar-weftmap")],
  { env: { ...process.env, HOME: home }, stdio: ["ignore", openSync(log, "w"), openSync(log, "a")] },
);
const runtime = path.join(home, ".velmar", "runtime");
let browser;
try {
  const state = await waitFor("daemon.json", 60, () => existsSync(path.join(runtime, "daemon.json")) && JSON.parse(readFileSync(path.join(runtime, "daemon.json"), "utf8")));
  const base = `http://${state.addr}`;
  await waitFor("/healthz", 30, async () => (await fetch(`${base}/healthz`)).ok);
  const token = readFileSync(path.join(runtime, "daemon.token"), "utf8").trim();
  const inject = readFileSync(path.join(web, "src", "auth", "token-inject.js"), "utf8");
  const executablePath = process.env.VELMAR_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  browser = await chromium.launch({ executablePath, args: ["--no-sandbox", "--disable-gpu"], timeout: 60000 });
  console.log(`requests per minute, page idle for ${minutes} min per screen (measured vs predicted by the polling intervals)`);
  const api = (method, route, body) =>
    fetch(base + route, {
      method,
      headers: { "X-Velmar-Local-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    }).then((r) => r.json());
  const routeWidth = Math.max(...screens.map((s) => (s.label ?? s.route).length));
  for (const screen of screens) {
    let route = screen.route;
    if (screen.setup === "worker") route = `/a/${(await api("POST", "/v1/agents", { name: "bench worker", class: "developer" })).id}`;
    if (screen.setup === "meeting") {
      // Meetings have no create route: one row in the daemon's database, in the workspace its records carry.
      const headers = { "X-Velmar-Local-Token": token, "Content-Type": "application/json" };
      const made = await (await fetch(`${base}/v1/issues`, { method: "POST", headers, body: JSON.stringify({ title: "bench" }) })).json();
      const now = `${BigInt(Date.now()) * 1_000_000n}`;
      execFileSync("psql", ["-q", "-v", "ON_ERROR_STOP=1", "-v", `ws=${made.WorkspaceID}`, "-v", `t=${now}`, process.env.DATABASE_URL], {
        input:
          "INSERT INTO executive_meetings (id, workspace_id, chair_agent_id, topic, status, participant_ids, created_at, updated_at) " +
          "VALUES ('mtg-bench-000000000001', :'ws', 'ceo', 'bench', 'collecting', '[]', :'t', :'t') ON CONFLICT (id) DO NOTHING;",
      });
    }
    if (screen.setup === "runs-pages") {
      // Stub turns until the ledger holds more than two pages of 50.
      const agent = await api("POST", "/v1/agents", { name: "bench runner", class: "developer" });
      route = `/a/${agent.id}/runs`;
      for (let n = 0; ; n++) {
        if (n % 10 === 0 && (await api("GET", `/v1/agents/${agent.id}/runs?status=all&limit=200`)).length >= 110) break;
        await api("POST", `/v1/agents/${agent.id}/turn`, { input: `bench run ${n}` });
      }
    }
    if (screen.setup === "knowledge-dirty") {
      await api("POST", "/v1/brain-pages", { slug: "bench-page", type: "note", title: "bench", body: "a page the graph has not seen" });
    }
    if (screen.setup === "knowledge-clean") await api("POST", "/v1/knowledge/rebuild");
    if (screen.tracing) {
      await api("POST", "/v1/agents", { name: "bench", class: "researcher" });
      await api("PUT", "/v1/settings", { message_trace_enabled: true });
    }
    const context = await browser.newContext();
    await context.addInitScript({ content: `${inject}\nwindow.__velmarInstallToken(${JSON.stringify(token)});` });
    const page = await context.newPage();
    await page.goto(base + route);
    await page.getByTestId(screen.ready ?? "sidebar").waitFor();
    if (screen.prepare) await screen.prepare(page);
    await wait(3000); // the mount's own first loads are not idle traffic
    await page.evaluate(() => window.__velmarRequestStats.reset());
    await wait(minutes * 60_000);
    const counts = await page.evaluate(() => window.__velmarRequestStats.counts());
    const patterns = [...new Set([...Object.keys(screen.predicted), ...Object.keys(counts)])].sort();
    let total = 0;
    let predictedTotal = 0;
    for (const p of patterns) {
      const measured = (counts[p] ?? 0) / minutes;
      const predicted = screen.predicted[p];
      total += measured;
      predictedTotal += predicted ?? 0;
      const flag = predicted === undefined || measured > predicted + 0.5 ? "  <- above prediction" : "";
      console.log(`  ${(screen.label ?? screen.route).padEnd(routeWidth)} ${p.padEnd(24)} ${measured.toFixed(1).padStart(6)} /min  predicted ${predicted === undefined ? "  none" : predicted.toFixed(1).padStart(6)}${flag}`);
    }
    console.log(`  ${(screen.label ?? screen.route).padEnd(routeWidth)} ${"total".padEnd(24)} ${total.toFixed(1).padStart(6)} /min  predicted ${predictedTotal.toFixed(1).padStart(6)}  ratio ${(total / predictedTotal).toFixed(2)}`);
    await context.close();
  }
} finally {
  await browser?.close().catch(() => undefined);
  daemon.kill("SIGTERM");
  await Promise.race([once(daemon, "exit"), wait(15_000)]);
  rmSync(home, { recursive: true, force: true });
}
