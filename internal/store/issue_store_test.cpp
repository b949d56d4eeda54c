/*
 * Runs IssueStore against the database the fixture opens: defaults, merging updates, filters,
 * stale and step queries, the JSON form and concurrent updates. Issues are made through the store
 * itself, while raw SQL supplies what it cannot, such as workflow rows and update times in the
 * past. Columns that Issue does not carry are read back directly from the table.
 */
#include "store/issue_store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;
using std::chrono::hours;

class IssueStoreTest : public TableStoreTest {
 protected:
  // Fills in only the workspace and title, which Create requires; other empty options pass through
  // so the store's own defaults can be tested.
  Issue Make(IssueCreateOptions opts) {
    if (opts.workspace_id.empty()) opts.workspace_id = "/ws";
    if (opts.title.empty()) opts.title = "t";
    return issues().Create(Context(), opts).value();
  }
  // The column name is pasted into the SQL because a placeholder can stand only for a value. It
  // serves for columns such as depends_on and ready_at that Get does not return.
  std::string Column(const char* column, const std::string& id) {
    return db_->QueryRow(Context(), std::string("SELECT ") + column + " FROM issues WHERE id = ?", id)->Text(0);
  }
  // ASSERT_TRUE returns from the function it stands in, so this has to be void; a failure is
  // recorded but does not stop the calling test.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(Context(), sql).ok()) << sql; }

  IssueStore issues() { return NewIssueStore(*db_); }
};

TEST_F(IssueStoreTest, CreateChecksDefaultsAndStepColumns) {
  EXPECT_EQ(issues().Create(Context(), {}).error().Message(), "store: issue title required");
  EXPECT_EQ(issues().Create(Context(), {.title = "t"}).error().Message(), "store: issue workspace_id required");

  Issue plain = Make({.title = "plain"});
  EXPECT_EQ(plain.status, "open");
  EXPECT_EQ(plain.priority, "normal");
  EXPECT_EQ(plain.created_at, plain.updated_at);
  EXPECT_EQ(Column("depends_on", plain.id), "[]");
  // A new issue has no ready time, even though its status is already "open".
  EXPECT_TRUE(db_->QueryRow(Context(), "SELECT ready_at FROM issues WHERE id = ?", plain.id)->IsNull(0));

  // The quote inside the second dependency checks that the stored list is escaped JSON, not just
  // joined text.
  Issue step = Make({.priority = "high", .workflow_id = "wf", .step_id = "b", .depends_on = {"a", "c\"x"},
                     .initial_status = "blocked", .parent_issue_id = "p"});
  EXPECT_EQ(Column("depends_on", step.id), R"(["a","c\"x"])");
  EXPECT_EQ(Column("workflow_id", step.id), "wf");
  Issue got = issues().Get(Context(), step.id).value();
  EXPECT_EQ(got.status, "blocked");
  EXPECT_EQ(got.priority, "high");
  EXPECT_EQ(got.parent_issue_id, "p");
  EXPECT_EQ(got.created_at, step.created_at);
  EXPECT_EQ(issues().GetWorkflowMeta(Context(), step.id).value().step_id, "b");
  // An ordinary issue has an empty workflow id and is not reported as missing.
  EXPECT_EQ(issues().GetWorkflowMeta(Context(), plain.id).value().workflow_id, "");
  EXPECT_TRUE(base::Is(issues().GetWorkflowMeta(Context(), "nope").error(), kErrIssueNotFound));
  EXPECT_TRUE(base::Is(issues().Get(Context(), "nope").error(), kErrIssueNotFound));
}

TEST_F(IssueStoreTest, UpdateMergesAndClearsOnlyTheDepartment) {
  Issue issue = Make({.description = "d", .assignee_id = "a1", .department_id = "eng"});

  // No option is set, so the texts must survive, yet updated_at still moves while created_at
  // stays.
  Issue same = issues().Update(Context(), issue.id, {}).value();
  EXPECT_EQ(same.title, "t");
  EXPECT_EQ(same.description, "d");
  EXPECT_EQ(same.assignee_id, "a1");
  EXPECT_EQ(same.department_id, "eng");
  EXPECT_GT(same.updated_at, issue.updated_at);
  EXPECT_EQ(same.created_at, issue.created_at);

  // The department option is present but empty, which clears it; the description is not given and
  // must stay.
  issues().Update(Context(), issue.id, {.status = "done", .assignee_id = "a2", .department_id = ""}).value();
  Issue got = issues().Get(Context(), issue.id).value();
  EXPECT_EQ(got.status, "done");
  EXPECT_EQ(got.assignee_id, "a2");
  EXPECT_EQ(got.department_id, "");
  EXPECT_EQ(got.description, "d");
  EXPECT_TRUE(base::Is(issues().Update(Context(), "nope", {}).error(), kErrIssueNotFound));
}

TEST_F(IssueStoreTest, UpdateClearsTheAssigneeOnlyWhenAsked) {
  struct Case {
    const char* name;
    IssueUpdateOptions opts;
    std::string want_assignee;
  };
  // Both ways of leaving the assignee empty keep "a1"; only the flag clears it, even beside a new
  // assignee.
  const Case cases[] = {
      {"nothing given keeps it", {}, "a1"},
      {"an empty assignee keeps it", {.assignee_id = ""}, "a1"},
      {"a new assignee replaces it", {.assignee_id = "a2"}, "a2"},
      {"the clear empties it", {.clear_assignee = true}, ""},
      {"the clear wins over an assignee", {.assignee_id = "a3", .clear_assignee = true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own issue, so a change made by one cannot satisfy the next.
    Issue issue = Make({.assignee_id = "a1", .department_id = "eng"});
    Issue updated = issues().Update(Context(), issue.id, c.opts).value();
    EXPECT_EQ(updated.assignee_id, c.want_assignee);
    // Reads the row again to check that what Update returned is also what was stored.
    Issue stored = issues().Get(Context(), issue.id).value();
    EXPECT_EQ(stored.assignee_id, c.want_assignee);
    EXPECT_EQ(stored.department_id, "eng");
  }
}

TEST_F(IssueStoreTest, ListFiltersAndActiveWorkflows) {
  // Three workflows have a status that the active filter accepts and two have one that it rejects.
  Exec("INSERT INTO workflows (id, tenant_id, title, yaml_spec, status, created_at) VALUES "
       "('w-pending', 't', 't', '', 'pending_approval', 1), ('w-approved', 't', 't', '', 'approved', 1), "
       "('w-running', 't', 't', '', 'running', 1), ('w-done', 't', 't', '', 'completed', 1), "
       "('w-rejected', 't', 't', '', 'rejected', 1)");
  Issue ordinary = Make({.title = "ordinary", .assignee_id = "a", .department_id = "eng"});
  std::map<std::string, std::string> by_workflow;
  // "w-missing" has no workflow row. Its issue must show up in the plain list but not in the
  // active one.
  for (const char* wf : {"w-pending", "w-approved", "w-running", "w-done", "w-rejected", "w-missing"}) {
    by_workflow[wf] = Make({.title = wf, .workflow_id = wf, .step_id = "s"}).id;
  }
  Make({.workspace_id = "/other", .title = "elsewhere"});

  auto all = issues().List(Context(), {.workspace_id = "/ws"}).value();
  // One ordinary issue and six workflow issues make seven; the one in "/other" must not appear.
  ASSERT_EQ(all.size(), 7u);
  // Equal times are allowed between neighbours, since the query sorts by created_at alone.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].created_at, all[i].created_at);
  EXPECT_EQ(all.back().id, ordinary.id);

  // Compares titles as a set, so these checks depend on which issues match and not on their order.
  auto titles = [](const std::vector<Issue>& list) {
    std::set<std::string> out;
    for (const Issue& i : list) out.insert(i.title);
    return out;
  };
  EXPECT_EQ(titles(issues().List(Context(), {.workspace_id = "/ws", .active_workflow_only = true}).value()),
            (std::set<std::string>{"ordinary", "w-pending", "w-approved", "w-running"}));
  // The workflow issues are open as well, but they have neither this assignee nor this department,
  // so only one issue passes all the filters.
  EXPECT_EQ(titles(issues().List(Context(), {.workspace_id = "/ws", .status = "open", .assignee_id = "a",
                                             .department_id = "eng"}).value()),
            (std::set<std::string>{"ordinary"}));
  EXPECT_TRUE(issues().List(Context(), {.workspace_id = "/ws", .status = "done"}).value().empty());
  // An empty workspace is compared like any other value, and Create lets no issue be stored
  // without one.
  EXPECT_TRUE(issues().List(Context(), {}).value().empty());
  EXPECT_EQ(IssueListJson({}), "[]");
}

TEST_F(IssueStoreTest, StaleCountsStepsReadyAndDelete) {
  Issue old_a = Make({.title = "a", .assignee_id = "agent"});
  Issue old_b = Make({.workspace_id = "/other", .title = "b", .assignee_id = "agent", .initial_status = "in_progress"});
  Issue fresh = Make({.title = "fresh", .assignee_id = "agent"});
  Make({.title = "done", .assignee_id = "agent", .initial_status = "done"});
  const int64_t hour = int64_t{3600} * 1'000'000'000;
  const int64_t now = base::NowUnixNanos();
  // The time is set by SQL because Update would stamp the current time and make the issue fresh
  // again.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE issues SET updated_at = ? WHERE id = ?", now - 5 * hour, old_a.id).ok());
  // This one also becomes "open", since ListStale matches a single status and would otherwise pass
  // over it.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE issues SET updated_at = ?, status = 'open' WHERE id = ?", now - 9 * hour,
                        old_b.id).ok());

  // The cutoff lies 2 hours back: issues untouched for 9 and 5 hours are behind it, the fresh one
  // is not.
  auto stale = issues().ListStale(Context(), "", "open", hours(2)).value();
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].id, old_b.id);  // longest untouched first
  EXPECT_EQ(stale[1].id, old_a.id);
  EXPECT_EQ(issues().ListStale(Context(), "/ws", "open", hours(2)).value().size(), 1u);
  // With 10 hours the cutoff is older than both back-dated times, so nothing is stale.
  EXPECT_TRUE(issues().ListStale(Context(), "", "open", hours(10)).value().empty());
  // A threshold of 0 puts the cutoff at the present, so anything written earlier counts. In "/ws"
  // that is the 5-hour-old issue and the fresh one; the done issue fails the status test.
  EXPECT_EQ(issues().ListStale(Context(), "/ws", "open", hours(0)).value().size(), 2u);  // fresh too

  // The three are "a", "b" from the other workspace and "fresh"; the done issue is left out.
  EXPECT_EQ(issues().CountByAssignee(Context(), "agent").value(), 3);  // open + in_progress, all workspaces
  (void)fresh;

  Issue s1 = Make({.workflow_id = "wf", .step_id = "s1", .initial_status = "done"});
  Issue s2 = Make({.workflow_id = "wf", .step_id = "s2", .initial_status = "blocked"});
  Make({.workflow_id = "wf"});  // no step id: left out
  EXPECT_EQ(issues().LoadStepStatuses(Context(), "wf").value(),
            (std::unordered_map<std::string, std::string>{{"s1", "done"}, {"s2", "blocked"}}));
  EXPECT_TRUE(issues().LoadStepStatuses(Context(), "unknown").value().empty());

  ASSERT_TRUE(issues().MarkReady(Context(), s1.id).ok());
  // Keeps the first ready time so the second MarkReady can be shown not to replace it.
  const std::string first_ready = Column("ready_at", s1.id);
  EXPECT_EQ(issues().Get(Context(), s1.id).value().status, "open");
  ASSERT_TRUE(issues().MarkReady(Context(), s1.id).ok());
  EXPECT_EQ(Column("ready_at", s1.id), first_ready);
  // Marking an unknown issue ready succeeds, unlike Delete, which reports it as not found.
  EXPECT_TRUE(issues().MarkReady(Context(), "nope").ok());
  (void)s2;

  ASSERT_TRUE(issues().Delete(Context(), s1.id).ok());
  EXPECT_TRUE(base::Is(issues().Delete(Context(), s1.id), kErrIssueNotFound));
}

TEST_F(IssueStoreTest, JsonUsesFieldNames) {
  // The times are 1.5 and 2 seconds after the epoch, so one is printed with a fraction and the
  // other without. Fields left unset must still appear as empty strings.
  Issue issue{.id = "i", .workspace_id = "/ws", .title = "t", .status = "open", .priority = "normal",
              .created_at = 1'500'000'000, .updated_at = 2'000'000'000};
  EXPECT_EQ(IssueJson(issue),
            R"({"ID":"i","WorkspaceID":"/ws","Title":"t","Description":"","Status":"open","Priority":"normal",)"
            R"("AssigneeID":"","DepartmentID":"","ParentIssueID":"","CreatedAt":"1970-01-01T00:00:01.5Z",)"
            R"("UpdatedAt":"1970-01-01T00:00:02Z"})");
  EXPECT_EQ(IssueListJson({issue}), "[" + IssueJson(issue) + "]");
}

// Two updates of different fields at once both land: each writes only the
// fields it changes.
TEST_F(IssueStoreTest, ConcurrencyUpdatesOfDifferentFieldsKeepBoth) {
  int lost = 0;
  std::string first_loss;
  for (int round = 0; round < kRaceRounds; ++round) {
    // The department starts as "eng" so that the second update has something to clear.
    Issue issue = Make({.title = "before", .department_id = "eng"});
    const std::string title = "title " + std::to_string(round);
    const Context ctx = RaceRoundContext();
    base::Error e1, e2;
    // Each lambda writes its own error variable, so the two updates share no result.
    RunTogether({[&] { e1 = issues().Update(ctx, issue.id, {.title = title}).error(); },
                 [&] { e2 = issues().Update(ctx, issue.id, {.status = "done", .department_id = ""}).error(); }});
    ASSERT_FALSE(e1) << e1.Message();
    ASSERT_FALSE(e2) << e2.Message();
    Issue got = issues().Get(Context(), issue.id).value();
    // If either update wrote back values it had not changed, "before", "open" or "eng" could
    // reappear here.
    if (got.title != title || got.status != "done" || got.department_id != "") {
      if (lost++ == 0) first_loss = "title " + got.title + ", status " + got.status + ", department " + got.department_id;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kRaceRounds << " rounds, first: " << first_loss;
}

}  // namespace
}  // namespace velmar::store
