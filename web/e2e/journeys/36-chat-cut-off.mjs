// A turn cut off mid-stream stays in the conversation: the daemon is killed
// (SIGKILL) during a slow streamed turn and started again on the same home
// and port; the page shows the outcome the daemon recorded without a reload,
// and after a reload the message and its outcome are there. The same for a
// turn cancelled because its page was reloaded mid-stream. The journey runs a
// daemon of its own (its own home, workspace and database), since it kills it.
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { assert, daemonApi } from "../support.mjs";

export const name = "chat: a turn cut off by a killed daemon or a reload keeps its message and shows its outcome";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, "..", "..");

// Each slow turn runs a shell call that outlasts the journey's waits.
const script = {
  scenarios: ["cutoff-kill", "cutoff-reload"].map((key) => ({
    match_user_message: `(?i)${key}`,
    responses: [
      { kind: "tool_use", id: `${key}_1`, name: "bash", input: { command: "sleep 15 && echo late" } },
      { kind: "text", text: "끝까지 답했습니다." },
    ],
  })),
};

function databaseUrls() {
  const admin = process.env.DATABASE_URL;
  if (!admin) throw new Error("DATABASE_URL is not set (start through e2e/run.sh)");
  const q = admin.indexOf("?");
  const base = q < 0 ? admin : admin.slice(0, q);
  const query = q < 0 ? "" : admin.slice(q);
  const db = `velmar_web_e2e_cutoff_${process.pid}`;
  return { admin, db, url: `${base.slice(0, base.lastIndexOf("/"))}/${db}${query}` };
}

// One daemon process on a fixed home; start() again after a kill reuses the
// home, the workspace and the port of the first start.
function daemonOn(ctx, work, databaseUrl) {
  const home = path.join(work, "home");
  const workspace = path.join(work, "workspace");
  for (const d of [home, workspace]) mkdirSync(d, { recursive: true });
  const stub = path.join(work, "stub_script.json");
  writeFileSync(stub, JSON.stringify(script));
  const runtime = path.join(home, ".velmar", "runtime");
  let child = null;
  let exited = true;
  let addr = "127.0.0.1:0";
  let starts = 0;
  const self = {
    base: "",
    token: "",
    async start() {
      starts++;
      rmSync(path.join(runtime, "daemon.json"), { force: true });
      const fd = openSync(path.join(ctx.outDir, `cutoff-daemon-${starts}.log`), "w");
      child = spawn(
        process.env.E2E_VELMAR,
        [
          "-serve",
          "-addr",
          addr,
          "-workspace",
          workspace,
          "-provider",
          "stub",
          "-endpoint",
          stub,
          "-static-dir",
          path.join(web, "dist"),
          "-weftmap-bin",
          process.env.E2E_WEFTMAP,
        ],
        { env: { ...process.env, HOME: home, DATABASE_URL: databaseUrl }, stdio: ["ignore", fd, fd] },
      );
      exited = false;
      child.on("exit", () => (exited = true));
      const state = await ctx.waitFor("daemon.json", 60, () => {
        if (exited) throw new Error(`the daemon exited; see cutoff-daemon-${starts}.log`);
        const f = path.join(runtime, "daemon.json");
        return existsSync(f) && JSON.parse(readFileSync(f, "utf8"));
      });
      addr = state.addr;
      self.base = `http://${state.addr}`;
      await ctx.waitFor("/healthz", 30, async () => (await fetch(`${self.base}/healthz`)).ok);
      self.token = readFileSync(path.join(runtime, "daemon.token"), "utf8").trim();
    },
    async kill(signal) {
      if (exited || !child) return;
      const gone = once(child, "exit");
      child.kill(signal);
      await Promise.race([gone, new Promise((r) => setTimeout(r, 15_000))]);
      if (!exited) {
        child.kill("SIGKILL");
        await gone;
      }
    },
  };
  return self;
}

export async function run(ctx) {
  const work = mkdtempSync(path.join(tmpdir(), "velmar-web-e2e-cutoff-"));
  const db = databaseUrls();
  execFileSync("psql", ["-q", "-v", "ON_ERROR_STOP=1", db.admin, "-c", `CREATE DATABASE "${db.db}"`]);
  const daemon = daemonOn(ctx, work, db.url);
  try {
    await daemon.start();
    await journey(ctx, daemon);
  } finally {
    await daemon.kill("SIGTERM");
    try {
      execFileSync("psql", ["-q", db.admin, "-c", `DROP DATABASE IF EXISTS "${db.db}" WITH (FORCE)`]);
    } catch {
      // a left database is dropped with the cluster
    }
    rmSync(work, { recursive: true, force: true });
  }
}

async function journey(ctx, daemon) {
  const api = daemonApi(daemon);
  const master = (await api("GET", "/v1/agents")).find((a) => a.class === "velmar_master");
  assert(master, "no master agent");

  const page = await ctx.newPage({ token: false });
  const inject = readFileSync(path.join(web, "src", "auth", "token-inject.js"), "utf8");
  await page.context().addInitScript({
    content: `${inject}\nwindow.__velmarInstallToken(${JSON.stringify(daemon.token)});`,
  });
  const screen = page.getByTestId("chat-screen");
  const input = page.getByTestId("composer-input");
  const bubbles = (text) => page.getByTestId("chat-bubble").filter({ hasText: text });
  const count = (text) => bubbles(text).count();
  const liveBash = page.locator('[data-testid="live-tool"][data-tool="bash"]');
  const say = async (text) => {
    await input.fill(text);
    await input.press("Enter");
  };
  const openChat = async () => {
    await page.goto(daemon.base + "/a");
    await page.locator(`[data-testid="chat-screen"][data-agent-id="${master.id}"]`).waitFor({ timeout: 20_000 });
  };
  const shownOnce = async (text, what) => {
    await bubbles(text).first().waitFor({ timeout: 30_000 });
    const n = await count(text);
    assert(n === 1, `${what}: "${text}" shows ${n} times`);
  };
  const orphaned = "⚠ 오류: server restarted while run was active";

  // 1. The daemon dies during a streamed turn.
  await openChat();
  await page.getByTestId("chat-empty").waitFor();
  const killed = "cutoff-kill 오래 걸리는 일";
  await say(killed);
  await liveBash.waitFor({ timeout: 15_000 });
  await daemon.kill("SIGKILL");
  await bubbles("⚠ 오류: ").first().waitFor({ timeout: 15_000 });
  await ctx.waitFor("the chat idle", 15, async () => (await screen.getAttribute("data-loading")) === "false");
  // The chips leave "실행 중" although the daemon cannot say so yet.
  await ctx.waitFor("the running chips gone", 15, async () => (await screen.getByText("실행 중", { exact: true }).count()) === 0);
  await shownOnce(killed, "during the outage");
  await ctx.screenshot(page, "chat-cutoff-killed.png");

  // 2. Back on the same home and port: the recorded outcome replaces the page's own error, no reload.
  await daemon.start();
  await shownOnce(orphaned, "after the restart");
  await shownOnce(killed, "after the restart");
  await ctx.waitFor("the page's network error gone", 10, async () => (await count("⚠ 오류: ")) === 1);
  await ctx.screenshot(page, "chat-cutoff-restarted.png");

  // 3. A reload shows the message and its outcome, in that order.
  await page.reload();
  await shownOnce(orphaned, "after a reload");
  await shownOnce(killed, "after a reload");
  const order = await page.getByTestId("chat-bubble").allInnerTexts();
  const at = (t) => order.findIndex((x) => x.includes(t));
  assert(at(killed) >= 0 && at(killed) < at(orphaned), `the outcome is not after its message: ${JSON.stringify(order)}`);

  // 4. A reload in the middle of a streamed turn cancels it; the message stays, with its outcome.
  const reloaded = "cutoff-reload 새로고침 중인 일";
  await say(reloaded);
  await liveBash.waitFor({ timeout: 15_000 });
  await page.reload();
  await page.locator(`[data-testid="chat-screen"][data-agent-id="${master.id}"]`).waitFor({ timeout: 20_000 });
  await shownOnce(reloaded, "after the mid-stream reload");
  await shownOnce("⏸ 취소됨", "after the mid-stream reload");
  await ctx.screenshot(page, "chat-cutoff-reloaded.png");
  await page.reload();
  await shownOnce(reloaded, "after a second reload");
  await shownOnce("⏸ 취소됨", "after a second reload");
  await shownOnce(orphaned, "after a second reload");
  await ctx.waitFor("the chat idle", 15, async () => (await screen.getAttribute("data-loading")) === "false");
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
