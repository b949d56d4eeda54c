// The agent list and hiring against the real daemon: both views, a persona
// edit, firing after confirmation and restoring, a direct hire from a class
// that lands on the new agent's chat, and the request to the CEO that is sent
// as one user message of the CEO's conversation.
import { assert, daemonApi } from "../support.mjs";

export const name = "agent list: views, persona, fire and restore, direct hire, request to the CEO";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const dept = await api("POST", "/v1/departments", { name: "목록 디자인팀", icon: "🎨" });
  const worker = await api("POST", "/v1/agents", { name: "목록 디자이너", class: "designer" });
  await api("PATCH", `/v1/agents/${worker.id}`, { department_id: dept.id });
  const stored = async (id) => (await api("GET", "/v1/agents?include_archived=true")).find((a) => a.id === id);
  const all = await api("GET", "/v1/agents?include_archived=true");
  const ceo = all.find((a) => a.class === "ceo" && !a.archived);
  assert(ceo, "no CEO agent");

  const page = await ctx.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(`${ctx.base}/settings?section=agents`);
  const list = page.getByTestId("agent-list");
  const row = (id) => list.locator(`[data-testid="agent-row"][data-agent-id="${id}"]`);
  const card = page.getByTestId("agent-card");
  await row(worker.id).waitFor({ timeout: 20_000 });

  // 1. The CEO's row comes first and is selected; the counts follow the two views.
  const counts = async () => [
    await page.getByTestId("agent-view-active").innerText(),
    await page.getByTestId("agent-view-fired").innerText(),
  ];
  const active = all.filter((a) => !a.archived).length;
  await ctx.waitFor("the counts", 10, async () => (await counts())[0] === `에이전트 설정 (${active})`);
  assert((await list.getByTestId("agent-row").first().getAttribute("data-agent-id")) === ceo.id, "the CEO is not first");
  await card.and(page.locator(`[data-agent-id="${ceo.id}"]`)).waitFor();
  assert(await card.getByTestId("agent-card-persona").isDisabled(), "the CEO's persona is editable");
  await list
    .getByTestId("agent-list-group")
    .filter({ hasText: "🎨 목록 디자인팀" })
    .locator(`[data-agent-id="${worker.id}"]`)
    .waitFor();

  // 2. Edit a persona and save.
  await row(worker.id).click();
  await card.and(page.locator(`[data-agent-id="${worker.id}"]`)).waitFor();
  await card.getByTestId("agent-card-persona").fill("  차분하게 설명하는 디자이너.  ");
  await card.getByTestId("agent-card-save").click();
  await card.getByText("저장됨 ✓").waitFor({ timeout: 15_000 });
  assert((await stored(worker.id)).system_prompt === "차분하게 설명하는 디자이너.", "the persona was not saved trimmed");
  await ctx.screenshot(page, "settings-agents.png");

  // 3. Fire after confirmation: the agent moves to "해고된 에이전트"; restore brings it back.
  await card.getByTestId("agent-card-fire").click();
  const confirm = page.getByTestId("confirm-dialog");
  await confirm.getByText("'목록 디자이너' 에이전트를 해고할까요? 데이터는 보존되며 나중에 복원할 수 있습니다.").waitFor();
  await page.getByTestId("confirm-ok").click();
  await ctx.waitFor("the fired agent", 15, async () => (await stored(worker.id))?.archived === true);
  await row(worker.id).waitFor({ state: "detached", timeout: 15_000 });
  await page.getByTestId("agent-view-fired").click();
  await row(worker.id).getByText("해고").waitFor();
  await row(worker.id).click();
  await card.getByTestId("agent-card-restore").click();
  await ctx.waitFor("the restored agent", 15, async () => (await stored(worker.id))?.archived !== true);
  await row(worker.id).waitFor({ state: "detached", timeout: 15_000 });
  await page.getByTestId("agent-view-active").click();
  await row(worker.id).waitFor();

  // 4. Direct hire from a class: the search opens every group; the new agent's chat opens and the sidebar lists it.
  await page.getByTestId("agent-hire").click();
  const dialog = page.getByTestId("hire-dialog");
  await dialog.getByTestId("hire-class-group").first().waitFor({ timeout: 15_000 });
  await dialog.getByTestId("hire-name").fill("  목록 신입  ");
  await dialog.getByTestId("hire-class-group").first().getByRole("button").first().click();
  await dialog.getByTestId("hire-class").first().waitFor();
  await dialog.getByTestId("hire-class-search").fill("developer");
  await dialog.locator('[data-testid="hire-class"][data-class-id="developer"]').click();
  await dialog.getByTestId("hire-class-facts").waitFor();
  assert(
    await dialog.getByTestId("hire-class-group").first().getByRole("button").first().isDisabled(),
    "headers clickable while searching",
  );
  await dialog.getByTestId("hire-backend").getByRole("button", { name: "Claude Code" }).click();
  assert((await dialog.getByTestId("hire-model").count()) === 0, "the model field shows for a CLI backend");
  await dialog.getByTestId("hire-backend").getByRole("button", { name: "기본 (설정 따름)" }).click();
  await ctx.screenshot(page, "hire-dialog.png");
  await dialog.getByTestId("hire-submit").click();
  await page.waitForURL(/\/a\/[^/]+$/, { timeout: 15_000 });
  const hiredID = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
  const hired = await stored(hiredID);
  assert(hired?.name === "목록 신입" && hired?.class === "developer" && !hired?.provider, `hired: ${JSON.stringify(hired)}`);
  await page.locator(`[data-sidebar-agent-id="${hiredID}"]`).waitFor({ state: "attached", timeout: 15_000 });

  // 5. The request to the CEO: the CEO's chat opens with the request as one user message, sent as a
  // turn; the composer is left as it was (empty).
  await page.goto(`${ctx.base}/settings?section=agents`);
  await page.getByTestId("agent-hire").click();
  await dialog.getByRole("button", { name: "CEO에게 요청" }).click();
  await dialog.getByTestId("hire-request-name").fill("요청봇");
  await dialog.getByTestId("hire-request-role").fill("designer");
  await dialog.getByTestId("hire-request-submit").click();
  await page.waitForURL(`**/a/${ceo.id}`);
  const text = 'designer 에이전트를 고용해줘. 이름: "요청봇", 역할: designer';
  const bubbles = page.getByTestId("chat-bubble").filter({ hasText: text });
  await bubbles.first().waitFor({ timeout: 15_000 });
  await ctx.waitFor("the request in the CEO's history", 30, async () =>
    (await api("GET", `/v1/agents/${ceo.id}/history?limit=200`)).some((t) => t.Input === text),
  );
  assert((await page.getByTestId("composer-input").inputValue()) === "", "the composer holds text");
  const sent = (await api("GET", `/v1/agents/${ceo.id}/history?limit=200`)).filter((t) => t.Input === text);
  assert(sent.length === 1, `the request was sent ${sent.length} times`);
  await ctx.waitFor("one request bubble", 10, async () => (await bubbles.count()) === 1);
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
