// The activity feed against the real daemon: a stub turn while the screen is
// open shows live items at the top, they give way to the daemon's records,
// a reload shows each once, and the department filter resets the agent filter.
import { assert, daemonApi } from "../support.mjs";

export const name = "activity feed: live items, their records after a reload, filters";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const dept = await api("POST", "/v1/departments", { name: "활동 연구소", icon: "📡" });
  const worker = await api("POST", "/v1/agents", { name: "활동 점검자", class: "researcher", department_id: dept.id });
  const loner = await api("POST", "/v1/agents", { name: "활동 보조", class: "researcher" });

  const page = await ctx.newPage();
  const rows = page.getByTestId("activity-row");
  await page.goto(`${ctx.base}/activity`);
  await page.getByTestId("activity-screen").waitFor();
  await rows.first().waitFor({ timeout: 20_000 });
  await page.locator(`[data-testid="activity-agent"][data-agent-id="${worker.id}"]`).waitFor({ timeout: 20_000 });

  // 1. Hold the feed's refetches so the live items are seen before their records arrive.
  const held = [];
  await page.route("**/v1/activity", (route) => held.push(route));
  await api("POST", `/v1/agents/${worker.id}/turn`, { input: "activity-turn 안녕" });
  const live = page.locator('[data-testid="activity-row"][data-live="true"]');
  await ctx.waitFor("two live items", 20, async () => (await live.count()) >= 2);
  assert((await rows.first().getAttribute("data-live")) === "true", "the first row is not live");
  assert(/^live-\d+$/.test(await rows.first().getAttribute("data-item-id")), "a live id outside the live- space");
  await page.getByTestId("activity-live-dot").waitFor();
  const started = page.locator('[data-testid="activity-row"][data-live="true"][data-type="turn.started"]');
  const eventId = await started.first().getAttribute("data-event-id");
  assert(eventId, "the live turn.started carries no event_id");
  await ctx.screenshot(page, "activity.png");

  // 2. The held fetch answers: the live turn.started gives way to its record.
  // Removing the handler lets the held requests through (a request already let through refuses a second go).
  await page.unroute("**/v1/activity");
  for (const r of held) await r.continue().catch(() => undefined);
  const sameEvent = page.locator(`[data-testid="activity-row"][data-event-id="${eventId}"]`);
  await ctx.waitFor("the record in place of the live item", 20, async () => {
    if ((await sameEvent.count()) !== 1) return false;
    return (await sameEvent.getAttribute("data-live")) === null;
  });
  // Both turn events carry their timeline record, so no live item is left.
  await ctx.waitFor("no live items left", 20, async () => (await live.count()) === 0);

  // An event without a timeline record (a hire) shows once too, live or fetched.
  const refetched = page.waitForResponse((r) => r.url().endsWith("/v1/activity"), { timeout: 20_000 });
  await api("POST", "/v1/agents", { name: "활동 신입", class: "researcher" });
  await refetched;
  const hire = page.locator('[data-testid="activity-row"][data-type="agent.hired"]').filter({ hasText: '"활동 신입"' });
  await hire.first().waitFor();
  await page.waitForTimeout(500);
  assert((await hire.count()) === 1, `the hire shows ${await hire.count()} times`);

  // 3. After a reload everything is fetched, each event once.
  await page.reload();
  await rows.first().waitFor({ timeout: 20_000 });
  await sameEvent.waitFor({ timeout: 20_000 });
  assert((await live.count()) === 0, "live items after a reload");
  assert((await page.getByTestId("activity-live-dot").count()) === 0, "the live dot after a reload");
  const ids = await rows.evaluateAll((els) => els.map((e) => e.dataset.itemId));
  assert(new Set(ids).size === ids.length, `repeated ids: ${ids.join(",")}`);
  const events = await rows.evaluateAll((els) => els.map((e) => `${e.dataset.type}/${e.dataset.eventId ?? e.dataset.itemId}`));
  assert(new Set(events).size === events.length, `repeated events: ${events.join(",")}`);
  assert((await sameEvent.count()) === 1, "the turn shows twice after a reload");

  // 4. Filters: choosing a department resets the agent filter; "전체" lists everyone again.
  const entry = (id) => page.locator(`[data-testid="activity-agent"][data-agent-id="${id}"]`);
  const all = page.getByTestId("activity-agent-all");
  await entry(worker.id).click();
  assert((await entry(worker.id).getAttribute("aria-pressed")) === "true", "the agent filter did not take");
  await ctx.waitFor(
    "only the worker's rows",
    10,
    async () => (await rows.count()) > 0 && (await page.getByTestId("activity-empty").count()) === 0,
  );
  const select = page.getByTestId("activity-department");
  await select.selectOption(`department:${dept.id}`);
  assert((await all.getAttribute("aria-pressed")) === "true", "the department filter kept the agent filter");
  assert((await entry(loner.id).count()) === 0, "an agent of no department under a department");
  await entry(worker.id).click();
  await select.selectOption("all");
  assert((await all.getAttribute("aria-pressed")) === "true", "'전체' kept the agent filter");
  await entry(loner.id).waitFor();

  // 5. The settings section hosts the same screen.
  await page.goto(`${ctx.base}/settings?section=activity`);
  await page.getByTestId("activity-screen").waitFor();
  await rows.first().waitFor({ timeout: 20_000 });
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
