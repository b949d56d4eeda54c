/*
 * Runs the issue tools through their rows against the fixture's database, an event bus and a push
 * trigger that records, and compares whole answer strings with the expected text. Most calls build
 * fresh rows and pick a tool by name, so what carries over between calls lives in the database,
 * the bus and the trigger. Tests seed issues through the store, then overwrite their times by SQL
 * where order or age matters. Effects that an answer does not show are read back from the store,
 * the subscription or the recorded pushes.
 */
#include "tools/issues/issue_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/format.h"
#include "events/event_bus.h"
#include "store/table_store_test_fixture.h"
#include "tools/recording_push_trigger.h"
#include "tools/test_time_zone.h"
#include "tools/tool_texts.h"

namespace velmar::tools {
namespace {

using base::Context;

// Nanoseconds, the unit of created_at and updated_at. The first factor is int64_t because 3600 *
// 1'000'000'000 is 3.6e12, which overflows a 32-bit int.
constexpr int64_t kHour = int64_t{3600} * 1'000'000'000;

// One bus, one subscription and one recorder per test; the helpers below combine them into rows,
// calls and seeded issues.
class IssueToolsTest : public store::TableStoreTest {
 protected:
  // The base goes first, then the subscription is taken before a test body runs, so that events
  // published by the tools are there for Events() to collect.
  void SetUp() override {
    store::TableStoreTest::SetUp();
    subscription_ = bus_.Subscribe(64);
  }

  // Builds another store object over the same database on each call, so a test reads through its
  // own store what a tool wrote through the one in its rows.
  store::IssueStore issues() { return store::NewIssueStore(*db_); }

  // The family with every collaborator, for the agent "caller" in /ws.
  std::vector<ToolRow> Rows(bool with_bus = true, bool with_push = true) {
    // The flags replace the bus or the trigger with null, which is how a test reaches the paths
    // where a collaborator is absent.
    return IssueToolRows({.issues = issues(),
                          .workspace_id = "/ws",
                          .bus = with_bus ? &bus_ : nullptr,
                          .caller_id = "caller",
                          .push = with_push ? push_ : nullptr});
  }

  // The answer, or the error's message.
  std::string Call(const std::string& tool, const std::string& input) { return CallRows(Rows(), tool, input); }
  // Folds success and failure into one string, so a single table of cases can hold both answers
  // and refusals. A misspelt tool name shows up as "no tool ..." in the comparison instead of a
  // null dereference. Static and given its rows, so it also serves IssueToolRows() without a
  // store.
  static std::string CallRows(std::vector<ToolRow> rows, const std::string& tool, const std::string& input) {
    std::shared_ptr<runtime::Tool> t = MakeToolNamed(std::move(rows), tool);
    if (!t) return "no tool " + tool;
    base::Result<std::string> r = t->Execute(Context(), input);
    return r.ok() ? *r : r.error().Message();
  }

  // Fills only the blank workspace and title, so a case names just the fields it is about; an
  // explicit "/other" workspace is kept.
  store::Issue Make(store::IssueCreateOptions opts) {
    if (opts.workspace_id.empty()) opts.workspace_id = "/ws";
    if (opts.title.empty()) opts.title = "t";
    return issues().Create(Context(), opts).value();
  }
  // Writes both times straight into the row, which lets a test choose order and age instead of
  // depending on the clock. The ASSERT leaves only this helper when it fails: the test is marked
  // failed but its body goes on.
  void SetTimes(const std::string& id, int64_t created_at, int64_t updated_at) {
    ASSERT_TRUE(db_->Exec(Context(), "UPDATE issues SET created_at = ?, updated_at = ? WHERE id = ?", created_at,
                          updated_at, id)
                    .ok());
  }

  // Drains the subscription: a second call returns only events published since the first. The
  // loops over cases rely on this to count events per case.
  std::vector<events::Event> Events() {
    std::vector<events::Event> out;
    while (auto e = subscription_->TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  // Declared before the subscription, so it is destroyed after it. The rows hold a raw pointer to
  // it, which stays valid because the rows do not outlive the test body.
  events::EventBus bus_;
  std::shared_ptr<events::Subscription> subscription_;
  // Keeps its records for the whole test and is not reset between cases, so a loop has to compare
  // the count before and after a call.
  std::shared_ptr<RecordingPushTrigger> push_ = std::make_shared<RecordingPushTrigger>();
};

// A placeholder in the expected text marks success; its absence marks a refusal, which must leave
// the table empty.
TEST_F(IssueToolsTest, CreateIssueAnswersWithTheStoredValues) {
  struct Case {
    std::string input;
    std::string want;  // "{id}" stands for the new issue's id
  };
  const Case cases[] = {
      {R"({"title":"Fix \"login\""})", R"(Issue created: id={id} title="Fix \"login\"" status=open priority=normal)"},
      {R"({"title":"x","priority":"critical","assignee_id":"a1","department_id":"eng","description":"d"})",
       R"(Issue created: id={id} title="x" status=open priority=critical)"},
      {R"({"title":""})", "create_issue: title is required"},
      {"", "create_issue: invalid input: json: invalid JSON: empty input"},
      {R"({"title":1})",
       R"(create_issue: invalid input: json: cannot unmarshal number 1 into field "title" of type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Starting each case from an empty table makes made[0] the issue of this very case, and
    // made.empty() proof that a refused call stored nothing.
    Sql("DELETE FROM issues");
    const std::string got = Call("create_issue", c.input);
    std::vector<store::Issue> made = issues().List(Context(), {.workspace_id = "/ws"}).value();
    std::string want = c.want;
    if (want.find("{id}") != std::string::npos) {
      ASSERT_EQ(made.size(), 1u);
      // The 4 is the length of "{id}"; the real id is known only after the call.
      want.replace(want.find("{id}"), 4, made[0].id);
    } else {
      EXPECT_TRUE(made.empty());
    }
    EXPECT_EQ(got, want);
  }
  // The answer shows only id, title, status and priority, so the remaining fields are checked on
  // the stored issue.
  Sql("DELETE FROM issues");
  Call("create_issue", R"({"title":"x","assignee_id":"a1","department_id":"eng","description":"d"})");
  store::Issue stored = issues().List(Context(), {.workspace_id = "/ws"}).value().at(0);
  EXPECT_EQ(stored.assignee_id, "a1");
  EXPECT_EQ(stored.department_id, "eng");
  EXPECT_EQ(stored.description, "d");
  // The input is valid here, so the error can only come from the absent store.
  EXPECT_EQ(CallRows(IssueToolRows(), "create_issue", R"({"title":"x"})"), "create_issue: issue store unavailable");
}

// The input names the workspace "/elsewhere", yet the issue is looked up under "/ws": the
// workspace set in the options wins over the one in the input.
TEST_F(IssueToolsTest, ScoutIssueIsMadeInTheToolsWorkspaceOrSuppressed) {
  const std::string finding =
      R"({"title":"Slow page","finding":"f","reason":"r","evidence":["e"],"impact":"i","recommendation":"x",)"
      R"("confidence":0.5,"workspace_id":"/elsewhere"})";
  const std::string created = Call("create_scout_issue", finding);
  std::vector<store::Issue> made = issues().List(Context(), {.workspace_id = "/ws"}).value();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(created,
            fmt::format(R"(Scout issue created: id={} title="Slow page" status=open priority=normal)", made[0].id));
  // The confidence 0.5 from the input ends up in the description with two decimals.
  EXPECT_NE(made[0].description.find("confidence=0.50"), std::string::npos);

  // Differs from the first title in a leading space, a doubled inner space and letter case. All
  // three are ignored, so both titles compare as "slow page" and the call is suppressed; the
  // answer quotes the title as stored.
  const std::string again = R"({"title":" slow  PAGE","finding":"f","reason":"r","evidence":["e"],"impact":"i",)"
                            R"("recommendation":"x"})";
  EXPECT_EQ(Call("create_scout_issue", again),
            fmt::format("Scout issue duplicate suppressed: existing_id={} title=\"Slow page\" reason=active issue with "
                        "the same normalized title already exists",
                        made[0].id));
  // Counts the rows of all workspaces, so it would also notice an issue written to "/elsewhere".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issues"), 1);

  // An evidence item of blanks counts as no evidence, although the list is not empty.
  EXPECT_EQ(Call("create_scout_issue", R"({"title":"t","finding":"f","reason":"r","evidence":[" "]})"),
            "create_scout_issue: issue scout: at least one evidence item required");
  // The finding and the evidence are missing too, but the type error is reported: decoding comes
  // before the checks of the content.
  EXPECT_EQ(
      Call("create_scout_issue", R"({"title":"t","confidence":"high"})"),
      R"(create_scout_issue: invalid input: json: cannot unmarshal string into field "confidence" of type float64)");
  // Unlike the other tools, the missing store is reported here with the "issue scout:" prefix.
  EXPECT_EQ(CallRows(IssueToolRows(), "create_scout_issue", finding),
            "create_scout_issue: issue scout: issue store unavailable");
}

TEST_F(IssueToolsTest, ListIssuesFiltersAndPrintsLocalDates) {
  // Fixes the local zone, so the printed dates do not depend on the machine. Seoul is nine hours
  // ahead of UTC: 20:00 on 1 March becomes 05:00 on 2 March.
  ScopedTimeZone zone("Asia/Seoul");
  // The listing looks at the status of an issue's workflow, so the workflows must exist as rows;
  // they are inserted directly because no engine runs here.
  Sql("INSERT INTO workflows (id, tenant_id, title, yaml_spec, status, created_at) VALUES "
      "('w-cancelled', 't', 't', '', 'cancelled', 1), ('w-running', 't', 't', '', 'running', 1)");
  // 2024-03-01 20:00 UTC is already 2 March in Seoul.
  const int64_t march1_20h_utc = base::ParseRFC3339("2024-03-01T20:00:00Z").value();
  store::Issue old_step =
      Make({.title = "old step", .workflow_id = "w-cancelled", .step_id = "s", .initial_status = "cancelled"});
  SetTimes(old_step.id, march1_20h_utc, march1_20h_utc);
  store::Issue running = Make(
      {.title = "running step", .priority = "high", .assignee_id = "a1", .workflow_id = "w-running", .step_id = "s"});
  // One hour after old step, with plain one hour later still. The distinct times fix the expected
  // order, newest first, and all three stay on 2 March in Seoul.
  SetTimes(running.id, march1_20h_utc + kHour, march1_20h_utc + kHour);
  store::Issue plain = Make({.title = "plain", .department_id = "eng"});
  SetTimes(plain.id, march1_20h_utc + 2 * kHour, march1_20h_utc + 2 * kHour);
  // Belongs to another workspace and must not turn up in any case below.
  Make({.workspace_id = "/other", .title = "elsewhere"});

  struct Case {
    std::string input;
    std::string want;
  };
  // An empty status behaves like an absent one, while asking for "cancelled" brings back the step
  // that the default listing leaves out.
  const Case cases[] = {
      // No status: the issues of the cancelled workflow stay out.
      {"{}", fmt::format("2 issue(s):\n"
                         "- [open] plain | 2024-03-02 | priority:normal | assignee:unassigned | id:{}\n"
                         "- [open] running step | 2024-03-02 | priority:high | assignee:a1 | id:{}\n",
                         plain.id, running.id)},
      {R"({"status":""})", fmt::format("2 issue(s):\n"
                                       "- [open] plain | 2024-03-02 | priority:normal | assignee:unassigned | id:{}\n"
                                       "- [open] running step | 2024-03-02 | priority:high | assignee:a1 | id:{}\n",
                                       plain.id, running.id)},
      {R"({"status":"cancelled"})",
       fmt::format("1 issue(s):\n- [cancelled] old step | 2024-03-02 | priority:normal | assignee:unassigned | id:{}\n",
                   old_step.id)},
      {R"({"assignee_id":"a1"})",
       fmt::format("1 issue(s):\n- [open] running step | 2024-03-02 | priority:high | assignee:a1 | id:{}\n",
                   running.id)},
      {R"({"department_id":"eng","status":"open"})",
       fmt::format("1 issue(s):\n- [open] plain | 2024-03-02 | priority:normal | assignee:unassigned | id:{}\n",
                   plain.id)},
      {R"({"status":"review"})", "No issues found."},
      {"", "list_issues: invalid input: json: invalid JSON: empty input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Call("list_issues", c.input), c.want);
  }
}

// The cases pin how each optional field distinguishes absent, empty and set, and which input wins
// when two contradict each other.
TEST_F(IssueToolsTest, UpdateIssueReplacesClearsAndKeeps) {
  struct Case {
    std::string input;  // "{id}" stands for the issue's id
    std::string want_assignee;
    std::string want_department;
    std::string want_status;
  };
  // Empty means different things per field: "assignee_id":"" keeps a1, whereas "department_id":""
  // clears eng and only null or absence keeps it. The two unassign flags beat a value given in the
  // same call, so unassign with a2 leaves no assignee.
  const Case cases[] = {
      {R"({"id":"{id}"})", "a1", "eng", "open"},
      {R"({"id":"{id}","assignee_id":"a2","status":"review"})", "a2", "eng", "review"},
      {R"({"id":"{id}","unassign":true,"assignee_id":"a2"})", "", "eng", "open"},
      {R"({"id":"{id}","assignee_id":""})", "a1", "eng", "open"},
      {R"({"id":"{id}","department_id":""})", "a1", "", "open"},
      {R"({"id":"{id}","department_id":"ops"})", "a1", "ops", "open"},
      {R"({"id":"{id}","department_id":null})", "a1", "eng", "open"},
      {R"({"id":"{id}","unassign_department":true,"department_id":"ops"})", "a1", "", "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A new issue per case, so that no case inherits the changes of the one before.
    store::Issue issue = Make({.title = "Fix it", .priority = "high", .assignee_id = "a1", .department_id = "eng"});
    std::string input = c.input;
    input.replace(input.find("{id}"), 4, issue.id);
    // A cleared assignee is printed as nothing after "assignee=", not as "unassigned" as in the
    // listings.
    EXPECT_EQ(Call("update_issue", input),
              fmt::format(R"(Issue updated: id={} title="Fix it" status={} priority=high assignee={})", issue.id,
                          c.want_status, c.want_assignee));
    // The department is absent from the answer and can be checked only on the stored issue.
    store::Issue stored = issues().Get(Context(), issue.id).value();
    EXPECT_EQ(stored.assignee_id, c.want_assignee);
    EXPECT_EQ(stored.department_id, c.want_department);
  }
  EXPECT_EQ(Call("update_issue", R"({"status":"done"})"), "update_issue: id is required");
  EXPECT_EQ(Call("update_issue", R"({"id":"nope","status":"done"})"), "update_issue: store: issue not found");
  EXPECT_EQ(Call("update_issue", R"({"id":"x","unassign":"yes"})"),
            R"(update_issue: invalid input: json: cannot unmarshal string into field "unassign" of type bool)");
  // The two calls with "done" failed, one without an id and one with an unknown id, so nothing may
  // have been announced: completion follows a successful update only.
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(push_->Pushes().empty());
}

// Event and notice are independent: each case states which of them it expects, and the update
// itself must succeed in all of them.
TEST_F(IssueToolsTest, DoneAnnouncesCompletionAndTellsTheParentsAssignee) {
  store::Issue lead_parent = Make({.title = "parent", .assignee_id = "lead"});
  store::Issue orphan_parent = Make({.title = "parent without assignee"});
  // 300 bytes; the 200-byte cut falls inside the first 한 (bytes 198 to 200).
  std::string long_description(198, 'x');
  for (int i = 0; i < 34; ++i) long_description += "한";
  // 198 + 34 * 3 = 300 holds only while 한 takes three bytes; another encoding of the literal would
  // move the cut and void the case.
  ASSERT_EQ(long_description.size(), 300u);
  struct Case {
    const char* name;
    std::string status;
    std::string parent_id;
    std::string description;
    bool want_event;
    bool want_push;
    bool with_bus = true;
    bool with_push = true;
  };
  // "Done" is stored as given but triggers nothing, since the status is compared exactly. A parent
  // without assignee, or one that is gone, costs only the notice; the event still goes out.
  const Case cases[] = {
      {"not exactly done", "Done", lead_parent.id, "d", false, false},
      {"done without parent", "done", "", "d", true, false},
      {"parent without assignee", "done", orphan_parent.id, "d", true, false},
      {"parent that is gone", "done", "missing-parent", "d", true, false},
      {"parent with assignee", "done", lead_parent.id, "short result", true, true},
      {"a long description is cut", "done", lead_parent.id, long_description, true, true},
      {"no bus: notice only", "done", lead_parent.id, "d", false, true, false, true},
      {"no trigger: event only", "done", lead_parent.id, "d", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder still holds the pushes of earlier cases, so this case is judged by the
    // difference.
    auto before = push_->Pushes().size();
    store::Issue worker = Make({.title = "worker task",
                                .description = c.description,
                                .assignee_id = "worker-1",
                                .parent_issue_id = c.parent_id});
    const std::string got = CallRows(Rows(c.with_bus, c.with_push), "update_issue",
                                     fmt::format(R"({{"id":"{}","status":"{}"}})", worker.id, c.status));
    EXPECT_EQ(got,
              fmt::format(R"(Issue updated: id={} title="worker task" status={} priority=normal assignee=worker-1)",
                          worker.id, c.status));
    EXPECT_EQ(issues().Get(Context(), worker.id).value().status, c.status);

    std::vector<events::Event> events = Events();
    // Stops the test on a wrong count, because events[0] is read next.
    ASSERT_EQ(events.size(), c.want_event ? 1u : 0u);
    if (c.want_event) {
      // Tenant and actor both carry the caller_id of the options, not the worker or the parent's
      // assignee.
      EXPECT_EQ(events[0].tenant_id, "caller");
      EXPECT_EQ(events[0].actor_id, "caller");
      EXPECT_EQ(events[0].type, "issue.completed");
      // The workflow fields stay in the payload as empty strings for an issue outside a workflow.
      EXPECT_EQ(events[0].payload.view(),
                fmt::format(R"({{"issue_id":"{}","step_id":"","workflow_id":""}})", worker.id));
      EXPECT_GT(events[0].at_unix_nanos, 0);
    }

    std::vector<RecordingPushTrigger::Push> pushes = push_->Pushes();
    ASSERT_EQ(pushes.size() - before, c.want_push ? 1u : 0u);
    if (!c.want_push) continue;
    const RecordingPushTrigger::Push& push = pushes.back();
    // The notice goes to the assignee of the parent and refers to the parent's id; the worker's
    // issue appears only in the message.
    EXPECT_EQ(push.agent_id, "lead");
    EXPECT_EQ(push.expected_issue, lead_parent.id);
    std::string summary = c.description;
    // The limit of 200 bytes applies before the ellipsis: the cut backs up to 198 whole bytes, and
    // the three bytes of "…" make 201.
    if (summary.size() > 200) summary = std::string(198, 'x') + "…";  // 한 does not fit in the last two bytes
    EXPECT_EQ(push.message,
              fmt::format("[워커 완료 — 시스템]\n"
                          "위임한 작업을 워커가 마쳤습니다.\n"
                          "\n"
                          "worker_id: worker-1\n"
                          "issue_id: {0}\n"
                          "title: worker task\n"
                          "\n"
                          "결과물 요약:\n"
                          "{1}\n"
                          "\n"
                          "상세 확인:\n"
                          "- list_issues(assignee_id=worker-1) 에서 id:{0} 항목\n"
                          "- 부모 작업 (당신의 issue): {2}\n"
                          "\n"
                          "필요하면 다른 워커의 결과까지 모은 뒤 dispatch_to_agent 로 CEO 에게 보고하세요.",
                          worker.id, summary, lead_parent.id));
  }
}

// Ids with characters that are special in HTML show how the payload is escaped.
TEST_F(IssueToolsTest, CompletionEventCarriesTheWorkflowStep) {
  store::Issue step = Make({.title = "step <b>", .workflow_id = "wf&1", .step_id = "s<1>"});
  Call("update_issue", fmt::format(R"({{"id":"{}","status":"done"}})", step.id));
  std::vector<events::Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.view(),
            fmt::format(R"({{"issue_id":"{}","step_id":"s\u003c1\u003e","workflow_id":"wf\u00261"}})", step.id));
}

TEST_F(IssueToolsTest, StuckIssuesAreInProgressLongerThanTheThreshold) {
  // Taken once, before the tool reads its own clock, so the ages the tool sees are slightly larger
  // than those set here.
  const int64_t now = base::NowUnixNanos();
  store::Issue hundred = Make({.title = "hundred", .assignee_id = "a1", .initial_status = "in_progress"});
  // Created 200 hours ago but touched 100.5 hours ago: the answer says 100h, so age counts from
  // updated_at and is cut to whole hours. The spare half hour keeps the test's own running time
  // from changing that number.
  SetTimes(hundred.id, now - 200 * kHour, now - 100 * kHour - kHour / 2);
  store::Issue fifty =
      Make({.title = "fifty", .workflow_id = "wf-1", .step_id = "build", .initial_status = "in_progress"});
  SetTimes(fifty.id, now - 60 * kHour, now - 50 * kHour);
  // Old enough for every threshold but in another status; the next one is in progress but in
  // another workspace. Neither may be listed.
  store::Issue blocked = Make({.title = "blocked", .initial_status = "blocked"});
  SetTimes(blocked.id, now - 900 * kHour, now - 900 * kHour);
  store::Issue elsewhere = Make({.workspace_id = "/other", .title = "elsewhere", .initial_status = "in_progress"});
  SetTimes(elsewhere.id, now - 900 * kHour, now - 900 * kHour);

  const std::string hundred_line = fmt::format("- hundred (100h) | assignee=a1 | id={}\n", hundred.id);
  const std::string fifty_line =
      fmt::format("- fifty (50h) | assignee=unassigned | workflow=wf-1 step=build | id={}\n", fifty.id);
  struct Case {
    std::string input;
    std::string want;
  };
  // Zero, negative, mistyped or unreadable input falls back to 72 hours instead of failing. With
  // 48 both issues qualify, the longest untouched first; 101 exceeds 100.5, so none does. The
  // largest input is capped at what int64 nanoseconds hold: 9223372036854775807 / 3.6e12 is
  // 2562047 whole hours.
  const Case cases[] = {
      {"", "1 개 stuck issue (>72h in_progress):\n" + hundred_line},
      {"{}", "1 개 stuck issue (>72h in_progress):\n" + hundred_line},
      {R"({"threshold_hours":0})", "1 개 stuck issue (>72h in_progress):\n" + hundred_line},
      {R"({"threshold_hours":-5})", "1 개 stuck issue (>72h in_progress):\n" + hundred_line},
      {R"({"threshold_hours":"48"})", "1 개 stuck issue (>72h in_progress):\n" + hundred_line},
      {R"({"threshold_hours":48.5})", "1 개 stuck issue (>72h in_progress):\n" + hundred_line},
      {"not json", "1 개 stuck issue (>72h in_progress):\n" + hundred_line},
      {R"({"threshold_hours":48})", "2 개 stuck issue (>48h in_progress):\n" + hundred_line + fifty_line},
      {R"({"threshold_hours":101})", "stuck 이슈 없음 — 모든 in_progress 가 101h 임계 안."},
      // Far beyond what a duration holds: the longest one, never an overflow.
      {R"({"threshold_hours":9223372036854775807})", "stuck 이슈 없음 — 모든 in_progress 가 2562047h 임계 안."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Call("list_stuck_issues", c.input), c.want);
  }
  // Lenient input does not extend to the store: without one the call fails.
  EXPECT_EQ(CallRows(IssueToolRows(), "list_stuck_issues", "{}"), "list_stuck_issues: issue store unavailable");
}

TEST_F(IssueToolsTest, RowsDeclareTheirCapabilitiesAndTexts) {
  ASSERT_TRUE(CheckToolTexts(Rows()).ok());
  const std::pair<const char*, runtime::Capability> want[] = {
      {"create_issue", runtime::CapWrite}, {"create_scout_issue", runtime::CapWrite}, {"list_issues", runtime::CapRead},
      {"update_issue", runtime::CapWrite}, {"list_stuck_issues", runtime::CapRead},
  };
  std::vector<std::shared_ptr<runtime::Tool>> tools = MakeTools(Rows());
  // Must hold before the loop, which indexes want by the position of the tool. Comparing by
  // position also pins the order of the rows.
  ASSERT_EQ(tools.size(), std::size(want));
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->Spec().name, want[i].first);
    EXPECT_EQ(tools[i]->Capability(), want[i].second);
  }
}

}  // namespace
}  // namespace velmar::tools
