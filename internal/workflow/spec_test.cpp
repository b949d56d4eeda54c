/*
 * Tests the workflow functions from parsing to templates: Parse on good and broken YAML, the rules
 * of Validate and their exact messages, the graph helpers, and one embedded template taken through
 * lookup, parsing and validation. Most tests run a table of cases under one loop. The validation
 * tests pass a small resolver, so that they do not depend on a filled class registry.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "workflow/workflow.h"

namespace velmar::workflow {
namespace {

// Knows the classes "developer" and "writer".
class SpecTestResolver final : public ClassResolver {
 public:
  bool HasClass(std::string_view name) const override { return name == "developer" || name == "writer"; }
  // Departments and roles go to the real catalog, so the tests below check its name lists and its
  // treatment of upper and lower case.
  bool HasDepartment(std::string_view name) const override { return CatalogResolver().HasDepartment(name); }
  bool HasExecRole(std::string_view name) const override { return CatalogResolver().HasExecRole(name); }
};

// Builds a step that passes the per-step rules when its id is not blank and its dependencies
// exist. A case then spoils one field and can expect exactly one message.
Step RoleStep(std::string id, std::vector<std::string> deps = {}) {
  Step s;
  s.id = std::move(id);
  // Reads s.id, not id: the parameter was moved from on the line above.
  s.title = "do " + s.id;
  s.assignee_role = "CMO";
  s.depends_on = std::move(deps);
  return s;
}

TEST(WorkflowParse, EnvelopeTopLevelAndErrors) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want_title;     // empty: an error is expected
    size_t want_steps;
    std::string want_error;     // prefix of the error text
  };
  // In the fallback case the envelope holds one step but no title, so Parse discards it and
  // returns the three outer steps; a count of 1 or 4 would mean that the two levels were mixed.
  const std::vector<Case> cases = {
      {"envelope", "workflow:\n  title: Env\n  steps:\n    - id: a\n      title: A\n", "Env", 1, ""},
      {"top level", "title: Top\ngoal_id: g1\nsteps:\n  - id: a\n  - id: b\n", "Top", 2, ""},
      {"envelope without title falls back to top level, steps included",
       "workflow:\n  steps:\n    - id: inner\ntitle: Outer\nsteps:\n  - id: x\n  - id: y\n  - id: z\n", "Outer", 3,
       ""},
      {"blank", "  \n\t\n", "", 0, "workflow: empty yaml"},
      {"no title anywhere", "steps:\n  - id: a\n", "", 0,
       "workflow: yaml missing title (use either `workflow.title` envelope or top-level `title`)"},
      {"wrong type", "title: T\nsteps:\n  - id: a\n    estimated_minutes: soon\n", "", 0, "workflow: yaml parse: "},
      {"quoted number is a text", "title: T\nsteps:\n  - id: a\n    estimated_minutes: \"30\"\n", "", 0,
       "workflow: yaml parse: "},
      {"broken syntax", "title: [unclosed\n", "", 0, "workflow: yaml parse: "},
      {"a scalar document", "just words", "", 0, "workflow: yaml parse: "},
      {"deep nesting", "title: T\nsteps: " + std::string(100000, '['), "", 0, "workflow: yaml parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Workflow> wf = Parse(c.yaml);
    if (c.want_title.empty()) {
      ASSERT_FALSE(wf.ok());
      // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
      // tail, with line numbers and library text, is left open where want_error stops early.
      EXPECT_EQ(wf.error().Message().rfind(c.want_error, 0), 0u) << wf.error().Message();
      // A failed result holds no Workflow, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(wf.ok()) << wf.error().Message();
    EXPECT_EQ(wf->title, c.want_title);
    EXPECT_EQ(wf->steps.size(), c.want_steps);
    EXPECT_EQ(wf->yaml_spec, c.yaml);  // as submitted, untrimmed
  }
}

// The document sets id and status, yet both must stay empty after parsing: the decoder has no
// branch for them and treats them like the unknown keys `extra` and `unknown`.
TEST(WorkflowParse, FieldsUnknownKeysAndNotReadFields) {
  base::Result<Workflow> wf = Parse(
      "id: forged\nstatus: approved\ntitle: T\ntemplate_id: tpl\nextra: 1\nsteps:\n"
      "  - id: a\n    title: A\n    assignee_class: writer\n    priority: P0\n    depends_on: []\n"
      "    estimated_minutes: 15\n    unknown: x\n"
      "  - id: b\n    depends_on: [a]\n");
  ASSERT_TRUE(wf.ok()) << wf.error().Message();
  EXPECT_EQ(wf->id, "");
  EXPECT_EQ(wf->status, "");
  EXPECT_EQ(wf->template_id, "tpl");
  ASSERT_EQ(wf->steps.size(), 2u);
  EXPECT_EQ(wf->steps[0].assignee_class, "writer");
  EXPECT_EQ(wf->steps[0].priority, "P0");
  EXPECT_EQ(wf->steps[0].estimated_minutes, 15);
  // An explicit empty list and a missing depends_on give the same result.
  EXPECT_TRUE(wf->steps[0].depends_on.empty());
  EXPECT_EQ(wf->steps[1].depends_on, std::vector<std::string>{"a"});
}

TEST(WorkflowParse, AliasFanOutIsBounded) {
  // Each level names the one before ten times: visiting every reference
  // would take 10^6 steps.
  std::string yaml = "l0: &l0 [a, a, a, a, a, a, a, a, a, a]\n";
  // For i = 1 this adds the line "l1: &l1 [*l0, *l0, ...]" with ten references. An anchor must
  // stand before its aliases in the text, so the levels are written from l0 upwards.
  for (int i = 1; i <= 5; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) yaml += (j ? ", " : "") + prev;
    yaml += "]\n";
  }
  // The l keys are unknown to the decoder and their values are not entered; depends_on is what
  // leads it into the nested lists.
  yaml += "title: T\nsteps:\n  - id: a\n    depends_on: *l5\n";
  base::Result<Workflow> wf = Parse(yaml);
  ASSERT_FALSE(wf.ok());
  EXPECT_NE(wf.error().Message().find("workflow: yaml parse: "), std::string::npos);
}

// Validate stops at the first broken rule, so the expected text also fixes the order of the
// checks. A change in wording or order shows up here.
TEST(WorkflowValidate, RulesInOrder) {
  SpecTestResolver resolver;
  auto with_steps = [](std::vector<Step> steps) {
    Workflow wf;
    wf.title = "T";
    wf.steps = std::move(steps);
    return wf;
  };
  Step no_title = RoleStep("a");
  no_title.title = "  ";
  // With the role cleared, no assignee is left, since RoleStep sets no class or department.
  Step none = RoleStep("a");
  none.assignee_role.clear();
  // Both assignees are known names; the step is refused for having two of them, before any name is
  // looked up.
  Step two = RoleStep("a");
  two.assignee_dept = "marketing";
  Step bad_role = RoleStep("a");
  bad_role.assignee_role = "CIO";
  Step lower_role = RoleStep("a");
  lower_role.assignee_role = "cmo";
  // The role must be cleared first, or the case would end at the message for several assignees and
  // never reach the class lookup.
  Step bad_class = RoleStep("a");
  bad_class.assignee_role.clear();
  bad_class.assignee_class = "Developer";
  Step dept_case = RoleStep("a");
  dept_case.assignee_role.clear();
  dept_case.assignee_dept = "Marketing";
  // The copy already has its role cleared, so only the department name needs changing.
  Step dept_ok = dept_case;
  dept_ok.assignee_dept = "paid-media";
  Step blank_id = RoleStep(" ");
  // Ids are compared as written: " a" and "a" are two different steps, while " " counts as blank.
  Step leading_blank = RoleStep(" a");

  struct Case {
    const char* name;
    Workflow wf;
    std::string want;  // empty: valid
  };
  Workflow blank_title = with_steps({RoleStep("a")});
  blank_title.title = " \t";
  // In the cycle case the walk goes a, b, c and meets b again, so the report starts at b and
  // leaves out a, which merely leads into the loop. In the two-step case b comes first in the
  // document, but the search starts from the smallest id and reports a -> b -> a.
  const std::vector<Case> cases = {
      {"blank title", blank_title, "workflow: title required"},
      {"no steps", with_steps({}), "workflow: at least one step required"},
      {"blank id", with_steps({blank_id}), "workflow: step missing id"},
      {"duplicate id", with_steps({RoleStep("a"), RoleStep("a")}), "workflow: duplicate step id \"a\""},
      {"leading blank is another id", with_steps({RoleStep("a"), leading_blank}), ""},
      {"missing title", with_steps({no_title}), "workflow: step \"a\" missing title"},
      {"no assignee", with_steps({none}),
       "workflow: step \"a\" missing assignee (set one of assignee_role / assignee_class / assignee_dept)"},
      {"two valid assignees", with_steps({two}),
       "workflow: step \"a\" has multiple assignees — pick exactly one (role > class > dept)"},
      {"unknown role", with_steps({bad_role}),
       "workflow: step \"a\" unknown assignee_role \"CIO\" (must be CEO/CMO/CTO/CFO/COO/CPO)"},
      {"role in lower case", with_steps({lower_role}), ""},
      {"class is case-sensitive", with_steps({bad_class}), "workflow: step \"a\" unknown assignee_class \"Developer\""},
      {"department is case-sensitive", with_steps({dept_case}),
       "workflow: step \"a\" unknown assignee_dept \"Marketing\""},
      {"known department", with_steps({dept_ok}), ""},
      {"depends on itself before any cycle", with_steps({RoleStep("a", {"a"})}),
       "workflow: step \"a\" depends on itself"},
      {"unknown dependency", with_steps({RoleStep("a", {"zz"})}), "workflow: step \"a\" depends on unknown step \"zz\""},
      {"cycle", with_steps({RoleStep("a", {"b"}), RoleStep("b", {"c"}), RoleStep("c", {"b"})}),
       "workflow: dependency cycle: b -> c -> b"},
      {"two-step cycle", with_steps({RoleStep("b", {"a"}), RoleStep("a", {"b"})}),
       "workflow: dependency cycle: a -> b -> a"},
  };
  // Stands apart from the table because its cases hold Workflow values and cannot express a null
  // pointer.
  EXPECT_EQ(Validate(nullptr, resolver).Message(), "workflow: nil");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A success has an empty message, so the same comparison serves valid and invalid cases.
    EXPECT_EQ(Validate(&c.wf, resolver).Message(), c.want);
  }
}

// Steps are given in both orders and must yield the same path, which holds because DetectCycle
// sorts the ids and the dependencies before following them.
TEST(WorkflowGraph, CycleDoesNotDependOnDocumentOrder) {
  std::vector<Step> forward = {RoleStep("a", {"b"}), RoleStep("b", {"c"}), RoleStep("c", {"b"})};
  std::vector<Step> backward(forward.rbegin(), forward.rend());
  const std::vector<std::string> want = {"b", "c", "b"};
  EXPECT_EQ(DetectCycle(forward), want);
  EXPECT_EQ(DetectCycle(backward), want);
  // Here c reaches a both directly and through b. Meeting a finished step a second time must not
  // be taken for a cycle.
  EXPECT_TRUE(DetectCycle({RoleStep("a"), RoleStep("b", {"a"}), RoleStep("c", {"a", "b"})}).empty());
}

TEST(WorkflowGraph, RootAndReadySteps) {
  std::vector<Step> steps = {RoleStep("review", {"draft"}), RoleStep("research"), RoleStep("draft", {"research"}),
                             RoleStep("art")};
  struct Case {
    std::set<std::string> done;
    std::vector<std::string> want;
  };
  // With research done, draft becomes ready but review still waits for draft, and research itself
  // is no longer listed. Results are sorted by id, so art comes before draft whatever the order of
  // the steps.
  const std::vector<Case> cases = {
      {{}, {"art", "research"}},
      {{"research"}, {"art", "draft"}},
      {{"research", "draft", "art"}, {"review"}},
      {{"research", "draft", "art", "review"}, {}},
  };
  // Root steps are those ready when nothing is done, the same answer as in the first case of the
  // table.
  EXPECT_EQ(RootStepIDs(steps), (std::vector<std::string>{"art", "research"}));
  for (const Case& c : cases) EXPECT_EQ(ReadyStepIDs(steps, c.done), c.want);
}

TEST(WorkflowTemplates, BlogPostTemplate) {
  base::Result<std::vector<Template>> all = Templates();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_FALSE(all->empty());
  std::optional<Template> blog = LookupTemplate("blog-post-v1");
  ASSERT_TRUE(blog.has_value());
  EXPECT_FALSE(LookupTemplate("Blog-Post-V1").has_value());
  base::Result<Workflow> wf = Parse(blog->yaml);
  ASSERT_TRUE(wf.ok()) << wf.error().Message();
  EXPECT_EQ(blog->title, wf->title);
  EXPECT_EQ(wf->template_id, "blog-post-v1");
  SpecTestResolver resolver;
  // An error converts to true, so EXPECT_FALSE means that the template is valid.
  EXPECT_FALSE(Validate(&*wf, resolver));
  ASSERT_EQ(wf->steps.size(), 3u);
  // Pairs of step id and minutes in document order; Parse keeps that order.
  const std::vector<std::pair<std::string, int64_t>> want = {{"research", 30}, {"draft", 90}, {"review", 20}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(wf->steps[i].id, want[i].first);
    EXPECT_EQ(wf->steps[i].estimated_minutes, want[i].second);
    EXPECT_EQ(wf->steps[i].assignee_role, "CMO");
    EXPECT_EQ(wf->steps[i].priority, "P1");
  }
  EXPECT_EQ(wf->steps[2].depends_on, std::vector<std::string>{"draft"});
}

}  // namespace
}  // namespace velmar::workflow
