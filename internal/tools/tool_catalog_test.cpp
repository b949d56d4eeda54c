/*
 * Pins the tool catalogue to the tool rows behind it, so that a change in one without the other
 * fails here. Catalog gives its rows for a search key; NativeToolSpecs and VelmarMCPControlTools
 * supply the texts those rows are compared with. The tool_help tests then run the tool itself
 * through ToolHelp and hold its answers against the same catalogue. A separate test checks
 * ComposeClassPrompt against a small class registry. Counts and positions are literals, so adding,
 * removing or moving a row means updating several of them together.
 */
#include "tools/tool_catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agents/classes/classes_test_fixture.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tools/control/control_tools.h"
#include "tools/coordination/dispatch_tools.h"
#include "tools/coordination/meeting_tools.h"
#include "tools/coordination/plan_review_tools.h"
#include "tools/files/default_tools.h"
#include "tools/files/file_tools.h"
#include "tools/files/search_tools.h"
#include "tools/files/shell_tools.h"
#include "tools/issues/goal_tools.h"
#include "tools/issues/issue_tools.h"
#include "tools/issues/workflow_tools.h"
#include "tools/knowledge/knowledge_tools.h"
#include "tools/org/agent_listing_tools.h"
#include "tools/org/department_tools.h"
#include "tools/org/staff_tools.h"
#include "tools/self/budget_audit_tools.h"
#include "tools/self/instruction_tools.h"
#include "tools/self/working_state_tools.h"
#include "tools/tool_events.h"
#include "tools/tool_text_lint.h"
#include "tools/tool_texts.h"
#include "tools/web/web_tools.h"

namespace velmar::tools {
namespace {

// Built on first use and then shared by the whole process, so the reference stays valid from test
// to test. It is handed out as const because a class added by one test would change the id list
// that another expects.
const classes::Registry& CatalogRegistry() {
  static const std::unique_ptr<classes::Registry> registry = [] {
    std::unique_ptr<classes::Registry> r = classes::testing::FixtureRegistry();
    r->Register(classes::testing::MakeClass("developer", "개발자", "💻", classes::Tier::kWorker, "d"));
    r->Register(classes::testing::MakeClass("cto", "CTO", "🧭", classes::Tier::kExec, "c"));
    return r;
  }();
  return *registry;
}

// The cases show how role and class id combine. An empty role takes the class id ("" with
// "developer" gives "developer"), while a given role is kept even when the prompt comes from the
// class ("lead" with "developer" stays "lead"). Without a class id, a role that is itself a class
// id selects that class.
TEST(ComposeClassPromptTest, RolesClassesAndUnknownClasses) {
  const classes::Registry& reg = CatalogRegistry();
  // Both ids must be registered by CatalogRegistry, since the lookup results are dereferenced
  // directly. The wanted prompts come from the registry's own renderer, so the cases test which
  // class is picked and not how its prompt is worded.
  const classes::CharacterClass& cto = *reg.Lookup("cto");
  const classes::CharacterClass& dev = *reg.Lookup("developer");
  struct Case {
    const char* role;
    const char* class_id;
    std::string want_role;
    std::string want_prompt;
  };
  const Case cases[] = {
      {"cto", "", "cto", reg.RenderSystemPromptWithCEO(cto, "extra", "")},  // the role names a class
      {"writer", "", "writer", "extra"},                                    // no class: unchanged
      {"", "developer", "developer", reg.RenderSystemPromptWithCEO(dev, "extra", "")},
      {"lead", "developer", "lead", reg.RenderSystemPromptWithCEO(dev, "extra", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + "/" + c.class_id);
    auto got = ComposeClassPrompt(reg, c.role, c.class_id, "extra");
    // This has to be an ASSERT: the lines below read through got, which has no value to read after
    // an error.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->role, c.want_role);
    EXPECT_EQ(got->system_prompt, c.want_prompt);
  }

  std::string ids;
  // Joins the ids with single spaces and no leading one, so ids a and b appear as [a b] in the
  // message. Taking them from the registry keeps the test independent of which classes the fixture
  // brings.
  for (const std::string& id : reg.IDs()) ids += (ids.empty() ? "" : " ") + id;
  auto ghost = ComposeClassPrompt(reg, "", "ghost", "extra");
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().Message(), "unknown class \"ghost\" (available: [" + ids + "])");
}

}  // namespace
}  // namespace velmar::tools

namespace velmar::tools {
namespace {

// Every native tool row of the package, built without collaborators: only
// their declarations are read.
std::map<std::string, runtime::ToolSpec> NativeToolSpecs() {
  std::vector<ToolRow> rows = ShellToolRows(runtime::ModeReadOnly, "");
  // The elements of a braced list are const, so family is a copy by value and its rows can be
  // moved out. The order matters where two families share a name, because the emplace below keeps
  // the earlier spec: FileToolRows must stay ahead of KnowledgeToolRows.
  for (std::vector<ToolRow> family :
       {FileToolRows(), SearchToolRows(), IssueToolRows(), GoalToolRows(), WorkflowToolRows(), KnowledgeToolRows({}),
        DispatchToolRows(), PlanReviewToolRows(), MeetingToolRows(), WorkingStateToolRows({}), StaffToolRows(),
        AgentListingToolRows(), DepartmentToolRows()}) {
    for (ToolRow& row : family) rows.push_back(std::move(row));
  }
  rows.push_back(TodoWriteToolRow({}));
  rows.push_back(TokenBudgetToolRow({}));
  rows.push_back(AuditLogToolRow({}));
  rows.push_back(HardFireAgentToolRow());
  rows.push_back(ToolHelpToolRow());
  rows.push_back(WebFetchToolRow());
  rows.push_back(WebSearchToolRow({}));
  for (ToolRow& row : InstructionToolRows({})) rows.push_back(std::move(row));
  std::map<std::string, runtime::ToolSpec> specs;
  // The first of a name wins: the base write_file, not its knowledge variant.
  for (const std::shared_ptr<runtime::Tool>& tool : MakeTools(std::move(rows)))
    specs.emplace(tool->Spec().name, tool->Spec());
  return specs;
}


// Fixes the catalogue's order as well as its content. A row inserted in the middle shifts the
// later probes, so their indexes and the total have to move with it.
TEST(ToolCatalogTest, RowsOrderScopesAndTheSearchKey) {
  const std::vector<CatalogEntry> rows = Catalog("");
  // An ASSERT because the probes below index up to rows[81]; with fewer rows they would read past
  // the end of the vector.
  ASSERT_EQ(rows.size(), 82u);
  // The first seven follow the base set, names and descriptions.
  const std::vector<std::shared_ptr<runtime::Tool>> base = Default(runtime::ModeDangerFullAccess, "");
  ASSERT_EQ(base.size(), 7u);
  for (size_t i = 0; i < base.size(); ++i) {
    EXPECT_EQ(rows[i].name, base[i]->Spec().name);
    EXPECT_EQ(rows[i].description, base[i]->Spec().description);
    EXPECT_EQ(rows[i].scope, "all");
  }
  struct Probe {
    size_t index;  // 1-based, as the rows are counted
    const char* name;
    const char* scope;
  };
  // The probes sit mostly where the scope changes from one row to the next, for example 53
  // (executive) and 54 (ceo). The index is reduced by one when used, so {25, ...} reads rows[24].
  const Probe probes[] = {
      {8, "WebFetch", "all"},
      {9, "WebSearch", "all"},
      {10, "TodoWrite", "all"},
      {17, "tool_help", "all"},
      {25, "rebuild_knowledge_graph", "executive"},
      {30, "create_scout_issue", "all"},
      {31, "list_agents", "executive"},
      {43, "list_departments", "executive"},
      {44, "create_agent_task", "executive"},
      {53, "get_agent_task", "executive"},
      {54, "hire_agent", "ceo"},
      {61, "team_create", "ceo"},
      {67, "create_pr_task", "ceo"},
      {69, "explain_task_schedule", "executive"},
      {81, "cleanup_pr_task", "ceo"},
      {82, "request_plan_review", "all"},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(rows[p.index - 1].name, p.name) << p.index;
    EXPECT_EQ(rows[p.index - 1].scope, p.scope) << p.name;
  }
  // Among the knowledge rows only the rebuild is for executives.
  for (const CatalogEntry& e : rows) {
    if (e.name.find("knowledge") != std::string::npos && e.name != "rebuild_knowledge_graph") {
      EXPECT_EQ(e.scope, "all") << e.name;
    }
  }
  // Only the web search depends on the key; with one, no row has a reason.
  for (const CatalogEntry& e : rows) {
    // The rows here were built with an empty key, so the web search is the one row that must be
    // unavailable and must say why. The reason text is compared whole because users of the
    // catalogue see it.
    if (e.name == "WebSearch") {
      EXPECT_FALSE(e.available);
      EXPECT_EQ(e.reason, "BRAVE_SEARCH_API_KEY 환경변수가 설정되지 않았습니다.");
    } else {
      EXPECT_TRUE(e.available) << e.name;
      EXPECT_EQ(e.reason, "") << e.name;
    }
  }
  for (const CatalogEntry& e : Catalog("key")) {
    EXPECT_TRUE(e.available) << e.name;
    // An available row must leave the reason out of its JSON altogether, not write it as an empty
    // string, so the test looks for the quoted key itself.
    EXPECT_EQ(CatalogEntryJson(e).find("\"reason\""), std::string::npos) << e.name;
  }
  // rows[8] is the ninth row, WebSearch, as the probe with index 9 has established. The searched
  // text stops inside the reason, so this checks that the two fields are adjacent and in this
  // order; the full wording is checked above.
  EXPECT_NE(CatalogEntryJson(rows[8]).find(R"("available":false,"reason":"BRAVE_SEARCH_API_KEY)"), std::string::npos);
  // Names are unique.
  std::set<std::string> names;
  // insert reports false in second when the name is already in the set, so the failure names the
  // repeated row.
  for (const CatalogEntry& e : rows) EXPECT_TRUE(names.insert(e.name).second) << e.name;
}

// Sorts the catalogue rows into three groups: control tools, whose text must equal the control
// declaration; the four names in own_texts, whose text must differ from the native one; and the
// rest, whose text must equal the native one. A new control row must be added to control_rows, or
// it is looked up among the native specs.
TEST(ToolCatalogTest, DescriptionsAreTheToolsOwnTexts) {
  const std::map<std::string, runtime::ToolSpec> native = NativeToolSpecs();
  std::map<std::string, std::string> control;
  for (const MCPControlToolSpec& spec : VelmarMCPControlTools()) control[spec.name] = spec.description;
  const std::set<std::string> own_texts = {"create_scout_issue", "list_issues", "update_issue", "list_goals"};
  const std::set<std::string> control_rows = {"create_agent_task",
                                              "start_scout_task",
                                              "start_scout_round",
                                              "get_scout_automation_status",
                                              "update_scout_automation_policy",
                                              "dry_run_scout_automation",
                                              "list_scout_automation_decisions",
                                              "run_scout_automation_scheduled_dry_run",
                                              "list_agent_tasks",
                                              "get_agent_task",
                                              "create_pr_task",
                                              "run_pr_task_with_worker",
                                              "explain_task_schedule",
                                              "list_task_locks",
                                              "recheck_blocked_pr_tasks",
                                              "create_pr_task_record",
                                              "inspect_scheduler_status",
                                              "list_pr_tasks",
                                              "get_pr_task",
                                              "run_agent_task",
                                              "update_agent_task_status",
                                              "update_pr_task_status",
                                              "run_pr_task_checks",
                                              "open_pr_for_task",
                                              "cleanup_pr_task"};
  // Guards the arithmetic at the end of the test: a name entered twice in the list above would
  // collapse in the set and leave fewer than 25.
  ASSERT_EQ(control_rows.size(), 25u);
  int native_rows = 0;
  for (const CatalogEntry& e : Catalog("")) {
    SCOPED_TRACE(e.name);
    if (control_rows.count(e.name) != 0) {
      // Must come before the lookup, because operator[] on a missing name would insert an empty
      // description and compare against that.
      ASSERT_EQ(control.count(e.name), 1u);
      EXPECT_EQ(e.description, control[e.name]);
      continue;
    }
    ++native_rows;
    if (own_texts.count(e.name) != 0) {
      // An older, shorter text of the catalogue's own.
      EXPECT_TRUE(lint::HasHangulSyllable(e.description));
      ASSERT_EQ(native.count(e.name), 1u);
      // Requires the two texts to differ. Once a catalogue text is made equal to the native one,
      // its name has to leave own_texts so that the equality check below covers it.
      EXPECT_NE(e.description, native.at(e.name).description);
      continue;
    }
    // at() throws for a missing name, so the ASSERT turns a catalogue row without a native tool
    // into a readable failure under its traced name.
    ASSERT_EQ(native.count(e.name), 1u);
    EXPECT_EQ(e.description, native.at(e.name).description);
  }
  // The 82 catalogue rows less the 25 control rows leave 57. The four rows with their own texts
  // are counted in, since the counter goes up before that branch.
  EXPECT_EQ(native_rows, 57);
  EXPECT_FALSE(CheckCatalog()) << CheckCatalog().Message();
}

// Every native tool's declared description is finished Korean.
TEST(ToolCatalogTest, EveryNativeToolSpecCarriesAKoreanDescription) {
  const std::map<std::string, runtime::ToolSpec> native = NativeToolSpecs();
  // Counts distinct names, as the map has already merged rows that share one.
  EXPECT_EQ(native.size(), 68u);
  for (const auto& [name, spec] : native) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(base::ValidUTF8(spec.description));
    EXPECT_TRUE(lint::HasHangulSyllable(spec.description));
    // find is case-sensitive, which is why both spellings of lorem are listed.
    for (std::string_view marker : {"TODO", "TBD", "FIXME", "lorem", "Lorem", "추후 작성", "XXX"}) {
      EXPECT_EQ(spec.description.find(marker), std::string::npos) << marker;
    }
  }
}

// The staff, listing, department and help tools' own descriptions: one to
// five finished Korean sentences on one line, no placeholder, no schema.
TEST(ToolCatalogTest, StaffAndDepartmentDescriptionsAreShortKoreanAndFinished) {
  std::vector<ToolRow> rows = StaffToolRows();
  for (std::vector<ToolRow> family : {AgentListingToolRows(), DepartmentToolRows()}) {
    for (ToolRow& row : family) rows.push_back(std::move(row));
  }
  rows.push_back(HardFireAgentToolRow());
  rows.push_back(ToolHelpToolRow());
  // The two rows pushed singly leave 11 for the three families together. A tool added to one of
  // them changes this number.
  ASSERT_EQ(rows.size(), 13u);
  // The check yields an error object that tests false when there is nothing to report. The second
  // call runs just on failure, to print the message.
  EXPECT_FALSE(CheckToolTexts(rows)) << CheckToolTexts(rows).Message();
  for (const ToolRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string description(FindToolTexts(row.name).description);
    EXPECT_TRUE(lint::HasHangulSyllable(description));
    // The marker "Part " keeps its trailing space so that a longer word beginning with the same
    // letters does not trip it.
    for (const char* word : {"TODO", "TBD", "lorem", "추후 작성", "XXX", "Part ", "RFC", "schema", "스키마"}) {
      EXPECT_EQ(description.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(description.find('\n'), std::string::npos);
    int sentences = 0;
    for (size_t i = 0; i < description.size(); ++i) {
      // A full stop ends a sentence when it is the last character or is followed by a space. "v1.2
      // a. b." therefore counts two: the stop inside 1.2 is followed by a digit and is passed
      // over.
      if (description[i] == '.' && (i + 1 == description.size() || description[i + 1] == ' ')) ++sentences;
    }
    EXPECT_GE(sentences, 1);
    EXPECT_LE(sentences, 5);
    EXPECT_TRUE(description.ends_with("."));
  }
}

// key is the search key the tool is built with, and input is the raw text passed to Execute, so
// malformed JSON can be a case too.
struct ToolHelpCase {
  std::string key;
  std::string input;
  std::string want;  // the answer, or the error's message
};

// Builds a new tool for the call and folds success and failure into one string, so a case can
// state either outcome as plain text. The caller can tell them apart by the wording alone, which
// is why the refusals are compared with their "tool_help: " prefix.
std::string ToolHelp(const std::string& key, const std::string& input) {
  base::Result<std::string> r = MakeTool(ToolHelpToolRow(key))->Execute(base::Context(), input);
  return r.ok() ? *r : r.error().Message();
}

// Empty input, an empty object and an empty tool_name must all ask for the whole list, so the
// three run through the same checks.
TEST(ToolHelpTest, ListsTheCatalogueSortedByScopeThenName) {
  for (const char* input : {"", "{}", R"({"tool_name":""})"}) {
    const std::string answer = ToolHelp("", input);
    base::Json j = *base::ParseJson(answer);
    EXPECT_EQ(j["count"], 82) << input;
    EXPECT_EQ(j["hint"], "tool_help(tool_name='...') 로 개별 도구의 description + schema 조회");
    ASSERT_EQ(j["tools"].size(), 82u);
    // Compared on the raw answer, because parsing would hide the order of the keys. The cut before
    // "tools" keeps the long list out of the comparison.
    EXPECT_EQ(answer.substr(0, answer.find("\"tools\"")),
              R"({"count":82,"hint":"tool_help(tool_name='...') 로 개별 도구의 description + schema 조회",)");
    // Byte order: "all" first, capitals before lower case; "executive" last.
    EXPECT_EQ(j["tools"][0], (base::Json{{"name", "TodoWrite"}, {"scope", "all"}, {"available", true}}));
    EXPECT_EQ(j["tools"][1]["name"], "WebFetch");
    EXPECT_EQ(j["tools"][2], (base::Json{{"name", "WebSearch"}, {"scope", "all"}, {"available", false}}));
    EXPECT_EQ(j["tools"][3]["name"], "archive_knowledge");
    EXPECT_EQ(j["tools"][81]["scope"], "executive");
    // Also a raw text check: the fields stand in the order name, scope, available, which is not
    // alphabetical and would be lost in the parsed value.
    EXPECT_NE(answer.find(R"({"name":"TodoWrite","scope":"all","available":true})"), std::string::npos);
    // Compares neighbours, starting at 1 so that i - 1 exists. Pairs order by scope first and by
    // name within a scope, and the strict comparison also rules out a repeated pair.
    for (size_t i = 1; i < j["tools"].size(); ++i) {
      const std::pair<std::string, std::string> a{j["tools"][i - 1]["scope"], j["tools"][i - 1]["name"]};
      const std::pair<std::string, std::string> b{j["tools"][i]["scope"], j["tools"][i]["name"]};
      EXPECT_LT(a, b);
    }
  }
}

// Names must match the catalogue exactly: "Bash" and "web_search" are refused although "bash" and
// "WebSearch" are listed. The two WebSearch cases differ in the key, which flips available and
// removes the reason.
TEST(ToolHelpTest, OneToolOrARefusal) {
  // Relies on bash being the first tool of the base set. The description is copied into a string
  // that lives as long as the cases.
  const std::string bash_description(Default(runtime::ModeDangerFullAccess, "")[0]->Spec().description);
  const ToolHelpCase cases[] = {
      {"", R"({"tool_name":"bash"})",
       ToolJson(
           base::Json{{"available", true}, {"description", bash_description}, {"name", "bash"}, {"scope", "all"}})},
      {"", R"({"tool_name":"WebSearch"})",
       ToolJson(base::Json{{"available", false},
                           {"description", Catalog("")[8].description},
                           {"name", "WebSearch"},
                           {"reason", "BRAVE_SEARCH_API_KEY 환경변수가 설정되지 않았습니다."},
                           {"scope", "all"}})},
      {"k", R"({"tool_name":"WebSearch"})",
       ToolJson(base::Json{
           {"available", true}, {"description", Catalog("")[8].description}, {"name", "WebSearch"}, {"scope", "all"}})},
      {"", R"({"tool_name":"get_workflow"})",
       "tool_help: \"get_workflow\" not in catalog. tool_name 비우고 호출해서 목록 확인"},
      {"", R"({"tool_name":"web_search"})",
       "tool_help: \"web_search\" not in catalog. tool_name 비우고 호출해서 목록 확인"},
      {"", R"({"tool_name":"Bash"})", "tool_help: \"Bash\" not in catalog. tool_name 비우고 호출해서 목록 확인"},
  };
  for (const ToolHelpCase& c : cases) EXPECT_EQ(ToolHelp(c.key, c.input), c.want) << c.input;
  // Three ways for the decoding to fail: input that is not an object, a field of the wrong type,
  // and text that is not complete JSON. Just the prefix is compared, since the rest differs with
  // the cause.
  for (const char* bad : {"[]", R"({"tool_name":1})", "{"}) {
    EXPECT_TRUE(ToolHelp("", bad).starts_with("tool_help: invalid input: ")) << bad << ": " << ToolHelp("", bad);
  }
}

}  // namespace
}  // namespace velmar::tools
