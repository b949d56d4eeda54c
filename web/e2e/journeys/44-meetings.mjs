// The executive meetings screen against the real daemon. Meetings have no
// create route, so two are written into the run's own database with psql:
// the list, counts on the filters, a detail with 2/3 reports (67 %), the
// reports as Markdown, delete through the two steps.
import { assert, daemonApi, noPageErrors, psql } from "../support.mjs";

export const name = "work: executive meetings";

export async function run(ctx) {
  const api = daemonApi(ctx);
  const [cto, cmo, cfo] = [
    await api("POST", "/v1/agents", { name: "회의 기술", class: "cto" }),
    await api("POST", "/v1/agents", { name: "회의 마케팅", class: "cmo" }),
    await api("POST", "/v1/agents", { name: "회의 재무", class: "cfo" }),
  ];
  // The workspace id as the daemon stores it, read from a record it made.
  const probe = await api("POST", "/v1/issues", { title: "회의 준비", priority: "normal" });
  const ws = probe.WorkspaceID;
  await api("DELETE", `/v1/issues/${probe.ID}`);
  const ns = (msAgo) => `${BigInt(Date.now() - msAgo) * 1_000_000n}`;
  psql(
    `INSERT INTO executive_meetings (id, workspace_id, chair_agent_id, topic, context, status, participant_ids, rounds, created_at, updated_at, completed_at, final_summary, final_decision, next_actions)
     VALUES ('mtg-e2e-1', :'ws', 'ceo', '하반기 가격 전략', '경쟁사가 가격을 내렸습니다.', 'collecting', :'parts', 1, :'t1', :'t1', 0, '', '', ''),
            ('mtg-e2e-2', :'ws', 'ceo', '채용 계획', '', 'synthesized', '[]', 1, :'t2', :'t2', :'t2', '두 명을 뽑는다', '3분기 채용', '공고 작성\n면접 일정');
     INSERT INTO executive_meeting_reports (id, workspace_id, meeting_id, participant_agent_id, message, created_at)
     VALUES ('rep-e2e-1', :'ws', 'mtg-e2e-1', :'cto', :'msg1', :'t1'),
            ('rep-e2e-2', :'ws', 'mtg-e2e-1', :'cmo', :'msg2', :'t1');`,
    {
      ws,
      parts: JSON.stringify([cto.id, cmo.id, cfo.id]),
      cto: cto.id,
      cmo: cmo.id,
      t1: ns(60_000),
      t2: ns(3_600_000),
      msg1: "## 기술 의견\n\n- 캐시로 비용 절감\n- <b>굵게</b> 아님",
      msg2: "마케팅: [참고](https://example.com)",
    },
  );

  const page = await ctx.newPage();
  await page.goto(ctx.base + "/meetings");
  await page.getByRole("heading", { name: "임원 회의" }).waitFor();
  const item = (id) => page.locator(`[data-testid="meeting-item"][data-meeting-id="${id}"]`);
  await item("mtg-e2e-1").waitFor({ timeout: 20_000 });
  await item("mtg-e2e-2").waitFor();
  assert((await item("mtg-e2e-1").innerText()).includes("보고 2/3"), "the list item lacks 보고 2/3");

  // Counts on the filters; a filter narrows the list.
  await page.locator('[data-filter="collecting"]').getByText("수집 1").waitFor({ timeout: 10_000 });
  await page.locator('[data-filter="synthesized"]').getByText("완료 1").waitFor();
  assert((await page.locator('[data-filter="all"]').innerText()) === "전체", "전체 shows a count");
  await page.locator('[data-filter="synthesized"]').click();
  await item("mtg-e2e-1").waitFor({ state: "detached" });
  await page.locator('[data-filter="all"]').click();

  // The first meeting (newest) is selected by itself; its detail.
  const detail = page.getByTestId("meeting-detail");
  await page.locator('[data-testid="meeting-detail"][data-meeting-id="mtg-e2e-1"]').waitFor({ timeout: 10_000 });
  assert((await detail.getByTestId("report-progress").innerText()) === "보고 진행 2/3 · 67%", "the progress line is wrong");
  assert((await detail.getByTestId("progress-fill").first().getAttribute("data-percent")) === "67", "the bar is not at 67 %");
  const tiles = await detail.getByTestId("participant").allInnerTexts();
  assert(
    tiles.filter((t) => t.includes("도착")).length === 2 && tiles.some((t) => t.includes("회의 재무") && t.includes("대기")),
    `tiles: ${tiles}`,
  );
  await detail.getByText("대기 중: 회의 재무").waitFor();
  const reports = detail.getByTestId("meeting-report");
  assert((await reports.count()) === 2, "two reports are not shown");
  assert((await reports.first().innerText()).includes("CTO"), "the report lacks its class badge");
  assert((await detail.locator("b").count()) === 0, "raw HTML in a report became an element");
  await ctx.screenshot(page, "meetings.png");

  // The synthesised one shows the final synthesis.
  await item("mtg-e2e-2").click();
  await detail.getByTestId("final-synthesis").waitFor();
  const synth = await detail.getByTestId("final-synthesis").innerText();
  assert(synth.includes("두 명을 뽑는다") && synth.includes("공고 작성\n면접 일정"), `synthesis: ${synth}`);
  await detail.getByText("참여 임원 정보가 없습니다.").waitFor();

  // Delete in two steps; the selection then falls to the remaining meeting.
  await detail.getByRole("button", { name: "삭제", exact: true }).click();
  await detail.getByText("이 회의와 보고서를 삭제할까요?").waitFor();
  await detail.getByRole("button", { name: "취소" }).click();
  await detail.getByText("이 회의와 보고서를 삭제할까요?").waitFor({ state: "detached" });
  await detail.getByRole("button", { name: "삭제", exact: true }).click();
  await detail.getByRole("button", { name: "삭제 확인" }).click();
  await item("mtg-e2e-2").waitFor({ state: "detached", timeout: 10_000 });
  await page.locator('[data-testid="meeting-detail"][data-meeting-id="mtg-e2e-1"]').waitFor({ timeout: 10_000 });
  assert(!(await api("GET", "/v1/executive-meetings")).some((m) => m.id === "mtg-e2e-2"), "the meeting is still stored");
  noPageErrors(page);
}
