// Costs and lessons against the real daemon: the stub model has no price,
// the overview lists the agent, and "↻ 학습" shows the daemon's answer.
import { assert, daemonApi } from "../support.mjs";

export const name = "agent costs and lessons: unpriced model, overview row, learning run";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const agent = await api("POST", "/v1/agents", {
    name: "비용 점검자",
    class: "researcher",
    model_override: "e2e-unpriced-model",
  });
  await api("POST", `/v1/agents/${agent.id}/turn`, { input: "costs-turn 안녕" });
  const page = await ctx.newPage();
  const tabs = page.getByTestId("agent-tabs");

  // 1. The agent's cost tab: no price for the stub model.
  await page.goto(`${ctx.base}/a/${encodeURIComponent(agent.id)}/budget`);
  await page.getByTestId("agent-budget").getByText("단가 정보 없음").first().waitFor({ timeout: 20_000 });

  // 2. The overview lists the agent's row.
  await page.goto(`${ctx.base}/budget`);
  await page.locator(`[data-testid="cost-row"][data-agent-id="${agent.id}"]`).waitFor({ timeout: 20_000 });
  await ctx.screenshot(page, "cost-overview.png");

  // 3. "↻ 학습" shows the daemon's answer: a count or its error.
  await page.goto(`${ctx.base}/a/${encodeURIComponent(agent.id)}`);
  await tabs.getByRole("link", { name: "스킬", exact: true }).click();
  await page.getByTestId("lessons-improve").click();
  const result = page.getByTestId("lessons-result");
  await result.waitFor({ timeout: 30_000 });
  const text = await result.innerText();
  assert(/새 교훈이 추출되었어요|새로 배울 만한 게 없네요|^Error: \d+: /.test(text), `unexpected result "${text}"`);

  // 4. The lessons screen in the settings' learning section.
  await page.goto(`${ctx.base}/settings?section=learning`);
  await page.getByTestId("manual-learning").waitFor({ timeout: 20_000 });
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
