// The organisation chart in chromium: 300 agents in 12 departments, panned
// and zoomed with the real mouse and wheel, every group open beside every
// group closed. Frame times from animation frames. Prints; never fails on a figure.
// Run after scripts/web-build.sh: node bench/web/org.mjs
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
const work = path.join(repo, "build", "web-bench-org");
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });

await bundleBenchEntry({
  entry: "org-entry.tsx",
  outDir: work,
  name: "VelmarOrgBench",
  fileName: "org-bench.js",
});

const assets = path.join(web, "dist", "assets");
const css = readdirSync(assets).filter((f) => f.endsWith(".css"));
const AGENTS = Number(process.env.BENCH_AGENTS ?? "300");
const DEPTS = Number(process.env.BENCH_DEPARTMENTS ?? "12");
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? "3");

const chromiumPath = process.env.VELMAR_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"], timeout: 60000 });
const ms = (v) => `${v.toFixed(1)} ms`;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(60_000);
  page.on("pageerror", (e) => console.error(`page error: ${e}`));
  page.on("console", (m) => m.type() === "error" && console.error(`console: ${m.text()}`));
  for (const f of css) await page.addStyleTag({ path: path.join(assets, f) });
  await page.addScriptTag({ path: path.join(work, "org-bench.js") });
  const run = (fn, ...args) => page.evaluate(([f, a]) => window.VelmarOrgBench[f](...a), [fn, args]);

  // A point on the canvas beside the cards and controls: panning starts there, the wheel zooms around it.
  const spot = () =>
    page.evaluate(() => {
      const c = document.querySelector('[data-testid="org-canvas"]').getBoundingClientRect();
      for (let y = c.top + 20; y < c.bottom - 20; y += 15) {
        for (let x = c.left + 20; x < c.right - 80; x += 15) {
          if (!document.elementFromPoint(x, y)?.closest("button")) return { x, y };
        }
      }
      throw new Error("no free point on the canvas");
    });
  const transform = () => page.evaluate(() => document.querySelector(".react-transform-component")?.style.transform ?? "");
  const moved = (before, after) => {
    if (before === after.transform) throw new Error(`the gesture left the chart where it was (${before})`);
    return after;
  };
  const pan = async () => {
    const p = await spot();
    const before = await transform();
    await run("startFrames");
    await page.mouse.move(p.x, p.y);
    await page.mouse.down();
    for (let i = 1; i <= 150; i++) await page.mouse.move(p.x + i * 4, p.y + i * 2);
    await page.mouse.up();
    return moved(before, await run("stopFrames"));
  };
  const zoom = async () => {
    const p = await spot();
    await page.mouse.move(p.x, p.y);
    const before = await transform();
    await run("startFrames");
    for (let i = 0; i < 85; i++) await page.mouse.wheel(0, i % 20 < 10 ? -100 : 100);
    return moved(before, await run("stopFrames"));
  };

  const results = {};
  for (const open of [true, false]) {
    const pans = [];
    const zooms = [];
    let cards = 0;
    for (let r = 0; r < ROUNDS; r++) {
      cards = await run("mount", AGENTS, DEPTS, open);
      pans.push(await pan());
      zooms.push(await zoom());
    }
    results[open ? "open" : "closed"] = { cards, pan: median(pans.map((x) => x.p95)), zoom: median(zooms.map((x) => x.p95)), panMax: Math.max(...pans.map((x) => x.max)), zoomMax: Math.max(...zooms.map((x) => x.max)), frames: pans[0].frames + zooms[0].frames };
  }
  console.log(`organisation chart, ${AGENTS} agents in ${DEPTS} departments (median of ${ROUNDS} rounds of p95 frame time; goal p95 <= 16.7 ms):`);
  for (const [label, r] of Object.entries(results)) {
    console.log(`  groups ${label.padEnd(6)}  ${String(r.cards).padStart(3)} cards  pan p95 ${ms(r.pan)} (max ${ms(r.panMax)})  zoom p95 ${ms(r.zoom)} (max ${ms(r.zoomMax)})`);
  }
  console.log(`  ratio open / closed p95: pan ${(results.open.pan / results.closed.pan).toFixed(2)}, zoom ${(results.open.zoom / results.closed.zoom).toFixed(2)}`);
} finally {
  await browser.close();
}
