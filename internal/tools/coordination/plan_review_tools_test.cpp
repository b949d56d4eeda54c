/*
 * Drives the two plan-review tools the way a model would: JSON input goes through a row, and the
 * tests compare the answer text, the logged event, the bus event and the push to the other side.
 * The request tests cover the choice of a reviewer, the refusals and the record left behind, and
 * the decision test covers the way back to the worker. Most expectations are exact strings, so a
 * change of wording, key order or escaping in the tools shows up here. Cases that share a fixture
 * clear the log or count pushes from a baseline, because earlier cases leave their traces in it.
 */
#include "tools/coordination/plan_review_tools.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "departments/department_store.h"
#include "tools/org_tools_test_fixture.h"

namespace velmar::tools {
namespace {

using base::Context;
using testing::OrgToolsTest;

// Names no reviewer_id, so the tool has to choose one itself. The `\n` is a JSON escape inside a
// raw string and becomes a line break only when the tool decodes it.
const std::string kPlanInput = R"({"title":"DB 마이그레이션","plan":"1. 백업\n2. 적용","risk_level":"high"})";

// Checks the shape only, not that the digits form a real date. The length test (28 characters)
// comes first, which keeps the reads at positions 11 and 18 in range.
bool IsPlanReviewID(const std::string& id) {
  // "pr-" yyyymmdd "T" hhmmss "." nine digits
  if (id.size() != 3 + 8 + 1 + 6 + 1 + 9 || !id.starts_with("pr-") || id[11] != 'T' || id[18] != '.') return false;
  // Starts behind the three characters of "pr-" and steps over the two separators, so positions
  // 3-10, 12-17 and 19-27 must be digits.
  for (size_t i = 3; i < id.size(); ++i) {
    if (i != 11 && i != 18 && (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

class PlanReviewToolsTest : public OrgToolsTest {
 protected:
  // The event log is passed even when there is a bus. A tool that wrote to both would then log a
  // request twice, which the count of one in the tests below would catch. Without a department
  // store no lead is looked up, so a picked reviewer comes from the executives alone.
  std::vector<ToolRow> Rows(const std::string& caller_id, bool with_bus = true) {
    return PlanReviewToolRows({.caller_id = caller_id,
                               .agents = agents_.get(),
                               .departments = nullptr,
                               .push = push_,
                               .bus = with_bus ? &bus_ : nullptr,
                               .events = event_log()});
  }
};

// Who reviews when the worker names nobody, each case in an organisation of
// its own.
TEST_F(PlanReviewToolsTest, TheReviewerPick) {
  // One agent to create. The name stands in for the generated id, which is not known until the
  // agent exists.
  struct Member {
    std::string name;  // also the key of the case
    std::string class_id;
    std::string department_id = "";
    bool archived = false;
  };
  // An organisation and the reviewer expected from it. Leads are given by name and turned into ids
  // once the members exist.
  struct Case {
    const char* what;
    std::vector<Member> members;               // oldest first; "worker" is the caller
    std::map<std::string, std::string> leads;  // department id -> lead's name ("ghost": no such agent)
    std::string want;                          // a member's name, or "" for none
    bool with_departments = true;
  };
  // The cases fix an order of preference: the department's lead, an executive of the same
  // department, an executive without a department, any other executive, and the CEO at the end. In
  // the first, cmo-x wins as the lead of D although cto-d sits in D and is older. In the second,
  // cfo wins over the older ceo and cto-x, since the CEO is kept for last and cto-x belongs to X.
  const Case cases[] = {
      {"the department's executive lead",
       {{"cto-d", "cto", "D"}, {"cmo-x", "cmo", "X"}, {"worker", "developer", "D"}},
       {{"D", "cmo-x"}},
       "cmo-x"},
      {"no department: the first executive without one",
       {{"ceo", "ceo"}, {"cto-x", "cto", "X"}, {"cfo", "cfo"}, {"worker", "developer"}},
       {},
       "cfo"},
      {"no department and none without one: any executive but the CEO",
       {{"ceo", "ceo"}, {"cto-x", "cto", "X"}, {"worker", "developer"}},
       {},
       "cto-x"},
      {"the master agent counts",
       {{"ceo", "ceo"}, {"master", "velmar_master"}, {"worker", "developer", "D"}},
       {},
       "master"},
      {"the worker leads its own department",
       {{"cpo-x", "cpo", "X"}, {"coo-d", "coo", "D"}, {"worker", "developer", "D"}},
       {{"D", "worker"}},
       "coo-d"},
      {"an archived lead is passed over",
       {{"cto-d", "cto", "D", true}, {"cfo-d", "cfo", "D"}, {"worker", "developer", "D"}},
       {{"D", "cto-d"}},
       "cfo-d"},
      {"a lead of a worker class is passed over",
       {{"designer", "designer", "D"}, {"coo-d", "coo", "D"}, {"worker", "developer", "D"}},
       {{"D", "designer"}},
       "coo-d"},
      {"a lead without a record is passed over",
       {{"cmo-d", "cmo", "D"}, {"worker", "developer", "D"}},
       {{"D", "ghost"}},
       "cmo-d"},
      {"without a department store the lead is not looked up",
       {{"cto-d", "cto", "D"}, {"cmo-x", "cmo", "X"}, {"worker", "developer", "D"}},
       {{"D", "cmo-x"}},
       "cto-d",
       false},
      {"archived executives do not review", {{"cto", "cto", "", true}, {"worker", "developer"}}, {}, ""},
      {"the CEO last", {{"ceo", "ceo"}, {"writer", "writer"}, {"worker", "developer"}}, {}, "ceo"},
      {"nobody", {{"worker", "developer"}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so that executives of an earlier case cannot be picked in a
    // later one.
    testsupport::TempDir org;
    std::unique_ptr<agents::Store> members = std::move(*agents::NewStore(agents::AgentsDir(org.path())));
    std::unique_ptr<departments::Store> depts = std::move(*departments::NewStore(departments::Dir(org.path())));
    std::map<std::string, std::string> ids;  // name -> id
    std::map<std::string, std::string> names;
    int64_t created_at = kFirstHire;
    for (const Member& m : c.members) {
      agents::CreateOptions options;
      options.name = m.name;
      options.class_id = m.class_id;
      options.department_id = m.department_id;
      agents::Agent a = *members->Create(options);
      // Each member is dated 1,000,000,000 after the one before, which makes the order of the list
      // the order of age and independent of how fast the agents were really created.
      a.created_at = created_at += 1'000'000'000;
      a.archived = m.archived;
      // The creation options used here carry neither the date nor the archived flag, so both reach
      // the store through this second write.
      ASSERT_TRUE(members->Update(a).ok());
      ids[m.name] = a.id;
      names[a.id] = m.name;
    }
    for (const auto& [department, lead] : c.leads) {
      // A lead that is not among the members keeps its bare name as id. "ghost" thus yields a
      // department pointing at an agent that does not exist.
      const std::string lead_id = ids.count(lead) ? ids[lead] : lead;
      // The department file is written straight into the store's directory after the store was
      // opened, so the case depends on the store seeing files that appear later. Doubled braces
      // are literal ones for fmt.
      ASSERT_TRUE(base::WriteFileAtomic(
                      depts->dir() + "/" + department + ".json",
                      fmt::format(R"({{"id":"{}","name":"{}","lead_agent_id":"{}"}})", department, department, lead_id))
                      .ok());
    }
    // No push, bus or log is given here: a request must still be answered when there is nobody to
    // wake and nowhere to record it.
    std::vector<ToolRow> rows = PlanReviewToolRows({.caller_id = ids["worker"],
                                                    .agents = members.get(),
                                                    .departments = c.with_departments ? depts.get() : nullptr});
    const std::string answer = Call(rows, "request_plan_review", kPlanInput);
    if (c.want.empty()) {
      EXPECT_EQ(answer, "request_plan_review: reviewer_id required; no department lead or executive found");
      continue;
    }
    const base::Json result = Parse(answer);
    // An id that belongs to no member looks up as an empty name, which differs from the wanted
    // name, so a missing or foreign reviewer_id fails here too.
    EXPECT_EQ(names[result.value("reviewer_id", "")], c.want) << answer;
  }
}

TEST_F(PlanReviewToolsTest, RequestRefusals) {
  const agents::Agent worker = Hire("developer");
  const agents::Agent other_worker = Hire("developer");
  // The class is in upper case on purpose; the accepted case below depends on it being compared
  // without regard to case.
  const agents::Agent cto = Hire("CTO");
  struct Case {
    std::string input;
    std::string want;  // "" accepted
  };
  // A title of one space and a level of one tab count as missing, just like an absent plan. A
  // reviewer named by the worker is checked as well: it must exist and be of a reviewing class.
  const Case cases[] = {
      {R"({"title":" ","plan":"p","risk_level":"low"})", "request_plan_review: title, plan, risk_level are required"},
      {R"({"title":"t","plan":"p","risk_level":"\t"})", "request_plan_review: title, plan, risk_level are required"},
      {R"({"title":"t","risk_level":"low"})", "request_plan_review: title, plan, risk_level are required"},
      {R"({"title":"t","plan":"p","risk_level":"low","risk_reasons":"x"})",
       R"(request_plan_review: invalid input: json: cannot unmarshal string into field "risk_reasons" of type []string)"},
      {R"({"title":"t","plan":"p","risk_level":"low","reviewer_id":")" + other_worker.id + R"("})",
       "request_plan_review: reviewer \"" + other_worker.id + "\" is not an executive/department lead class"},
      {R"({"title":"t","plan":"p","risk_level":"low","reviewer_id":"nobody"})",
       R"(request_plan_review: reviewer "nobody" not found: agents: agent not found)"},
      // The class test lower-cases; the level is not checked against its list.
      {R"({"title":"t","plan":"p","risk_level":"extreme","reviewer_id":")" + cto.id + R"("})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string answer = Call(Rows(worker.id), "request_plan_review", c.input);
    if (c.want.empty()) {
      EXPECT_EQ(Parse(answer)["reviewer_id"], cto.id) << answer;
    } else {
      EXPECT_EQ(answer, c.want);
    }
  }
  // An unknown caller is refused before a reviewer is picked; no other error may take its place.
  EXPECT_EQ(Call(Rows("no-such-worker"), "request_plan_review", kPlanInput),
            "request_plan_review: caller not found: agents: agent not found");
  // Only the "extreme" case was accepted, so a second event would mean that one of the refusals
  // was logged.
  EXPECT_EQ(Logged("plan_review.requested"), 1);
  EXPECT_EQ(Call(PlanReviewToolRows(), "request_plan_review", kPlanInput),
            "request_plan_review: agent store unavailable");
}

TEST_F(PlanReviewToolsTest, ARequestIsOneEventAndOnePush) {
  // The only executive here, hence the reviewer of each case, as the input names none.
  const agents::Agent cfo = Hire("cfo");
  const agents::Agent worker = Hire("developer");
  struct Case {
    const char* what;
    std::string reasons_field;  // spliced into the input
    std::string want_payload_reasons;
    std::string want_message_reasons;
    bool with_bus;
  };
  // The payload keeps the reasons as given: absent is null, an empty list is [], and the blank
  // entry stays. The message is for reading: both absent and empty give the placeholder line, and
  // the blank entry is dropped. The characters <, > and & are escaped in the payload but plain in
  // the message.
  const Case cases[] = {
      {"absent reasons", "", "null", "- 명시된 사유 없음", true},
      {"an empty list", R"(,"risk_reasons":[])", "[]", "- 명시된 사유 없음", true},
      {"reasons as given", R"(,"risk_reasons":["운영 DB <변경>"," ","백업 & 복구"])",
       R"(["운영 DB \u003c변경\u003e"," ","백업 \u0026 복구"])", "- 운영 DB <변경>\n- 백업 & 복구", true},
      {"no bus: logged directly", "", "null", "- 명시된 사유 없음", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the log so that the counts of one below, and the first row read back, belong to this
    // case.
    Sql("DELETE FROM event_log");
    received_.clear();
    (void)Events("");
    // Pushes of earlier cases are not cleared, so the check is for one more than before.
    const size_t pushes_before = push_->Pushes().size();
    const std::string input =
        R"({"issue_id":"i-9","title":"스키마 변경","plan":"1. 백업\n2. 적용","risk_level":"high")" + c.reasons_field +
        "}";
    const std::string answer = Call(Rows(worker.id, c.with_bus), "request_plan_review", input);
    const base::Json result = Parse(answer);
    const std::string request_id = result.value("request_id", "");
    EXPECT_TRUE(IsPlanReviewID(request_id)) << request_id;
    EXPECT_EQ(answer, fmt::format(R"({{"request_id":"{}","reviewer_id":"{}","status":"review_requested"}})", request_id,
                                  cfo.id));

    // Once in the log whether the bus's sink or the tool wrote it.
    EXPECT_EQ(Logged("plan_review.requested"), 1);
    EXPECT_EQ(LoggedFor("plan_review.requested", worker.id, worker.id), 1);
    EXPECT_EQ(Events("plan_review.requested").size(), c.with_bus ? 1u : 0u);
    // Reads the row back under the worker's id as tenant, the scope in which a request is filed.
    // The raw text is kept, because parsing would hide both the key order and the escapes.
    const std::string payload =
        store::NewEventLog(*db_).Since(store::WithTenantID(Context(), worker.id), 0, 10).value().at(0).payload;
    const base::Json p = Parse(payload);
    EXPECT_TRUE(payload.starts_with(R"({"issue_id":"i-9","plan":)")) << payload;
    // Including the next key in the search proves where the value ends; "null" or "[]" alone could
    // match part of something longer.
    EXPECT_NE(payload.find(R"("risk_reasons":)" + c.want_payload_reasons + R"(,"title":)"), std::string::npos)
        << payload;
    EXPECT_EQ(p["request_id"], request_id);
    EXPECT_EQ(p["reviewer_id"], cfo.id);
    EXPECT_EQ(p["worker_id"], worker.id);
    EXPECT_EQ(p["risk_level"], "high");
    EXPECT_TRUE(p["requested_at"].get<std::string>().ends_with("Z"));

    ASSERT_EQ(push_->Pushes().size(), pushes_before + 1);
    const RecordingPushTrigger::Push push = push_->Pushes().back();
    EXPECT_EQ(push.agent_id, cfo.id);
    // Compares the start only; the text that follows the plan is left open.
    EXPECT_TRUE(
        push.message.starts_with(fmt::format("[계획 검토 요청 — 시스템]\nrequest_id: {}\nworker_id: {}\n"
                                             "issue_id: i-9\nrisk_level: high\n\n제목:\n스키마 변경\n\n"
                                             "검토 사유:\n{}\n\n실행 계획:\n1. 백업\n2. 적용\n\n",
                                             request_id, worker.id, c.want_message_reasons)))
        << push.message;
  }
}

TEST_F(PlanReviewToolsTest, ADecisionIsRecordedAndSentBack) {
  const agents::Agent cto = Hire("cto");
  const agents::Agent worker = Hire("developer");
  struct Case {
    std::string input;
    std::string want;
  };
  const std::string w = worker.id;
  // Unlike the class of a reviewer, the decision is compared exactly, so "Approved" is refused.
  // The worker must exist, as it is the one to be told.
  const Case cases[] = {
      {R"({"request_id":"pr-1","worker_id":")" + w + R"(","decision":"Approved","comment":"c"})",
       R"(review_worker_plan: invalid decision "Approved")"},
      {R"({"request_id":"pr-1","worker_id":")" + w + R"(","decision":"approved","comment":""})",
       "review_worker_plan: request_id, worker_id, decision, comment are required"},
      {R"({"worker_id":")" + w + R"(","decision":"approved","comment":"c"})",
       "review_worker_plan: request_id, worker_id, decision, comment are required"},
      {R"({"request_id":"pr-1","worker_id":"ghost","decision":"rejected","comment":"c"})",
       R"(review_worker_plan: worker "ghost" not found: agents: agent not found)"},
      {"", "review_worker_plan: invalid input: json: invalid JSON: empty input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Call(Rows(cto.id), "review_worker_plan", c.input), c.want);
  }
  // A refused decision must leave no event and wake nobody.
  EXPECT_EQ(Logged("plan_review.decided"), 0);
  EXPECT_TRUE(push_->Pushes().empty());

  // A comment of spaces is a comment; the request id is not looked up.
  for (const std::string decision : {"approved", "changes_requested", "rejected"}) {
    SCOPED_TRACE(decision);
    const std::string input = base::Dump(base::Json{
        {"request_id", "pr-7"}, {"worker_id", w}, {"decision", decision}, {"comment", "범위 <축소> & 재요청"}});
    // The same request id is decided three times and accepted each time, since no state of a
    // review is kept that could close it.
    EXPECT_EQ(
        Call(Rows(cto.id), "review_worker_plan", input),
        fmt::format(R"({{"decision":"{}","request_id":"pr-7","status":"recorded","worker_id":"{}"}})", decision, w));
    const RecordingPushTrigger::Push push = push_->Pushes().back();
    EXPECT_EQ(push.agent_id, w);
    EXPECT_TRUE(push.message.starts_with("[계획 검토 결과 — 시스템]\nrequest_id: pr-7\ndecision: " + decision +
                                         "\n\n검토 의견:\n범위 <축소> & 재요청\n\n"))
        << push.message;
  }
  EXPECT_EQ(Logged("plan_review.decided"), 3);
  // A decision is filed under the reviewer's id, whereas a request is filed under the worker's.
  EXPECT_EQ(LoggedFor("plan_review.decided", cto.id, cto.id), 3);
  std::vector<events::Event> decided = Events("plan_review.decided");
  // Has to stop the test on failure, because the next lines read the first element.
  ASSERT_EQ(decided.size(), 3u);
  const std::string payload(decided[0].payload.view());
  // The first event is the "approved" one, as the loop began with it. Start and end are compared
  // separately to leave out the timestamp between them, which changes with each run.
  EXPECT_TRUE(payload.starts_with(R"({"comment":"범위 \u003c축소\u003e \u0026 재요청","decided_at":")")) << payload;
  EXPECT_TRUE(payload.ends_with(fmt::format(R"("decision":"approved","request_id":"pr-7","reviewer_id":"{}",)"
                                            R"("worker_id":"{}"}})",
                                            cto.id, w)))
      << payload;
}

TEST(PlanReviewTexts, ReasonsAsTheReviewerReadsThem) {
  struct Case {
    std::vector<std::string> reasons;
    std::string want;
  };
  // Entries are trimmed and blank ones dropped. The placeholder depends on the list being empty,
  // not on whether lines remain: a list of blanks gives an empty string.
  const Case cases[] = {
      {{}, "- 명시된 사유 없음"},
      {{"데이터 삭제"}, "- 데이터 삭제"},
      {{"a", "", "  ", "b "}, "- a\n- b"},
      {{" ", "\t"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::FormatReviewReasons(c.reasons), c.want);
}

}  // namespace
}  // namespace velmar::tools
