// Approvals against the real daemon: a workflow of three steps (the third
// after the first two) draws a 344 × 124 diagram; one is rejected with a
// reason, another approved.
import { assert, daemonApi, noPageErrors } from "../support.mjs";

export const name = "work: approvals and the step flow";

const yaml = (title) =>
  [
    `title: ${title}`,
    "steps:",
    "  - id: research",
    "    title: 시장 조사 및 경쟁사 분석 보고서",
    "    assignee_role: CMO",
    "    estimated_minutes: 30",
    "  - id: budget",
    "    title: 예산",
    "    assignee_role: CFO",
    "  - id: launch",
    "    title: 출시 계획",
    "    assignee_role: CTO",
    "    depends_on: [research, budget]",
    "",
  ].join("\n");

export async function run(ctx) {
  const api = daemonApi(ctx);
  const first = await api("POST", "/v1/workflows", { yaml: yaml("신제품 출시") });
  const second = await api("POST", "/v1/workflows", { yaml: yaml("두 번째 계획") });

  const page = await ctx.newPage();
  await page.goto(ctx.base + "/approvals");
  await page.getByText("좌측에서 워크플로우를 선택하면 yaml + 단계 흐름이 여기 표시됩니다.").waitFor();
  const card = (id) => page.locator(`[data-testid="workflow-card"][data-workflow-id="${id}"]`);
  await card(first.id).waitFor({ timeout: 20_000 });
  // Nanosecond creation times read as today's date, not 1970 or a far year.
  const line = await card(first.id).innerText();
  const month = String(new Date().getMonth() + 1).padStart(2, "0");
  assert(line.includes("3단계 · ") && line.includes(`${month}.`), `the card line reads ${JSON.stringify(line)}`);

  await card(first.id).click();
  const detail = page.getByTestId("workflow-detail");
  await detail.waitFor();
  const svg = detail.getByTestId("step-flow");
  const size = [await svg.getAttribute("width"), await svg.getAttribute("height")];
  assert(size[0] === "344" && size[1] === "124", `the diagram is ${size.join(" × ")}`);
  assert((await svg.locator("line").count()) === 2, "the diagram lacks its two arrows");
  assert(
    (await svg.locator("[data-step-box=research] text").nth(1).textContent()) === "시장 조사 및 경쟁사 분석 …",
    "a long title is not cut",
  );
  const steps = await detail.getByTestId("step-row").allInnerTexts();
  assert(steps[0].includes("담당: CMO") && steps[0].includes("예상: 30분"), `step one reads ${steps[0]}`);
  assert(steps[2].includes("의존: research, budget"), `step three reads ${steps[2]}`);
  await detail.getByText("yaml 정의서").click();
  await detail.getByText("depends_on: [research, budget]").waitFor();
  await ctx.screenshot(page, "approvals.png");

  // Reject with a reason.
  await detail.getByRole("button", { name: "거절..." }).click();
  const confirm = detail.getByRole("button", { name: "거절 확정" });
  assert(await confirm.isDisabled(), "an empty reason can be sent");
  await detail.getByPlaceholder("거절 사유 (CEO 가 받아서 update_workflow 로 반영)").fill("  예산을 줄여 주세요  ");
  await confirm.click();
  await card(first.id).waitFor({ state: "detached", timeout: 10_000 });
  const rejected = await api("GET", `/v1/workflows/${first.id}`);
  assert(
    rejected.status === "rejected" && rejected.rejection_reason === "예산을 줄여 주세요",
    `rejected as ${JSON.stringify(rejected)}`,
  );

  // Approve the other; the CEO's id goes as the approver.
  await card(second.id).click();
  await detail.getByRole("button", { name: "승인", exact: true }).click();
  await card(second.id).waitFor({ state: "detached", timeout: 10_000 });
  await page.getByText("현재 승인 대기 중인 워크플로우가 없습니다.").waitFor();
  const approved = await api("GET", `/v1/workflows/${second.id}`);
  const ceo = (await api("GET", "/v1/agents")).find((a) => a.class === "ceo");
  assert(["approved", "running"].includes(approved.status), `approved as ${approved.status}`);
  assert(approved.approved_by === (ceo?.id ?? "ceo"), `approved by ${approved.approved_by}`);
  noPageErrors(page);
}
