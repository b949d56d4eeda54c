// The shared primitives in both themes, and how the daemon serves the page.
import { assert } from "../support.mjs";

export const name = "primitives page in both themes; page and asset caching";

export async function run(ctx) {
  const index = await fetch(`${ctx.base}/primitives`);
  assert(
    index.status === 200 && index.headers.get("cache-control") === "no-cache",
    `index: ${index.status} ${index.headers.get("cache-control")}`,
  );
  const html = await index.text();
  const asset = html.match(/src="(\/assets\/[^"]+\.js)"/)?.[1];
  assert(asset, "the page names no script");
  assert((await fetch(ctx.base + asset)).status === 200, `${asset} is not served`);
  const stale = await fetch(`${ctx.base}/assets/index-0ld.js`);
  assert(stale.status === 404, `a missing asset answered ${stale.status}`);

  const page = await ctx.newPage({ viewport: { width: 900, height: 700 } });
  await page.goto(`${ctx.base}/primitives`);
  await page.getByTestId("theme-apple").click();
  await ctx.waitFor("the light theme", 10, () => page.evaluate(() => document.documentElement.className === "theme-apple"));
  const hostile = await page.getByTestId("hostile-name").textContent();
  assert(hostile === "<script>x</script>", `the hostile name shows ${hostile}`);
  assert((await page.locator("main script").count()) === 0, "a name became a script element");
  await ctx.screenshot(page, "primitives-light.png");

  await page.getByTestId("theme-bmw").click();
  await ctx.waitFor("the dark theme", 10, () =>
    page.evaluate(
      () =>
        document.documentElement.classList.contains("dark") && getComputedStyle(document.documentElement).colorScheme === "dark",
    ),
  );
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert(bg !== "rgba(0, 0, 0, 0)", `the body has no background (${bg})`);
  await ctx.screenshot(page, "primitives-dark.png");
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
