// The configuration tab against the real daemon: rename and change backend,
// restart the session after confirmation (the chat then shows the new, empty
// conversation), fire (the workspace no longer finds the agent) and restore.
import { assert, daemonApi } from "../support.mjs";

export const name = "agent config: rename, backend, session restart, fire and restore";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const agent = await api("POST", "/v1/agents", { name: "설정 점검자", class: "researcher" });
  await api("POST", `/v1/agents/${agent.id}/turn`, { input: "config-before-restart 안녕" });
  const base = `${ctx.base}/a/${encodeURIComponent(agent.id)}`;
  const page = await ctx.newPage();
  const stored = async () => (await api("GET", "/v1/agents?include_archived=true")).find((a) => a.id === agent.id);

  // 1. The chat holds the turn.
  await page.goto(base);
  await page.getByTestId("chat-bubble").filter({ hasText: "config-before-restart" }).first().waitFor({ timeout: 20_000 });

  // 2. Rename and change backend; the daemon keeps both.
  await page.getByTestId("agent-tabs").getByRole("link", { name: "설정", exact: true }).click();
  await page.getByTestId("config-name").fill("새 이름의 연구자");
  await page.getByTestId("config-backend").selectOption("openai");
  await page.getByTestId("config-save").click();
  await ctx.waitFor("the saved agent", 15, async () => {
    const a = await stored();
    return a?.name === "새 이름의 연구자" && a?.provider === "openai";
  });
  await page.getByRole("heading", { name: "새 이름의 연구자" }).waitFor();

  // 3. Restart after confirmation; the chat shows an empty conversation.
  await page.getByTestId("config-restart").click();
  await page.getByTestId("confirm-dialog").waitFor();
  await ctx.screenshot(page, "agent-config.png");
  await page.getByTestId("confirm-ok").click();
  await page.getByTestId("config-restarted").waitFor({ timeout: 15_000 });
  await page.getByTestId("agent-tabs").getByRole("link", { name: "채팅", exact: true }).click();
  await page.getByTestId("chat-empty").waitFor({ timeout: 15_000 });
  assert(
    (await page.getByTestId("chat-bubble").filter({ hasText: "config-before-restart" }).count()) === 0,
    "the old conversation shows",
  );

  // 4. Fire after confirmation: the workspace no longer finds the agent; restore through the API brings it back.
  await page.getByTestId("agent-tabs").getByRole("link", { name: "설정", exact: true }).click();
  await page.getByTestId("config-fire").click();
  await page.getByTestId("confirm-ok").click();
  await page.getByTestId("agent-missing").getByText("에이전트를 찾을 수 없습니다.").waitFor({ timeout: 15_000 });
  assert((await stored())?.archived === true, "the agent is not archived");
  await api("POST", `/v1/agents/${agent.id}/restore`);
  // The sidebar's agent list polls; a reload reads it at once.
  await page.reload();
  await page.getByTestId("agent-config").waitFor({ timeout: 30_000 });
  await page.getByTestId("config-fire").waitFor();
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
