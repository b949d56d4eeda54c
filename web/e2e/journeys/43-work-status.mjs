// The work status screen against the real daemon: an agent busy during a
// slow stub turn and idle after it, the scout panel showing the daemon's
// dry-run guards (the probe is not recorded), the agent task and PR task
// panels listing created records.
import { assert, daemonApi, daemonHeaders, noPageErrors } from "../support.mjs";

export const name = "work: work status";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const worker = await api("POST", "/v1/agents", { name: "현황 작업자", class: "developer" });
  const task = await api("POST", "/v1/agent-tasks", {
    type: "research",
    title: "경쟁사 리서치",
    goal: "가격 비교",
    reason: "분기 계획",
  });
  const pr = await api("POST", "/v1/pr-tasks", { title: "로그인 버그 수정", branch: "fix/login" });

  const page = await ctx.newPage({ viewport: { width: 1280, height: 1900 } });
  await page.goto(ctx.base + "/work-status");
  await page.getByRole("heading", { name: "📊 시스템 현황" }).waitFor();
  const row = page.locator(`[data-testid="agent-activity-row"][data-agent-id="${worker.id}"]`);
  await row.waitFor({ timeout: 20_000 });
  assert(
    (await row.innerText()).includes("🟢") && (await row.innerText()).includes("— 대기 중"),
    "the agent does not start idle",
  );

  // A slow turn started elsewhere: busy with an elapsed time, then idle again.
  const turn = fetch(`${ctx.base}/v1/agents/${worker.id}/turn`, {
    method: "POST",
    headers: daemonHeaders(ctx),
    body: JSON.stringify({ input: "slow job please" }),
  });
  await page
    .locator(`[data-testid="agent-activity-row"][data-agent-id="${worker.id}"][data-busy="true"]`)
    .waitFor({ timeout: 10_000 });
  const busy = await row.innerText();
  assert(busy.includes("🔵") && /— 작업 중 \(\d+초\)/.test(busy), `the busy row reads ${JSON.stringify(busy)}`);
  await page.getByTestId("busy-idle").getByText("1 busy").waitFor();

  // The scout panel shows the guards the daemon's dry run gives for the same probe.
  const probe = {
    topic: "work-status-dry-run-probe",
    provider: "gemini-cli",
    runner_agent_id: "",
    mode: "read_only",
    lock_keys: ["scout:topic:work-status-dry-run-probe"],
    resource_keys: ["provider:gemini-cli"],
    write_scope: [],
  };
  const dry = await api("POST", "/v1/agent-tasks/scout-automation/dry-run", probe);
  const failed = (dry.guards ?? []).filter((g) => !g.passed);
  const guards = page.getByTestId("scout-guards");
  await ctx.waitFor("the dry-run guards", 20, async () => !(await guards.innerText()).includes("dry-run 결과 대기"));
  if (failed.length === 0) {
    await guards.getByText("모든 dry-run 가드 통과").waitFor();
  } else {
    const badges = await guards.locator("span[title], span").count();
    assert(
      badges === Math.min(8, failed.length) + (failed.length > 8 ? 1 : 0),
      `${badges} badges for ${failed.length} failed guards`,
    );
    for (const g of failed.slice(0, 8))
      assert((await guards.locator(`[title="${g.message.replace(/"/g, '\\"')}"]`).count()) >= 1, `guard ${g.name} is not shown`);
  }
  const scoutText = await page.getByTestId("scout-panel").innerText();
  assert(scoutText.includes(dry.would_run ? "실행 가능" : "차단됨"), "the dry-run tile does not match the daemon");
  // The screen's probes are not recorded.
  assert((await api("GET", "/v1/agent-tasks/scout-automation/decisions")).length === 0, "a probe was recorded");
  await page.getByText("기록된 Scout 자동화 판정이 없습니다. 스케줄러는 아직 worker를 깨우지 않습니다.").waitFor();

  // The created agent task and PR task.
  const taskBox = page.locator(`[data-testid="agent-task"][data-task-id="${task.id}"]`);
  await taskBox.waitFor({ timeout: 20_000 });
  assert(
    (await taskBox.innerText()).includes("리서치") && (await taskBox.innerText()).includes("분기 계획"),
    "the agent task box lacks its type or summary",
  );
  const prBox = page.locator(`[data-testid="pr-task"][data-task-id="${pr.id}"]`);
  await prBox.waitFor({ timeout: 20_000 });
  const prText = await prBox.innerText();
  assert(prText.includes("로그인 버그 수정") && prText.includes(pr.id), `the PR box reads ${prText}`);
  await ctx.screenshot(page, "work-status.png");

  // Cancelling an approved workflow from its box.
  const wf = await api("POST", "/v1/workflows", {
    yaml: "title: 취소할 계획\nsteps:\n  - id: only\n    title: 하나\n    assignee_role: CTO\n",
  });
  await api("POST", `/v1/workflows/${wf.id}/approve`, { approver: "ceo" });
  const box = page.getByTestId("active-workflow").filter({ hasText: "취소할 계획" });
  await box.waitFor({ timeout: 45_000 });
  await box.getByTitle("워크플로우 취소").click();
  await box.waitFor({ state: "detached", timeout: 10_000 });
  assert((await api("GET", `/v1/workflows/${wf.id}`)).status === "cancelled", "the workflow is not cancelled");

  const answer = await turn;
  assert(answer.ok, `the slow turn answered ${answer.status}`);
  await page
    .locator(`[data-testid="agent-activity-row"][data-agent-id="${worker.id}"][data-busy="false"]`)
    .waitFor({ timeout: 30_000 });
  const idle = await row.innerText();
  assert(idle.includes("🟢") && idle.includes("— 대기 중"), `the idle row reads ${JSON.stringify(idle)}`);
  noPageErrors(page);
}
