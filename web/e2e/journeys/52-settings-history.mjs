// Conversation history: tracing switched on, a stub turn, its traced run
// appearing with the 5 s poll and opening to its segments.
import { assert, daemonApi } from "../support.mjs";

export const name = "settings: message tracing and traced runs";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const agent = await api("POST", "/v1/agents", { name: "추적 확인", class: "researcher" });
  const page = await ctx.newPage();
  let runsRequests = 0;
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === `/v1/agents/${agent.id}/runs`) runsRequests++;
  });
  await page.goto(ctx.base + "/settings?section=conversation-history");
  const tracing = page.getByRole("switch", { name: "메시지 추적 토글" });
  await tracing.waitFor();
  await page.getByLabel("에이전트").selectOption(agent.id);
  await page.getByText("아직 메시지 추적이 남은 실행이 없습니다.").waitFor();
  assert((await page.getByTestId("preview-chars").isDisabled()) === true, "the count input is enabled with tracing off");
  // Off: loaded once, not polled.
  await page.waitForTimeout(6000);
  assert(runsRequests === 1, `runs asked ${runsRequests} times with tracing off`);

  await tracing.click();
  await page.locator('[role="switch"][aria-label="메시지 추적 토글"][aria-checked="true"]').waitFor();
  assert((await api("GET", "/v1/settings")).message_trace_enabled === true, "tracing not stored");
  await page.getByTestId("preview-chars").fill("50");
  // The daemon re-registers every agent before it answers a settings save; a
  // turn sent in between finds its agent missing, so wait for the answer.
  const saved = page.waitForResponse((r) => r.request().method() === "PUT" && new URL(r.url()).pathname === "/v1/settings");
  await page.getByRole("button", { name: "적용", exact: true }).click();
  await saved;
  await ctx.waitFor(
    "the count clamped and stored",
    10,
    async () => (await api("GET", "/v1/settings")).message_trace_preview_chars === 80,
  );
  assert((await page.getByTestId("preview-chars").inputValue()) === "80", "the input does not show the clamped count");

  await api("POST", `/v1/agents/${agent.id}/turn`, { input: "추적할 질문" });
  const traced = page.getByTestId("trace-run").first();
  await traced.waitFor({ timeout: 12_000 });
  await traced.getByText("추적할 질문").waitFor();
  await traced.click();
  const segment = page.getByTestId("trace-segment").first();
  await segment.waitFor();
  await segment.click();
  await page.locator("pre").first().waitFor();
  await page.setViewportSize({ width: 1280, height: 1400 });
  await ctx.screenshot(page, "settings-conversation-history.png");
  await page.setViewportSize({ width: 1280, height: 800 });
  await tracing.click();
  await page.locator('[role="switch"][aria-label="메시지 추적 토글"][aria-checked="false"]').waitFor();
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
