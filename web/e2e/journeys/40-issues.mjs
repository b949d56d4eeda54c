// The issue board against the real daemon: create with priority and
// department, move across the columns by the status buttons, details,
// the no-department filter, delete.
import { assert, daemonApi, noPageErrors } from "../support.mjs";

export const name = "work: issue board";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const dept = await api("POST", "/v1/departments", { name: "이슈 연구소", icon: "🧪" });
  const plain = await api("POST", "/v1/issues", { title: "부서 없는 <b>이슈</b>", priority: "low" });

  const page = await ctx.newPage({ viewport: { width: 2100, height: 900 } });
  await page.goto(ctx.base + "/issues");
  await page.getByRole("heading", { name: "이슈 트래킹" }).waitFor();
  const card = (id) => page.locator(`[data-testid="issue-card"][data-issue-id="${id}"]`);
  const column = (status) => page.locator(`[data-column="${status}"]`);

  // Markup in a title stays text.
  await column("open").locator(`[data-issue-id="${plain.ID}"]`).waitFor({ timeout: 20_000 });
  assert((await card(plain.ID).getByTestId("issue-priority").innerText()) === "낮음", "low priority is not 낮음");
  assert((await card(plain.ID).locator("b").count()) === 0, "markup in a title became an element");

  // Create through the dialog with priority and department.
  await page.getByRole("button", { name: "+ 새 이슈" }).click();
  const dialog = page.getByTestId("new-issue-dialog");
  await dialog.getByPlaceholder("이슈 제목").fill("  로그인 오류 조사  ");
  await dialog.getByPlaceholder("상세 설명 (선택)").fill("첫 줄\n둘째 줄");
  await dialog.locator('[data-priority="critical"]').click();
  await dialog.locator("select").selectOption(dept.id);
  await dialog.getByRole("button", { name: "만들기" }).click();
  await dialog.waitFor({ state: "detached" });
  const created = await ctx.waitFor("the created issue", 10, async () =>
    (await api("GET", "/v1/issues")).find((i) => i.Title === "로그인 오류 조사"),
  );
  assert(created.Priority === "critical" && created.DepartmentID === dept.id, `created as ${JSON.stringify(created)}`);
  await column("open").locator(`[data-issue-id="${created.ID}"]`).waitFor();
  assert((await card(created.ID).innerText()).includes("🧪 이슈 연구소"), "the card lacks its department chip");

  // Status buttons move it across the columns without opening it.
  for (const status of ["in_progress", "review", "done"]) {
    await card(created.ID).locator(`[data-status-button="${status}"]`).click();
    await column(status).locator(`[data-issue-id="${created.ID}"]`).waitFor({ timeout: 10_000 });
  }
  assert((await page.getByTestId("issue-detail").count()) === 0, "a status button opened the card");
  assert((await column("done").getByTestId("column-count").innerText()) === "1", "the done column does not count 1");

  // Details by keyboard; the backdrop closes them.
  await card(created.ID).focus();
  await page.keyboard.press("Enter");
  const detail = page.getByTestId("issue-detail");
  await detail.waitFor();
  const text = await detail.innerText();
  for (const part of ["긴급", "완료", "첫 줄\n둘째 줄", "🧪 이슈 연구소", "미지정", created.ID]) {
    assert(text.includes(part), `details lack ${JSON.stringify(part)}: ${text}`);
  }
  await page.getByTestId("modal-backdrop").click({ position: { x: 5, y: 5 } });
  await detail.waitFor({ state: "detached" });

  // The no-department filter hides issues with one; the dialog then starts without a department.
  await page.getByTestId("department-filter").selectOption("__none__");
  await card(plain.ID).waitFor();
  await card(created.ID).waitFor({ state: "detached" });
  await page.getByRole("button", { name: "+ 새 이슈" }).click();
  assert((await dialog.locator("select").inputValue()) === "", "the dialog did not start at (없음 / 전사)");
  // A daemon refusal shows as the error line and keeps the dialog.
  await page.route("**/v1/issues", (route) =>
    route.request().method() === "POST" ? route.fulfill({ status: 503, body: "issue store unavailable\n" }) : route.continue(),
  );
  await dialog.getByPlaceholder("이슈 제목").fill("실패할 이슈");
  await dialog.getByRole("button", { name: "만들기" }).click();
  await dialog.getByText("Error: 503: issue store unavailable").waitFor();
  await page.unroute("**/v1/issues");
  await dialog.getByRole("button", { name: "취소" }).click();
  await page.getByTestId("department-filter").selectOption("");
  await card(created.ID).waitFor();

  await ctx.screenshot(page, "issues-board.png");

  // Delete at once from the card.
  await card(created.ID).hover();
  await card(created.ID).getByTitle("삭제").click();
  await card(created.ID).waitFor({ state: "detached", timeout: 10_000 });
  assert(!(await api("GET", "/v1/issues")).some((i) => i.ID === created.ID), "the issue is still stored");
  noPageErrors(page);
}
