// The daemon stopped under two open pages for 30 s: no screen shows the
// browser's own error text (a message sent meanwhile fails in our words),
// the lists keep what they showed, and once the daemon is back on the same
// port the pages follow new records again by themselves, without a reload.
import { assert, daemonApi, noPageErrors } from "../support.mjs";

export const name = "daemon away for 30 s: no browser error text, last data kept, recovery by itself";

// What browsers say when a request gets no answer (Chromium, Firefox, Safari, Node).
const BROWSER_TEXT = /Failed to fetch|NetworkError|Load failed|fetch failed|network error|ERR_[A-Z_]+|TypeError/i;

export async function run(ctx) {
  const api = daemonApi(ctx);
  const before = await api("POST", "/v1/agents", { name: "자리 비움 전", class: "researcher" });
  const chat = await ctx.newPage({ viewport: { width: 1400, height: 900 } });
  await chat.goto(`${ctx.base}/a/${before.id}`);
  await chat.getByTestId("chat-screen").waitFor();
  const row = (page, id) => page.locator(`aside [data-sidebar-agent-id="${id}"]`);
  await row(chat, before.id).waitFor({ timeout: 20_000 });
  const issues = await ctx.newPage({ viewport: { width: 1400, height: 900 } });
  await issues.goto(`${ctx.base}/issues`);
  await issues.getByRole("heading", { name: "이슈 트래킹" }).waitFor();
  const rowsBefore = await chat.locator("aside [data-sidebar-agent-id]").count();

  const shown = async (page) => page.evaluate(() => document.body.innerText);
  await ctx.daemon.halt();
  try {
    // A message sent while the daemon is away fails in our words.
    await chat.getByTestId("composer-input").fill("아무도 없나요?");
    await chat.getByTestId("composer-input").press("Enter");
    await chat.getByText("벨마르 데몬에 연결할 수 없습니다.").first().waitFor({ timeout: 20_000 });
    // The outage lasts 30 s by the clock (the queries fail, retry and poll
    // meanwhile); every second both pages are read.
    const until = Date.now() + 30_000;
    while (Date.now() < until) {
      for (const page of [chat, issues]) {
        const text = await shown(page);
        const hit = text.match(BROWSER_TEXT);
        assert(!hit, `${page.url()} shows ${JSON.stringify(hit?.[0])}`);
      }
      const rows = await chat.locator("aside [data-sidebar-agent-id]").count();
      assert(rows === rowsBefore, `the sidebar went from ${rowsBefore} rows to ${rows} while the daemon was away`);
      await new Promise((r) => setTimeout(r, 1000));
    }
    await chat.screenshot({ path: `${ctx.outDir}/daemon-away-chat.png` });
    await issues.screenshot({ path: `${ctx.outDir}/daemon-away-issues.png` });
  } finally {
    await ctx.daemon.relaunch();
  }

  // Back: records made now reach both pages with no reload.
  const after = await api("POST", "/v1/agents", { name: "자리 비움 후", class: "researcher" });
  const issue = await api("POST", "/v1/issues", { title: "복구 뒤 이슈", priority: "normal" });
  await row(chat, after.id).waitFor({ timeout: 45_000 });
  await issues.locator(`[data-testid="issue-card"][data-issue-id="${issue.ID}"]`).waitFor({ timeout: 45_000 });
  for (const page of [chat, issues]) {
    const hit = (await shown(page)).match(BROWSER_TEXT);
    assert(!hit, `${page.url()} shows ${JSON.stringify(hit?.[0])} after the restart`);
  }
  noPageErrors(chat, issues);
}
