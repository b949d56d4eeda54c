// The fixed Korean lines that the dispatch, delegation, plan-review and
// meeting tools send to agents, as (text source, required line) rows, and the
// rules every Korean description of these families keeps.
#include <gtest/gtest.h>

#include "tools/coordination/dispatch_tools.h"
#include "tools/coordination/meeting_tools.h"
#include "tools/coordination/plan_review_tools.h"
#include "tools/tool_text_lint.h"
#include "tools/tool_texts.h"

namespace velmar::tools {
namespace {

// Each source text is built once from small fixed inputs, so rows can spell out filled-in lines
// too, such as "위임 발의자(assigner): cto-1" from the "cto-1" argument. Changing a sample value here
// means changing the rows that quote it.
TEST(OrgToolTexts, FixedKoreanLinesAppearInTheirSources) {
  const std::string reminder = detail::WorkerReminder();
  const std::string delegated = detail::FormatDelegateMessage("작업", "", "i-1", "cto-1");
  const std::string review = detail::FormatPlanReviewMessage("pr-1", "w-1", "i-1", "high", "제목", "- 사유", "계획");
  const std::string decision = detail::FormatPlanDecisionMessage("pr-1", "approved", "좋음");
  // The " " argument is blank rather than empty, and the "추가 배경 없음" row expects the fallback line
  // for it.
  const std::string briefing = detail::FormatMeetingBriefing("mtg-1", "ceo-1", 1, "안건", " ", "cpo");
  store::ExecutiveMeeting meeting;
  meeting.id = "mtg-1";
  meeting.topic = "안건";
  meeting.status = "ready_to_synthesize";
  meeting.participant_ids = std::vector<std::string>{"a", "b"};
  // Two participants and a count of 2 are what the "reports: 2/2" row expects.
  const std::string ready = detail::FormatMeetingReadyMessage(meeting, 2);
  const std::string draft = detail::BuildMeetingDraftJson(meeting, {});
  // The empty list takes the early return in FormatReviewReasons, which yields the fixed line
  // instead of a bullet list.
  const std::string no_reasons = detail::FormatReviewReasons({});

  struct Row {
    const char* source;
    // A reference, so the strings built above must outlive the table.
    const std::string& text;
    std::string line;
  };
  const Row rows[] = {
      {"dispatch worker reminder", reminder,
       "⚠️ 텍스트로만 답하면 작업 완료로 인정되지 않습니다. 작업을 마친 뒤 아래 도구를 "
       "호출하세요."},
      {"dispatch worker reminder", reminder, "[필수] update_issue(status=done) — 맡은 이슈를 완료 상태로 바꿉니다."},
      {"dispatch worker reminder", reminder,
       "[필수] dispatch_to_agent — 이 메시지를 보낸 에이전트에게 완료 보고를 보냅니다."},
      {"dispatch worker reminder", reminder, "[선택] write_file — 결과물을 파일로 저장합니다."},
      {"dispatch worker reminder", reminder, "- 완료 여부 (예: \"작업 완료했습니다\")"},
      {"delegate message", delegated, "[자동 위임 — 시스템]"},
      {"delegate message", delegated, "새 작업이 위임되었습니다."},
      {"delegate message", delegated, "위임 발의자(assigner): cto-1"},
      {"delegate message", delegated, "작업 내용:"},
      {"delegate message", delegated,
       "[필수] 2. dispatch_to_agent(target_agent_id=\"cto-1\") — 짧은 완료 보고를 보냅니다."},
      {"delegate message", delegated, "[선택] 3. write_file — 자세한 결과물을 파일로 저장합니다."},
      {"delegate message", delegated, "- 완료 여부 (예: \"작업 완료했습니다\")"},
      {"plan review request", review, "[계획 검토 요청 — 시스템]"},
      {"plan review request", review, "검토 사유:"},
      {"plan review request", review, "실행 계획:"},
      {"plan review reasons", no_reasons, "- 명시된 사유 없음"},
      {"plan review decision", decision, "[계획 검토 결과 — 시스템]"},
      {"plan review decision", decision, "검토 의견:"},
      {"meeting briefing", briefing, "[임원진 전략 회의 — 시스템]"},
      {"meeting briefing", briefing, "추가 배경 없음"},
      {"meeting briefing", briefing, "제품/CPO: 사용자 니즈, 핵심 기능, UX, 우선순위"},
      {"meeting briefing", briefing, "submit_executive_meeting_report 입력:"},
      {"meeting ready", ready, "[임원 회의 취합 가능 — 시스템]"},
      {"meeting ready", ready, "reports: 2/2"},
      {"meeting ready", ready, "안건:"},
  };
  for (const Row& row : rows) {
    // All rows share the same two checks, so the trace is what tells which source failed.
    SCOPED_TRACE(row.source);
    EXPECT_TRUE(lint::HasWholeLine(row.text, row.line)) << row.text;
    EXPECT_TRUE(base::ValidUTF8(row.text));
  }
  // Every system message opens with its bracketed header, ending in "— 시스템".
  for (const std::string* message : {&delegated, &review, &decision, &briefing, &ready}) {
    // With no newline, find gives npos and substr then takes the whole text, so a one-line message
    // is still checked.
    const std::string header = message->substr(0, message->find('\n'));
    EXPECT_TRUE(header.starts_with("[") && header.ends_with("— 시스템]")) << header;
  }
  // The draft's fixed lines.
  EXPECT_NE(draft.find(R"(1. CEO가 초안을 검토해 최종 결정을 확정\n2. complete_executive_meeting으로 회의 종료)"),
            std::string::npos);
  EXPECT_NE(draft.find("보고서를 검토한 뒤 CEO 최종 결정을 입력하세요."), std::string::npos);
}

TEST(OrgToolTexts, DescriptionsAreShortKoreanAndFinished) {
  // No handler is run in this test, so the row functions can be called without options.
  std::vector<ToolRow> rows = DispatchToolRows();
  // Elements of an initializer list are const, so each family is copied by value before its rows
  // can be moved out.
  for (std::vector<ToolRow> family : {PlanReviewToolRows(), MeetingToolRows()}) {
    for (ToolRow& row : family) rows.push_back(std::move(row));
  }
  // Plan review gives 2 of the 10 rows, and dispatch and meeting together give the other 8. A new
  // or removed tool has to change this number.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_TRUE(CheckToolTexts(rows).ok()) << CheckToolTexts(rows).Message();
  for (const ToolRow& row : rows) {
    // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
    // problems found.
    EXPECT_EQ(lint::KoreanDescriptionProblems(FindToolTexts(row.name).description), std::vector<std::string>{})
        << row.name;
  }
}

}  // namespace
}  // namespace velmar::tools
