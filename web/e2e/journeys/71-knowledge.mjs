// The knowledge graph screen against the real builder: the empty state with
// no frame request, three pages rebuilt into a graph shown in a sandboxed
// frame fetched with the token, a fourth page making it stale, a second
// rebuild reloading the frame once, and the search. The page refuses framing
// by other origins (frame-ancestors 'self'), which its own frame survives.
import { assert, daemonApi } from "../support.mjs";

export const name = "knowledge: rebuild, sandboxed graph frame under frame-ancestors, search";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const page = await ctx.newPage();
  const graphRequests = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/v1/weftmap/graph.html") graphRequests.push(r);
  });
  const doc = await page.goto(ctx.base + "/weftmap");
  // The page refuses framing by other origins; its own graph frame must still render below.
  const docHeaders = await doc.allHeaders();
  assert(docHeaders["content-security-policy"] === "frame-ancestors 'self'", "the page lacks frame-ancestors 'self'");
  assert(docHeaders["x-frame-options"] === "SAMEORIGIN", "the page lacks X-Frame-Options");
  await page.getByTestId("knowledge-empty").waitFor();
  await page.getByText("제품용 지식 그래프가 아직 없습니다").waitFor();
  await page.getByText("helper ready").waitFor();
  await ctx.screenshot(page, "knowledge-empty.png");
  assert(graphRequests.length === 0, "a frame request without a graph");

  const pages = [
    ["weft-alpha", "알파 결정", "알파 프로젝트는 vermilion 색을 씁니다. 베타와 연결됩니다."],
    ["weft-beta", "베타 메모", "베타 작업은 알파 결정을 따릅니다."],
    ["weft-gamma", "감마 기록", "감마 회의에서 알파와 베타를 검토했습니다."],
  ];
  // Earlier journeys may have left pages of their own: count from what is there.
  const status = await api("GET", "/v1/knowledge/status");
  const pagesBefore = Number((status?.status ?? status)?.brain_page_count ?? 0);
  for (const [slug, title, body] of pages) {
    await api("POST", "/v1/brain-pages", { slug, type: "decision", title, body, tags: ["a", "b", "c", "d", "e", "f"] });
  }
  // The clean status polls slowly; regaining focus asks again at once.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.getByTestId("knowledge-dirty-badge").waitFor({ timeout: 10_000 });
  await page
    .getByTestId("knowledge-stat-기억")
    .getByText(String(pagesBefore + pages.length), { exact: true })
    .waitFor();
  await page.getByTestId("knowledge-rebuild").click();
  await page.getByTestId("knowledge-stat-동기화").getByText("최신").waitFor({ timeout: 60_000 });
  const frame = page.frameLocator('iframe[title="Velmar knowledge graph"]');
  await frame.locator("#stats").getByText("노드").waitFor({ timeout: 20_000 });
  const iframe = page.locator('iframe[title="Velmar knowledge graph"]');
  assert((await iframe.getAttribute("sandbox")) === "allow-scripts", "the frame is not sandboxed to scripts only");
  const handle = await iframe.elementHandle();
  const inner = await handle.contentFrame();
  const parentThrows = await inner.evaluate(() => {
    try {
      void parent.document.title;
      return false;
    } catch {
      return true;
    }
  });
  assert(parentThrows, "parent.document is readable from the frame");
  const stats = await frame.locator("#stats").innerText();
  await ctx.screenshot(page, "knowledge-graph.png");
  assert(graphRequests.length === 1, `graph page asked ${graphRequests.length} times`);
  for (const r of graphRequests) {
    assert(r.resourceType() === "fetch", `a ${r.resourceType()} load of the graph page`);
    assert((await r.allHeaders())["x-velmar-local-token"] === ctx.token, "a graph page request without the token");
  }

  const before = (await api("GET", "/v1/knowledge/status")).graph_updated_at;
  await api("POST", "/v1/brain-pages", { slug: "weft-delta", type: "note", title: "델타 노트", body: "델타는 감마 다음입니다." });
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.getByTestId("knowledge-dirty-badge").waitFor({ timeout: 10_000 });
  // Graph times may be second-grained: a second rebuild in the same second would look unchanged.
  await page.waitForTimeout(1100);
  await page.getByTestId("knowledge-rebuild").click();
  await page.getByTestId("knowledge-stat-동기화").getByText("최신").waitFor({ timeout: 60_000 });
  await ctx.waitFor("the frame reloaded", 20, async () => graphRequests.length === 2);
  const after = (await api("GET", "/v1/knowledge/status")).graph_updated_at;
  assert(after !== before, "graph_updated_at did not change");
  await ctx.waitFor("the new graph shown", 20, async () => (await frame.locator("#stats").innerText()) !== stats);
  await page.waitForTimeout(2500);
  assert(graphRequests.length === 2, `graph page asked ${graphRequests.length} times after the second rebuild`);
  for (const r of graphRequests) assert((await r.allHeaders())["x-velmar-local-token"] === ctx.token, "no token");

  await page.getByPlaceholder("기억 검색").fill("vermilion");
  const result = page.getByTestId("knowledge-result");
  await ctx.waitFor("one search result", 10, async () => (await result.count()) === 1);
  await result.getByText("알파 결정").waitFor();
  assert((await result.getByTestId("knowledge-tag").count()) === 4, "not four tag chips");
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
