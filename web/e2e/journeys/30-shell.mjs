// The application shell against the real daemon: routes, the sidebar kept
// current by the live events, pins, busy dots, one shared event stream, the
// dark theme.
import { assert, daemonApi, daemonHeaders } from "../support.mjs";

export const name = "shell: routes, live sidebar, pins, busy dot, one event stream, dark theme";

export async function run(ctx) {
  const headers = daemonHeaders(ctx);
  const api = daemonApi(ctx);
  const row = (page, id) => page.locator(`aside [data-sidebar-agent-id="${id}"]`);
  const group = (page, id) => page.locator(`[data-testid="sidebar-department"][data-department-id="${id}"]`);

  // "/" lands on "/a" and leaves no "/" behind.
  const page = await ctx.newPage();
  const dialogs = [];
  page.on("dialog", (d) => (dialogs.push(d.message()), d.dismiss()));
  let streams = 0;
  page.on("request", (req) => {
    if (new URL(req.url()).pathname === "/v1/events") streams++;
  });
  await page.goto(ctx.base + "/");
  await ctx.waitFor("/a", 10, () => page.evaluate(() => location.pathname === "/a"));
  await page.getByTestId("chat-screen").waitFor();

  // The organisation grows through the API; the sidebar follows without a reload.
  const first = await api("POST", "/v1/departments", { name: "연구소", icon: "🔬" });
  const cto = await api("POST", "/v1/agents", { name: "기술 총괄", class: "cto" });
  const dev = await api("POST", "/v1/agents", { name: "개발자 하나", class: "developer", department_id: first.id });
  const free = await api("POST", "/v1/agents", { name: "<img src=x onerror=alert(1)>", class: "researcher" });
  await api("PATCH", `/v1/departments/${first.id}`, { lead_agent_id: dev.id });
  for (const a of [cto, dev, free]) await row(page, a.id).waitFor({ timeout: 20_000 });
  await group(page, first.id).locator(`[data-sidebar-agent-id="${dev.id}"]`).waitFor();
  assert((await group(page, first.id).getAttribute("data-expanded")) === "true", "the first department did not start expanded");
  await group(page, first.id).getByText("부서장: 개발자 하나").waitFor({ timeout: 20_000 });

  const later = await api("POST", "/v1/departments", { name: "영업팀" });
  await group(page, later.id).waitFor({ timeout: 20_000 });
  assert((await group(page, later.id).getAttribute("data-expanded")) === "false", "a later department started expanded");
  await group(page, later.id).getByRole("button").first().click();
  await group(page, later.id).getByText("멤버 없음").waitFor();

  // A hostile name stays text in the row and its tooltip.
  assert((await row(page, free.id).innerText()).includes(free.name), "the hostile name is not shown as text");
  assert((await page.locator('aside img[src="x"]').count()) === 0, "a name became an image");
  assert((await row(page, free.id).locator(`[title="${free.name}"]`).count()) === 1, "the tooltip lost the name");

  // Pinning puts the agent under "대화" and survives a reload.
  await page.getByRole("button", { name: `${dev.name} 대화 즐겨찾기`, exact: true }).click();
  const pinned = page.locator('[data-sidebar-section="pinned-chats"]');
  await pinned.locator(`[data-sidebar-agent-id="${dev.id}"]`).waitFor();
  assert(
    (await page.getByRole("button", { name: `${dev.name} 대화 즐겨찾기 해제`, exact: true }).count()) === 2,
    "the pinned agent does not show a filled pin in both places",
  );
  const stored = await page.evaluate(() => localStorage.getItem("velmar.sidebar.pinnedAgentIds.v1"));
  assert(stored === JSON.stringify([dev.id]), `pins stored as ${stored}`);
  await page.reload();
  streams = 0;
  await pinned.locator(`[data-sidebar-agent-id="${dev.id}"]`).waitFor({ timeout: 20_000 });
  await row(page, free.id).waitFor();

  // A slow turn started elsewhere shows the busy dot, and it goes when the turn ends.
  const dot = row(page, free.id).locator('[title="작업 중"]');
  const turn = fetch(`${ctx.base}/v1/agents/${free.id}/turn`, {
    method: "POST",
    headers,
    body: JSON.stringify({ input: "slow job please" }),
  });
  await dot.waitFor({ timeout: 10_000 });
  await page.locator("aside").hover({ position: { x: 5, y: 5 } });
  await page.getByTestId("sidebar").screenshot({ path: `${ctx.outDir}/sidebar.png` });
  const answer = await turn;
  assert(answer.ok, `the slow turn answered ${answer.status}`);
  await dot.waitFor({ state: "detached", timeout: 30_000 });

  // The shell and the sidebar listen over one request.
  await page.waitForTimeout(1_000);
  assert(streams === 1, `the page opened ${streams} /v1/events requests`);

  // Direct loads: a screen, an unknown path, a settings sub-path.
  const org = await ctx.newPage();
  await org.goto(ctx.base + "/org");
  await org.getByTestId("org-chart").waitFor();
  await org.getByTestId("sidebar").waitFor();
  await org.goto(ctx.base + "/nowhere");
  await org.getByTestId("sidebar").waitFor();
  await row(org, cto.id).waitFor({ timeout: 20_000 });
  const mainText = await org.getByTestId("main-area").innerText();
  assert(mainText.trim() === "", `/nowhere shows ${JSON.stringify(mainText)}`);
  await org.goto(ctx.base + "/settings/x");
  await org.waitForTimeout(500);
  assert((await org.getByTestId("sidebar").count()) === 0, "/settings/x shows the sidebar");

  // The dark theme, switched through the API.
  await api("PUT", "/v1/settings", { appearance_theme: "bmw" });
  try {
    const dark = await ctx.newPage();
    await dark.goto(ctx.base + "/a");
    await ctx.waitFor("the dark theme", 15, () => dark.evaluate(() => document.documentElement.classList.contains("dark")));
    await row(dark, free.id).waitFor({ timeout: 20_000 });
    // The main area's lazy screen, so the picture shows the whole shell.
    await dark.getByTestId("chat-screen").waitFor({ timeout: 20_000 });
    await ctx.screenshot(dark, "shell-dark.png");
    assert(dark.errors.length === 0, `page errors: ${dark.errors.join("; ")}`);
  } finally {
    await api("PUT", "/v1/settings", { appearance_theme: "apple" });
  }
  assert(dialogs.length === 0, `dialogs opened: ${dialogs.join("; ")}`);
  for (const p of [page, org]) assert(p.errors.length === 0, `page errors: ${p.errors.join("; ")}`);
}
