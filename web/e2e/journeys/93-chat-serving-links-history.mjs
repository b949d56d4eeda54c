// The chat as a newcomer meets it on the demo daemon: the header and the
// model picker name what really answers (the stub) and say it is a demo; an
// answer's link to an API route opens outside the app while a link to a
// screen navigates inside it; 1,000 older turns keep the page's elements
// bounded by the window.
import { assert, daemonApi, noPageErrors, psql } from "../support.mjs";

export const name = "chat: the serving provider and the demo, relative links, a history of 1,000 turns";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const agent = await api("POST", "/v1/agents", { name: "링크 확인", class: "researcher" });
  const status = await api("GET", "/v1/daemon/status");
  assert(status.provider === "stub" && status.model === "stub", `the daemon reports ${status.provider} · ${status.model}`);

  const page = await ctx.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(`${ctx.base}/a/${agent.id}`);
  await page.getByTestId("chat-screen").waitFor();

  // 1. What answers: the stub, not the settings' provider; and a demo says so.
  const provider = page.locator('[data-testid="header-chip"][data-label="stub"]');
  await provider.waitFor({ timeout: 20_000 });
  assert((await provider.innerText()).includes("stub"), `the provider chip reads ${await provider.innerText()}`);
  const chips = await page.getByTestId("header-chip").allInnerTexts();
  assert(!chips.some((c) => c.includes("anthropic") || c.includes("claude")), `a chip names the settings' provider: ${chips}`);
  const demo = page.getByTestId("demo-badge");
  await demo.waitFor();
  assert((await demo.innerText()) === "데모", `the demo badge reads ${await demo.innerText()}`);
  assert((await demo.getAttribute("title")).includes("데모입니다"), "the demo badge does not explain itself");
  const picker = page.getByTestId("model-picker");
  await ctx.waitFor("the picker to name the stub", 10, async () => (await picker.innerText()).includes("stub"));
  await page.getByTestId("chat-header").screenshot({ path: `${ctx.outDir}/chat-header-demo.png` });

  // 2. Relative links in an answer.
  await page.getByTestId("composer-input").fill("chat-relative-links");
  await page.getByTestId("composer-input").press("Enter");
  const away = page.getByRole("link", { name: "상태", exact: true });
  await away.waitFor({ timeout: 20_000 });
  assert((await away.getAttribute("target")) === "_blank", "the API route's link would open in the app");
  await page.evaluate(() => (window.__sameDocument = true));
  const [popup] = await Promise.all([page.waitForEvent("popup"), away.click()]);
  assert(new URL(popup.url()).pathname === "/v1/daemon/status", `the link opened ${popup.url()}`);
  await popup.close();
  assert(new URL(page.url()).pathname === `/a/${agent.id}`, `the app went to ${page.url()}`);
  await page.getByTestId("chat-screen").waitFor();
  await page.getByRole("link", { name: "이슈 보드", exact: true }).click();
  await page.getByRole("heading", { name: "이슈 트래킹" }).waitFor();
  assert(new URL(page.url()).pathname === "/issues", `the screen link went to ${page.url()}`);
  assert(await page.evaluate(() => window.__sameDocument === true), "the screen link reloaded the page");

  // 3. A thousand older turns, all loaded into the history panel.
  const probe = await api("POST", "/v1/issues", { title: "작업공간 확인", priority: "normal" });
  await api("DELETE", `/v1/issues/${probe.ID}`);
  const old = await api("POST", "/v1/agents", { name: "긴 기록", class: "researcher" });
  const start = `${BigInt(Date.now() - 10 * 86_400_000) * 1_000_000n}`;
  psql(
    "INSERT INTO turns (id, workspace_id, agent_id, input, output, created_at)" +
      " SELECT 'old-' || n, :'ws', :'agent', '옛 질문 ' || n, '옛 **답** ' || n || E'\\n\\n- 하나\\n- 둘', :start::bigint + n * 60000000000" +
      " FROM generate_series(0, 999) AS n",
    { ws: probe.WorkspaceID, agent: old.id, start },
  );
  await page.goto(`${ctx.base}/a/${old.id}`);
  await page.getByTestId("chat-screen").waitFor();
  const panel = page.getByTestId("history-panel");
  await panel.getByRole("button", { name: /이전 대화 \d+개/ }).click();
  const more = panel.getByRole("button", { name: "이전 30개 더 보기" });
  const all = panel.getByText("이전 대화 1000개");
  for (let i = 0; i < 40; i++) {
    // Each round waits for the page asked for: all turns in, or the button back.
    const state = await ctx.waitFor("the next page", 20, async () =>
      (await all.count()) > 0 ? "all" : (await more.count()) > 0 && (await more.isEnabled()) ? "more" : null,
    );
    if (state === "all") break;
    await more.click({ timeout: 20_000 });
  }
  await panel.getByText("이전 대화 1000개").waitFor({ timeout: 20_000 });
  const counts = () =>
    page.evaluate(() => ({
      nodes: document.querySelectorAll('[data-testid="history-panel"] *').length,
      turns: document.querySelectorAll('[data-testid="history-turn"]').length,
      page: document.querySelectorAll("*").length,
    }));
  const atEnd = await counts();
  // Unbounded, the panel drew 1,000 turns of about 140 elements each.
  assert(atEnd.turns < 60 && atEnd.nodes < 3_000, `the history draws ${JSON.stringify(atEnd)}`);
  // The oldest turn is reached by scrolling, and the count stays bounded there.
  await page.getByTestId("chat-scroll").evaluate((el) => (el.scrollTop = 0));
  await page.getByTestId("history-turn").filter({ hasText: "옛 질문 0" }).first().waitFor({ timeout: 20_000 });
  const atTop = await counts();
  assert(atTop.turns < 60 && atTop.nodes < 3_000, `at the top the history draws ${JSON.stringify(atTop)}`);
  await page.screenshot({ path: `${ctx.outDir}/chat-history-1000.png` });
  noPageErrors(page);
}
