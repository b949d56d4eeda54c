// The chat against the real daemon: a streamed answer with its tool group
// restored after a reload, a queued second message, stop, input-method
// composition, hostile Markdown, and the agent workspace with its dashboard.
import { assert, daemonApi } from "../support.mjs";

export const name = "chat: stream, reload, queue, stop, composition, hostile markdown, agent dashboard";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const agents = await api("GET", "/v1/agents");
  const master = agents.find((a) => a.class === "velmar_master");
  assert(master, "no master agent");

  const page = await ctx.newPage();
  const dialogs = [];
  page.on("dialog", (d) => (dialogs.push(d.message()), d.dismiss()));
  const input = page.getByTestId("composer-input");
  const bubbles = (text) => page.getByTestId("chat-bubble").filter({ hasText: text });
  const idle = () =>
    ctx.waitFor(
      "the agent idle",
      30,
      async () => (await page.getByTestId("chat-screen").getAttribute("data-loading")) === "false",
    );
  const say = async (text) => {
    await input.fill(text);
    await input.press("Enter");
  };

  // 1. /a shows the master agent; an answer streams with its bash group; a reload restores both.
  await page.goto(ctx.base + "/a");
  await page.locator(`[data-testid="chat-screen"][data-agent-id="${master.id}"]`).waitFor({ timeout: 20_000 });
  await page.getByTestId("chat-empty").waitFor();
  await say("chat-hello 안녕");
  await bubbles("chat-hello 안녕").waitFor();
  await bubbles("hello-from-bash").last().waitFor({ timeout: 20_000 });
  await page.locator('[data-testid="tool-group"][data-tool="bash"]').first().waitFor({ timeout: 20_000 });
  await idle();
  await ctx.screenshot(page, "chat-streamed.png");
  await page.reload();
  await bubbles("chat-hello 안녕").waitFor({ timeout: 20_000 });
  await bubbles("hello-from-bash").first().waitFor();
  await page.locator('[data-testid="tool-group"][data-tool="bash"]').first().waitFor();
  assert((await bubbles("chat-hello 안녕").count()) === 1, "the user message shows twice after the reload");

  // 2. A slow turn, then a second message: queued as #1, answered after the first, each once.
  await say("chat-slow-one 먼저");
  await ctx.waitFor("loading", 10, async () => (await page.getByTestId("chat-screen").getAttribute("data-loading")) === "true");
  await say("chat-queued-two 다음");
  const pending = page.getByTestId("pending-turn").filter({ hasText: "chat-queued-two" });
  await pending.getByText("대기 #1").waitFor({ timeout: 10_000 });
  await ctx.screenshot(page, "chat-queued.png");
  await bubbles("첫 번째 느린 답입니다.").first().waitFor({ timeout: 30_000 });
  await bubbles("두 번째 답입니다.").first().waitFor({ timeout: 30_000 });
  await pending.waitFor({ state: "detached", timeout: 20_000 });
  await idle();
  await page.waitForTimeout(1_500);
  for (const text of ["chat-slow-one 먼저", "chat-queued-two 다음", "첫 번째 느린 답입니다.", "두 번째 답입니다."]) {
    assert((await bubbles(text).count()) === 1, `"${text}" shows ${await bubbles(text).count()} times`);
  }

  // 3. Stop during a slow turn: "⏸ 취소됨", the user message stays, the agent is idle again.
  await say("chat-stop 멈춰");
  await page.locator('[data-testid="live-tool"][data-tool="bash"]').waitFor({ timeout: 10_000 });
  await page.getByTestId("stop-button").click();
  await bubbles("⏸ 취소됨").waitFor({ timeout: 15_000 });
  await idle();
  assert((await bubbles("chat-stop 멈춰").count()) === 1, "the stopped user message is gone");
  await ctx.waitFor("the daemon idle", 30, async () => {
    const states = await api("GET", "/v1/agents/states");
    return states.states?.[master.id]?.state !== "busy";
  });

  // 4. Composition: Enter while composing sends nothing; after compositionend Enter sends once.
  await input.click();
  await input.dispatchEvent("compositionstart", { data: "" });
  await input.fill("조합 중인 한글");
  await input.press("Enter");
  await page.waitForTimeout(500);
  assert((await bubbles("조합 중인 한글").count()) === 0, "Enter while composing sent the text");
  assert((await input.inputValue()).startsWith("조합 중인 한글"), "Enter while composing emptied the field");
  await input.dispatchEvent("compositionend", { data: "글" });
  await input.press("Enter");
  await bubbles("조합 중인 한글").waitFor();
  await bubbles("조합된 글을 받았습니다.").first().waitFor({ timeout: 20_000 });
  await idle();
  assert((await bubbles("조합 중인 한글").count()) === 1, "the composed text was sent more than once");

  // 5. Hostile Markdown: no dialog, tags as text, an emptied javascript: address, a table, a foreign link in a new page.
  await say("chat-hostile 보여줘");
  const answer = bubbles("안전한 마크다운").last();
  await answer.waitFor({ timeout: 20_000 });
  await idle();
  const text = await answer.innerText();
  assert(
    text.includes("<script>alert(1)</script>") && text.includes("<img src=x onerror=alert(1)>"),
    "the tags are not shown as text",
  );
  assert((await answer.locator("script, img, iframe").count()) === 0, "markup became elements");
  assert(
    (await answer.getByRole("link", { name: "x", exact: true }).getAttribute("href")) === "",
    "the javascript: link kept its address",
  );
  assert((await answer.locator("table td").count()) === 4, "the table did not render");
  await ctx.screenshot(page, "chat-markdown.png");
  await say("chat-link-slow 계속");
  await page.locator('[data-testid="live-tool"][data-tool="bash"]').waitFor({ timeout: 10_000 });
  const foreign = answer.getByRole("link", { name: "다른 포트" });
  assert((await foreign.getAttribute("target")) === "_blank", "the foreign link does not open a new window");
  assert((await foreign.getAttribute("rel")) === "noopener noreferrer", "the foreign link keeps its opener");
  const opened = page.context().waitForEvent("page", { timeout: 10_000 });
  await foreign.click();
  const popup = await opened;
  await popup.close().catch(() => undefined);
  assert(new URL(page.url()).pathname === "/a", `the chat page went to ${page.url()}`);
  assert((await page.getByTestId("chat-screen").getAttribute("data-loading")) === "true", "the link ended the streaming turn");
  await bubbles("링크를 눌러도 계속 답했습니다.").first().waitFor({ timeout: 30_000 });
  assert((await bubbles("⏸ 취소됨").count()) === 1, "the link cancelled the running answer");
  assert(dialogs.length === 0, `dialogs opened: ${dialogs.join("; ")}`);
  assert((await page.evaluate(() => window.__pwned)) === undefined, "a script ran");

  // 6. The agent workspace: a worker's dashboard, the master's id lands on /a, an unknown id.
  const worker = await api("POST", "/v1/agents", { name: "대시보드 작업자", class: "security_engineer" });
  for (const input of ["chat-worker one", "chat-worker two"]) await api("POST", `/v1/agents/${worker.id}/turn`, { input });
  // Both turns stored before the page opens: the queue runs them, and each is stored after its completion.
  await ctx.waitFor("the worker's two stored turns", 30, async () => {
    const history = await api("GET", `/v1/agents/${worker.id}/history`);
    return Array.isArray(history) && history.length === 2;
  });
  const dash = await ctx.newPage();
  await dash.goto(`${ctx.base}/a/${worker.id}/dashboard`);
  await dash.getByTestId("dashboard-latest").waitFor({ timeout: 20_000 });
  await dash.getByText("Security Engineer").waitFor();
  const total = await dash
    .locator('[data-testid="dashboard-card"][data-label="총 실행"] [data-testid="dashboard-value"]')
    .innerText();
  assert(total === "2", `총 실행 shows ${total}`);
  assert(
    (await dash.getByTestId("dashboard-latest").innerText()).includes("작업자 두 번째 답"),
    "the newest turn is not the last one",
  );
  await ctx.screenshot(dash, "agent-dashboard.png");
  await dash.getByRole("link", { name: "채팅", exact: true }).click();
  await dash.locator(`[data-testid="chat-screen"][data-agent-id="${worker.id}"]`).waitFor();
  await dash.goto(`${ctx.base}/a/${master.id}`);
  await ctx.waitFor("/a", 10, () => dash.evaluate(() => location.pathname === "/a"));
  await dash.goto(`${ctx.base}/a/no-such-agent`);
  await dash.getByText("에이전트를 찾을 수 없습니다.").waitFor({ timeout: 20_000 });

  for (const p of [page, dash]) assert(p.errors.length === 0, `page errors: ${p.errors.join("; ")}`);
}
