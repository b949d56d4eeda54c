// Lint over the product texts compiled into the program: the class texts,
// the skills, the persona library and the team seed. The texts are prose we
// edit by hand; these checks keep the fixed lines, the counted items and the
// library's shape from drifting. Later texts add rows to kRequiredLines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/classes/builtin_classes.h"
#include "agents/classes/persona_loader.h"
#include "agents/classes/registry.h"
#include "agents/classes/startup.h"
#include "agents/skills/skills.h"
#include "base/embedded_tree.h"
#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "embedded/velmar_classes_agency.h"
#include "embedded/velmar_classes_texts.h"
#include "embedded/velmar_skills_embedded.h"
#include "testsupport/testsupport.h"

namespace velmar::classes {
namespace {

// Built on first use and kept until the program ends, so references to the tree can be passed
// around freely. The two functions below work the same way.
const base::EmbeddedTree& ShippedTexts() {
  static const base::EmbeddedTree tree(embedded::kClassTextFiles);
  return tree;
}
const base::EmbeddedTree& ShippedSkills() {
  static const base::EmbeddedTree tree(skills::embedded::kSkillFiles);
  return tree;
}
const base::EmbeddedTree& ShippedPersonas() {
  static const base::EmbeddedTree tree(embedded::kPersonaFiles);
  return tree;
}

// The seed is read from the source tree at run time, unlike the embedded texts. A failed read
// gives "", which the callers notice as missing content.
std::string TeamSeedText() {
  base::Result<std::string> text = base::ReadFile(testsupport::SourcePath("internal/teams/seed_templates.json"));
  return text.ok() ? *text : std::string();
}

// The process registry is filled once per process; every test reads the
// one fill and what it printed.
struct ShippedStart {
  // Converts to false when start-up succeeded; tests assert this before they touch the registry.
  base::Error error;
  // What start-up wrote to stderr, including the count of loaded and skipped personas.
  std::string printed;
};
// The function-local static makes the fill happen once, whichever test runs first or alone. A test
// that reads ProcessRegistry must call this before, or it finds the registry unfilled. The capture
// has to exist before the registration call, or the printed line would be lost.
const ShippedStart& Start() {
  static const ShippedStart start = [] {
    testsupport::StderrCapture capture;
    ShippedStart s;
    s.error = RegisterBuiltinsAndPersonas();
    s.printed = capture.Take();
    return s;
  }();
  return start;
}

// Counts the UTF-8 bytes of precomposed Hangul syllables, U+AC00 to U+D7A3, at three bytes each.
// Latin letters, digits, punctuation and single jamo add nothing, so a text of two syllables and
// the word "QA" gives 6.
size_t HangulBytes(std::string_view text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, at);
    // A decode that consumes nothing would keep the loop at the same position forever.
    if (r.size == 0) break;
    if (r.rune >= 0xAC00 && r.rune <= 0xD7A3) n += r.size;
    at += r.size;
  }
  return n;
}

// The numbered items ("1. ...") under the first heading holding marker, up
// to the next heading of the same or a higher level.
int NumberedItemsUnder(std::string_view text, std::string_view marker) {
  // The answer is -1 when the marker is not found, to tell a lost heading from a heading with no
  // items (0). Either one fails a comparison with a positive count.
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return -1;
  // The marker may stand in the middle of its heading, so go back to the start of that line; on
  // the first line there is no newline before it.
  size_t line_start = text.rfind('\n', at);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  // The number of leading hashes is the heading's level. A marker found in an ordinary line gives
  // level 0, and then no later heading ends the count.
  const size_t level = text.find_first_not_of('#', line_start) - line_start;
  // From here on pos is the newline before the line to be read next, so the heading line itself is
  // not examined.
  size_t pos = text.find('\n', at);
  int items = 0;
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    // On a last line without a newline find gives npos, the length becomes huge, and substr cuts
    // it to what is left.
    std::string_view line = text.substr(pos + 1, text.find('\n', pos + 1) - pos - 1);
    pos = text.find('\n', pos + 1);
    const size_t hashes = line.find_first_not_of('#');
    // For a level 2 heading, a line with one or two hashes and a space ends the section, while one
    // with three is a subsection and its items still count. An empty line, or one of hashes only,
    // gives npos and does not end it.
    if (level > 0 && hashes > 0 && hashes <= level && hashes != std::string_view::npos && line[hashes] == ' ') break;
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // The digits must start the line and be followed by a dot and a space: "12. step" counts,
    // while "1.5 times" and an indented "1. step" do not.
    if (digits > 0 && line.substr(digits, 2) == ". ") ++items;
  }
  return items;
}

// ---- Fixed lines ------------------------------------------------------------

struct RequiredLine {
  std::string_view source;  // a file of an embedded tree ("texts/...", "embedded/...") or "teams/seed"
  std::string_view line;    // must appear as written
};

// Later texts (push-message headers, tool answers, ...) add their rows here.
constexpr RequiredLine kRequiredLines[] = {
    {"texts/footer_exec.md", "📌 워커 위임 도구 선택 가이드"},
    {"texts/footer_exec.md", "📌 절대 규칙 — 작업 완료 후 필수 수행 절차"},
    {"texts/footer_exec.md", "{ceo_line}"},
    {"texts/footer_exec.md", "`delegate_task`"},
    {"texts/footer_exec.md", "`dispatch_to_agent`"},
    {"texts/footer_exec.md", "`update_issue`"},
    {"texts/footer_worker.md", "📌 절대 규칙 — 작업 완료 후 필수 수행 절차"},
    {"texts/footer_worker.md", "`write_file`"},
    {"texts/footer_worker.md", "`update_issue`"},
    {"texts/footer_exec_ceo_lookup.md", "`list_agents`"},
    {"texts/tools.md", "# 도구 사용"},
    {"texts/tools.md", "권한 모드: **{permission_mode}**"},
    {"texts/tools.md", "readonly"},
    {"texts/tools.md", "workspace-write"},
    {"texts/tools.md", "danger-full"},
    {"texts/heartbeat_top.md", "`list_issues`"},
    {"texts/heartbeat_top.md", "USER.md"},
    {"texts/heartbeat_top.md", "MEMORY.md"},
    {"texts/heartbeat_top.md", "409"},
    {"texts/heartbeat_top.md", "80%"},
    {"texts/heartbeat_exec.md", "`list_issues`"},
    {"texts/heartbeat_exec.md", "`dispatch_to_agent`"},
    {"texts/heartbeat_worker.md", "`list_issues`"},
    {"texts/ceo.template.md", "`hire_agent`"},
    {"texts/ceo.template.md", "`dispatch_to_agent`"},
    {"texts/ceo.template.md", "`update_agent`"},
    {"texts/ceo.template.md", "`fire_agent`"},
    {"texts/ceo.template.md", "`hard_fire_agent`"},
    {"texts/ceo.template.md", "`restore_agent`"},
    {"texts/ceo.template.md", "`list_agents`"},
    {"texts/ceo.template.md", "`team_create`"},
    {"texts/ceo.template.md", "`create_department`"},
    {"texts/ceo.template.md", "`list_departments`"},
    {"texts/ceo.template.md", "`update_department`"},
    {"texts/ceo.template.md", "`list_issues`"},
    {"texts/ceo.template.md", "`list_workflows`"},
    {"texts/ceo.template.md", "`list_workflow_templates`"},
    {"texts/ceo.template.md", "`get_workflow_template`"},
    {"texts/ceo.template.md", "`create_workflow`"},
    {"texts/ceo.template.md", "CTO"},
    {"texts/ceo.template.md", "CMO"},
    {"texts/ceo.template.md", "COO"},
    {"texts/ceo.template.md", "CPO"},
    {"texts/ceo.template.md", "CFO"},
    {"texts/ceo.template.md", "plan-ceo-review"},
    {"texts/ceo.template.md", "office-hours"},
    {"texts/ceo.template.md", "autoplan"},
    {"texts/ceo.template.md", "retro"},
    {"texts/ceo.template.md", "workflow-pull"},
    {"texts/cto.template.md", "title"},
    {"texts/cto.template.md", "description"},
    {"texts/cto.template.md", "assignee_id"},
    {"texts/velmar_master.template.md", "`get_agent_status`"},
    {"texts/velmar_master.template.md", "`audit_log`"},
    {"texts/velmar_master.template.md", "`search_knowledge`"},
    {"texts/velmar_master.template.md", "`delegate_task`"},
    {"teams/seed", "\"id\": \"dev\""},
    {"teams/seed", "\"name\": \"개발부서\""},
    {"teams/seed", "\"description\": \"백엔드/프론트엔드/QA/DevOps로 구성된 풀스택 개발팀.\""},
    {"teams/seed", "\"icon\": \"💻\""},
    {"teams/seed", "\"color\": \"#3b82f6\""},
    {"teams/seed", "\"description\": \"콘텐츠/퍼포먼스/SEO/카피라이팅을 다루는 통합 마케팅 부서.\""},
    {"teams/seed", "\"icon\": \"📣\""},
    {"teams/seed", "\"color\": \"#f59e0b\""},
    {"teams/seed", "\"description\": \"기획-집필-편집을 모두 다루는 콘텐츠 제작 부서.\""},
    {"teams/seed", "\"icon\": \"\u270f\ufe0f\""},
    {"teams/seed", "\"color\": \"#a855f7\""},
};

// Tries the embedded trees in turn and returns a copy of the first match. An unknown source gives
// "", the same as an empty file, so a mistyped path in a row is reported as missing.
std::string SourceText(std::string_view source) {
  if (source == "teams/seed") return TeamSeedText();
  for (const base::EmbeddedTree* tree : {&ShippedTexts(), &ShippedSkills(), &ShippedPersonas()}) {
    base::Result<std::string_view> data = tree->ReadFile(source);
    if (data.ok()) return std::string(*data);
  }
  return "";
}

// Lines are matched as substrings and byte for byte, so a changed dash, backtick or emoji in a
// text fails its row.
TEST(ShippedTexts, FixedLinesAppearInTheirSources) {
  for (const RequiredLine& row : kRequiredLines) {
    const std::string text = SourceText(row.source);
    // Stops at a missing source, where every line lookup would fail as well and hide the real
    // cause.
    ASSERT_FALSE(text.empty()) << row.source << " is missing or empty";
    EXPECT_NE(text.find(row.line), std::string::npos) << row.source << " lacks: " << row.line;
  }
  // The two footer headings open their footers; the executives' two parts
  // come in order (the start-up footer migration cuts at either heading).
  const std::string exec = SourceText("texts/footer_exec.md");
  // rfind with position 0 matches only at the very start, so nothing may come before the heading,
  // not even a blank line.
  EXPECT_EQ(exec.rfind("📌 워커 위임 도구 선택 가이드", 0), 0u);
  // An absent second heading would give npos and satisfy this comparison; that it is there at all
  // is checked by its row in kRequiredLines.
  EXPECT_LT(exec.find("📌 워커 위임 도구 선택 가이드"), exec.find("📌 절대 규칙 — 작업 완료 후 필수 수행 절차"));
  EXPECT_EQ(SourceText("texts/footer_worker.md").rfind("📌 절대 규칙 — 작업 완료 후 필수 수행 절차", 0), 0u);
  EXPECT_EQ(SourceText("texts/tools.md").rfind("# 도구 사용", 0), 0u);
}

// Every shipped text: UTF-8, Korean, no placeholder left behind.
TEST(ShippedTexts, EveryTextIsFinishedKorean) {
  std::vector<base::EmbeddedFile> files;
  for (const base::EmbeddedTree* tree : {&ShippedTexts(), &ShippedSkills(), &ShippedPersonas()}) {
    // The callback returns an empty Error to let the walk go on; a walk that fails returns one
    // that converts to true.
    ASSERT_FALSE(tree->Walk("", [&](const base::EmbeddedFile& f) {
      files.push_back(f);
      return base::Error();
    }));
  }
  const std::string seed = TeamSeedText();
  // The seed is not in an embedded tree, so it joins the list by hand under the name the rows use.
  files.push_back({"teams/seed", seed});
  // A lower bound, so that the loop below cannot pass merely because a tree lost its files. Of the
  // three numbers, 200 is the persona total and 15 the number of skills that the tests further
  // down expect.
  ASSERT_GE(files.size(), 200u + 15u + 29u);
  for (const base::EmbeddedFile& f : files) {
    EXPECT_TRUE(base::ValidUTF8(f.data)) << f.path;
    // A single syllable is enough here; the persona test below demands far more of the bodies.
    EXPECT_GT(HangulBytes(f.data), 0u) << f.path;
    // These are case-sensitive substring matches anywhere in the text, so a marker inside a longer
    // word counts too.
    for (std::string_view marker : {"TODO", "TBD", "FIXME", "lorem", "Lorem", "추후 작성", "XXX"}) {
      EXPECT_EQ(f.data.find(marker), std::string_view::npos) << f.path << " holds " << marker;
    }
  }
}

// ---- Built-in class rows ------------------------------------------------------

struct BuiltinRow {
  // The rows are filled by position, so the order of the fields must match the order of the values
  // in the table. The tier is written as ToString gives it.
  std::string_view id, label, emoji, tier, department;
  std::vector<std::string> primary, secondary, tools;
  std::string_view mode;
  std::vector<std::string> mcp;
};

// Holds a second, hand-written copy of the built-in class table, so a changed tool, skill or
// permission mode has to be changed here as well.
TEST(ShippedTexts, BuiltinClassRows) {
  // This call also fills the process registry that the loop reads, so it must come first.
  ASSERT_FALSE(Start().error) << Start().error.Message();
  // Shared by most executives but not tied to the tier: cfo has its own list with bash added,
  // while velmar_master, researcher and security_engineer use this one.
  const std::vector<std::string> exec_tools = {"read_file", "glob_search", "grep_search"};
  // The lists are compared as vectors, so their order counts as well as their content.
  const std::vector<BuiltinRow> rows = {
      {"ceo", "CEO", "👑", "top", "", {"plan-ceo-review", "office-hours", "autoplan", "retro", "workflow-pull"}, {},
       {"read_file", "glob_search", "grep_search", "list_agents", "hire_agent", "fire_agent", "hard_fire_agent",
        "restore_agent", "update_agent", "dispatch_to_agent", "list_departments", "create_department",
        "update_department", "delete_department", "team_create"},
       "workspace-write", {}},
      {"cfo", "CFO", "💰", "exec", "", {"exec-workflow"}, {}, {"read_file", "glob_search", "grep_search", "bash"},
       "workspace-write", {"notion", "gmail"}},
      {"cmo", "CMO", "📊", "exec", "", {"exec-workflow"}, {}, exec_tools, "workspace-write", {"slack", "notion", "figma"}},
      {"coo", "COO", "\u2699", "exec", "", {"exec-workflow"}, {}, exec_tools, "workspace-write", {"slack", "notion", "gmail"}},
      {"cpo", "CPO", "🎯", "exec", "", {"exec-workflow"}, {}, exec_tools, "workspace-write", {"notion", "github", "figma"}},
      {"cto", "CTO", "🏗", "exec", "", {"exec-workflow"}, {}, exec_tools, "workspace-write",
       {"github", "playwright", "chrome-devtools"}},
      {"designer", "디자이너", "🎨", "worker", "design", {"design-review"}, {},
       {"read_file", "write_file", "edit_file", "glob_search", "grep_search"}, "workspace-write", {"figma"}},
      {"developer", "개발자", "🛠", "worker", "engineering", {"tdd", "verification", "executing-plans"},
       {"systematic-debugging"}, {"bash", "read_file", "write_file", "edit_file", "glob_search", "grep_search"},
       "workspace-write", {"playwright", "chrome-devtools", "github"}},
      {"velmar_master", "벨마르 마스터", "✦", "top", "", {"autoplan", "retro"}, {}, exec_tools, "workspace-write",
       {"github", "playwright", "chrome-devtools"}},
      {"qa_engineer", "QA 엔지니어", "🧪", "worker", "testing", {"qa-only"}, {"systematic-debugging"},
       {"read_file", "glob_search", "grep_search", "bash"}, "readonly",
       {"playwright", "cua", "chrome-devtools", "stubmcp"}},
      {"researcher", "리서처", "🔍", "worker", "product", {"brainstorming"}, {"systematic-debugging"}, exec_tools,
       "readonly", {}},
      {"security_engineer", "보안 엔지니어", "🛡", "worker", "engineering", {"cso"}, {"systematic-debugging"},
       exec_tools, "readonly", {"github"}},
  };
  for (const BuiltinRow& row : rows) {
    const CharacterClass* c = ProcessRegistry().Lookup(row.id);
    // The checks below dereference the pointer, so a missing class must end the test here.
    ASSERT_NE(c, nullptr) << row.id;
    EXPECT_EQ(c->label, row.label) << row.id;
    EXPECT_EQ(c->emoji, row.emoji) << row.id;
    EXPECT_EQ(ToString(c->tier), row.tier) << row.id;
    EXPECT_EQ(c->department, row.department) << row.id;
    // Every built-in class has this same baseline, so it is not a column of the table.
    EXPECT_EQ(c->baseline_skills, std::vector<std::string>{"ethos"}) << row.id;
    EXPECT_EQ(c->primary_skills, row.primary) << row.id;
    EXPECT_EQ(c->secondary_skills, row.secondary) << row.id;
    EXPECT_EQ(c->default_tools, row.tools) << row.id;
    EXPECT_EQ(c->permission_mode, row.mode) << row.id;
    EXPECT_EQ(c->allowed_mcp_servers, row.mcp) << row.id;
    EXPECT_GT(HangulBytes(c->description), 0u) << row.id;
    // Workers have no role text, while top and executive classes must have one. The check works
    // both ways, so a template added to a worker fails too.
    const bool has_template = row.tier != "worker";
    EXPECT_EQ(!c->prompt_template.empty(), has_template) << row.id;
  }
}

// ---- Start-up over the shipped library ------------------------------------------

TEST(ShippedTexts, StartUpRegistersEveryClassAndRendersIt) {
  ASSERT_FALSE(Start().error) << Start().error.Message();
  // The library has 200 persona ids and one of them, security_engineer, is also a built-in class.
  // The built-in one is registered first and stays, which leaves 199 loaded and 1 skipped.
  EXPECT_EQ(Start().printed, "agency: loaded 199 classes, skipped 1 (id conflict with hand-curated)\n");
  const Registry& registry = ProcessRegistry();
  // The 12 built-in classes plus the 199 loaded personas.
  ASSERT_EQ(registry.size(), 211u);
  // A second fill is refused with an error rather than ending in the abort that a duplicate id
  // causes in Register.
  EXPECT_EQ(RegisterBuiltinsAndPersonas().Message(), "classes: the class registry is already filled");

  const std::string exec_heading = "📌 워커 위임 도구 선택 가이드";
  const std::string worker_heading = "📌 절대 규칙 — 작업 완료 후 필수 수행 절차";
  for (const std::string& id : registry.IDs()) {
    const CharacterClass* c = registry.Lookup(id);
    // Rendering every class also proves that every skill id it names is embedded, since an unknown
    // one stops the program. The custom text is empty, so the tier footer is the last piece, which
    // the worker case below relies on.
    const std::string prompt = registry.RenderSystemPromptWithCEO(*c, "", "ceo-1");
    EXPECT_EQ(prompt.rfind("<character>\n  <class>" + id + "</class>\n", 0), 0u) << id;
    const InstructionSet pages = registry.DefaultInstructions(*c);
    for (const std::string* page : {&pages.agents, &pages.workflow, &pages.soul, &pages.heartbeat, &pages.tools}) {
      EXPECT_FALSE(page->empty()) << id;
    }
    EXPECT_NE(pages.soul.find("# " + c->label + " 의 정체성"), std::string::npos) << id;
    // Looks for the filled-in mode, so a placeholder left in the page would fail.
    EXPECT_NE(pages.tools.find("권한 모드: **" + c->permission_mode + "**"), std::string::npos) << id;
    switch (c->tier) {
      case Tier::kTop:
        // The pin opens both footer headings, so its absence shows there is no footer. It also
        // means that no skill or role text of a top-tier class may contain that emoji.
        EXPECT_EQ(prompt.find("📌"), std::string::npos) << id;
        break;
      case Tier::kExec:
        EXPECT_NE(prompt.find(exec_heading), std::string::npos) << id;
        // The id must have reached the footer, wrapped in backticks.
        EXPECT_NE(prompt.find("CEO 의 agent_id = `ceo-1`"), std::string::npos) << id;
        break;
      case Tier::kWorker: {
        const std::string footer = registry.ResponsibilityFooter(Tier::kWorker, "");
        // Without this the subtraction below would wrap around for a prompt shorter than the
        // footer, and substr would throw.
        ASSERT_GE(prompt.size(), footer.size()) << id;
        // Rendering strips trailing newlines, so this also needs the worker footer text to end
        // without one.
        EXPECT_EQ(prompt.substr(prompt.size() - footer.size()), footer) << id << " ends with the worker footer";
        break;
      }
    }
  }
  // An executive without a known CEO gets the look-up sentence instead.
  const std::string cto = registry.RenderSystemPrompt(*registry.Lookup("cto"), "");
  // The search text stops just before the id, so a CEO line with any id, even an empty one, would
  // be found.
  EXPECT_EQ(cto.find("CEO 의 agent_id = `"), std::string::npos);
  EXPECT_NE(cto.find("`list_agents`"), std::string::npos);

  // The CEO's prompt: its six skill blocks in class order, and no footer.
  const std::string ceo = registry.RenderSystemPrompt(*registry.Lookup("ceo"), "");
  size_t at = 0;
  for (const char* skill : {"ethos", "plan-ceo-review", "office-hours", "autoplan", "retro", "workflow-pull"}) {
    // Each search starts at the previous match, so a block that stands too early is not found and
    // the order is proved. The closing quote in the search text keeps an id from matching a longer
    // one that begins with it.
    const size_t next = ceo.find("<skill name=\"" + std::string(skill) + "\">", at);
    ASSERT_NE(next, std::string::npos) << skill;
    at = next;
  }
  EXPECT_EQ(ceo.find(worker_heading), std::string::npos);
  EXPECT_EQ(ceo.find(exec_heading), std::string::npos);
}

// ---- Skills -------------------------------------------------------------------------

struct SkillRow {
  // The file name without folder and extension, as the test builds the path from it.
  std::string_view id;
  size_t bytes;                         // the size the text is written to
  std::vector<std::string_view> needles;  // tools and numbers it must name
  std::vector<std::pair<std::string_view, int>> counted;  // heading marker -> numbered items under it
};

// Checks each skill text against its row and then that no skill was shipped without a row.
TEST(ShippedTexts, SkillsCoverTheirRows) {
  // Where a marker contains a number, the count beside it is the same number, so a heading that
  // promises nine items must be followed by nine.
  const std::vector<SkillRow> rows = {
      {"ethos", 668, {}, {}},
      {"exec-workflow", 2038,
       {"`create_issue`", "`list_agents`", "`dispatch_to_agent`", "`update_issue`", "`create_goal`",
        "`link_issue_to_goal`", "MEMORY.md"},
       {}},
      {"plan-ceo-review", 8593, {}, {{"(9개)", 9}, {"(18개)", 18}, {"(11개)", 11}}},
      {"office-hours", 8939, {}, {{"(5개)", 5}, {"(6개)", 6}}},
      {"autoplan", 4516, {}, {{"(6개)", 6}}},
      {"retro", 4564, {}, {{"(13단계)", 13}}},
      {"workflow-pull", 5683, {"`list_issues`", "`list_workflows`", "`create_workflow`"}, {}},
      {"design-review", 1909, {}, {}},
      {"tdd", 2031, {}, {}},
      {"verification", 1583, {}, {}},
      {"executing-plans", 1454, {}, {}},
      {"systematic-debugging", 2163, {"3"}, {}},
      {"qa-only", 2501,
       {"15/10/10/20/15/10/5/15", "— 15 %", "— 10 %", "— 20 %", "— 5 %"},
       {{"(8개)", 8}}},
      {"brainstorming", 1847, {}, {}},
      {"cso", 1536, {"OWASP Top 10", "STRIDE", "8/10", "2/10", "CI/CD"}, {}},
  };
  for (const SkillRow& row : rows) {
    base::Result<std::string_view> text = ShippedSkills().ReadFile("embedded/" + std::string(row.id) + ".md");
    // The text is dereferenced from here on, so a missing file ends the test.
    ASSERT_TRUE(text.ok()) << row.id;
    EXPECT_GT(HangulBytes(*text), 0u) << row.id;
    // Doubling the size avoids the rounding of a division. For 668 the least is 334 bytes; for the
    // odd 8593 it is 4297, since twice 4296 is only 8592.
    EXPECT_GE(text->size() * 2, row.bytes) << row.id << " is under half its size";
    for (std::string_view needle : row.needles) {
      EXPECT_NE(text->find(needle), std::string_view::npos) << row.id << " lacks " << needle;
    }
    for (const auto& [marker, count] : row.counted) {
      // A marker that no longer appears gives -1 and fails here too, so renaming a heading means
      // changing its row.
      EXPECT_EQ(NumberedItemsUnder(*text, marker), count) << row.id << " under " << marker;
    }
  }
  std::set<std::string> shipped;
  ASSERT_FALSE(ShippedSkills().Walk("embedded", [&](const base::EmbeddedFile& f) {
    shipped.insert(std::string(f.path));
    return base::Error();
  }));
  // The loop has already found a file for every row, so equal counts mean that no file is left
  // over.
  EXPECT_EQ(shipped.size(), rows.size()) << "every shipped skill has a row";
}

// ---- Persona library ------------------------------------------------------------------

struct FrontMatter {
  // True only when both the opening and the closing fence were found.
  bool present = false;
  // Names and values are trimmed but otherwise raw: quotes around a value stay part of it, and a
  // repeated name keeps its last value.
  std::map<std::string, std::string> keys;
  // The whole text when there is no opening fence, otherwise the lines after the closing one.
  std::string body;
};

// A small line-based reader, enough for flat "key: value" blocks. It reports no errors: a
// malformed block shows up as present being false or as a missing key.
FrontMatter ReadFrontMatter(std::string_view text) {
  FrontMatter out;
  std::vector<std::string_view> lines;
  // The condition includes the end position, so a text ending in a newline gives one more, empty
  // line and an empty text gives a single empty line. Setting at to one past the last newline or
  // the end is what finishes the loop.
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.empty() || base::TrimSpace(lines[0]) != "---") {
    out.body = std::string(text);
    return out;
  }
  size_t i = 1;
  for (; i < lines.size() && base::TrimSpace(lines[i]) != "---"; ++i) {
    const size_t colon = lines[i].find(':');
    // A line without a colon, or one that starts with it, has no name and is passed over. Only the
    // first colon splits, so "description: a: b" gives the value "a: b".
    if (colon == std::string_view::npos || colon == 0) continue;
    out.keys[std::string(base::TrimSpace(lines[i].substr(0, colon)))] =
        std::string(base::TrimSpace(lines[i].substr(colon + 1)));
  }
  // The loop reaches the end of the lines only when no closing fence was found. In that case the
  // body stays empty as well, although keys may hold what was read.
  out.present = i < lines.size();
  // The first increment steps over the closing fence. Every line gets a newline back, so the body
  // can end in one more than the file has.
  for (++i; i < lines.size(); ++i) out.body += std::string(lines[i]) + "\n";
  return out;
}

// Compares the folder layout and the ids with a fixed list, and checks each persona's front matter
// and length on the way.
TEST(ShippedTexts, PersonaLibraryHoldsTheListedIds) {
  // Department folder to class ids. The ids are what PersonaClassID makes of file name and folder,
  // not the bare file names, so a change to that function shows up here too.
  const std::map<std::string, std::set<std::string>> want = {
      {"academic", {"anthropologist", "geographer", "historian", "narratologist", "psychologist"}},
      {"design", {"brand_guardian", "image_prompt_engineer", "inclusive_visuals_specialist", "ui_designer",
                  "ux_architect", "ux_researcher", "visual_storyteller", "whimsy_injector"}},
      {"engineering",
       {"ai_data_remediation_engineer", "ai_engineer", "autonomous_optimization_architect", "backend_architect",
        "cms_developer", "code_reviewer", "codebase_onboarding_engineer", "data_engineer", "database_optimizer",
        "devops_automator", "email_intelligence_engineer", "embedded_firmware_engineer",
        "feishu_integration_developer", "filament_optimization_specialist", "frontend_developer",
        "git_workflow_master", "incident_response_commander", "minimal_change_engineer", "mobile_app_builder",
        "rapid_prototyper", "security_engineer", "senior_developer", "software_architect",
        "solidity_smart_contract_engineer", "sre", "technical_writer", "threat_detection_engineer",
        "voice_ai_integration_engineer", "wechat_mini_program_developer"}},
      {"finance", {"bookkeeper_controller", "financial_analyst", "fpa_analyst", "investment_researcher",
                   "tax_strategist"}},
      {"game-development",
       {"blender_addon_engineer", "game_audio_engineer", "game_designer", "godot_gameplay_scripter",
        "godot_multiplayer_engineer", "godot_shader_developer", "level_designer", "narrative_designer",
        "roblox_avatar_creator", "roblox_experience_designer", "roblox_systems_scripter", "technical_artist",
        "unity_architect", "unity_editor_tool_developer", "unity_multiplayer_engineer", "unity_shader_graph_artist",
        "unreal_multiplayer_architect", "unreal_systems_engineer", "unreal_technical_artist",
        "unreal_world_builder"}},
      {"marketing",
       {"agentic_search_optimizer", "ai_citation_strategist", "app_store_optimizer", "baidu_seo_specialist",
        "bilibili_content_strategist", "book_co_author", "carousel_growth_engine", "china_ecommerce_operator",
        "china_market_localization_strategist", "content_creator", "cross_border_ecommerce", "douyin_strategist",
        "growth_hacker", "instagram_curator", "kuaishou_strategist", "linkedin_content_creator",
        "livestream_commerce_coach", "podcast_strategist", "private_domain_operator", "reddit_community_builder",
        "seo_specialist", "short_video_editing_coach", "social_media_strategist", "tiktok_strategist",
        "twitter_engager", "video_optimization_specialist", "wechat_official_account", "weibo_strategist",
        "xiaohongshu_specialist", "zhihu_strategist"}},
      {"paid-media", {"auditor", "creative_strategist", "paid_social_strategist", "ppc_strategist",
                      "programmatic_buyer", "search_query_analyst", "tracking_specialist"}},
      {"product", {"behavioral_nudge_engine", "feedback_synthesizer", "manager", "sprint_prioritizer",
                   "trend_researcher"}},
      {"project-management", {"experiment_tracker", "jira_workflow_steward", "project_shepherd",
                              "studio_operations", "studio_producer", "project_manager_senior"}},
      {"sales", {"account_strategist", "coach", "deal_strategist", "discovery_coach", "engineer",
                 "outbound_strategist", "pipeline_analyst", "proposal_strategist"}},
      {"spatial-computing", {"macos_spatial_metal_engineer", "terminal_integration_specialist",
                             "visionos_spatial_engineer", "xr_cockpit_interaction_specialist",
                             "xr_immersive_developer", "xr_interface_architect"}},
      {"specialized",
       {"accounts_payable_agent", "agentic_identity_trust", "agents_orchestrator", "automation_governance_architect",
        "blockchain_security_auditor", "compliance_auditor", "corporate_training_designer", "customer_service",
        "data_consolidation_agent", "government_digital_presales_consultant", "healthcare_customer_service",
        "healthcare_marketing_compliance", "hospitality_guest_services", "hr_onboarding", "identity_graph_operator",
        "language_translator", "legal_billing_time_tracking", "legal_client_intake", "legal_document_review",
        "loan_officer_assistant", "lsp_index_engineer", "real_estate_buyer_seller", "recruitment_specialist",
        "report_distribution_agent", "retail_customer_returns", "sales_data_extraction_agent", "sales_outreach",
        "chief_of_staff", "civil_engineer", "cultural_intelligence_strategist", "developer_advocate",
        "document_generator", "french_consulting_market", "korean_business_navigator", "mcp_builder", "model_qa",
        "salesforce_architect", "workflow_architect", "study_abroad_advisor", "supply_chain_strategist",
        "zk_steward"}},
      {"strategy", {"EXECUTIVE_BRIEF", "QUICKSTART", "agent_activation_prompts", "handoff_templates",
                    "nexus_strategy", "phase_0_discovery", "phase_1_strategy", "phase_2_foundation", "phase_3_build",
                    "phase_4_hardening", "phase_5_launch", "phase_6_operate", "scenario_enterprise_feature",
                    "scenario_incident_response", "scenario_marketing_campaign", "scenario_startup_mvp"}},
      {"support", {"analytics_reporter", "executive_summary_generator", "finance_tracker",
                   "infrastructure_maintainer", "legal_compliance_checker", "support_responder"}},
      {"testing", {"accessibility_auditor", "api_tester", "evidence_collector", "performance_benchmarker",
                   "reality_checker", "test_results_analyzer", "tool_evaluator", "workflow_optimizer"}},
  };
  std::map<std::string, std::set<std::string>> got;
  ASSERT_FALSE(ShippedPersonas().Walk("agency", [&](const base::EmbeddedFile& f) {
    // agency/<department>/<file>.md
    std::string_view rest = f.path.substr(std::string_view("agency/").size());
    const size_t slash = rest.find('/');
    EXPECT_NE(slash, std::string_view::npos) << f.path;
    // The ASSERT macros return without a value and cannot be used in a lambda that returns an
    // Error. Hence the EXPECT above followed by an early return, which skips this file and lets
    // the walk go on.
    if (slash == std::string_view::npos) return base::Error();
    const std::string department(rest.substr(0, slash));
    const std::string_view file = rest.substr(slash + 1);
    EXPECT_TRUE(file.ends_with(".md")) << f.path;
    const std::string id = PersonaClassID(file, department);
    got[department].insert(id);

    const FrontMatter fm = ReadFrontMatter(f.data);
    // The strategy folder holds plain documents that must open with a top-level heading; files in
    // all other folders need front matter.
    if (department == "strategy") {
      EXPECT_FALSE(fm.present) << f.path << ": playbooks carry no front matter";
      EXPECT_EQ(f.data.rfind("# ", 0), 0u) << f.path;
    } else {
      EXPECT_TRUE(fm.present) << f.path;
      for (const char* key : {"name", "emoji", "description"}) {
        // The count is tested first because at() throws for a missing key, which would end the
        // whole test instead of naming the file.
        EXPECT_FALSE(fm.keys.count(key) == 0 || fm.keys.at(key).empty()) << f.path << " lacks " << key;
      }
      // A missing name was reported just above; this guard only keeps at() from throwing.
      if (fm.keys.count("name")) {
        EXPECT_GT(HangulBytes(fm.keys.at("name")), 0u) << f.path << ": the label is Korean";
      }
    }
    // Only Hangul bytes are counted, so 1024 takes at least 342 syllables, however much Latin text
    // stands beside them. For the strategy files the body is the whole text.
    EXPECT_GE(HangulBytes(fm.body), 1024u) << f.path << ": body under 1 KB of Korean";
    return base::Error();
  }));
  // Maps and sets are compared as a whole, so an added, lost or moved persona fails, and so does a
  // new folder.
  EXPECT_EQ(got, want);
  size_t total = 0;
  for (const auto& [department, ids] : got) total += ids.size();
  // One more than the 199 that start-up loads, because the id shared with a built-in class is
  // still in the library.
  EXPECT_EQ(total, 200u);
  std::vector<std::string> folders;
  for (const auto& [department, ids] : got) folders.push_back(department);
  // A sorted copy, since AllDepartments keeps its own order while the folder names come sorted out
  // of the map. Equality then means that every department has personas and every folder is a known
  // department.
  std::vector<std::string> departments(AllDepartments().begin(), AllDepartments().end());
  std::sort(departments.begin(), departments.end());
  EXPECT_EQ(folders, departments);
}

// ---- Team seed -------------------------------------------------------------------------------

TEST(ShippedTexts, TeamSeedHoldsTheThreeTemplates) {
  base::Result<base::OrderedJson> seed = base::ParseOrderedJson(TeamSeedText());
  ASSERT_TRUE(seed.ok()) << seed.error().Message();
  ASSERT_TRUE(seed->is_array());
  // The loop below indexes up to the third element, so a different size has to end the test here.
  ASSERT_EQ(seed->size(), 3u);
  struct MemberRow {
    // An empty class_id means that the member must not have a "class" key at all.
    std::string_view name, role, class_id;
  };
  const std::vector<std::pair<std::string_view, std::vector<MemberRow>>> want = {
      {"dev", {{"백엔드", "developer", ""}, {"프론트엔드", "developer", ""}, {"QA", "qa_engineer", "qa_engineer"},
               {"DevOps", "devops", ""}}},
      {"marketing", {{"콘텐츠 마케터", "marketer", ""}, {"퍼포먼스 마케터", "marketer", ""}, {"SEO", "marketer", ""},
                     {"카피라이터", "writer", ""}}},
      {"content", {{"기획자", "planner", ""}, {"라이터", "writer", ""}, {"편집자", "editor", ""}}},
  };
  // Runs parallel to want by index, so a template added there needs its name here at the same
  // place.
  const std::vector<std::string_view> names = {"개발부서", "마케팅", "콘텐츠"};
  for (size_t t = 0; t < want.size(); ++t) {
    const base::OrderedJson& tpl = (*seed)[t];
    // An absent key reads as "", which fails the comparison instead of throwing.
    EXPECT_EQ(tpl.value("id", ""), want[t].first);
    EXPECT_EQ(tpl.value("name", ""), names[t]);
    const base::OrderedJson& members = tpl["members"];
    // Checked before the inner loop, which uses the same index for the members and for the
    // expected rows.
    ASSERT_EQ(members.size(), want[t].second.size()) << want[t].first;
    for (size_t m = 0; m < members.size(); ++m) {
      const MemberRow& row = want[t].second[m];
      EXPECT_EQ(members[m].value("name", ""), row.name);
      EXPECT_EQ(members[m].value("role", ""), row.role);
      // Tests the key in both directions: it must be there when a class is expected and absent
      // otherwise, so an empty "class" value fails too.
      EXPECT_EQ(members[m].contains("class"), !row.class_id.empty()) << row.name;
      if (!row.class_id.empty()) {
        EXPECT_EQ(members[m].value("class", ""), row.class_id);
      }
      const std::string prompt = members[m].value("system_prompt", "");
      // Every member prompt must begin by addressing the agent directly and contain a formal
      // sentence ending somewhere after that.
      EXPECT_EQ(prompt.rfind("당신은 ", 0), 0u) << row.name;
      EXPECT_NE(prompt.find("입니다."), std::string::npos) << row.name;
      // Full stops stand in for sentences, so a dot inside a version or file name counts as one
      // more. Counting bytes is fine here, because no byte of a multi-byte UTF-8 character equals
      // an ASCII dot.
      const size_t sentences = std::count(prompt.begin(), prompt.end(), '.');
      EXPECT_TRUE(sentences >= 2 && sentences <= 4) << row.name << ": " << prompt;
    }
  }
}

}  // namespace
}  // namespace velmar::classes
