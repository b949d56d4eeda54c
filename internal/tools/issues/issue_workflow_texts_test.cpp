// The fixed Korean lines that the issue, goal and workflow tools send to
// agents, as (text source, required line) rows, and the rules every Korean
// tool description of these families keeps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/table_store_test_fixture.h"
#include "tools/issues/goal_tools.h"
#include "tools/issues/issue_tools.h"
#include "tools/issues/workflow_tools.h"
#include "tools/tool_text_lint.h"
#include "tools/tool_texts.h"

namespace velmar::tools {
namespace {

using base::Context;

// Templates only: every other operation fails, which is all the refusals need.
class TemplateOnlyEngine : public WorkflowEngine {
 public:
  // The given list is what Templates() answers, so one class serves both the empty and the
  // one-template case.
  explicit TemplateOnlyEngine(std::vector<Template> templates) : templates_(std::move(templates)) {}
  base::Result<Workflow> Submit(const Context&, const std::string&) override { return Unused(); }
  base::Result<Workflow> Update(const Context&, const std::string&, const std::string&) override { return Unused(); }
  base::Result<Workflow> Approve(const Context&, const std::string&, const std::string&) override { return Unused(); }
  base::Result<Workflow> Reject(const Context&, const std::string&, const std::string&) override { return Unused(); }
  base::Result<Workflow> Get(const Context&, const std::string&) override { return Unused(); }
  // Succeeds with nothing, because the line for an empty workflow list is reached only through a
  // successful answer.
  base::Result<std::vector<Workflow>> List(const Context&, const ListFilter&) override {
    return std::vector<Workflow>{};
  }
  base::Result<std::vector<Template>> Templates() override { return templates_; }
  // Finds nothing whatever the id, which leads get_workflow_template to its unknown-template line.
  std::optional<Template> LookupTemplate(const std::string&) override { return std::nullopt; }

 private:
  // If a tool called the engine before refusing, this text would replace the expected line and the
  // row would fail. The refusal rows therefore also show that the check comes first.
  static base::Error Unused() { return base::Error::New("not used here"); }
  std::vector<Template> templates_;
};

// Takes the rows by const reference, so one family can answer many table rows. Errors and answers
// come back alike as text, since refusals are among the lines under test.
std::string Answer(const std::vector<ToolRow>& rows, const std::string& tool, const std::string& input) {
  std::shared_ptr<runtime::Tool> t = MakeToolNamed(rows, tool);
  if (!t) return "no tool " + tool;
  base::Result<std::string> r = t->Execute(Context(), input);
  return r.ok() ? *r : r.error().Message();
}

class IssueWorkflowTextsTest : public store::TableStoreTest {};

TEST_F(IssueWorkflowTextsTest, FixedKoreanLinesAppearInTheirSources) {
  // The fixture adds no issues, so list_stuck_issues reaches its "none" line with the default of
  // 72 hours.
  std::vector<ToolRow> issue_rows = IssueToolRows({.issues = store::NewIssueStore(*db_), .workspace_id = "/ws"});
  // The approver class "ceo" is what makes approve_workflow refuse with the self-approval line
  // even though an id is given.
  std::vector<ToolRow> no_templates =
      WorkflowToolRows({.engine = std::make_shared<TemplateOnlyEngine>(std::vector<WorkflowEngine::Template>{}),
                        .approver_class = "ceo"});
  std::vector<ToolRow> one_template = WorkflowToolRows(
      {.engine = std::make_shared<TemplateOnlyEngine>(std::vector<WorkflowEngine::Template>{{"t", "T", "y"}})});
  // Formats the notice directly, without running update_issue, so fixed short ids can appear in
  // the expected lines.
  const std::string notice = detail::FormatCompletionNotice(
      {.id = "i-1", .title = "t", .description = "d", .assignee_id = "w", .parent_issue_id = "p-1"});

  struct Row {
    std::string source;  // what produced the text
    std::string text;
    std::string line;  // a whole line of it
  };
  // Each row is answered while the table is being built; the loop below only compares text.
  const Row rows[] = {
      {"update_issue parent notice", notice, "[워커 완료 — 시스템]"},
      {"update_issue parent notice", notice, "결과물 요약:"},
      {"update_issue parent notice", notice, "상세 확인:"},
      {"update_issue parent notice", notice, "- 부모 작업 (당신의 issue): p-1"},
      {"list_stuck_issues, none", Answer(issue_rows, "list_stuck_issues", "{}"),
       "stuck 이슈 없음 — 모든 in_progress 가 72h 임계 안."},
      {"list_workflows, none", Answer(no_templates, "list_workflows", "{}"), "워크플로우 없음."},
      {"list_workflow_templates, none", Answer(no_templates, "list_workflow_templates", ""), "내장 템플릿 없음."},
      {"list_workflow_templates, one", Answer(one_template, "list_workflow_templates", ""), "1개 템플릿:"},
      {"create_workflow, blank yaml", Answer(no_templates, "create_workflow", R"({"yaml":" "})"),
       "create_workflow: yaml 비어있음"},
      {"get_workflow, no id", Answer(no_templates, "get_workflow", "{}"), "get_workflow: id 비어있음"},
      {"update_workflow, no id", Answer(no_templates, "update_workflow", "{}"),
       "update_workflow: id 와 yaml 모두 필요"},
      {"approve_workflow, no id", Answer(no_templates, "approve_workflow", "{}"), "approve_workflow: id 비어있음"},
      {"approve_workflow, the CEO", Answer(no_templates, "approve_workflow", R"({"id":"w"})"),
       "approve_workflow: CEO 는 자기 워크플로우 자기 승인 불가. 사용자의 사이드바 ◔ 검토 페이지에서 승인 받으세요 "
       "(정렬 게이트)"},
      {"reject_workflow, no reason", Answer(no_templates, "reject_workflow", R"({"id":"w"})"),
       "reject_workflow: id 와 reason 모두 필요"},
      {"get_workflow_template, no id", Answer(no_templates, "get_workflow_template", "{}"),
       "get_workflow_template: id 필요"},
      {"get_workflow_template, unknown", Answer(no_templates, "get_workflow_template", R"({"id":"x"})"),
       R"(get_workflow_template: 템플릿 "x" 없음 — list_workflow_templates 로 확인)"},
  };
  // The required text must fill a whole line, so extra words before or after it fail the row even
  // though the line is still contained. The UTF-8 check covers the full text, not just that line.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    EXPECT_TRUE(lint::HasWholeLine(row.text, row.line)) << row.text;
    EXPECT_TRUE(base::ValidUTF8(row.text));
  }
  // A system notice opens with its bracketed header, ending in "— 시스템".
  EXPECT_TRUE(notice.starts_with("[") && notice.substr(0, notice.find('\n')).ends_with("— 시스템]"));
}

TEST(IssueWorkflowTexts, DescriptionsAreShortKoreanAndFinished) {
  // Collects the families into one list, starting with the issue rows, so the same rules apply to
  // all of them. Default options suffice because only names and texts are read and no tool is
  // executed.
  std::vector<ToolRow> rows = IssueToolRows();
  // Each family is copied out of the initializer list, whose elements are const; the copy can then
  // be moved from row by row.
  for (std::vector<ToolRow> family : {GoalToolRows(), WorkflowToolRows()}) {
    for (ToolRow& row : family) rows.push_back(std::move(row));
  }
  // Five issue rows plus twelve from the goal and workflow families. Adding or removing a tool
  // means changing this count, which keeps a family from dropping out of the check unnoticed.
  ASSERT_EQ(rows.size(), 17u);
  for (const ToolRow& row : rows) {
    // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
    // problems found.
    EXPECT_EQ(lint::KoreanDescriptionProblems(FindToolTexts(row.name).description), std::vector<std::string>{})
        << row.name;
  }
}

}  // namespace
}  // namespace velmar::tools
