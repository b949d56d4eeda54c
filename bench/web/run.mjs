// The web user interface's benchmark: gzip bytes of the shell route beside a
// bare React page built in the same run, and the chat store's hot paths in
// chromium beside plain array appends. Prints ratios; never fails on a figure.
// Run after scripts/web-build.sh: node bench/web/run.mjs
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const web = path.join(repo, "web");
const require = createRequire(path.join(web, "package.json"));
const { build } = await import(pathToFileURL(require.resolve("vite")).href);
const react = (await import(pathToFileURL(require.resolve("@vitejs/plugin-react")).href)).default;
const { chromium } = require("playwright-core");
const work = path.join(repo, "build", "web-bench");
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });

function shellGzip(dist) {
  const out = execFileSync("node", [path.join(web, "scripts", "report-size.mjs"), dist], { encoding: "utf8" });
  const kb = Number(/shell route: ([0-9.]+) kB/.exec(out)?.[1]);
  return kb;
}

// A bare React page: one component, the same bundler and settings.
const bare = path.join(work, "bare");
mkdirSync(path.join(bare, "src"), { recursive: true });
symlinkSync(path.join(web, "node_modules"), path.join(bare, "node_modules"));
writeFileSync(path.join(bare, "index.html"), '<!doctype html><html><body><div id="root"></div><script type="module" src="/src/main.jsx"></script></body></html>');
writeFileSync(
  path.join(bare, "src", "main.jsx"),
  'import { createRoot } from "react-dom/client";\ncreateRoot(document.getElementById("root")).render(<p>hello</p>);\n',
);
await build({ root: bare, logLevel: "error", plugins: [react()], build: { outDir: path.join(bare, "dist") } });

const shellKb = shellGzip(path.join(web, "dist"));
const bareKb = shellGzip(path.join(bare, "dist"));
console.log(`shell route gzip: ${shellKb.toFixed(1)} kB; bare React page: ${bareKb.toFixed(1)} kB; ratio ${(shellKb / bareKb).toFixed(2)} (goal: under 300 kB)`);

// The store's hot paths as one browser script.
await build({
  root: web,
  logLevel: "error",
  configFile: false,
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  resolve: { alias: { "@": path.join(web, "src"), "@catalog": path.join(repo, "internal", "catalog") } },
  build: {
    outDir: path.join(work, "entry"),
    emptyOutDir: true,
    lib: { entry: path.join(here, "entry.ts"), name: "VelmarBench", formats: ["iife"], fileName: () => "bench.js" },
  },
});

const chromiumPath = process.env.VELMAR_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"], timeout: 60000 });
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.error(`page error: ${e}`));
  await page.addScriptTag({ path: path.join(work, "entry", "bench.js") });
  const best = async (fn, n) => {
    let store = Infinity;
    let plain = Infinity;
    for (let i = 0; i < 5; i++) {
      const r = await page.evaluate(([f, k]) => window.VelmarBench[f](k), [fn, n]);
      store = Math.min(store, r.store);
      plain = Math.min(plain, r.plain);
    }
    return { store, plain };
  };
  const ins = await best("insertMessages", 2000);
  console.log(`2,000 messages, chronological insert: ${ins.store.toFixed(1)} ms; plain appends ${ins.plain.toFixed(3)} ms; ratio ${(ins.store / ins.plain).toFixed(0)}`);
  const del = await best("streamDeltas", 10000);
  console.log(`10,000 deltas through batching: ${del.store.toFixed(1)} ms; plain appends ${del.plain.toFixed(3)} ms; ratio ${(del.store / del.plain).toFixed(0)}`);
} finally {
  await browser.close();
}
