// Routines and goals against the real daemon: a routine from a preset,
// switched off, a bad cron expression refused in the dialog; a goal with
// two linked issues set to 달성.
import { assert, daemonApi, noPageErrors } from "../support.mjs";

export const name = "work: routines and goals";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const agent = await api("POST", "/v1/agents", { name: "루틴 담당", class: "developer" });

  const page = await ctx.newPage();
  await page.goto(ctx.base + "/routines");
  await page.getByText("루틴이 없습니다.").waitFor({ timeout: 20_000 });
  await page.getByRole("button", { name: "+ 새 루틴" }).click();
  const dialog = page.getByTestId("new-routine-dialog");
  assert((await dialog.getByTestId("cron-input").inputValue()) === "0 9 * * 1-5", "the expression does not start at 0 9 * * 1-5");
  await dialog.getByRole("option", { name: `${agent.name} (developer)` }).waitFor({ state: "attached", timeout: 20_000 });

  // A bad expression: the daemon's parser message in the dialog, which stays open.
  await dialog.getByPlaceholder("루틴 이름").fill("아침 점검");
  await dialog.getByTestId("cron-input").fill("61 * * * *");
  await dialog.getByRole("button", { name: "만들기" }).click();
  const error = dialog.getByTestId("dialog-error");
  await error.waitFor();
  const errorText = await error.innerText();
  assert(errorText.startsWith("Error: 400: "), `the error line reads ${JSON.stringify(errorText)}`);

  // From a preset.
  await dialog.getByRole("button", { name: "매일 오전 9시" }).click();
  assert((await dialog.getByTestId("cron-input").inputValue()) === "0 9 * * *", "the preset did not set the expression");
  await dialog.getByPlaceholder("에이전트에게 보낼 메시지 (선택)").fill("오늘 할 일을 정리해 주세요");
  await dialog.locator("select").selectOption(agent.id);
  await dialog.getByRole("button", { name: "만들기" }).click();
  await dialog.waitFor({ state: "detached" });
  const card = page.getByTestId("routine-card").filter({ hasText: "아침 점검" });
  await page.getByTestId("routines-enabled").getByTestId("routine-card").filter({ hasText: "아침 점검" }).waitFor();
  const cardText = await card.innerText();
  for (const part of ["0 9 * * *", agent.name, "마지막: 실행 안 됨", "다음: "]) {
    assert(cardText.includes(part), `the card lacks ${JSON.stringify(part)}: ${cardText}`);
  }
  await page.getByText("1개 활성").waitFor();

  // A second one, then the first switched off: it moves under 비활성.
  await api("POST", "/v1/routines", { name: "주간 보고", cron_expr: "0 18 * * 5", agent_id: agent.id, enabled: true });
  await page.reload();
  await page.getByText("2개 활성").waitFor({ timeout: 20_000 });
  await card.getByTitle("비활성화").click();
  await page
    .getByTestId("routines-disabled")
    .getByTestId("routine-card")
    .filter({ hasText: "아침 점검" })
    .waitFor({ timeout: 10_000 });
  await page.getByText("1개 활성").waitFor();
  await ctx.screenshot(page, "routines.png");

  // Goals: one through the dialog, two issues linked in the details, then 달성.
  const first = await api("POST", "/v1/issues", { title: "시장 조사", priority: "normal" });
  const second = await api("POST", "/v1/issues", { title: "가격 정책 초안", priority: "high" });
  await api("PATCH", `/v1/issues/${first.ID}`, { status: "done" });
  await page.goto(ctx.base + "/goals");
  await page.getByText("목표가 없습니다.").waitFor({ timeout: 20_000 });
  await page.getByRole("button", { name: "+ 새 목표" }).click();
  const goalDialog = page.getByTestId("new-goal-dialog");
  await goalDialog.getByPlaceholder("목표 제목 (예: Q2 매출 1억 달성)").fill("2분기 출시");
  await goalDialog.getByPlaceholder("상세 설명 (선택)").fill("첫 제품을 내놓는다");
  await goalDialog.getByRole("button", { name: "만들기" }).click();
  const goalCard = page.getByTestId("goal-card").filter({ hasText: "2분기 출시" });
  await goalCard.waitFor();
  assert((await goalCard.getByTestId("goal-progress-line").innerText()).includes("0 / 0 이슈 완료"), "a new goal is not 0 / 0");

  await goalCard.getByText("2분기 출시").click();
  const detail = page.getByTestId("goal-detail");
  await detail.getByText("연결된 이슈가 없습니다.").waitFor();
  for (const issue of [first, second]) {
    await detail.getByTestId("issue-choice").selectOption(issue.ID);
    await detail.getByRole("button", { name: "연결" }).click();
    await detail.getByTestId("linked-issue").filter({ hasText: issue.Title }).waitFor({ timeout: 10_000 });
    if (issue === first)
      assert((await detail.getByTestId("issue-choice").inputValue()) === "", "a link did not empty the choice");
  }
  await detail.getByText("연결된 이슈 2개").waitFor();
  // Linked issues leave the choice; with every issue linked the add section is gone.
  if ((await api("GET", "/v1/issues")).length === 2) {
    await detail.getByText("이슈 추가").waitFor({ state: "detached" });
  } else {
    assert((await detail.locator(`option[value="${second.ID}"]`).count()) === 0, "a linked issue is still offered");
  }
  await detail.getByTitle("닫기").click();
  await goalCard.getByTestId("goal-progress-line").getByText("1 / 2 이슈 완료").waitFor({ timeout: 15_000 });
  await goalCard.getByText("50%").waitFor();
  await goalCard.locator('[data-goal-status="achieved"]').click();
  await goalCard.getByTestId("goal-status").getByText("달성").waitFor({ timeout: 10_000 });
  assert(
    (await api("GET", "/v1/goals")).find((g) => g.Title === "2분기 출시")?.Status === "achieved",
    "the goal is not stored as achieved",
  );
  await ctx.screenshot(page, "goals.png");
  noPageErrors(page);
}
