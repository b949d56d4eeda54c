/*
 * Checks the workflow store and the step issue operations against the fixture's database, together
 * with the two pure helpers for priority and description. The store tests write records through
 * Create and read them back through Get and List, while raw SQL sets up states that the interface
 * does not produce directly, such as unreadable YAML or issues with chosen creation times.
 * Expected error texts are compared in full in several places, so rewording a message in the store
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/workflow_store.h"
#include "workflow/workflow_test_fixture.h"

namespace velmar::workflow {
namespace {

class WorkflowStoreTest : public WorkflowDatabaseTest {
 protected:
  // The tenant is left empty, so Create must take it from the context. The YAML holds a single
  // step a, which is what the step counts and the issue pruning in the tests depend on.
  Workflow Record(const std::string& id, const std::string& title, const std::string& status, int64_t created_at) {
    Workflow wf;
    wf.id = id;
    wf.title = title;
    wf.status = status;
    wf.created_at = created_at;
    wf.yaml_spec = "title: " + title + "\nsteps:\n  - id: a\n    title: A\n    assignee_role: CMO\n";
    return wf;
  }
};

TEST_F(WorkflowStoreTest, CreateGetUpdateAndTenantRules) {
  Workflow wf = Record("wf-1", "Blog", kStatusPendingApproval, 100);
  ASSERT_FALSE(wf_store_->Create(TenantCtx(), wf));

  // The same record is sent again: the first check matches the error's kind, the second its text.
  EXPECT_TRUE(wf_store_->Create(TenantCtx(), wf).Is(kErrDuplicateID));
  EXPECT_EQ(wf_store_->Create(TenantCtx(), wf).Message(), "workflow: duplicate id");
  Workflow foreign = Record("wf-2", "X", kStatusPendingApproval, 1);
  foreign.tenant_id = "t2";
  EXPECT_EQ(wf_store_->Create(TenantCtx(), foreign).Message(), "workflow store: tenant mismatch (ctx=\"t1\" wf=\"t2\")");
  // A context without a tenant fails before the record's own tenant is looked at, so the message
  // is about the context and not about a mismatch.
  EXPECT_EQ(wf_store_->Create(base::Context(), foreign).Message(),
            "workflow store: store: tenant id missing from context");

  base::Result<Workflow> got = wf_store_->Get(TenantCtx(), "wf-1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The record was created without a tenant, so this value shows that the context's was stored.
  EXPECT_EQ(got->tenant_id, kWorkflowTestTenant);
  EXPECT_EQ(got->steps.size(), 1u);
  // Create writes 0 for a missing approval time, and reading must turn that back into an empty
  // optional, not a time of 0.
  EXPECT_FALSE(got->approved_at.has_value());
  EXPECT_TRUE(wf_store_->Get(TenantCtx("t2"), "wf-1").error().Is(kErrNotFound));

  got->status = kStatusApproved;
  got->approved_by = "ceo";
  got->approved_at = 555;
  got->created_at = 999;  // never written
  ASSERT_FALSE(wf_store_->Update(TenantCtx(), *got));
  base::Result<Workflow> again = wf_store_->Get(TenantCtx(), "wf-1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, kStatusApproved);
  EXPECT_EQ(again->approved_at, 555);
  EXPECT_EQ(again->created_at, 100);
  // The record still carries its first tenant; the refusal comes from the context's t2, which is
  // the one Update binds.
  EXPECT_TRUE(wf_store_->Update(TenantCtx("t2"), *got).Is(kErrNotFound));

  // A stored text that no longer parses comes back without steps and without error.
  Sql("UPDATE workflows SET yaml_spec = 'title: [' WHERE id = 'wf-1'");
  // The bracket in the stored text is never closed, so parsing fails while the row itself still
  // reads normally.
  base::Result<Workflow> broken = wf_store_->Get(TenantCtx(), "wf-1");
  ASSERT_TRUE(broken.ok()) << broken.error().Message();
  EXPECT_TRUE(broken->steps.empty());
}

TEST_F(WorkflowStoreTest, ListFilters) {
  // Creation times rise from 10 to 40 in insertion order, so the expected lists run in reverse.
  // The t2 record is the newest and also has "blog" in its title; it would show up in several
  // cases if the tenant condition were lost.
  ASSERT_FALSE(wf_store_->Create(TenantCtx(), Record("wf-a", "blog post", kStatusApproved, 10)));
  ASSERT_FALSE(wf_store_->Create(TenantCtx(), Record("wf-b", "launch", kStatusRunning, 20)));
  ASSERT_FALSE(wf_store_->Create(TenantCtx(), Record("wf-c", "Blog again", kStatusPendingApproval, 30)));
  ASSERT_FALSE(wf_store_->Create(TenantCtx(), Record("wf-blog", "other", kStatusCompleted, 40)));
  ASSERT_FALSE(wf_store_->Create(TenantCtx("t2"), Record("wf-t2", "blog", kStatusApproved, 50)));

  struct Case {
    const char* name;
    ListFilter filter;
    std::vector<std::string> want;
  };
  // The query case finds wf-blog by its id and wf-a by its title, but not wf-c, whose title has a
  // capital B. The time case names 20 and 30 and expects the records created at exactly those
  // times. No record has a template id, so the last case is empty.
  const std::vector<Case> cases = {
      {"everything of the tenant, newest first", {}, {"wf-blog", "wf-c", "wf-b", "wf-a"}},
      {"one status", {.status = kStatusApproved}, {"wf-a"}},
      {"statuses", {.statuses = {kStatusApproved, kStatusRunning}}, {"wf-b", "wf-a"}},
      {"query in id or title, case-sensitive", {.query = "blog"}, {"wf-blog", "wf-a"}},
      {"inclusive time bounds", {.created_from = 20, .created_to = 30}, {"wf-c", "wf-b"}},
      {"template filter", {.template_id = "none"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Workflow>> got = wf_store_->List(TenantCtx(), c.filter);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> ids;
    for (const Workflow& wf : *got) ids.push_back(wf.id);
    // Comparing whole vectors checks the order as well as the selection.
    EXPECT_EQ(ids, c.want);
  }
}

TEST(WorkflowStepIssues, PriorityAndDescription) {
  // Beyond the known spellings, the table pins the fallback: "High" shows that case matters, and
  // "urgent" that an unknown word is accepted as normal.
  const std::vector<std::pair<std::string, std::string>> priorities = {
      {"P0", "critical"}, {"p0", "critical"}, {"critical", "critical"}, {"P1", "high"}, {"p1", "high"},
      {"high", "high"},   {"P3", "low"},     {"p3", "low"},           {"low", "low"},  {"P2", "normal"},
      {"", "normal"},     {"High", "normal"}, {"urgent", "normal"}};
  for (const auto& [in, want] : priorities) EXPECT_EQ(MapPriority(in), want) << in;

  Workflow wf;
  wf.id = "wf-9";
  wf.title = "Blog";
  Step draft;
  draft.id = "draft";
  draft.depends_on = {"research"};
  draft.estimated_minutes = 90;
  Step review;
  review.id = "review";
  review.depends_on = {"draft", "art"};
  Step research;
  research.id = "research";
  // The three steps cover the optional parts: draft has one dependency and an estimate, review has
  // two dependencies and no estimate, and research has neither, so its text ends after the step
  // id.
  EXPECT_EQ(StepDescription(wf, draft), "워크플로우: Blog (id=wf-9)\nstep: draft ← research\n예상: 90분");
  EXPECT_EQ(StepDescription(wf, review), "워크플로우: Blog (id=wf-9)\nstep: review ← draft -> art");
  EXPECT_EQ(StepDescription(wf, research), "워크플로우: Blog (id=wf-9)\nstep: research");
}

TEST_F(WorkflowStoreTest, CreateBatchMakesBlockedStepIssues) {
  base::Result<Workflow> wf = Parse(
      "title: Launch\nsteps:\n"
      "  - id: plan\n    title: Plan it\n    assignee_dept: marketing\n    priority: p0\n"
      "  - id: ship\n    title: Ship it\n    assignee_role: CTO\n    priority: P2\n    depends_on: [plan]\n");
  ASSERT_TRUE(wf.ok());
  // Parse takes no id from the text, so it is set here before CreateBatch copies it into every
  // issue.
  wf->id = "wf-launch";
  base::Result<std::map<std::string, std::string>> ids = issue_ops_->CreateBatch(TenantCtx(), &*wf);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 2u);
  store::Issue plan = GetIssue(ids->at("plan"));
  EXPECT_EQ(plan.status, "blocked");
  EXPECT_EQ(plan.priority, "critical");
  EXPECT_EQ(plan.department_id, "marketing");
  EXPECT_EQ(plan.workspace_id, kWorkflowTestWorkspace);
  // CreateBatch leaves the assignee empty; SetAssignee fills it further down.
  EXPECT_EQ(plan.assignee_id, "");
  store::Issue ship = GetIssue(ids->at("ship"));
  EXPECT_EQ(ship.priority, "normal");
  // ship is assigned to a role, and a role does not become a department.
  EXPECT_EQ(ship.department_id, "");
  // Only ship names plan as a dependency, so exactly one row may match.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issues WHERE workflow_id = 'wf-launch' AND depends_on LIKE '%plan%'"), 1);

  EXPECT_EQ(issue_ops_->CreateBatch(TenantCtx(), nullptr).error().Message(), "workflow issueops: nil workflow");
  EXPECT_EQ(issue_ops_->SetStatus(TenantCtx(), "", "open").Message(), "workflow issueops: empty issue id");
  EXPECT_EQ(issue_ops_->SetAssignee(TenantCtx(), "", "a").Message(), "workflow issueops: empty issue id");

  ASSERT_FALSE(issue_ops_->SetAssignee(TenantCtx(), ids->at("plan"), "agent-1"));
  ASSERT_FALSE(issue_ops_->SetStatus(TenantCtx(), ids->at("plan"), "open"));
  EXPECT_EQ(GetIssue(ids->at("plan")).assignee_id, "agent-1");
  // One row proves two things: opening plan stamped its ready time, and ship stayed blocked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issues WHERE status = 'open' AND ready_at IS NOT NULL"), 1);
}

// A revision leaves cancelled issues under the same step ids: every read by
// step id must describe the newest live issue, whatever the row order.
TEST_F(WorkflowStoreTest, StepReadsAfterRevisionPickTheNewestLiveIssue) {
  ASSERT_FALSE(wf_store_->Create(TenantCtx(), Record("wf-r", "Rev", kStatusPendingApproval, 1)));
  // The text from Record knows only step a. Without b and c in the definition, Get would drop
  // their issues from the map and the comparison below would fail.
  Sql("UPDATE workflows SET yaml_spec = '{title: Rev, steps: [{id: a}, {id: b}, {id: c}]}' WHERE id = 'wf-r'");
  // Rows are written directly so that each test row has its own status and creation time; the same
  // value serves as the update time.
  auto insert = [this](const std::string& id, const std::string& step, const std::string& status, int64_t at) {
    Sql("INSERT INTO issues (id, workspace_id, title, description, status, priority, assignee_id, created_at, "
        "updated_at, workflow_id, step_id) VALUES ('" + id + "', '/ws', 't', '', '" + status + "', 'normal', '', " +
        std::to_string(at) + ", " + std::to_string(at) + ", 'wf-r', '" + step + "')");
  };
  // a: old cancelled, new blocked (new row inserted first, so physical order
  // does not decide); b: cancelled twice, the newer wins; c: a newer
  // cancelled row does not hide an older live one.
  insert("a-new", "a", "blocked", 20);
  insert("a-old", "a", "cancelled", 10);
  insert("b-old", "b", "cancelled", 10);
  insert("b-new", "b", "cancelled", 20);
  // This is the case where creation time alone would choose wrongly: the cancelled row is from 20,
  // yet the done row from 10 must be the one returned.
  insert("c-live", "c", "done", 10);
  insert("c-cancelled", "c", "cancelled", 20);
  // A step the revision removed is no longer the workflow's.
  insert("gone-old", "gone", "cancelled", 10);

  base::Result<Workflow> got = wf_store_->Get(TenantCtx(), "wf-r");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::map<std::string, std::string> want_issues = {{"a", "a-new"}, {"b", "b-new"}, {"c", "c-live"}};
  EXPECT_EQ(got->step_issues, want_issues);
  // List fills the issues in a loop of its own, so it is checked separately against the same map.
  base::Result<std::vector<Workflow>> listed = wf_store_->List(TenantCtx(), {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().step_issues, want_issues);

  base::Result<std::unordered_map<std::string, std::string>> statuses =
      issue_ops_->LoadStepStatuses(TenantCtx(), "wf-r");
  ASSERT_TRUE(statuses.ok());
  // Unlike the map from Get, the statuses still include gone, because they are read from the
  // issues without looking at the current YAML.
  const std::unordered_map<std::string, std::string> want_statuses = {
      {"a", "blocked"}, {"b", "cancelled"}, {"c", "done"}, {"gone", "cancelled"}};
  EXPECT_EQ(*statuses, want_statuses);
}

}  // namespace
}  // namespace velmar::workflow
