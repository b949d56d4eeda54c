/*
 * Checks the two pure steps of the meeting draft without a store or a tool call: reading a
 * report's sections by their headings, and turning a meeting with its reports into the draft JSON.
 * Both tests are tables whose cases are compared as a whole, so an extra section, a changed key
 * order or different wording fails. Some inputs come from FormatMeetingReport, which ties the
 * parser to the form in which reports are stored.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "tools/coordination/meeting_tools.h"

namespace velmar::tools {
namespace {

using Sections = std::map<std::string, std::string>;

// The draft uses only the number of participants, so they may all be called "p". The id matters
// when the topic is blank and it stands in for it.
store::ExecutiveMeeting DraftMeeting(std::string topic = "구독 전환", int participants = 2) {
  store::ExecutiveMeeting m;
  m.id = "mtg-1";
  m.topic = std::move(topic);
  m.participant_ids = std::vector<std::string>(static_cast<size_t>(participants), "p");
  return m;
}

store::ExecutiveMeetingReport DraftReport(std::string participant, std::string message) {
  store::ExecutiveMeetingReport r;
  r.participant_agent_id = std::move(participant);
  r.message = std::move(message);
  return r;
}

TEST(MeetingDraft, SectionsAreReadByTheirHeadings) {
  struct Case {
    const char* what;
    std::string message;
    Sections want;
  };
  // In "heading spellings" both risks headings give the same key, so the later "z" replaces "x".
  // An empty section is expected with the value "", which is not the same as a missing key.
  const Case cases[] = {
      {"the stored form",
       detail::FormatMeetingReport("a\nb", "r", "q", "go"),
       {{"summary", "a\nb"}, {"risks", "r"}, {"questions", "q"}, {"recommendation", "go"}}},
      {"lines before the first heading are dropped", "서론\n## Summary\n  s  \n", {{"summary", "s"}}},
      {"text after a colon is the first line",
       "**Summary:** 핵심\n더\nRecommendation: 진행",
       {{"summary", "** 핵심\n더"}, {"recommendation", "진행"}}},
      {"heading spellings",
       "# RISKS/ASSUMPTIONS\nx\n- questions -\ny\n### Risks / Assumptions:\nz",
       {{"risks", "z"}, {"questions", "y"}}},
      {"unknown headings are plain lines", "## Summary\ns\n## Notes\nn", {{"summary", "s\n## Notes\nn"}}},
      {"an empty section", "## Summary\n\n## Recommendation\nr", {{"summary", ""}, {"recommendation", "r"}}},
      {"no headings", "그냥 텍스트", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::ParseMeetingReportSections(c.message), c.want);
  }
}

TEST(MeetingDraft, TheDraftOfTheReports) {
  // Longer than the short line can hold, so the cut is reached.
  const std::string long_text(150, 'w');
  struct Case {
    const char* what;
    store::ExecutiveMeeting meeting;
    std::vector<store::ExecutiveMeetingReport> reports;
    std::string want;  // the draft's JSON
  };
  // In the expected raw strings \n is the JSON escape, while the report messages contain real line
  // breaks. In the last case the blank topic gives way to "mtg-1". The cmo message has runs of
  // blanks and a tab before "here"; joined, "no headings here " takes 17 characters, which leaves
  // 123 of the 140 for the w's before the dots.
  const Case cases[] = {
      {"no reports",
       DraftMeeting(),
       {},
       R"({"final_summary":"구독 전환 회의에서 0/2명의 임원 보고가 수집되었습니다.",)"
       R"("decision":"보고서를 검토한 뒤 CEO 최종 결정을 입력하세요.",)"
       R"("next_actions":"1. CEO가 초안을 검토해 최종 결정을 확정\n2. complete_executive_meeting으로 회의 종료",)"
       R"("highlights":[],"risks":[],"questions":[]})"},
      {"one full report",
       DraftMeeting(),
       {DraftReport("cto", detail::FormatMeetingReport("가능", "API 의존", "가격?", "MVP"))},
       R"({"final_summary":"구독 전환 회의에서 1/2명의 임원 보고가 수집되었습니다.\n- cto: 가능",)"
       R"("decision":"임원 추천안 기준으로 진행 여부를 최종 판단하세요.\n- cto: MVP",)"
       R"("next_actions":"1. CEO가 초안을 검토해 최종 결정을 확정\n2. complete_executive_meeting으로 회의 종료\n)"
       R"(3. 미해결 질문 검토\n- cto: 가격?\n4. 주요 리스크 점검\n- cto: API 의존",)"
       R"("highlights":["cto: 가능"],"risks":["cto: API 의존"],"questions":["cto: 가격?"]})"},
      {"empty markers, risks without questions, a short line, no participant id, a blank topic",
       DraftMeeting("  ", 3),
       {DraftReport("cfo", "## Risks\n해당 없음\n## Questions\nN/A\n## Recommendation\nnone"),
        DraftReport("", "## Risks\n환율\n## Summary\n"), DraftReport("cmo", "  no   headings\there " + long_text)},
       R"({"final_summary":"mtg-1 회의에서 3/3명의 임원 보고가 수집되었습니다.\n)"
       R"(- cfo: ## Risks 해당 없음 ## Questions N/A ## Recommendation none\n)"
       R"(- participant: ## Risks 환율 ## Summary\n)"
       R"(- cmo: no headings here )" +
           std::string(123, 'w') +
           R"(...",)"
           R"("decision":"보고서를 검토한 뒤 CEO 최종 결정을 입력하세요.",)"
           R"("next_actions":"1. CEO가 초안을 검토해 최종 결정을 확정\n2. complete_executive_meeting으로 회의 종료\n)"
           R"(4. 주요 리스크 점검\n- participant: 환율",)"
           R"("highlights":["cfo: ## Risks 해당 없음 ## Questions N/A ## Recommendation none",)"
           R"("participant: ## Risks 환율 ## Summary","cmo: no headings here )" +
           std::string(123, 'w') +
           R"(..."],)"
           R"("risks":["participant: 환율"],"questions":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the text itself, not parsed JSON, so the order of the keys is checked too.
    EXPECT_EQ(detail::BuildMeetingDraftJson(c.meeting, c.reports), c.want);
  }
}

}  // namespace
}  // namespace velmar::tools
