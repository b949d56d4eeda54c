// The organisation chart against the real daemon: two departments with agents
// and a freelancer, groups opening on click, a short drag that does nothing, a
// drag onto another group that moves the agent, the context menu naming a lead
// and sending an agent to the freelancers, a new department, and a double
// click that opens the chat.
import { assert, daemonApi } from "../support.mjs";

export const name = "organisation chart: groups, drag and drop, context menu, new department";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const dev = await api("POST", "/v1/departments", { name: "조직 개발팀", icon: "💻" });
  const mkt = await api("POST", "/v1/departments", { name: "<b>조직 마케팅</b>", icon: "📣" });
  const make = async (name, department_id) => {
    const a = await api("POST", "/v1/agents", { name, class: "developer" });
    return department_id ? api("PATCH", `/v1/agents/${a.id}`, { department_id }) : a;
  };
  const devA = await make("조직 개발자 하나", dev.id);
  const devB = await make("조직 개발자 둘", dev.id);
  const mktA = await make("조직 마케터", mkt.id);
  const free = await make("조직 프리랜서 <i>x</i>", "");
  const stored = async (id) => (await api("GET", "/v1/agents?include_archived=true")).find((a) => a.id === id);

  const page = await ctx.newPage({ viewport: { width: 1600, height: 900 } });
  await page.goto(`${ctx.base}/org`);
  const group = (id) => page.locator(`[data-testid="org-group"][data-group-id="${id}"]`);
  const card = (id) => page.locator(`[data-testid="org-card"][data-agent-id="${id}"]`);
  await group(dev.id).waitFor({ timeout: 20_000 });

  // 1. Every group starts closed; a click on its header opens it.
  assert((await card(devA.id).count()) === 0, "a closed group shows its cards");
  for (const id of [dev.id, mkt.id, ""]) await group(id).getByTestId("org-group-header").click();
  await card(devA.id).waitFor();
  await card(free.id).waitFor();
  // Markup in names is text.
  await group(mkt.id).getByText("<b>조직 마케팅</b>").waitFor();
  assert((await page.locator("[data-testid=org-chart] b, [data-testid=org-chart] i").count()) === 0, "markup rendered");
  await ctx.screenshot(page, "org-chart.png");

  // 2. A drag of 4 px and a release does nothing (no drag starts below 6 px).
  const drag = async (from, to, steps = 8) => {
    const a = await from.boundingBox();
    await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
    await page.mouse.down();
    if (typeof to === "number") {
      await page.mouse.move(a.x + a.width / 2 + to, a.y + a.height / 2, { steps: 2 });
    } else {
      const b = await to.boundingBox();
      await page.mouse.move(a.x + a.width / 2 + 10, a.y + a.height / 2 + 10, { steps: 2 });
      await page.mouse.move(b.x + b.width / 2, b.y + b.height - 8, { steps });
    }
    await page.mouse.up();
  };
  await drag(card(devB.id), 4);
  await page.waitForTimeout(500);
  assert((await stored(devB.id)).department_id === dev.id, "a 4 px drag moved the agent");
  // The short drag was a click: the detail panel opened for that agent.
  await page.getByTestId("org-detail").getByText(devB.id).waitFor();
  await page.getByTestId("org-detail").getByTitle("닫기").click();

  // 3. Dragged onto the marketing group it moves there.
  await drag(card(devB.id), group(mkt.id));
  await ctx.waitFor("the move through the API", 15, async () => (await stored(devB.id)).department_id === mkt.id);
  await group(mkt.id).locator(`[data-testid="org-card"][data-agent-id="${devB.id}"]`).waitFor({ timeout: 15_000 });

  // 4. The context menu names a lead (the crown shows) and sends an agent to the freelancers.
  await card(devA.id).click({ button: "right" });
  const menu = page.getByTestId("org-menu");
  await menu.getByRole("menuitem", { name: "👑 부서장 지정" }).click();
  await ctx.waitFor("the lead through the API", 15, async () => {
    const ds = await api("GET", "/v1/departments");
    return ds.find((d) => d.id === dev.id)?.lead_agent_id === devA.id;
  });
  await card(devA.id).and(page.locator("[data-lead]")).getByTitle("부서장").waitFor({ timeout: 15_000 });
  await card(mktA.id).click({ button: "right" });
  await menu.getByRole("menuitem", { name: "→ 프리랜서로 이동" }).click();
  await ctx.waitFor("the move to the freelancers", 15, async () => !(await stored(mktA.id)).department_id);
  await group("").locator(`[data-testid="org-card"][data-agent-id="${mktA.id}"]`).waitFor({ timeout: 15_000 });
  // The menu's department names are text too; Escape closes it.
  await card(free.id).click({ button: "right" });
  await menu.getByRole("menuitem", { name: "→ 📣 <b>조직 마케팅</b> 으로 이동" }).waitFor();
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });

  // 5. "새 부서" creates one.
  await page.getByRole("button", { name: "새 부서" }).click();
  const dialog = page.getByTestId("new-department");
  await dialog.getByPlaceholder("개발부서 / 마케팅 / 콘텐츠...").fill("  조직 연구팀  ");
  await dialog.getByRole("button", { name: "🔬" }).click();
  await dialog.getByRole("button", { name: "생성" }).click();
  await dialog.waitFor({ state: "detached" });
  const created = (await api("GET", "/v1/departments")).find((d) => d.name === "조직 연구팀");
  assert(created?.icon === "🔬", `created department: ${JSON.stringify(created)}`);
  await group(created.id).waitFor({ timeout: 15_000 });

  // 6. A failed move shows the daemon's message under the header: the agent is fired meanwhile.
  await api("DELETE", `/v1/agents/${free.id}`);
  await card(free.id).click({ button: "right" });
  await menu.getByRole("menuitem", { name: /조직 개발팀 으로 이동/ }).click();
  await page.getByTestId("org-error").getByText("이동 실패: 409: agent is archived").waitFor({ timeout: 15_000 });

  // 7. The settings section shows the same chart; choosing an agent opens its panel there.
  await page.goto(`${ctx.base}/settings?section=organization`);
  await group(dev.id).getByTestId("org-group-header").click();
  await card(devA.id).click();
  await page.getByTestId("org-detail").getByText(devA.id).waitFor();
  assert(new URL(page.url()).search === "?section=organization", `left the settings: ${page.url()}`);
  await page.getByTestId("org-detail").getByTitle("닫기").click();

  // 8. A double click opens the chat.
  await card(devA.id).dblclick();
  await page.waitForURL(`**/a/${devA.id}`);
  await page.locator(`[data-testid="chat-screen"][data-agent-id="${devA.id}"]`).waitFor({ timeout: 20_000 });
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
