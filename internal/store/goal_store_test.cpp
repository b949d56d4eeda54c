/*
 * Runs GoalStore against the database the fixture opens, from creation and the JSON form through
 * target dates, progress and deletion to concurrent updates. The tests reach it through goals(),
 * which builds a new store over db_ at each call, so what carries over from one call to the next
 * is in the tables. Issues come from IssueStore on the same db_, which lets the progress counts
 * join goal links to real issue rows. Where the returned object could hide what was stored, the
 * tests query the table directly.
 */
#include "store/goal_store.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class GoalStoreTest : public TableStoreTest {
 protected:
  // Takes the options by value so it can fill in a workspace and a title, the two fields Create
  // refuses to leave empty.
  Goal Make(GoalCreateOptions opts) {
    if (opts.workspace_id.empty()) opts.workspace_id = "/ws";
    if (opts.title.empty()) opts.title = "g";
    return goals().Create(Context(), opts).value();
  }
  Issue MakeIssue(const char* status) {
    return NewIssueStore(*db_).Create(Context(), {.workspace_id = "/ws", .title = "i", .initial_status = status})
        .value();
  }

  GoalStore goals() { return NewGoalStore(*db_); }
};

TEST_F(GoalStoreTest, CreateGetAndJson) {
  // With both fields missing the title is reported, so its check comes before the workspace check.
  EXPECT_EQ(goals().Create(Context(), {}).error().Message(), "store: goal title required");
  EXPECT_EQ(goals().Create(Context(), {.title = "g"}).error().Message(), "store: goal workspace_id required");

  // The date is 1,700,000,000 whole seconds in nanoseconds, which is why the JSON time checked
  // below has no fraction.
  Goal g = Make({.description = "d", .target_date = 1'700'000'000'000'000'000, .owner_agent_id = "ceo"});
  EXPECT_EQ(g.status, "active");
  Goal got = goals().Get(Context(), g.id).value();
  EXPECT_EQ(got.target_date, g.target_date);
  EXPECT_EQ(got.owner_agent_id, "ceo");
  EXPECT_FALSE(Make({}).target_date.has_value());
  EXPECT_TRUE(base::Is(goals().Get(Context(), "nope").error(), kErrGoalNotFound));

  // The ordered parse keeps the keys as written, so the comparison checks their order as well as
  // their names. The three counts are missing because Get leaves them 0.
  base::OrderedJson j = base::ParseOrderedJson(GoalJson(got)).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "WorkspaceID", "Title", "Description", "Status", "TargetDate",
                                            "OwnerAgentID", "CreatedAt", "UpdatedAt"}));
  EXPECT_EQ(j["TargetDate"], "2023-11-14T22:13:20Z");
  EXPECT_TRUE(base::ParseJson(GoalJson(Goal{})).value()["TargetDate"].is_null());
  EXPECT_EQ(GoalListJson({}), "[]");
}

TEST_F(GoalStoreTest, UpdateTargetDateThreeStates) {
  Goal g = Make({.target_date = 1'000});
  struct Case {
    GoalUpdateOptions opts;
    std::optional<int64_t> want_date;
    std::string want_status;
  };
  // The cases build on each other, since they update one goal in turn: the second expects the
  // status the first wrote. Clearing needs an explicit empty inner optional; a bare std::nullopt
  // would leave the outer one empty, which means keep.
  const std::vector<Case> cases = {
      {{.status = "achieved"}, 1'000, "achieved"},                       // absent: kept
      {{.target_date = std::optional<int64_t>(2'000)}, 2'000, "achieved"},  // present: set
      {{.status = "whatever", .target_date = std::optional<int64_t>()}, std::nullopt, "whatever"},  // cleared
  };
  for (const Case& c : cases) {
    Goal written = goals().Update(Context(), g.id, c.opts).value();
    Goal got = goals().Get(Context(), g.id).value();
    EXPECT_EQ(written.target_date, c.want_date);
    EXPECT_EQ(got.target_date, c.want_date);
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.title, "g");
  }
  // The clear must store SQL NULL; a stored 0 would read back as a date in 1970.
  EXPECT_TRUE(db_->QueryRow(Context(), "SELECT target_date FROM goals WHERE id = ?", g.id)->IsNull(0));
  EXPECT_TRUE(base::Is(goals().Update(Context(), "nope", {}).error(), kErrGoalNotFound));
}

TEST_F(GoalStoreTest, ProgressLinksAndIssues) {
  Goal g = Make({.title = "three"});
  Goal empty = Make({.title = "none"});
  Issue done = MakeIssue("done");
  Issue open1 = MakeIssue("open");
  Issue open2 = MakeIssue("in_progress");
  for (const Issue& i : {done, open1, open2}) ASSERT_TRUE(goals().LinkIssue(Context(), g.id, i.id).ok());
  // If the repeated link counted, the goal would show 2 done of 4, or 50 percent, instead of the 1
  // of 3 expected below.
  ASSERT_TRUE(goals().LinkIssue(Context(), g.id, done.id).ok());  // twice: one link
  // Removing a link that does not exist is a success, not an error.
  ASSERT_TRUE(goals().UnlinkIssue(Context(), g.id, "never-linked").ok());

  auto listed = goals().ListWithProgress(Context(), "/ws").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, empty.id);  // newest first
  EXPECT_EQ(listed[1].issue_count, 3);
  EXPECT_EQ(listed[1].done_issue_count, 1);
  // 1 of 3 is 33.3 percent, and the fraction is dropped.
  EXPECT_EQ(listed[1].progress, 33);
  // None of the three can be negative, so a sum of 0 means each is 0; a goal without links must
  // not divide by its count.
  EXPECT_EQ(listed[0].issue_count + listed[0].done_issue_count + listed[0].progress, 0);
  const std::string empty_json = GoalJson(listed[0]);
  EXPECT_EQ(empty_json.find("IssueCount"), std::string::npos);
  EXPECT_EQ(empty_json.find("Progress"), std::string::npos);
  EXPECT_NE(GoalJson(listed[1]).find(R"("IssueCount":3,"DoneIssueCount":1,"Progress":33)"), std::string::npos);
  EXPECT_EQ(goals().List(Context(), "/ws").value()[1].issue_count, 0);  // only ListWithProgress counts

  // A deleted issue drops out of the counts and of the goal's issues.
  ASSERT_TRUE(NewIssueStore(*db_).Delete(Context(), open2.id).ok());
  // Two linked issues remain, one of them done: 1 of 2 is 50.
  EXPECT_EQ(goals().ListWithProgress(Context(), "/ws").value()[1].progress, 50);
  auto linked = goals().IssuesForGoal(Context(), g.id).value();
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].id, open1.id);
  EXPECT_TRUE(goals().IssuesForGoal(Context(), "unknown").value().empty());

  // This leaves the done issue as the only link, so progress becomes 1 of 1.
  ASSERT_TRUE(goals().UnlinkIssue(Context(), g.id, open1.id).ok());
  EXPECT_EQ(goals().ListWithProgress(Context(), "/ws").value()[1].progress, 100);
}

TEST_F(GoalStoreTest, DeleteAndDeleteByAgent) {
  Goal a = Make({.owner_agent_id = "a"});
  Make({.workspace_id = "/other", .owner_agent_id = "a"});
  Goal unowned = Make({});
  // No issue "i1" exists, so linking does not require the issue to be there.
  ASSERT_TRUE(goals().LinkIssue(Context(), a.id, "i1").ok());

  EXPECT_EQ(goals().DeleteByAgent(Context(), "a").value(), 2);
  EXPECT_EQ(goals().DeleteByAgent(Context(), "a").value(), 0);
  // The only link belonged to a goal of agent "a", so an empty table shows that DeleteByAgent
  // removes links along with goals.
  EXPECT_EQ(db_->QueryRow(Context(), "SELECT COUNT(*) FROM goal_issues")->Int64(0), 0);
  // An empty agent id would otherwise remove every goal without an owner.
  EXPECT_EQ(goals().DeleteByAgent(Context(), "").error().Message(), "store: goal agent_id required");
  EXPECT_TRUE(goals().Get(Context(), unowned.id).ok());

  ASSERT_TRUE(goals().Delete(Context(), unowned.id).ok());
  // Deleting by id reports a missing goal, while DeleteByAgent above just returns 0.
  EXPECT_TRUE(base::Is(goals().Delete(Context(), unowned.id), kErrGoalNotFound));
  EXPECT_TRUE(goals().List(Context(), "/ws").value().empty());
}

// Two updates of different fields at once both land.
TEST_F(GoalStoreTest, ConcurrencyUpdatesOfDifferentFieldsKeepBoth) {
  // Lost rounds are counted instead of ending the test, so the final message can tell how often it
  // happened and show the first case.
  int lost = 0;
  std::string first_loss;
  for (int round = 0; round < kRaceRounds; ++round) {
    Goal goal = Make({.title = "before"});
    const std::string title = "title " + std::to_string(round);
    const Context ctx = RaceRoundContext();
    base::Error e1, e2;
    RunTogether({[&] { e1 = goals().Update(ctx, goal.id, {.title = title}).error(); },
                 [&] { e2 = goals().Update(ctx, goal.id, {.status = "done", .target_date = int64_t{42}}).error(); }});
    ASSERT_FALSE(e1) << e1.Message();
    ASSERT_FALSE(e2) << e2.Message();
    Goal got = goals().Get(Context(), goal.id).value();
    // An update that wrote back a whole row read earlier could restore the title "before" or the
    // status "active" here.
    if (got.title != title || got.status != "done" || got.target_date != 42) {
      if (lost++ == 0) first_loss = "title " + got.title + ", status " + got.status;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kRaceRounds << " rounds, first: " << first_loss;
}

}  // namespace
}  // namespace velmar::store
