// Opens graph.html from file:// in chromium with every other request refused
// and checks what a reader sees: the layout settles, the statistics line
// matches graph.json, search finds labels in any case, labels show as text
// (a literal "<b>"), the legend hides and shows communities. Saves a
// screenshot. Every wait is bounded.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(path.join(process.env.NODE_PATH, "x.js"));
const { chromium } = require("playwright-core");

const [chromiumPath, outDir, screenshotPath] = process.argv.slice(2);
const pageUrl = pathToFileURL(path.join(outDir, "graph.html")).href;
const graph = JSON.parse(readFileSync(path.join(outDir, "graph.json"), "utf8"));
const communities = new Set(graph.nodes.map((n) => n.community)).size;

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  timeout: 30000,
});
try {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const attempted = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url === pageUrl) return route.continue();
    attempted.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  await page.goto(pageUrl);
  await page.waitForSelector('body[data-stabilized="true"]', { timeout: 30000 });

  const stats = (await page.textContent("#stats")).trim();
  check(stats === `${graph.nodes.length} 노드 · ${graph.links.length} 연결 · ${communities} 묶음`, `stats line: ${stats}`);
  check((await page.evaluate(() => window.broken)) === undefined, "a label ran as script");

  // Search is case-blind and lists labels as text.
  await page.fill("#search", "LITERAL");
  const results = await page.$$eval("#search-results .result", (els) => els.map((e) => e.textContent));
  check(results.length === 1 && results[0] === "<b>literal</b>", `search results: ${JSON.stringify(results)}`);
  await page.click("#search-results .result");
  const name = await page.textContent("#info-content .name");
  check(name === "<b>literal</b>", `panel name: ${name}`);
  check((await page.$$("#info-content b")).length === 0, "the panel holds a <b> element");
  const rows = await page.$$eval("#info-content .row", (els) => els.map((e) => e.textContent));
  check(rows[0] === "종류: 문서" && rows[2] === "출처: bold.md", `panel rows: ${JSON.stringify(rows)}`);
  check((await page.inputValue("#search")) === "", "search box not emptied");
  check(await page.isHidden("#search-results"), "results still shown");
  const neighbours = await page.$$eval("#neighbors .neighbor", (els) => els.length);
  check(neighbours > 0, "no neighbour list");

  // Legend: one entry per community; hide one, then show all.
  const entries = await page.$$("#legend-list .legend-item");
  check(entries.length === communities, `legend entries: ${entries.length} of ${communities}`);
  await entries[0].click();
  check((await page.$$("#legend-list .legend-item.dimmed")).length === 1, "hiding one community");
  await page.click("#hide-all");
  check((await page.$$("#legend-list .legend-item.dimmed")).length === communities, "hide all");
  await page.click("#show-all");
  check((await page.$$("#legend-list .legend-item.dimmed")).length === 0, "show all");

  await page.screenshot({ path: screenshotPath });
  check(attempted.length === 0, `requests attempted: ${attempted.join(", ")}`);
  check(errors.length === 0, `page errors: ${errors.join("; ")}`);
} finally {
  await browser.close();
}

if (failures.length > 0) {
  for (const f of failures) console.error(`graph.html: ${f}`);
  process.exit(1);
}
console.log(`graph.html: browser check passed (screenshot ${screenshotPath})`);
