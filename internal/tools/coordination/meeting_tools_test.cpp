/*
 * Drives the meeting rows as a caller would, with JSON text in and the answer text out, and then
 * looks at the traces a call leaves: stored meetings and reports, events on the bus, rows in the
 * event log and recorded pushes. The rows are rebuilt for each caller, since who calls is fixed
 * when rows are built; one test therefore acts in turn as chair and as participant on the same
 * store. Answers are often compared as whole strings, so key order, null values and HTML escaping
 * are part of what is checked. Separate tests cover the choice of participants, running without a
 * bus, closing too early, and listing.
 */
#include "tools/coordination/meeting_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/format.h"
#include "tools/org_tools_test_fixture.h"

namespace velmar::tools {
namespace {

using base::Context;
using testing::OrgToolsTest;

// Must stay identical to the text in the start handler, because it is compared as part of the full
// answer.
const std::string kStartNextStep =
    "Participants were already pushed asynchronously. Do not call dispatch_to_agent or repeatedly poll "
    "get_executive_meeting. Wait for the executive_meeting.ready_to_synthesize system notification, then call "
    "get_executive_meeting once and synthesize.";
// Holds a backslash before each inner quote, since it is pasted into expected JSON text where the
// quotes are escaped.
const std::string kCompleteNextStep =
    "Meeting is closed as synthesized. Use list_executive_meetings(status=\\\"synthesized\\\") to recover completed "
    "decisions later.";

// Accepts the 29 characters of "mtg-", eight digits, 'T', six digits, '.', nine digits. The
// separators therefore sit at 4 + 8 = 12 and 13 + 6 = 19. The size is tested first, so the
// indexing that follows stays in range.
bool IsMeetingID(const std::string& id) {
  if (id.size() != 4 + 8 + 1 + 6 + 1 + 9 || !id.starts_with("mtg-") || id[12] != 'T' || id[19] != '.') return false;
  for (size_t i = 4; i < id.size(); ++i) {
    if (i != 12 && i != 19 && (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

// The defaults make the shortest report the tool accepts: risks and questions are sent but empty,
// and the recommendation is filled in because a blank one is refused.
std::string Report(const std::string& meeting_id, const std::string& summary, const std::string& risks = "",
                   const std::string& questions = "", const std::string& recommendation = "진행") {
  return base::Dump(base::Json{{"meeting_id", meeting_id},
                               {"summary", summary},
                               {"risks", risks},
                               {"questions", questions},
                               {"recommendation", recommendation}});
}

class MeetingToolsTest : public OrgToolsTest {
 protected:
  void SetUp() override {
    OrgToolsTest::SetUp();
    // Hired on top of the base fixture for each test, so there is always a chair to call from.
    ceo_ = Hire("ceo");
  }

  // Builds the rows as seen by one agent. The event log is passed in either way, so turning off
  // with_bus is enough to exercise the fallback to the log, and turning off with_store leaves
  // everything else in place.
  std::vector<ToolRow> Rows(const std::string& caller_id, bool with_bus = true, bool with_store = true) {
    return MeetingToolRows({.caller_id = caller_id,
                            .workspace_id = "/ws",
                            .agents = agents_.get(),
                            .meetings = with_store ? std::optional(meetings()) : std::nullopt,
                            .bus = with_bus ? &bus_ : nullptr,
                            .events = event_log(),
                            .push = push_});
  }
  // Reads straight from the store and not through a tool, so a fault in a tool's answer cannot
  // hide what was really saved.
  store::ExecutiveMeeting Stored(const std::string& id) { return meetings().Get(Context(), "/ws", id).value(); }

  agents::Agent ceo_;
};

// Who is asked, each case with an organisation of its own (the CEO, then
// the members in order, oldest first).
TEST_F(MeetingToolsTest, StartChoosesTheParticipants) {
  struct Member {
    std::string name;
    std::string class_id;
    bool archived = false;
  };
  // A case expects an error when want has exactly one entry that starts with the tool's name;
  // otherwise want lists member names in the expected order.
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::vector<std::string> named;  // participant_ids by member name ("ceo", "ghost" as they are)
    std::vector<std::string> want;   // member names, or the error with {id} for the first named id
  };
  // In the first case the members are hired as dev, cfo, cto, but the answer must be cto, cfo: the
  // class order counts, not the hiring order, and a developer is never picked.
  const Case cases[] = {
      {"automatic: cto and cfo only", {{"dev", "developer"}, {"cfo", "cfo"}, {"cto", "cto"}}, {}, {"cto", "cfo"}},
      {"automatic: the older of CTO and cto, in class order",
       {{"old-cto", "CTO"}, {"new-cto", "cto"}, {"cpo", "cpo"}},
       {},
       {"cpo", "old-cto"}},
      {"automatic: archived ones left out", {{"cmo", "cmo", true}, {"coo", "coo"}}, {}, {"coo"}},
      {"named: an archived CPO is skipped", {{"cpo", "cpo", true}, {"cmo", "cmo"}}, {"cpo", "cmo"}, {"cmo"}},
      {"named: repeats collapse to the first", {{"cmo", "cmo"}, {"cto", "cto"}}, {"cmo", "cto", "cmo"}, {"cmo", "cto"}},
      {"named: a trimmed class", {{"cfo", " CFO "}}, {"cfo"}, {"cfo"}},
      {"named: the CEO",
       {{"cto", "cto"}},
       {"ceo"},
       {"start_executive_meeting: participant {id} class \"ceo\" is not a C-level executive"}},
      {"named: the master",
       {{"master", "velmar_master"}},
       {"master"},
       {"start_executive_meeting: participant {id} class \"velmar_master\" is not a C-level executive"}},
      {"named: all archived",
       {{"cto", "cto", true}},
       {"cto"},
       {"start_executive_meeting: no active executive participants found"}},
      {"named: unknown",
       {},
       {"ghost"},
       {"start_executive_meeting: participant {id} not found: agents: agent not found"}},
      {"automatic: nobody",
       {{"dev", "developer"}},
       {},
       {"start_executive_meeting: no active executive participants found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory and agent store for each case keeps the members of one case from being
    // chosen in the next. The meeting store is the fixture's and is shared by all cases, which the
    // count after the loop relies on.
    testsupport::TempDir org;
    std::unique_ptr<agents::Store> members = std::move(*agents::NewStore(agents::AgentsDir(org.path())));
    std::map<std::string, std::string> ids{{"ceo", ""}};
    std::map<std::string, std::string> names;
    int64_t created_at = kFirstHire;
    for (const Member& m : c.members) {
      agents::CreateOptions options;
      options.name = m.name;
      options.class_id = m.class_id;
      agents::Agent a = *members->Create(options);
      // Sets the ages explicitly, each member 1'000'000'000 later than the one before, so "oldest"
      // does not depend on how fast the loop runs.
      a.created_at = created_at += 1'000'000'000;
      a.archived = m.archived;
      ASSERT_TRUE(members->Update(a).ok());
      ids[m.name] = a.id;
      names[a.id] = m.name;
    }
    agents::CreateOptions ceo;
    ceo.class_id = "ceo";
    // Created last and with no age of its own set, which does no harm: its class is not among the
    // five, so it cannot enter the automatic choice.
    ids["ceo"] = members->Create(ceo)->id;
    std::vector<std::string> named;
    // A name without a member, such as "ghost", is passed on as if it were an id and so reaches
    // the lookup that must fail.
    for (const std::string& n : c.named) named.push_back(ids.count(n) ? ids[n] : n);
    base::Json input{{"topic", "t"}};
    // The field is left out when nobody is named, which is what selects the automatic choice.
    if (!named.empty()) input["participant_ids"] = named;

    // No bus and no event log here: the choice of participants must work without either.
    std::vector<ToolRow> rows = MeetingToolRows({.caller_id = ids["ceo"],
                                                 .workspace_id = "/ws",
                                                 .agents = members.get(),
                                                 .meetings = meetings(),
                                                 .push = push_});
    const std::string answer = Call(rows, "start_executive_meeting", base::Dump(input));
    if (c.want.size() == 1 && c.want[0].starts_with("start_executive_meeting: ")) {
      std::string want = c.want[0];
      // The ids are made at run time, so the quoted first named id replaces the four characters of
      // "{id}" before comparing. Errors that mention no id are compared as written.
      if (size_t at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, base::Quote(named.at(0)));
      EXPECT_EQ(answer, want);
      continue;
    }
    std::vector<std::string> got;
    const base::Json result = Parse(answer);
    // Ids are turned back into member names, so a failure shows who was chosen and in what order.
    for (const base::Json& id : result["participant_ids"]) got.push_back(names[id.get<std::string>()]);
    EXPECT_EQ(got, c.want) << answer;
  }
  // A refusal stores and sends nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM executive_meetings"), 6);
}

TEST_F(MeetingToolsTest, StartStoresPublishesOnceAndBriefs) {
  const agents::Agent cto = Hire("cto");
  const agents::Agent cfo = Hire("cfo");
  // Picked for three edge cases at once: a topic with characters that JSON output escapes, a
  // context that is only spaces, and zero rounds.
  const std::string input = R"({"topic":"신규 <구독> 서비스","context":"   ","rounds":0})";
  const std::string answer = Call(Rows(ceo_.id), "start_executive_meeting", input);
  const base::Json result = Parse(answer);
  const std::string id = result.value("meeting_id", "");
  ASSERT_TRUE(IsMeetingID(id)) << answer;
  // The whole answer is compared, and the cto comes before the cfo as in the class order.
  EXPECT_EQ(answer, fmt::format(R"({{"meeting_id":"{}","next_step":"{}","participant_ids":["{}","{}"],)"
                                R"("status":"analysis_requested"}})",
                                id, kStartNextStep, cto.id, cfo.id));

  const store::ExecutiveMeeting stored = Stored(id);
  EXPECT_EQ(stored.chair_agent_id, ceo_.id);
  // The store keeps the topic as typed; the escaped form appears only in the JSON payloads checked
  // below.
  EXPECT_EQ(stored.topic, "신규 <구독> 서비스");
  // Blank context is stored unchanged. Its replacement phrase belongs to the briefing alone, as
  // the push checks further down show.
  EXPECT_EQ(stored.context, "   ");
  EXPECT_EQ(stored.status, "analysis_requested");
  // Zero in the input has become one before it was stored.
  EXPECT_EQ(stored.rounds, 1);
  EXPECT_EQ(stored.participant_ids, (std::vector<std::string>{cto.id, cfo.id}));

  std::vector<events::Event> assigned = Events("executive_meeting.assigned");
  ASSERT_EQ(assigned.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string participant = i == 0 ? cto.id : cfo.id;
    // Each event is filed under the participant who is asked, with the chair as the actor, and not
    // the other way round.
    EXPECT_EQ(assigned[i].tenant_id, participant);
    EXPECT_EQ(assigned[i].actor_id, ceo_.id);
    const std::string payload(assigned[i].payload.view());
    EXPECT_TRUE(payload.starts_with(R"({"assigned_at":")")) << payload;
    // The payload is checked from both ends because assigned_at, which comes first, changes with
    // each run.
    EXPECT_TRUE(payload.ends_with(fmt::format(
        R"("chair_agent_id":"{}","context":"   ","display_message":"임원진 전략 회의가 시작되었습니다. 안건을 검토하고 )"
        R"(임원 관점 분석을 준비합니다.","meeting_id":"{}","participant_id":"{}","rounds":1,)"
        R"("topic":"신규 \u003c구독\u003e 서비스"}})",
        ceo_.id, id, participant)))
        << payload;
    // One log row per participant even though a bus and a log were both passed in: an event that
    // goes out on the bus must not be logged a second time by the tool.
    EXPECT_EQ(LoggedFor("executive_meeting.assigned", participant, ceo_.id), 1);
  }
  std::vector<events::Event> started = Events("executive_meeting.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].tenant_id, ceo_.id);
  const base::Json started_payload = Parse(std::string(started[0].payload.view()));
  EXPECT_EQ(started_payload["participant_ids"], (base::Json{cto.id, cfo.id}));
  EXPECT_EQ(started_payload["rounds"], 1);
  EXPECT_EQ(started_payload["context"], "   ");
  EXPECT_TRUE(started_payload["started_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(Logged("executive_meeting.started"), 1);

  const std::vector<RecordingPushTrigger::Push> pushes = push_->Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].agent_id, cto.id);
  // The same function builds the expected text, so this shows which arguments were passed; the
  // literal checks that follow pin down the wording itself.
  EXPECT_EQ(pushes[0].message, detail::FormatMeetingBriefing(id, ceo_.id, 1, "신규 <구독> 서비스", "   ", "cto"));
  EXPECT_TRUE(pushes[0].message.starts_with(fmt::format(
      "[임원진 전략 회의 — 시스템]\nmeeting_id: {}\nchair_agent_id: {}\nrounds_requested: 1\n\n안건:\n신규 <구독> "
      "서비스\n\n배경:\n추가 배경 없음\n\n당신의 관점:\n기술/CTO: 기술 실현 가능성, 아키텍처, 일정, 구현 리스크\n\n",
      id, ceo_.id)))
      << pushes[0].message;
  EXPECT_NE(pushes[1].message.find("\n당신의 관점:\n재무/CFO: 비용, 수익성, 가격, 투자 대비 효과\n"),
            std::string::npos);
  EXPECT_TRUE(pushes[1].message.ends_with("\n- meeting_id: " + id +
                                          "\n- summary: 핵심 판단 3~5개\n- risks: 리스크와 전제 조건\n- questions: "
                                          "다른 임원에게 묻는 질문\n- recommendation: CEO 에게 드리는 1~2문장 실행 "
                                          "제안"))
      << pushes[1].message;

  // Without a meeting store the participants are still briefed.
  const std::string unstored = Call(Rows(ceo_.id, true, false), "start_executive_meeting", R"({"topic":"t"})");
  EXPECT_EQ(Parse(unstored)["status"], "analysis_requested");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM executive_meetings"), 1);
  EXPECT_EQ(push_->Pushes().size(), 4u);

  EXPECT_EQ(Call(Rows(ceo_.id), "start_executive_meeting", R"({"topic":" "})"),
            "start_executive_meeting: topic is required");
  // A single string where a list is expected is refused, not treated as a list of one.
  EXPECT_EQ(
      Call(Rows(ceo_.id), "start_executive_meeting", R"({"topic":"t","participant_ids":"cto"})"),
      R"(start_executive_meeting: invalid input: json: cannot unmarshal string into field "participant_ids" of type []string)");
}

// One meeting from its start to its close: reports, readiness once, the
// draft, and completion.
TEST_F(MeetingToolsTest, AMeetingFromReportsToCompletion) {
  const agents::Agent cto = Hire("cto");
  const agents::Agent cfo = Hire("cfo");
  // Not a C-level agent and so not chosen for the meeting; serves as the outsider whose report
  // must be refused.
  const agents::Agent dev = Hire("developer");
  const std::string id =
      Parse(Call(Rows(ceo_.id), "start_executive_meeting", R"({"topic":"구독 서비스"})"))["meeting_id"];
  // Remembers how many pushes the start caused, so later checks count only what the reports add.
  const size_t briefings = push_->Pushes().size();
  auto submit = [&](const agents::Agent& who, const std::string& input) {
    return Call(Rows(who.id), "submit_executive_meeting_report", input);
  };
  // The participant count is fixed at 2, the cto and the cfo, and stays so whatever is submitted.
  auto status_answer = [&](int reports, bool ready, const char* status) {
    return fmt::format(R"({{"meeting_id":"{}","participant_count":2,"ready":{},"report_count":{},"status":"{}"}})", id,
                       ready, reports, status);
  };

  // Refusals before anything is stored.
  struct Refusal {
    std::string input;
    std::string want;
  };
  // The first three inputs fail on a blank field before the store is asked, so their made-up id
  // "m" does not matter. The last is complete and gets as far as the store, which refuses the
  // developer.
  const Refusal refusals[] = {
      {R"({"summary":"s","recommendation":"r"})", "submit_executive_meeting_report: meeting_id is required"},
      {R"({"meeting_id":"m","summary":" ","recommendation":"r"})",
       "submit_executive_meeting_report: summary is required"},
      {R"({"meeting_id":"m","summary":"s"})", "submit_executive_meeting_report: recommendation is required"},
      {Report(id, "s"), fmt::format(R"(submit_executive_meeting_report: store: participant "{}" is not in executive )"
                                    R"(meeting "{}")",
                                    dev.id, id)},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(submit(dev, r.input), r.want) << r.input;
  // Rows built from default options have no store, and that is reported although the input is
  // valid.
  EXPECT_EQ(Call(MeetingToolRows(), "submit_executive_meeting_report", Report(id, "s")),
            "submit_executive_meeting_report: meeting store unavailable");

  // The same participant twice: one report, replaced.
  EXPECT_EQ(submit(cto, Report(id, "첫 판단")), status_answer(1, false, "collecting"));
  EXPECT_EQ(submit(cto, Report(id, "- 기술적으로 가능\n- 6주", "외부 API 의존", "가격은?", "MVP 먼저")),
            status_answer(1, false, "collecting"));
  std::vector<store::ExecutiveMeetingReport> reports = meetings().Reports(Context(), "/ws", id).value();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message,
            "## Summary\n- 기술적으로 가능\n- 6주\n\n## Risks / Assumptions\n외부 API 의존\n\n## Questions\n가격은?\n\n"
            "## Recommendation\nMVP 먼저");
  EXPECT_TRUE(Events("executive_meeting.ready_to_synthesize").empty());

  // The last missing report: ready, one event for the chair, one wake-up.
  EXPECT_EQ(submit(cfo, Report(id, "  월 구독이 유리  ", " ", "", "  가격 실험 ")),
            status_answer(2, true, "ready_to_synthesize"));
  EXPECT_EQ(meetings().Reports(Context(), "/ws", id).value().at(1).message,
            "## Summary\n월 구독이 유리\n\n## Recommendation\n가격 실험");
  std::vector<events::Event> ready = Events("executive_meeting.ready_to_synthesize");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].tenant_id, ceo_.id);
  // The chair owns the event, but the cfo is the actor, since the cfo's report completed the set.
  EXPECT_EQ(ready[0].actor_id, cfo.id);
  const std::string ready_payload(ready[0].payload.view());
  EXPECT_TRUE(ready_payload.starts_with(fmt::format(
      R"({{"chair_agent_id":"{}","context":"","display_message":"임원 회의 보고가 모두 도착했습니다. 이제 회의 )"
      R"(내용을 취합할 수 있습니다.","meeting_id":"{}","participant_count":2,"ready_at":")",
      ceo_.id, id)))
      << ready_payload;
  EXPECT_TRUE(ready_payload.ends_with(R"(","report_count":2,"status":"ready_to_synthesize","topic":"구독 서비스"})"));
  EXPECT_EQ(LoggedFor("executive_meeting.ready_to_synthesize", ceo_.id, cfo.id), 1);
  std::vector<RecordingPushTrigger::Push> pushes = push_->Pushes();
  // Exactly one push more than the briefings: the wake-up for the chair, recognised by its source
  // below.
  ASSERT_EQ(pushes.size(), briefings + 1);
  EXPECT_EQ(pushes.back().agent_id, ceo_.id);
  EXPECT_EQ(pushes.back().source, "system_meeting_ready");
  EXPECT_TRUE(pushes.back().message.starts_with(fmt::format(
      "[임원 회의 취합 가능 — 시스템]\nmeeting_id: {0}\nstatus: ready_to_synthesize\nreports: 2/2\n\n안건:\n구독 "
      "서비스\n\n",
      id)))
      << pushes.back().message;
  EXPECT_NE(pushes.back().message.find("get_executive_meeting(meeting_id=" + id + ")"), std::string::npos);

  // A re-submission while ready changes nothing else.
  EXPECT_EQ(submit(cto, Report(id, "재확인")), status_answer(2, true, "ready_to_synthesize"));
  EXPECT_EQ(Events("executive_meeting.ready_to_synthesize").size(), 1u);
  EXPECT_EQ(push_->Pushes().size(), briefings + 1);
  EXPECT_EQ(Logged("executive_meeting.ready_to_synthesize"), 1);
  // Three submissions by the cto and one by the cfo, all accepted. Refused attempts by the
  // developer are not among them.
  EXPECT_EQ(Logged("executive_meeting.report_submitted"), 4);
  EXPECT_EQ(LoggedFor("executive_meeting.report_submitted", cto.id, cto.id), 3);
  const base::Json submitted = Parse(std::string(Events("executive_meeting.report_submitted").back().payload.view()));
  EXPECT_EQ(submitted["participant_agent_id"], cto.id);
  EXPECT_EQ(submitted["chair_agent_id"], ceo_.id);
  EXPECT_EQ(submitted["report_count"], 2);
  EXPECT_EQ(submitted["status"], "ready_to_synthesize");
  // Reports are listed oldest first, and a replacement takes a new time, so the cto's report has
  // moved behind the cfo's to index 1.
  EXPECT_EQ(base::ParseRFC3339(submitted["submitted_at"].get<std::string>()).value(),
            meetings().Reports(Context(), "/ws", id).value().at(1).created_at);  // the re-submission is newest

  // Reading: the meeting and its reports, oldest first.
  const std::string got = Call(Rows(ceo_.id), "get_executive_meeting", base::Dump(base::Json{{"meeting_id", id}}));
  reports = meetings().Reports(Context(), "/ws", id).value();
  EXPECT_EQ(got, base::EscapeHTMLInJSON(fmt::format(
                     R"({{"meeting":{},"reports":[{},{}]}})", store::ExecutiveMeetingJson(Stored(id)),
                     store::ExecutiveMeetingReportJson(reports[0]), store::ExecutiveMeetingReportJson(reports[1]))));

  // The draft, from the stored sections.
  const base::Json draft =
      Parse(Call(Rows(ceo_.id), "draft_executive_meeting_summary", base::Dump(base::Json{{"meeting_id", " " + id}})));
  EXPECT_EQ(draft["meeting_id"], id);
  EXPECT_EQ(draft["report_count"], 2);
  EXPECT_EQ(draft["participant_count"], 2);
  EXPECT_EQ(draft["status"], "ready_to_synthesize");
  // The cfo comes first for the same reason as above: the cto's report was replaced later and now
  // counts as the newer one.
  EXPECT_EQ(draft["draft"]["highlights"], (base::Json{cfo.id + ": 월 구독이 유리", cto.id + ": 재확인"}));
  // The cto's line comes from the default recommendation of Report, as the last submission passed
  // only a summary.
  EXPECT_EQ(
      draft["draft"]["decision"],
      fmt::format("임원 추천안 기준으로 진행 여부를 최종 판단하세요.\n- {}: 가격 실험\n- {}: 진행", cfo.id, cto.id));
  EXPECT_EQ(Call(Rows(cto.id), "draft_executive_meeting_summary", base::Dump(base::Json{{"meeting_id", id}})),
            fmt::format(R"(draft_executive_meeting_summary: meeting "{}" chair mismatch)", id));

  // Completion: only the chair, only when ready.
  const std::string complete_input =
      base::Dump(base::Json{{"meeting_id", " " + id + " "}, {"final_summary", " 요약 "}, {"decision", " MVP 착수 "}});
  // A participant tries first and is refused; the chair's call with the same input then succeeds,
  // so the refusal did not change the meeting.
  EXPECT_EQ(Call(Rows(cto.id), "complete_executive_meeting", complete_input),
            fmt::format(R"(complete_executive_meeting: store: executive meeting "{}" chair mismatch)", id));
  const std::string completed = Call(Rows(ceo_.id), "complete_executive_meeting", complete_input);
  const store::ExecutiveMeeting closed = Stored(id);
  EXPECT_EQ(closed.status, "synthesized");
  EXPECT_EQ(closed.final_summary, "요약");
  EXPECT_EQ(closed.final_decision, "MVP 착수");
  EXPECT_EQ(closed.next_actions, "");
  EXPECT_EQ(completed, base::EscapeHTMLInJSON(fmt::format(R"({{"completed":true,"meeting":{},"next_step":"{}"}})",
                                                          store::ExecutiveMeetingJson(closed), kCompleteNextStep)));
  std::vector<events::Event> synthesized = Events("executive_meeting.synthesized");
  ASSERT_EQ(synthesized.size(), 1u);
  const base::Json synthesized_payload = Parse(std::string(synthesized[0].payload.view()));
  EXPECT_EQ(synthesized_payload["decision"], "MVP 착수");
  EXPECT_EQ(synthesized_payload["status"], "synthesized");
  // The event's time is parsed and compared with the stored one, which shows that it is the
  // store's completion time and not a second clock reading.
  EXPECT_EQ(base::ParseRFC3339(synthesized_payload["completed_at"].get<std::string>()).value(), *closed.completed_at);
  EXPECT_EQ(Logged("executive_meeting.synthesized"), 1);
  // After closing, even a participant's otherwise valid report is refused.
  EXPECT_EQ(submit(cfo, Report(id, "늦은 보고")),
            fmt::format(R"(submit_executive_meeting_report: store: executive meeting "{}" is closed)", id));
}

TEST_F(MeetingToolsTest, ReadinessWithoutABusIsLoggedForTheChair) {
  // With a single participant the very first report completes the set, so one submission is enough
  // to reach the ready state.
  const agents::Agent cmo = Hire("cmo");
  const std::string id = Parse(Call(Rows(ceo_.id, false), "start_executive_meeting", R"({"topic":"t"})"))["meeting_id"];
  EXPECT_EQ(Parse(Call(Rows(cmo.id, false), "submit_executive_meeting_report", Report(id, "s")))["ready"], true);
  EXPECT_EQ(LoggedFor("executive_meeting.started", ceo_.id, ceo_.id), 1);
  EXPECT_EQ(LoggedFor("executive_meeting.report_submitted", cmo.id, cmo.id), 1);
  // The log row keeps the same owner and actor as the bus event would have: the chair owns it, the
  // reporting participant caused it.
  EXPECT_EQ(LoggedFor("executive_meeting.ready_to_synthesize", ceo_.id, cmo.id), 1);
  EXPECT_EQ(Logged("executive_meeting.assigned"), 0);  // a bus event only
  EXPECT_TRUE(Events("executive_meeting.ready_to_synthesize").empty());
}

TEST_F(MeetingToolsTest, CompletingAMeetingThatIsStillCollecting) {
  const agents::Agent cto = Hire("cto");
  // Hired only to be chosen as the second participant: as this agent never reports, the meeting
  // stays at one report of two.
  const agents::Agent cfo = Hire("cfo");
  const std::string id = Parse(Call(Rows(ceo_.id), "start_executive_meeting", R"({"topic":"t"})"))["meeting_id"];
  Call(Rows(cto.id), "submit_executive_meeting_report", Report(id, "s"));
  struct Case {
    std::string input;
    std::string want;
  };
  // Only the first and last cases get as far as the store; the others are stopped by the blank
  // checks, which run in the order meeting_id, final_summary, decision.
  const Case cases[] = {
      {base::Dump(base::Json{{"meeting_id", id}, {"final_summary", "f"}, {"decision", "d"}}),
       fmt::format(
           R"(complete_executive_meeting: store: executive meeting "{}" is "collecting", not ready_to_synthesize)",
           id)},
      {R"({"final_summary":"f","decision":"d"})", "complete_executive_meeting: meeting_id is required"},
      {R"({"meeting_id":"m","decision":"d"})", "complete_executive_meeting: final_summary is required"},
      {R"({"meeting_id":"m","final_summary":"f","decision":" "})", "complete_executive_meeting: decision is required"},
      {R"({"meeting_id":"mtg-none","final_summary":"f","decision":"d"})",
       "complete_executive_meeting: store: executive meeting not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(Rows(ceo_.id), "complete_executive_meeting", c.input), c.want) << c.input;
  // The failed attempts must leave the status as it was and log no closing event.
  EXPECT_EQ(Stored(id).status, "collecting");
  EXPECT_EQ(Logged("executive_meeting.synthesized"), 0);
  (void)cfo;
}

TEST_F(MeetingToolsTest, ListingAndReading) {
  // Input that is entirely empty is accepted here, because the list row is set up to treat it as
  // an empty object.
  EXPECT_EQ(Call(Rows(ceo_.id), "list_executive_meetings", ""), R"({"meetings":null})");
  // 55 meetings are more than the cap of 50, so the cap can be seen in the results. The ids run
  // from m-00 to m-54, and m-54, created last, is expected first.
  for (int i = 0; i < 55; ++i) {
    ASSERT_TRUE(meetings()
                    .Create(Context(), {.id = fmt::format("m-{:02}", i),
                                        .workspace_id = "/ws",
                                        .chair_agent_id = ceo_.id,
                                        .topic = "<t> & u",
                                        .participant_ids = std::vector<std::string>{"x"}})
                    .ok());
  }
  // Lies in a different workspace: it must not appear in any list, and reading it by id further
  // down must fail.
  ASSERT_TRUE(meetings()
                  .Create(Context(), {.id = "elsewhere", .workspace_id = "/other", .chair_agent_id = "c", .topic = "t"})
                  .ok());
  // Each of these meetings has the single participant "x", so one report makes m-03 ready and
  // gives the status filter exactly one match.
  ASSERT_TRUE(meetings()
                  .AddReport(Context(),
                             {.workspace_id = "/ws", .meeting_id = "m-03", .participant_agent_id = "x", .message = "m"})
                  .ok());
  struct Case {
    std::string input;
    size_t want_count;
    std::string want_first;
  };
  // A limit of 100 is cut to 50, and -3 falls back to 10 like a missing one. With the ready status
  // the limit of 3 is not reached, since only m-03 matches.
  const Case cases[] = {
      {"", 10, "m-54"},
      {"{}", 10, "m-54"},
      {R"({"limit":100})", 50, "m-54"},
      {R"({"limit":-3})", 10, "m-54"},
      {R"({"limit":3,"status":"ready_to_synthesize"})", 1, "m-03"},
      {R"({"status":"synthesized"})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string answer = Call(Rows(ceo_.id), "list_executive_meetings", c.input);
    const base::Json listed = Parse(answer);
    // An empty result is null and not an array, so it is compared as text before anything is
    // indexed.
    if (c.want_count == 0) {
      EXPECT_EQ(answer, R"({"meetings":null})");
      continue;
    }
    ASSERT_EQ(listed["meetings"].size(), c.want_count);
    EXPECT_EQ(listed["meetings"][0]["id"], c.want_first);
    EXPECT_NE(answer.find(R"("topic":"\u003ct\u003e \u0026 u")"), std::string::npos);
  }
  EXPECT_EQ(Call(Rows(ceo_.id), "list_executive_meetings", R"({"limit":"5"})"),
            R"(list_executive_meetings: invalid input: json: cannot unmarshal string into field "limit" of type int)");

  EXPECT_EQ(Call(Rows(ceo_.id), "get_executive_meeting", R"({"meeting_id":"m-00"})"),
            base::EscapeHTMLInJSON(
                fmt::format(R"({{"meeting":{},"reports":null}})", store::ExecutiveMeetingJson(Stored("m-00")))));
  EXPECT_EQ(Call(Rows(ceo_.id), "get_executive_meeting", R"({"meeting_id":" "})"),
            "get_executive_meeting: meeting_id is required");
  // The store's message arrives without the tool's name, unlike the errors of the submit and
  // complete tools.
  EXPECT_EQ(Call(Rows(ceo_.id), "get_executive_meeting", R"({"meeting_id":"elsewhere"})"),
            "store: executive meeting not found");
  // The same input serves all four tools, even the list tool, which has no meeting_id: the store
  // is looked for before the input is read.
  for (const char* tool : {"list_executive_meetings", "get_executive_meeting", "complete_executive_meeting",
                           "draft_executive_meeting_summary"}) {
    EXPECT_EQ(Call(Rows(ceo_.id, true, false), tool, R"({"meeting_id":"m-00"})"),
              std::string(tool) + ": meeting store unavailable");
  }
}

}  // namespace
}  // namespace velmar::tools
