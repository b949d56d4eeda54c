/*
 * Tests the workflow tools against a fake engine that answers from preset values and logs the
 * calls it gets. The fixture's Call helper builds the rows anew, picks one tool by name, runs it
 * and returns either its answer or its error message, so a test compares plain strings. Comparing
 * the engine's log as well shows whether a refused call stopped before the engine. A last test,
 * outside the fixture, checks the table of rows itself and the behaviour without an engine.
 */
#include "tools/issues/workflow_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "tools/tool_texts.h"

namespace velmar::tools {
namespace {

using base::Context;
using Workflow = WorkflowEngine::Workflow;
using Step = WorkflowEngine::Step;
using Template = WorkflowEngine::Template;

// An engine that answers from a table and records what it was asked.
class FakeWorkflowEngine : public WorkflowEngine {
 public:
  // Grouped in one struct so that calls() can copy everything under a single lock.
  struct Calls {
    std::vector<std::string> ops;  // "Submit yaml", "Approve id by", ...
    ListFilter last_filter;
  };

  // As in the other methods, the call is logged before a preset failure is returned, so the log
  // also shows attempts that failed. The returned workflow is the sample with the given yaml in
  // place of its own.
  base::Result<Workflow> Submit(const Context&, const std::string& yaml) override {
    Record("Submit " + yaml);
    if (!fail_.empty()) return base::Error::New(fail_);
    Workflow w = sample_;
    w.yaml_spec = yaml;
    return w;
  }
  // Only the id is replaced; the summary that update_workflow prints does not show the yaml.
  base::Result<Workflow> Update(const Context&, const std::string& id, const std::string& yaml) override {
    Record("Update " + id + " " + yaml);
    if (!fail_.empty()) return base::Error::New(fail_);
    Workflow w = sample_;
    w.id = id;
    return w;
  }
  // The error is built from a kind, not from a text, so that a test can check that the kind
  // survives the tool's prefix.
  base::Result<Workflow> Approve(const Context&, const std::string& id, const std::string& approver) override {
    Record("Approve " + id + " " + approver);
    if (decided_error_) return base::Error::Of(*decided_error_);
    Workflow w = sample_;
    w.id = id;
    w.status = "approved";
    w.approved_by = approver;
    return w;
  }
  base::Result<Workflow> Reject(const Context&, const std::string& id, const std::string& reason) override {
    Record("Reject " + id + " " + reason);
    if (decided_error_) return base::Error::Of(*decided_error_);
    Workflow w = sample_;
    w.id = id;
    w.status = "rejected";
    w.rejection_reason = reason;
    return w;
  }
  // Searches list_, not sample_, so a test must fill list_ for get_workflow to find anything. The
  // preset failures do not apply here.
  base::Result<Workflow> Get(const Context&, const std::string& id) override {
    Record("Get " + id);
    for (const Workflow& w : list_) {
      if (w.id == id) return w;
    }
    return base::Error::New("store: workflow not found");
  }
  base::Result<std::vector<Workflow>> List(const Context&, const ListFilter& filter) override {
    // Record takes and releases the mutex itself, so it has to finish before the lock below;
    // std::mutex is not recursive, and calling Record under the lock would deadlock.
    Record("List");
    std::lock_guard<std::mutex> lock(mu_);
    calls_.last_filter = filter;
    // The filter is recorded but not applied: every query returns the full list, and tests inspect
    // last_filter instead.
    return list_;
  }
  base::Result<std::vector<Template>> Templates() override {
    Record("Templates");
    if (!fail_.empty()) return base::Error::New(fail_);
    return templates_;
  }
  // Compares ids exactly, which is why a different letter case finds nothing.
  std::optional<Template> LookupTemplate(const std::string& id) override {
    Record("LookupTemplate " + id);
    for (const Template& t : templates_) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }

  // Returns a copy, so the caller can read it without holding the lock.
  Calls calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // These public fields are set by the tests before a call and are not covered by the mutex, which
  // protects calls_ alone.
  Workflow sample_;
  std::vector<Workflow> list_;
  std::vector<Template> templates_;
  std::string fail_;                                // Submit, Update, Templates fail with it
  const base::ErrorKind* decided_error_ = nullptr;  // Approve and Reject fail with it

 private:
  void Record(std::string op) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.ops.push_back(std::move(op));
  }
  std::mutex mu_;
  Calls calls_;
};

// Three steps: a and c are roots, b waits for both.
Workflow SampleWorkflow() {
  // The steps are stored as c, b, a on purpose for two expectations: listings keep this order,
  // while the root ids come out as a, c.
  Workflow w;
  w.id = "wf-1";
  w.title = "Launch";
  w.status = "pending_approval";
  // Each step names its assignee through a different field, so one workflow exercises all three
  // branches of StepAssignee.
  w.steps = {{.id = "c", .title = "Copy", .assignee_role = "CMO"},
             {.id = "b", .title = "Build", .assignee_class = "engineer", .depends_on = {"a", "c"}},
             {.id = "a", .title = "Plan", .assignee_dept = "product"}};
  w.step_issues = {{"a", "i-a"}, {"b", "i-b"}};  // c has none
  w.yaml_spec = "workflow:\n  title: Launch\n";
  return w;
}

// Every test starts with an engine that knows the sample both as its reply to writes and as its
// one listed workflow.
class WorkflowToolsTest : public ::testing::Test {
 protected:
  WorkflowToolsTest() {
    engine_->sample_ = SampleWorkflow();
    engine_->list_ = {SampleWorkflow()};
  }

  // Success and failure both come back as a string; a test that must tell them apart reads
  // last_error_. The default class "cto" is one that may approve.
  std::string Call(const std::string& tool, const std::string& input, const std::string& approver_class = "cto",
                   const std::string& approver_id = "agent-7") {
    // The rows are rebuilt on each call, so they pick up the current engine_ and approver even if
    // a test has just replaced them.
    std::shared_ptr<runtime::Tool> t = MakeToolNamed(
        WorkflowToolRows({.engine = engine_, .approver_id = approver_id, .approver_class = approver_class}), tool);
    if (!t) return "no tool " + tool;
    base::Result<std::string> r = t->Execute(Context(), input);
    // Overwritten on every call, so an error from an earlier case cannot satisfy a later check.
    last_error_ = r.ok() ? base::Error() : r.error();
    return r.ok() ? *r : r.error().Message();
  }

  std::shared_ptr<FakeWorkflowEngine> engine_ = std::make_shared<FakeWorkflowEngine>();
  base::Error last_error_;
};

// What follows the prefix in a summary of the sample. Step c has no issue, hence the bare "issue="
// on its line.
const char* const kSummaryTail =
    " id=wf-1 status=pending_approval steps=3\n"
    "  - c (Copy) → issue=\n"
    "  - b (Build) → issue=i-b\n"
    "  - a (Plan) → issue=i-a";

// Walks through good and bad inputs and compares both the answer and the engine's log. An empty
// want_ops means that the tool must stop before the engine.
TEST_F(WorkflowToolsTest, AnswersAndRefusalsBeforeTheEngine) {
  // The approver fields come last and have defaults, so most cases can leave them out.
  struct Case {
    std::string tool;
    std::string input;
    std::string want;
    std::vector<std::string> want_ops;  // what reached the engine
    std::string approver_class = "cto";
    std::string approver_id = "agent-7";
  };
  // The doubled backslashes leave a JSON escape in the input, which decodes to a real newline; the
  // expected log entry therefore contains newlines.
  const std::string yaml = "workflow:\\n  title: Launch\\n";
  const Case cases[] = {
      {"create_workflow",
       R"({"yaml":" )" + yaml + R"("})",
       std::string("Workflow submitted:") + kSummaryTail,
       {"Submit  workflow:\n  title: Launch\n"}},
      {"create_workflow", R"({"yaml":"   "})", "create_workflow: yaml 비어있음", {}},
      {"create_workflow",
       R"({"yaml":3})",
       R"(create_workflow: invalid input: json: cannot unmarshal number 3 into field "yaml" of type string)",
       {}},
      {"update_workflow",
       R"({"id":"wf-1","yaml":"y: 1"})",
       std::string("Workflow revised:") + kSummaryTail,
       {"Update wf-1 y: 1"}},
      {"update_workflow", R"({"id":"wf-1","yaml":"\n\t"})", "update_workflow: id 와 yaml 모두 필요", {}},
      {"update_workflow", R"({"yaml":"y: 1"})", "update_workflow: id 와 yaml 모두 필요", {}},
      // The CEO is refused whatever the id, and never reaches the engine;
      // an empty id is reported first.
      {"approve_workflow",
       R"({"id":"wf-1"})",
       "approve_workflow: CEO 는 자기 워크플로우 자기 승인 불가. 사용자의 사이드바 ◔ 검토 페이지에서 승인 받으세요 "
       "(정렬 게이트)",
       {},
       "CEO"},
      {"approve_workflow",
       R"({"id":"wf-1"})",
       "approve_workflow: CEO 는 자기 워크플로우 자기 승인 불가. 사용자의 사이드바 ◔ 검토 페이지에서 승인 받으세요 "
       "(정렬 게이트)",
       {},
       "ceo"},
      {"approve_workflow", R"({"id":""})", "approve_workflow: id 비어있음", {}, "ceo"},
      {"approve_workflow", "", "approve_workflow: invalid input: json: invalid JSON: empty input", {}, "ceo"},
      {"approve_workflow",
       R"({"id":"wf-1"})",
       "Workflow approved: id=wf-1 | approver=agent-7 | dispatched 2 root step(s): a, c",
       {"Approve wf-1 agent-7"}},
      {"approve_workflow",
       R"({"id":"wf-1"})",
       "Workflow approved: id=wf-1 | approver=unknown | dispatched 2 root step(s): a, c",
       {"Approve wf-1 unknown"},
       "user",
       ""},
      {"reject_workflow",
       R"({"id":"wf-1","reason":" too big "})",
       "Workflow rejected: id=wf-1 | reason= too big ",
       {"Reject wf-1  too big "}},
      {"reject_workflow", R"({"id":"wf-1","reason":"  "})", "reject_workflow: id 와 reason 모두 필요", {}},
      {"get_workflow", R"({"id":""})", "get_workflow: id 비어있음", {}},
      {"get_workflow", R"({"id":"nope"})", "get_workflow: store: workflow not found", {"Get nope"}},
      {"get_workflow_template", R"({})", "get_workflow_template: id 필요", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input + " as " + c.approver_class);
    // A fresh engine per case keeps the log to that case's calls. Call reads engine_ when it runs,
    // so the replacement takes effect at once.
    engine_ = std::make_shared<FakeWorkflowEngine>();
    engine_->sample_ = SampleWorkflow();
    engine_->list_ = {SampleWorkflow()};
    EXPECT_EQ(Call(c.tool, c.input, c.approver_class, c.approver_id), c.want);
    EXPECT_EQ(engine_->calls().ops, c.want_ops);
  }
}

// The decided workflow carries both an approver and a rejection reason, which shows that each line
// depends on its own field and not on the status.
TEST_F(WorkflowToolsTest, GetWorkflowShowsStepsDecisionsAndTheYaml) {
  Workflow decided = SampleWorkflow();
  decided.id = "wf-2";
  decided.status = "rejected";
  decided.approved_by = "user-1";
  decided.rejection_reason = "split step b";
  engine_->list_ = {SampleWorkflow(), decided};
  // Both workflows have the same steps and yaml, so one expected text serves the two checks. Only
  // step b has dependencies and so a "deps=" part.
  const std::string steps =
      "  steps:\n"
      "    - c | Copy | CMO | issue=\n"
      "    - b | Build | engineer | issue=i-b | deps=a,c\n"
      "    - a | Plan | product | issue=i-a\n"
      "\n--- yaml_spec ---\nworkflow:\n  title: Launch\n";
  EXPECT_EQ(Call("get_workflow", R"({"id":"wf-1"})"),
            "Workflow wf-1\n  title: Launch\n  status: pending_approval\n" + steps);
  EXPECT_EQ(Call("get_workflow", R"({"id":"wf-2"})"),
            "Workflow wf-2\n  title: Launch\n  status: rejected\n  approved_by: user-1\n"
            "  rejection_reason: split step b\n" +
                steps);
}

// A tool puts its name in front of the engine's message, yet callers must still be able to test
// the error by kind; the loop checks the two together.
TEST_F(WorkflowToolsTest, DecisionErrorsOfTheEngineKeepTheirKind) {
  struct Case {
    const base::ErrorKind* kind;
    std::string tool;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {&kErrWorkflowNotPending, "reject_workflow", R"({"id":"wf-1","reason":"no"})",
       "reject_workflow: workflow: not pending approval"},
      {&kErrWorkflowAlreadyDecided, "approve_workflow", R"({"id":"wf-1"})",
       "approve_workflow: workflow: already approved or rejected"},
      {&kErrWorkflowNotPending, "approve_workflow", R"({"id":"wf-1"})",
       "approve_workflow: workflow: not pending approval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    engine_->decided_error_ = c.kind;
    EXPECT_EQ(Call(c.tool, c.input), c.want);
    EXPECT_TRUE(last_error_.Is(*c.kind));
  }
  // fail_ affects Submit, Update and Templates, so the decided_error_ left over from the loop does
  // not disturb these two checks.
  engine_->fail_ = "workflow: title required";
  EXPECT_EQ(Call("create_workflow", R"({"yaml":"x: 1"})"), "create_workflow: workflow: title required");
  EXPECT_EQ(Call("list_workflow_templates", ""), "list_workflow_templates: workflow: title required");
}

// Broken input must not fail a listing. As the fake ignores the filter, each case expects the same
// text and the difference is seen in last_filter.
TEST_F(WorkflowToolsTest, ListWorkflowsReadsWhatItCanAndDropsEmptyStatuses) {
  Workflow second = SampleWorkflow();
  second.id = "wf-0";
  second.title = "Older";
  second.status = "running";
  // Keeps just the first step, so the two lines of the listing show different step counts.
  second.steps.resize(1);
  engine_->list_ = {SampleWorkflow(), second};
  const std::string both =
      "2개 워크플로우:\n- [pending_approval] Launch | id=wf-1 | steps=3\n- [running] Older | id=wf-0 | steps=1\n";
  struct Case {
    std::string input;
    WorkflowEngine::ListFilter want;
  };
  const Case cases[] = {
      {"not json", {}},
      {"", {}},
      {R"({"statuses":["","running"]})", {.statuses = {"running"}}},
      {R"({"status":"running","goal_id":"g","template_id":"t","q":"la"})",
       {.status = "running", .goal_id = "g", .template_id = "t", .query = "la"}},
      // A field of the wrong type stays empty; the others still apply.
      {R"({"status":7,"q":"la","statuses":"running"})", {.query = "la"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Call("list_workflows", c.input), both);
    const WorkflowEngine::ListFilter got = engine_->calls().last_filter;
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.statuses, c.want.statuses);
    EXPECT_EQ(got.goal_id, c.want.goal_id);
    EXPECT_EQ(got.template_id, c.want.template_id);
    EXPECT_EQ(got.query, c.want.query);
    // The tool offers no input for the creation range, so both ends must stay at zero in all the
    // cases.
    EXPECT_EQ(got.created_from, 0);
    EXPECT_EQ(got.created_to, 0);
  }
  engine_->list_.clear();
  EXPECT_EQ(Call("list_workflows", "{}"), "워크플로우 없음.");
}

// The first call passes text that is not JSON and still succeeds, because this tool does not read
// its input.
TEST_F(WorkflowToolsTest, TemplatesAreListedAndFetchedByExactId) {
  EXPECT_EQ(Call("list_workflow_templates", "ignored"), "내장 템플릿 없음.");
  engine_->templates_ = {{.id = "launch", .title = "Product launch", .yaml = "workflow:\n  title: Product launch\n"}};
  EXPECT_EQ(Call("list_workflow_templates", ""), "1개 템플릿:\n- launch — Product launch\n");
  // Inserted at the front so that the expected order, launch before zeta, can only come from the
  // tool's sort.
  engine_->templates_.insert(engine_->templates_.begin(), {.id = "zeta", .title = "Z", .yaml = "z"});
  EXPECT_EQ(Call("list_workflow_templates", "{}"), "2개 템플릿:\n- launch — Product launch\n- zeta — Z\n");

  EXPECT_EQ(Call("get_workflow_template", R"({"id":"launch"})"), "workflow:\n  title: Product launch\n");
  EXPECT_EQ(Call("get_workflow_template", R"({"id":"Launch"})"),
            R"(get_workflow_template: 템플릿 "Launch" 없음 — list_workflow_templates 로 확인)");
}

// Covers what needs no engine: the root steps, the order and capability of the rows, and the error
// of a row built from default options.
TEST(WorkflowTools, RootStepsAndUnavailableEngine) {
  EXPECT_EQ(RootStepIDs(SampleWorkflow().steps), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(RootStepIDs({}).empty());
  std::vector<ToolRow> rows = WorkflowToolRows();
  // Must run before MakeTools, which takes the rows by move.
  ASSERT_TRUE(CheckToolTexts(rows).ok());
  const std::pair<const char*, runtime::Capability> want[] = {
      {"create_workflow", runtime::CapWrite},
      {"list_workflows", runtime::CapRead},
      {"get_workflow", runtime::CapRead},
      {"update_workflow", runtime::CapWrite},
      {"approve_workflow", runtime::CapWrite},
      {"reject_workflow", runtime::CapWrite},
      {"list_workflow_templates", runtime::CapRead},
      {"get_workflow_template", runtime::CapRead},
  };
  std::vector<std::shared_ptr<runtime::Tool>> tools = MakeTools(std::move(rows));
  // An assertion rather than an expectation, because the loop below indexes want by the tool's
  // position.
  ASSERT_EQ(tools.size(), std::size(want));
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->Spec().name, want[i].first);
    EXPECT_EQ(tools[i]->Capability(), want[i].second);
  }
  // The yaml is valid, so the call passes the input checks and reaches the test for a missing
  // engine.
  base::Result<std::string> r = tools[0]->Execute(Context(), R"({"yaml":"x"})");
  EXPECT_EQ(r.error().Message(), "create_workflow: workflow engine unavailable");
}

}  // namespace
}  // namespace velmar::tools
