/*
 * Runs the goal tools against a real test database and compares their answers word for word. The
 * fixture builds fresh rows for each call and flattens result or error into one string, so
 * successes and failures are checked the same way. Goals and issues are seeded directly through
 * the stores, while links, updates and one creation go through the tools.
 */
#include "tools/issues/goal_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/format.h"
#include "store/table_store_test_fixture.h"
#include "tools/test_time_zone.h"
#include "tools/tool_texts.h"

namespace velmar::tools {
namespace {

using base::Context;

// Everything it seeds goes under "/ws", the workspace its rows are bound to; a test that wants a
// foreign goal names another workspace itself.
class GoalToolsTest : public store::TableStoreTest {
 protected:
  store::GoalStore goals() { return store::NewGoalStore(*db_); }
  store::IssueStore issues() { return store::NewIssueStore(*db_); }
  std::vector<ToolRow> Rows() { return GoalToolRows({.goals = goals(), .workspace_id = "/ws"}); }

  // Takes the rows as an argument so that a test can also pass rows built without a store. An
  // unknown tool name comes back as text, which fails the comparison instead of dereferencing
  // null.
  static std::string CallRows(std::vector<ToolRow> rows, const std::string& tool, const std::string& input) {
    std::shared_ptr<runtime::Tool> t = MakeToolNamed(std::move(rows), tool);
    if (!t) return "no tool " + tool;
    base::Result<std::string> r = t->Execute(Context(), input);
    return r.ok() ? *r : r.error().Message();
  }
  std::string Call(const std::string& tool, const std::string& input) { return CallRows(Rows(), tool, input); }

  std::string NewIssue(const char* status) {
    return issues().Create(Context(), {.workspace_id = "/ws", .title = "i", .initial_status = status}).value().id;
  }
  // Writes the column directly, so that order and printed times do not depend on the clock. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void SetUpdatedAt(const std::string& goal_id, const char* rfc3339) {
    ASSERT_TRUE(db_->Exec(Context(), "UPDATE goals SET updated_at = ? WHERE id = ?",
                          base::ParseRFC3339(rfc3339).value(), goal_id)
                    .ok());
  }
};

TEST_F(GoalToolsTest, ListGoalsCountsLinkedIssuesOnce) {
  // Local times are part of the expected text, so the zone is fixed at +09:00.
  ScopedTimeZone zone("Asia/Seoul");
  EXPECT_EQ(Call("list_goals", ""), R"({"count":0,"goals":[]})");

  // Oldest first, so that the list (newest first) reads bottom-up.
  store::Goal empty = goals().Create(Context(), {.workspace_id = "/ws", .title = "no links"}).value();
  store::Goal third = goals()
                          .Create(Context(), {.workspace_id = "/ws",
                                              .title = "one of <three> & done",
                                              .target_date = base::ParseRFC3339("2024-06-30T20:00:00Z").value(),
                                              .owner_agent_id = "cpo"})
                          .value();
  // Lies in another workspace and must not appear in the list, which therefore counts 2.
  goals().Create(Context(), {.workspace_id = "/other", .title = "elsewhere"}).value();
  const std::string done = NewIssue("done");
  // One done issue out of three gives the expected progress of 33 and a remainder of 2.
  for (const std::string& issue : {done, NewIssue("open"), NewIssue("in_progress")}) {
    EXPECT_EQ(Call("link_issue_to_goal", fmt::format(R"({{"goal_id":"{}","issue_id":"{}"}})", third.id, issue)),
              fmt::format("Linked issue {} to goal {}", issue, third.id));
  }
  // A second link of the same pair succeeds and counts once.
  EXPECT_EQ(Call("link_issue_to_goal", fmt::format(R"({{"goal_id":"{}","issue_id":"{}"}})", third.id, done)),
            fmt::format("Linked issue {} to goal {}", done, third.id));
  // Set after the linking, so that nothing done above can alter these times. The linked goal gets
  // the later one and is therefore listed first.
  SetUpdatedAt(empty.id, "2024-05-01T23:30:00Z");
  SetUpdatedAt(third.id, "2024-05-02T01:02:03.5Z");

  // Input that is not JSON shows that list_goals never reads it. Of the expected times,
  // 01:02:03.5Z becomes 10:02:03+09:00 with the fraction dropped, and 23:30Z falls on the next
  // local day.
  EXPECT_EQ(Call("list_goals", R"(not even json)"),
            fmt::format(R"({{"count":2,"goals":[)"
                        R"({{"id":"{}","title":"one of \u003cthree\u003e \u0026 done","status":"active","progress":33,)"
                        R"("issues_total":3,"issues_done":1,"issues_remaining":2,"owner_agent_id":"cpo",)"
                        R"("target_date":"2024-07-01","updated_at":"2024-05-02T10:02:03+09:00"}},)"
                        R"({{"id":"{}","title":"no links","status":"active","progress":0,"issues_total":0,)"
                        R"("issues_done":0,"issues_remaining":0,"updated_at":"2024-05-02T08:30:00+09:00"}}]}})",
                        third.id, empty.id));
}

TEST_F(GoalToolsTest, CreateAndUpdateAnswerWithTheStoredGoal) {
  const std::string created = Call("create_goal", R"({"title":"Launch \"v2\"","owner_agent_id":"cpo"})");
  std::vector<store::Goal> list = goals().List(Context(), "/ws").value();
  // Must be fatal, because the next line reads the first element.
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0].id;
  EXPECT_EQ(created, fmt::format(R"(Goal created: id={} title="Launch \"v2\"" status=active)", id));
  EXPECT_EQ(list[0].owner_agent_id, "cpo");

  struct Case {
    std::string input;  // "{id}" stands for the goal's id
    std::string want;
  };
  // The order matters: all rows with a real id change the same goal, so the first still sees
  // "active", the second pauses it and the third renames it.
  const Case cases[] = {
      {R"({"id":"{id}"})", R"(Goal updated: id={id} title="Launch \"v2\"" status=active)"},
      {R"({"id":"{id}","status":"paused"})", R"(Goal updated: id={id} title="Launch \"v2\"" status=paused)"},
      {R"({"id":"{id}","title":"v3","description":"d","status":"achieved"})",
       R"(Goal updated: id={id} title="v3" status=achieved)"},
      {R"({"id":"nope"})", "update_goal: store: goal not found"},
      {R"({"title":"x"})", "update_goal: id is required"},
      {"", "update_goal: invalid input: json: invalid JSON: empty input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string input = c.input;
    // Replaces the first "{id}" only, four characters long; each string holds at most one.
    if (auto at = input.find("{id}"); at != std::string::npos) input.replace(at, 4, id);
    std::string want = c.want;
    if (auto at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, id);
    EXPECT_EQ(Call("update_goal", input), want);
  }
  // None of the updates named the owner, so it must have survived them.
  EXPECT_EQ(goals().Get(Context(), id).value().owner_agent_id, "cpo");

  EXPECT_EQ(Call("create_goal", R"({"title":""})"), "create_goal: title is required");
  EXPECT_EQ(Call("link_issue_to_goal", R"({"goal_id":"g"})"), "link_issue_to_goal: goal_id and issue_id are required");
  // Default options carry no store. The create_goal call below needs a title, since the title
  // check comes first.
  EXPECT_EQ(CallRows(GoalToolRows(), "list_goals", ""), "list_goals: goal store unavailable");
  EXPECT_EQ(CallRows(GoalToolRows(), "create_goal", R"({"title":"x"})"), "create_goal: goal store unavailable");
  ASSERT_TRUE(CheckToolTexts(Rows()).ok());
}

}  // namespace
}  // namespace velmar::tools
