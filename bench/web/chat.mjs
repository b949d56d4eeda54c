// The chat's rendering in chromium: 2,000 messages scrolled end to end,
// virtualised beside every row rendered, and a 50 kB answer streamed as
// 2,500 deltas at 5 ms through hub -> store -> typewriter -> Markdown beside
// plain text. Frame times from animation frames. Prints; never fails on a figure.
// Run after scripts/web-build.sh: node bench/web/chat.mjs
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const web = path.join(repo, "web");
const require = createRequire(path.join(web, "package.json"));
const { bundleBenchEntry } = await import(pathToFileURL(path.join(here, "bundle.mjs")).href);
const { chromium } = require("playwright-core");
const { profiled } = await import(pathToFileURL(path.join(here, "trace.mjs")).href);
// BENCH_PROFILE=1 prints where each step's main-thread time goes (and keeps the trace files in the work folder).
const profile = process.env.BENCH_PROFILE === "1";
// BENCH_ONLY=scroll or stream runs one half.
const only = process.env.BENCH_ONLY ?? "";
const work = path.join(repo, "build", "web-bench-chat");
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });

await bundleBenchEntry({
  entry: "chat-entry.tsx",
  outDir: work,
  name: "VelmarChatBench",
  fileName: "chat-bench.js",
  // Readable function names in the profile.
  minify: !profile,
});

// The page's own styles, so rows have their real sizes.
const assets = path.join(web, "dist", "assets");
const css = readdirSync(assets).filter((f) => f.endsWith(".css"));

const chromiumPath =
  process.env.VELMAR_CHROMIUM ??
  execFileSync("sh", ["-c", "command -v chromium"], {
    encoding: "utf8",
  }).trim();
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ["--no-sandbox", "--disable-gpu"],
  timeout: 60000,
});
const ms = (v) => `${v.toFixed(1)} ms`;
try {
  const page = await browser.newPage({
    viewport: { width: 1280, height: 900 },
  });
  page.setDefaultTimeout(600_000);
  page.on("pageerror", (e) => console.error(`page error: ${e}`));
  page.on("crash", () => console.error("the page crashed"));
  page.on("console", (m) => m.type() === "error" && console.error(`console: ${m.text()}`));
  for (const f of css) await page.addStyleTag({ path: path.join(assets, f) });
  await page.addScriptTag({ path: path.join(work, "chat-bench.js") });
  // The renderer main thread's own time (tasks, script, style, layout) per step: frame times follow the
  // machine's load and vsync, this shows the work the page itself asked for.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  // BENCH_CPU_SLOWDOWN=4 runs the page's main thread four times slower: a slower machine, without loading this one.
  const slowdown = Number(process.env.BENCH_CPU_SLOWDOWN ?? "1");
  if (slowdown > 1) await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
  const slower = slowdown > 1 ? `, main thread ${slowdown}x slower` : "";
  const metrics = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value * 1000]));
  const call = async (fn, args) => {
    const a = await metrics();
    const r = await page.evaluate(([f, a]) => window.VelmarChatBench[f](...a), [fn, args]);
    const b = await metrics();
    const per = (k) => (b[k] - a[k]) / Math.max(1, r.frames);
    return {
      ...r,
      work: {
        task: per("TaskDuration"),
        script: per("ScriptDuration"),
        style: per("RecalcStyleDuration"),
        layout: per("LayoutDuration"),
      },
    };
  };
  const perFrame = (r) =>
    `main thread per frame (idle-time work included) ${ms(r.work.task)} (script ${ms(r.work.script)}, style ${ms(r.work.style)}, layout ${ms(r.work.layout)})`;
  const run = (fn, ...args) =>
    profile
      ? profiled(page, `${fn}(${args.join(", ")})`, () => call(fn, args), {
          save: path.join(work, `${fn}-${args.slice(0, 2).join("-")}.json`),
        })
      : call(fn, args);

  const STEP = 240;
  if (only !== "stream") {
    const N = Number(process.env.BENCH_MESSAGES ?? "2000");
    const virt = await run("scrollList", N, true, STEP);
    const full = await run("scrollList", N, false, STEP);
    console.log(`2,000 messages scrolled end to end (${STEP} px per frame; goal p95 <= 16.7 ms)${slower}:`);
    for (const [label, r] of [
      ["virtualised", virt],
      ["every row  ", full],
    ]) {
      console.log(
        `  ${label}  mount ${ms(r.mountMs)}, ${r.frames} frames, p95 ${ms(r.p95)}, max ${ms(r.max)}, dropped ${r.dropped}, bubbles in the page ${r.rendered}`,
      );
      console.log(`               ${perFrame(r)}; scroll event handling mean ${ms(r.handling.mean)}, p95 ${ms(r.handling.p95)}`);
    }
    console.log(
      `  ratio every row / virtualised: mount ${(full.mountMs / virt.mountMs).toFixed(1)}, p95 ${(full.p95 / virt.p95).toFixed(2)}, main thread per frame ${(full.work.task / virt.work.task).toFixed(2)}`,
    );
  }
  if (only !== "scroll") {
    const md = await run("streamAnswer", true, 50_000, 2500, 5);
    const plain = await run("streamAnswer", false, 50_000, 2500, 5);
    console.log(
      `50 kB answer as 2,500 deltas at 5 ms through hub -> store -> typewriter (goal: no long task over 50 ms)${slower}:`,
    );
    for (const [label, r] of [
      ["Markdown  ", md],
      ["plain text", plain],
    ]) {
      console.log(
        `  ${label}  ${ms(r.ms)}, ${r.frames} frames, p95 ${ms(r.p95)}, dropped ${r.dropped}, long tasks over 50 ms ${r.longTasks} (longest ${ms(r.longestTask)}), ${r.shown} of ${r.bytes} characters shown at the end`,
      );
      console.log(`              ${perFrame(r)}`);
    }
    console.log(`  ratio Markdown / plain text p95: ${(md.p95 / plain.p95).toFixed(2)}`);
  }
} finally {
  await browser.close();
}
