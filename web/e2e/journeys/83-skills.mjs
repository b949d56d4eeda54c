// The skills screen against the real daemon: two tools chosen for an agent
// that holds one already go out as one merged PATCH, and the app lands on the
// agent's workspace.
import { assert, daemonApi } from "../support.mjs";

export const name = "skills: two tools assigned to an agent, merged, then its workspace";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const tools = (await api("GET", "/v1/tools")).map((t) => t.name);
  const held = tools.includes("read_file") ? "read_file" : tools[0];
  const chosen = ["bash", "grep_search"].filter((t) => tools.includes(t));
  for (const t of tools) if (chosen.length < 2 && t !== held && !chosen.includes(t)) chosen.push(t);
  assert(chosen.length === 2, `the daemon offers too few tools: ${tools.join(",")}`);
  const agent = await api("POST", "/v1/agents", { name: "스킬 수령자", class: "researcher" });
  await api("PATCH", `/v1/agents/${agent.id}`, { tools: [held] });

  const page = await ctx.newPage();
  await page.goto(`${ctx.base}/skills`);
  const card = (t) => page.locator(`[data-testid="tool-card"][data-tool="${t}"]`);
  await card(chosen[0]).waitFor({ timeout: 20_000 });
  const row = page.locator(`[data-testid="skills-agent-row"][data-agent-id="${agent.id}"]`);
  await row.getByText(held, { exact: true }).waitFor({ timeout: 20_000 });
  for (const t of chosen) await card(t).click();
  assert((await card(chosen[0]).getAttribute("aria-pressed")) === "true", "a clicked card is not selected");
  await page.getByTestId("tool-assign-bar").getByText("2개 선택됨").waitFor();
  await page.getByTestId("tool-assign-agent").selectOption(agent.id);
  await page.locator('[data-testid="tool-assign"]:enabled').waitFor();
  await page.waitForTimeout(300); // the button's colour transition
  await ctx.screenshot(page, "skills.png");

  const sent = page.waitForRequest((r) => r.method() === "PATCH" && r.url().endsWith(`/v1/agents/${agent.id}`));
  await page.getByTestId("tool-assign").click();
  const body = (await sent).postDataJSON();
  assert(JSON.stringify(body) === JSON.stringify({ tools: [held, ...chosen] }), `PATCH body ${JSON.stringify(body)}`);
  await page.waitForURL(`${ctx.base}/a/${encodeURIComponent(agent.id)}`, { timeout: 15_000 });
  const stored = (await api("GET", "/v1/agents")).find((a) => a.id === agent.id);
  assert(JSON.stringify(stored.tools) === JSON.stringify([held, ...chosen]), `stored tools ${JSON.stringify(stored.tools)}`);

  // Back on the screen the agent's row lists all three.
  await page.goto(`${ctx.base}/settings?section=skills`);
  for (const t of [held, ...chosen]) await row.getByText(t, { exact: true }).waitFor({ timeout: 20_000 });
  await row.scrollIntoViewIfNeeded();
  await ctx.screenshot(page, "skills-assigned.png");
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
