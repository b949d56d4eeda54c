/*
 * Drives the dispatch_to_agent and delegate_task rows by name through the fixture's Call and then
 * checks what each call left behind: the input a scripted runner received, message.dispatched
 * events, meeting reports, issues and recorded pushes. DispatchToolsTest hires one caller per
 * test, and Rows builds fresh rows over the fixture's agent store, supervisor, bus, database and
 * push trigger. A dispatch target must be hired and also have a runner registered before the call,
 * or its turn fails; a delegation target needs no runner. Events, issues and meetings pile up
 * within a test, so loops that count rows delete the old ones first.
 */
#include "tools/coordination/dispatch_tools.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "agents/classes/classes_test_fixture.h"
#include "base/format.h"
#include "store/issue_store.h"
#include "tools/org_tools_test_fixture.h"

namespace velmar::tools {
namespace {

using base::Context;
using testing::OrgToolsTest;

// The two ids have nine fraction digits and differ only in the last one, so a report filed under
// the wrong meeting shows up in the counts.
const std::string kMeetingA = "mtg-20260101T000000.000000001";
const std::string kMeetingB = "mtg-20260101T000000.000000002";

// The fixture registry with one worker class and one executive persona.
const classes::Registry& DispatchRegistry() {
  // A function-local static is built once, on first use, and lives until the program ends. That
  // keeps the raw pointer handed out by Rows valid in each test. The lambda registers the extra
  // classes before the registry becomes reachable as const.
  static const std::unique_ptr<classes::Registry> registry = [] {
    std::unique_ptr<classes::Registry> r = classes::testing::FixtureRegistry();
    r->Register(classes::testing::MakeClass("developer", "개발자", "💻", classes::Tier::kWorker, "d"));
    r->Register(classes::testing::MakeClass("strategist", "전략가", "🧭", classes::Tier::kExec, "s"));
    return r;
  }();
  return *registry;
}

runtime::Message Assistant(std::vector<runtime::ContentBlock> blocks) {
  runtime::Message m;
  m.role = "assistant";
  m.content = std::move(blocks);
  return m;
}
runtime::ContentBlock Text(std::string text) { return {.type = "text", .text = std::move(text)}; }
// Carries no text, so the response search has to pass over it.
runtime::ContentBlock ToolUse() { return {.type = "tool_use", .id = "t1", .name = "read_file", .input = "{}"}; }

// Fills in nothing but the messages; a test that checks iterations, usage or the stop reason sets
// those on the returned summary.
runtime::TurnSummary Replying(std::vector<runtime::Message> assistant_messages) {
  runtime::TurnSummary s;
  s.assistant_messages = std::move(assistant_messages);
  return s;
}

// Dumping a JSON object instead of pasting strings keeps quotes, line breaks and "<" in the
// message valid JSON.
std::string DispatchInput(const std::string& target, const std::string& message) {
  return base::Dump(base::Json{{"agent_id", target}, {"message", message}});
}

class DispatchToolsTest : public OrgToolsTest {
 protected:
  // GoogleTest runs only the overriding SetUp, so the base one must be called by hand, and before
  // Hire, which belongs to that base.
  void SetUp() override {
    OrgToolsTest::SetUp();
    caller_ = Hire("cto");
  }

  // The rows keep raw pointers to fixture members and must not outlive the test. A null registry
  // selects the fallback rule on the six executive ids; with_meetings = false leaves the store
  // out, which turns report filing off. The workspace "/ws" has to match the one MakeMeeting and
  // ReportsOf use, or reports would not be found.
  std::vector<ToolRow> Rows(const classes::Registry* registry = &DispatchRegistry(), bool with_meetings = true) {
    return DispatchToolRows({.caller_id = caller_.id,
                             .agents = agents_.get(),
                             .supervisor = &supervisor_,
                             .bus = &bus_,
                             .classes = registry,
                             .meetings = with_meetings ? std::optional(meetings()) : std::nullopt,
                             .issues = store::NewIssueStore(*db_),
                             .workspace_id = "/ws",
                             .push = push_});
  }

  // Returns void because ASSERT_TRUE needs that. A failed creation only leaves this helper, and
  // the test body runs on after it.
  void MakeMeeting(const std::string& id, std::vector<std::string> participants) {
    ASSERT_TRUE(meetings()
                    .Create(Context(), {.id = id,
                                        .workspace_id = "/ws",
                                        .chair_agent_id = "ceo",
                                        .topic = "t",
                                        .participant_ids = std::move(participants)})
                    .ok());
  }
  std::vector<store::ExecutiveMeetingReport> ReportsOf(const std::string& id) {
    return meetings().Reports(Context(), "/ws", id).value();
  }

  // Sender of the dispatches, assigner of the delegated issues and the participant named in
  // meeting reports.
  agents::Agent caller_;
};

TEST_F(DispatchToolsTest, AWorkerTargetGetsTheReminderInItsTurnTheEventAndTheReport) {
  const agents::Agent target = Hire("developer");
  std::shared_ptr<testing::ScriptedRunner> runner = Register(target.id, Replying({Assistant({Text("done")})}));
  MakeMeeting(kMeetingA, {caller_.id});
  // Blanks on both sides of the id give it the word boundaries it needs to be recognised.
  const std::string message = "회의 " + kMeetingA + " 건을 구현 관점에서 봐 주세요";

  // agent_id wins over the alias.
  const std::string input =
      base::Dump(base::Json{{"agent_id", target.id}, {"target_agent_id", caller_.id}, {"message", message}});
  const base::Json result = Parse(Call(Rows(), "dispatch_to_agent", input));
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["agent_id"], target.id);
  EXPECT_EQ(result["response"], "done");

  // The reminder follows after one blank line. The same full text is expected in the target's
  // turn, in the event and in the report, so the reminder has to be added before any of the three
  // is made.
  const std::string sent = message + "\n\n" + detail::WorkerReminder();
  ASSERT_EQ(runner->Inputs().size(), 1u);
  EXPECT_EQ(runner->Inputs()[0].input, sent);
  std::vector<events::Event> dispatched = Events("message.dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  // The event is filed under the caller as both tenant and actor; the target appears only in the
  // payload.
  EXPECT_EQ(dispatched[0].tenant_id, caller_.id);
  EXPECT_EQ(dispatched[0].actor_id, caller_.id);
  const base::Json payload = Parse(std::string(dispatched[0].payload.view()));
  EXPECT_EQ(payload["message"], sent);
  EXPECT_EQ(payload["from_agent_id"], caller_.id);
  EXPECT_EQ(payload["to_agent_id"], target.id);
  EXPECT_TRUE(base::ParseRFC3339(payload["at"].get<std::string>()).ok());
  // The closing "Z" pins the time to UTC, which a successful parse alone would not show, since RFC
  // 3339 also allows offsets.
  EXPECT_TRUE(payload["at"].get<std::string>().ends_with("Z"));
  // Looks at the raw text because the field lookups above say nothing about key order.
  EXPECT_TRUE(std::string(dispatched[0].payload.view()).starts_with(R"({"from_agent_id":)"));
  std::vector<store::ExecutiveMeetingReport> reports = ReportsOf(kMeetingA);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].participant_agent_id, caller_.id);
  EXPECT_EQ(reports[0].message, sent);
}

// The worker test is not visible in the answer, so it is observed through the reminder: a worker
// target receives it and an executive does not. A class found in the registry is judged by its
// tier, so "strategist" is no worker although it is not one of the six ids; a class missing from
// it falls back to those ids, so "writer" is one. An empty class id is no worker either.
TEST_F(DispatchToolsTest, WhoCountsAsAWorker) {
  struct Case {
    const classes::Registry* registry;
    std::string class_id;
    bool worker;
  };
  const Case cases[] = {
      {&DispatchRegistry(), "developer", true},    // the registry's tier
      {&DispatchRegistry(), " DEVELOPER ", true},  // trimmed and lower-cased first
      {&DispatchRegistry(), "strategist", false},  // an executive tier in the registry
      {&DispatchRegistry(), "cto", false},         // not in the registry: one of the six
      {&DispatchRegistry(), "CFO", false},        {&DispatchRegistry(), "writer", true},  // not in the registry, not
                                                                                          // one of the six
      {&DispatchRegistry(), "", false},           {nullptr, "developer", true},          {nullptr, "ceo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_id + (c.registry ? " (registry)" : " (no registry)"));
    // Each case hires its own target, so exactly one input is expected in its runner.
    const agents::Agent target = Hire(c.class_id);
    std::shared_ptr<testing::ScriptedRunner> runner = Register(target.id);
    EXPECT_EQ(Parse(Call(Rows(c.registry), "dispatch_to_agent", DispatchInput(target.id, "hi")))["status"],
              "completed");
    ASSERT_EQ(runner->Inputs().size(), 1u);
    // For "developer" the turn gets "hi", a blank line and the reminder; for "ceo" it gets "hi"
    // and nothing else.
    EXPECT_EQ(runner->Inputs()[0].input, c.worker ? "hi\n\n" + detail::WorkerReminder() : "hi");
  }
}

TEST_F(DispatchToolsTest, ConcurrencyABusyTargetGetsTheEventButNoTurn) {
  const agents::Agent target = Hire("cmo");
  std::shared_ptr<testing::ScriptedRunner> runner = Register(target.id);
  // Hold comes before the thread starts, so the first turn cannot finish before the dispatch is
  // tried.
  runner->Hold();
  std::thread first([&] { (void)supervisor_.RunTurn(Context(), target.id, "earlier work"); });
  // Without this wait the dispatch could reach the supervisor before the earlier turn and find the
  // target idle.
  ASSERT_TRUE(runner->WaitStarted());

  // A busy target is a normal answer, not an error: it carries a status, a reason and an empty
  // response, and no duration or token counts.
  EXPECT_EQ(Call(Rows(), "dispatch_to_agent", DispatchInput(target.id, "<급함> & 지금")),
            fmt::format(R"({{"agent_id":"{}","reason":"target_busy","response":"","status":"delivered_no_response"}})",
                        target.id));
  std::vector<events::Event> dispatched = Events("message.dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_NE(dispatched[0].payload.view().find(R"("message":"\u003c급함\u003e \u0026 지금")"), std::string::npos)
      << dispatched[0].payload.view();
  // Release has to come before join, since the held turn would keep the thread from ending.
  runner->Release();
  first.join();
  // Read after the join, when the earlier turn is over: its input is the single one, so the
  // dispatched message did not start a turn of its own.
  ASSERT_EQ(runner->Inputs().size(), 1u);
  EXPECT_EQ(runner->Inputs()[0].input, "earlier work");
}

TEST_F(DispatchToolsTest, InputRulesAndFailures) {
  // Hired but given no runner, so the agent store finds it and the supervisor does not.
  const agents::Agent unregistered = Hire("cfo");
  const agents::Agent spaces_target = Hire("cpo");
  std::shared_ptr<testing::ScriptedRunner> runner = Register(spaces_target.id);
  struct Case {
    std::string input;
    std::string want;
  };
  // The cases follow the order of the checks: the input is decoded first, then both fields must be
  // non-empty, then the agent is looked up. Hence an empty input is reported as bad JSON and not
  // as missing fields, and the number 7 as a type error.
  const Case cases[] = {
      {"{}", "dispatch_to_agent: agent_id/target_agent_id and message are required"},
      {R"({"agent_id":"x","message":""})", "dispatch_to_agent: agent_id/target_agent_id and message are required"},
      {R"({"message":"m"})", "dispatch_to_agent: agent_id/target_agent_id and message are required"},
      {"", "dispatch_to_agent: invalid input: json: invalid JSON: empty input"},
      {R"({"agent_id":7,"message":"m"})",
       R"(dispatch_to_agent: invalid input: json: cannot unmarshal number 7 into field "agent_id" of type string)"},
      {R"({"agent_id":"nobody","message":"m"})",
       R"(dispatch_to_agent: agent "nobody" not found: agents: agent not found)"},
      {R"({"target_agent_id":"../agents/x","message":"m"})",
       R"(dispatch_to_agent: agent "../agents/x" not found: agents: agent not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Call(Rows(), "dispatch_to_agent", c.input), c.want);
  }
  // Has to be checked before the next call, which does announce its message. Refusals up to and
  // including the agent lookup leave no event.
  EXPECT_TRUE(Events("message.dispatched").empty());

  // A stored agent the supervisor does not have: the failed form.
  const std::string failed = Call(Rows(), "dispatch_to_agent", DispatchInput(unregistered.id, "m"));
  ASSERT_TRUE(failed.starts_with("dispatch_to_agent: {\"agent_id\":")) << failed;
  // The error text is the tool name and then a JSON object, so the prefix is cut off before
  // parsing.
  const base::Json failure = Parse(failed.substr(std::string("dispatch_to_agent: ").size()));
  // With the size fixed at four, the checks below cover all the keys. The duration varies from run
  // to run, so only its type is checked.
  EXPECT_EQ(failure.size(), 4u);
  EXPECT_EQ(failure["agent_id"], unregistered.id);
  EXPECT_TRUE(failure["duration_ms"].is_number_integer());
  EXPECT_EQ(failure["error"], "runtime: tenant \"" + unregistered.id + "\" not registered");
  EXPECT_EQ(failure["status"], "failed");
  EXPECT_EQ(Events("message.dispatched").size(), 1u);  // announced before the turn was tried

  // A message of spaces counts; the alias names the target.
  const std::string spaces = base::Dump(base::Json{{"target_agent_id", spaces_target.id}, {"message", "   "}});
  EXPECT_EQ(Parse(Call(Rows(), "dispatch_to_agent", spaces))["status"], "completed");
  ASSERT_EQ(runner->Inputs().size(), 1u);
  EXPECT_EQ(runner->Inputs()[0].input, "   ");

  // The input is complete, so the refusal can only come from the absent store, which default
  // options leave null.
  EXPECT_EQ(Call(DispatchToolRows(), "dispatch_to_agent", DispatchInput("a", "m")),
            "dispatch_to_agent: agent store unavailable");
}

// The search goes from the latest message backwards to the first one that has a text block, and
// takes the last text block in it.
TEST_F(DispatchToolsTest, TheResponseIsTheLastTextBlockOfTheLatestMessageThatHasOne) {
  struct Case {
    const char* name;
    std::vector<runtime::Message> messages;
    std::string want;
  };
  // In "an earlier message" the latest message holds just a tool call, so the answer falls back to
  // "a". In "an empty text counts" the latest message does have a text block, so the search stops
  // there and "" wins over the earlier "a".
  const Case cases[] = {
      {"no messages", {}, ""},
      {"tool calls only", {Assistant({ToolUse()})}, ""},
      {"an earlier message", {Assistant({Text("a")}), Assistant({ToolUse()})}, "a"},
      {"the last block", {Assistant({Text("a"), Text("b"), ToolUse()})}, "b"},
      {"an empty text counts", {Assistant({Text("a")}), Assistant({Text("")})}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const agents::Agent target = Hire("coo");
    Register(target.id, Replying(c.messages));
    EXPECT_EQ(Parse(Call(Rows(), "dispatch_to_agent", DispatchInput(target.id, "q")))["response"], c.want);
  }

  // The whole answer, keys sorted, with the caller's context reaching the
  // target's turn.
  runtime::TurnSummary summary = Replying({Assistant({Text("<ok> & done")})});
  // The numbers all differ, so two swapped fields in the answer would show. The tool calls appear
  // only as their count, 2.
  summary.iterations = 3;
  summary.stop_reason = "end_turn";
  summary.usage = {.input_tokens = 11, .output_tokens = 22};
  summary.tool_calls = {{.tool_name = "bash"}, {.tool_name = "read_file"}};
  const agents::Agent target = Hire("coo");
  std::shared_ptr<testing::ScriptedRunner> runner = Register(target.id, summary);
  const std::string answer =
      Call(Rows(), "dispatch_to_agent", DispatchInput(target.id, "q"), runtime::WithRunID(Context(), "run-7"));
  const base::Json result = Parse(answer);
  // The answer is compared as text to pin key order and escaping. The duration cannot be known
  // beforehand, so it is taken from the parsed answer and put back into the expected string.
  EXPECT_EQ(answer, fmt::format(R"({{"agent_id":"{}","duration_ms":{},"input_tokens":11,"iterations":3,)"
                                R"("output_tokens":22,"response":"\u003cok\u003e \u0026 done","status":"completed",)"
                                R"("stop_reason":"end_turn","tool_calls_count":2}})",
                                target.id, result["duration_ms"].get<int64_t>()));
  ASSERT_EQ(runner->Inputs().size(), 1u);
  EXPECT_EQ(runner->Inputs()[0].run_id, "run-7");
}

// First means first in the text of the message, not the lower id: the first case quotes B before
// A, and B gets the report.
TEST_F(DispatchToolsTest, OnlyTheFirstQuotedMeetingGetsTheReport) {
  struct Case {
    std::string message;
    size_t reports_a;
    size_t reports_b;
    bool with_meetings = true;
  };
  const Case cases[] = {
      {"먼저 " + kMeetingB + " 그리고 " + kMeetingA, 0, 1},
      {kMeetingA + "," + kMeetingB, 1, 0},
      {"x" + kMeetingA, 0, 0},                            // no word boundary before the id
      {kMeetingA + "0", 0, 0},                            // ten fraction digits are no id
      {"mtg-20260101T000000.000000003 없는 회의", 0, 0},  // an unknown meeting only skips the report
      {"no store: " + kMeetingA, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The loop makes the same two ids again for each case, so both tables are emptied first, the
    // reports ahead of the meetings they belong to.
    Sql("DELETE FROM executive_meeting_reports");
    Sql("DELETE FROM executive_meetings");
    MakeMeeting(kMeetingA, {caller_.id});
    MakeMeeting(kMeetingB, {caller_.id});
    const agents::Agent target = Hire("cmo");
    Register(target.id);
    // The status stays "completed" in all cases: a message that files no report is still delivered
    // and answered.
    EXPECT_EQ(Parse(Call(Rows(&DispatchRegistry(), c.with_meetings), "dispatch_to_agent",
                         DispatchInput(target.id, c.message)))["status"],
              "completed");
    EXPECT_EQ(ReportsOf(kMeetingA).size(), c.reports_a);
    EXPECT_EQ(ReportsOf(kMeetingB).size(), c.reports_b);
  }
}

TEST_F(DispatchToolsTest, DelegationMakesTheIssueAndPushesTheWorker) {
  const agents::Agent worker = Hire("developer", "dept-eng");
  std::string korean_78;  // 26 characters of three bytes
  for (int i = 0; i < 26; ++i) korean_78 += "가";
  // 78 bytes, seven more characters of three bytes and one "a" make 100. The 80-byte limit falls
  // inside the character that starts at byte 78, so the title is cut back to the 78 bytes before
  // it.
  const std::string korean_100 = korean_78 + "나다라마바사아" + "a";
  ASSERT_EQ(korean_100.size(), 100u);
  // Exactly at the limit, so this title stays whole and gets no "…".
  const std::string line_80(80, 'x');

  struct Case {
    std::string task;
    std::string title;
    std::string parent;
    std::string save_path;
    std::string want_title;
  };
  const Case cases[] = {
      {"첫 줄\n둘째 줄\n셋째 줄", "", "", "", "첫 줄"},
      {korean_100, "", "p-1", "", korean_78 + "…"},
      {line_80 + "\nmore", "", "", "out/report.md", line_80},
      {"task", "주어진 제목", "", "", "주어진 제목"},
  };
  store::IssueStore issues = store::NewIssueStore(*db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_title);
    // Leaves the issue of this case as the single one in the workspace.
    Sql("DELETE FROM issues");
    const std::string answer = Call(Rows(), "delegate_task",
                                    base::Dump(base::Json{{"worker_id", worker.id},
                                                          {"task_description", c.task},
                                                          {"title", c.title},
                                                          {"parent_issue_id", c.parent},
                                                          {"save_path", c.save_path}}));
    std::vector<store::Issue> made = issues.List(Context(), {.workspace_id = "/ws"}).value();
    ASSERT_EQ(made.size(), 1u) << answer;
    const store::Issue& issue = made[0];
    EXPECT_EQ(answer, fmt::format(R"({{"issue_id":"{}","status":"queued","worker_id":"{}"}})", issue.id, worker.id));
    EXPECT_EQ(issue.title, c.want_title);
    // The description keeps the whole task even where the title is its first line or a cut of it.
    EXPECT_EQ(issue.description, c.task);
    EXPECT_EQ(issue.priority, "normal");
    EXPECT_EQ(issue.status, "open");
    EXPECT_EQ(issue.assignee_id, worker.id);
    // The department is not part of the input; it is the one the worker was hired into.
    EXPECT_EQ(issue.department_id, "dept-eng");
    EXPECT_EQ(issue.parent_issue_id, c.parent);

    // Pushes are not cleared between cases, so the latest one is read here and all four are
    // counted at the end.
    const RecordingPushTrigger::Push push = push_->Pushes().back();
    EXPECT_EQ(push.agent_id, worker.id);
    EXPECT_EQ(push.expected_issue, issue.id);
    // This only shows that the right values reach the formatter. The searches below spell out the
    // wording, so a change inside the formatter is noticed too.
    EXPECT_EQ(push.message, detail::FormatDelegateMessage(c.task, c.save_path, issue.id, caller_.id));
    const std::string assigner = "위임 발의자(assigner): " + caller_.id + "\n";
    // The save path line exists only when a path was given; without one the assigner line is
    // followed directly by the blank line and the task.
    const std::string before_task = c.save_path.empty()
                                        ? assigner + "\n작업 내용:\n"
                                        : assigner + "권장 저장 경로: " + c.save_path + "\n\n작업 내용:\n";
    EXPECT_NE(push.message.find("issue: " + issue.id + "\n" + before_task + c.task + "\n"), std::string::npos)
        << push.message;
    EXPECT_NE(push.message.find("update_issue(id=" + issue.id + ", status=done"), std::string::npos);
    EXPECT_NE(push.message.find("dispatch_to_agent(target_agent_id=\"" + caller_.id + "\")"), std::string::npos);
    EXPECT_NE(push.message.find("update_issue(id=" + issue.id + ", status=cancelled"), std::string::npos);
  }
  EXPECT_EQ(push_->Pushes().size(), 4u);
}

TEST_F(DispatchToolsTest, DelegationRefusalsMakeNothing) {
  const agents::Agent worker = Hire("developer");
  struct Case {
    std::string input;
    std::string want;
  };
  // A missing worker, an empty worker_id, an empty task and an input that is no object are each
  // refused before an issue is made or a push sent.
  const Case cases[] = {
      {R"({"worker_id":"nobody","task_description":"t"})",
       R"(delegate_task: worker "nobody" not found: agents: agent not found)"},
      {R"({"worker_id":"","task_description":"t"})", "delegate_task: worker_id and task_description are required"},
      {R"({"worker_id":")" + worker.id + R"(","task_description":""})",
       "delegate_task: worker_id and task_description are required"},
      {"[]", "delegate_task: invalid input: json: cannot unmarshal array into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Call(Rows(), "delegate_task", c.input), c.want);
  }
  // Checked before the successful call below, which makes the one issue counted later.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issues"), 0);
  EXPECT_TRUE(push_->Pushes().empty());

  // Without a trigger the issue is still made and queued.
  std::vector<ToolRow> no_push = DispatchToolRows(
      {.caller_id = caller_.id, .agents = agents_.get(), .issues = store::NewIssueStore(*db_), .workspace_id = "/ws"});
  EXPECT_EQ(Parse(Call(no_push, "delegate_task",
                       base::Dump(base::Json{{"worker_id", worker.id}, {"task_description", "t"}})))["status"],
            "queued");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issues"), 1);
  // With an agent store but no issue store the input is valid and the worker exists, so the
  // refusal names the issue store.
  EXPECT_EQ(Call(DispatchToolRows({.agents = agents_.get()}), "delegate_task",
                 base::Dump(base::Json{{"worker_id", worker.id}, {"task_description", "t"}})),
            "delegate_task: issue store unavailable");
}

}  // namespace
}  // namespace velmar::tools
