/*
 * Checks prompt rendering, registration and lookup, the executive test, the instruction pages, the
 * built-in rows and the loading of class texts. The tests get their registry from FixtureRegistry,
 * so the expected strings follow fixture prose and not the product's. Rendering tests build
 * classes with MakeClass and pass them straight to the renderer, without registering them.
 * Expected prompts and pages are written out in full and compared as whole strings, so a changed
 * space or newline in the format fails here.
 */
#include "agents/classes/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/classes/builtin_classes.h"
#include "agents/classes/classes_test_fixture.h"

namespace velmar::classes {
namespace {

using testing::FixtureRegistry;
using testing::MakeClass;

// The spaces around "as stored" are deliberate: the character block does not trim the description.
// No newline follows the closing tag, because rendering strips trailing newlines.
const char* const kCharacterTop =
    "<character>\n"
    "  <class>boss</class>\n"
    "  <label>👑 Boss</label>\n"
    "  <tier>top</tier>\n"
    "  <description> as stored </description>\n"
    "</character>";

// The fixture's executive footer up to its CEO line. The cases add that line, with its three-space
// indent, and the third numbered item themselves.
const char* const kExecFooterHead =
    "📌 워커 위임 도구 선택 가이드\n"
    "delegate_task 를 쓴다.\n"
    "\n"
    "📌 절대 규칙 — 작업 완료 후 필수 수행 절차\n"
    "1. update_issue\n"
    "2. dispatch_to_agent 로 보고\n";

// Three classes, one for each tier, cover which pieces appear, their order and the single blank
// line between them.
TEST(RenderSystemPrompt, PiecesInOrder) {
  CharacterClass top = MakeClass("boss", "Boss", "👑", Tier::kTop, " as stored ");
  CharacterClass exec = MakeClass("cxo", "CXO", "⚙", Tier::kExec, "d");
  exec.baseline_skills = {"ethos"};
  // The newlines and spaces around the role must be gone in the prompt, where exec_head expects
  // plain "exec role".
  exec.prompt_template = "\n  exec role  \n";
  // An empty emoji still leaves its separating space, so the expected label is " W".
  CharacterClass worker = MakeClass("w", "W", "", Tier::kWorker, "d");
  worker.baseline_skills = {"ethos"};
  worker.primary_skills = {"tdd", "verification"};
  worker.secondary_skills = {"systematic-debugging"};

  const std::string exec_head =
      "<character>\n  <class>cxo</class>\n  <label>⚙ CXO</label>\n  <tier>exec</tier>\n"
      "  <description>d</description>\n</character>\n\n"
      "<skill name=\"ethos\">\nethos 절차.\n</skill>\n\n"
      "exec role\n\n" +
      std::string(kExecFooterHead);
  struct Case {
    const char* name;
    const CharacterClass* c;
    std::string custom;
    std::string ceo_id;
    std::string want;
  };
  // The top-tier class has no skills, role or footer, so its three cases isolate the custom block.
  // The worker case passes ceo-42 although its footer has no place for an id, and the id must not
  // show up in the result.
  const Case cases[] = {
      {"top tier without skills ends at the character block", &top, "", "", kCharacterTop},
      {"blank custom text adds no block", &top, " \n\t \n", "", kCharacterTop},
      {"custom text is trimmed and wrapped last", &top, "\n  직접 쓴 지시  \n", "",
       std::string(kCharacterTop) + "\n\n<custom_instructions>\n직접 쓴 지시\n</custom_instructions>"},
      {"exec footer carries the CEO id", &exec, "", "ceo-42",
       exec_head + "   CEO 의 agent_id = `ceo-42`\n3. 보고 내용"},
      {"exec footer without a CEO id has the look-up sentence", &exec, "", "",
       exec_head + "   list_agents 로 class \"ceo\" 를 찾으세요.\n3. 보고 내용"},
      {"worker: skills baseline, primary, secondary, then footer and custom", &worker, "x", "ceo-42",
       "<character>\n  <class>w</class>\n  <label> W</label>\n  <tier>worker</tier>\n"
       "  <description>d</description>\n</character>\n\n"
       "<skill name=\"ethos\">\nethos 절차.\n</skill>\n\n"
       "<skill name=\"tdd\">\ntdd 절차.\n</skill>\n\n"
       "<skill name=\"verification\">\nverification 절차.\n</skill>\n\n"
       "<skill name=\"systematic-debugging\">\nsystematic-debugging 절차.\n</skill>\n\n"
       "📌 절대 규칙 — 작업 완료 후 필수 수행 절차\n1. write_file\n2. update_issue\n\n"
       "<custom_instructions>\nx\n</custom_instructions>"},
  };
  auto registry = FixtureRegistry();
  for (const Case& c : cases) {
    EXPECT_EQ(registry->RenderSystemPromptWithCEO(*c.c, c.custom, c.ceo_id), c.want) << c.name;
    // The short form must equal the long one with an empty id, so each case without an id checks
    // both.
    if (c.ceo_id.empty()) {
      EXPECT_EQ(registry->RenderSystemPrompt(*c.c, c.custom), c.want) << c.name;
    }
  }
  // An id does not give the top tier a footer.
  EXPECT_EQ(registry->ResponsibilityFooter(Tier::kTop, "ceo-42"), "");
}

// EXPECT_DEATH runs the call in a child process and matches the message against its stderr, so the
// test program itself goes on.
TEST(RenderSystemPromptDeathTest, SkillThatIsNotEmbeddedStops) {
  auto registry = FixtureRegistry();
  CharacterClass c = MakeClass("x", "X", "", Tier::kWorker, "");
  c.primary_skills = {"no-such-skill"};
  EXPECT_DEATH(registry->RenderSystemPrompt(c, ""), "skills: \"no-such-skill\" not found");
}

TEST(Registry, LookupIsExactAndIDsAreInByteOrder) {
  auto registry = FixtureRegistry();
  // Registered out of order on purpose. In byte order upper case comes first, then the underscore,
  // then lower case (0x5A, 0x5F, 0x61), hence "Zeta", "_x", "ceo" below.
  for (const char* id : {"developer", "cmo", "cfo", "cto", "Zeta", "_x", "ceo"}) {
    registry->Register(MakeClass(id, id, "", Tier::kWorker, ""));
  }
  EXPECT_EQ(registry->IDs(), (std::vector<std::string>{"Zeta", "_x", "ceo", "cfo", "cmo", "cto", "developer"}));
  ASSERT_NE(registry->Lookup("cto"), nullptr);
  EXPECT_EQ(registry->Lookup("cto")->label, "cto");
  // Ids that differ only in case are different ids, and the empty id simply finds nothing.
  EXPECT_EQ(registry->Lookup("CTO"), nullptr);
  EXPECT_EQ(registry->Lookup("zeta"), nullptr);
  EXPECT_EQ(registry->Lookup(""), nullptr);
}

TEST(RegistryDeathTest, DuplicateRegistrationStops) {
  auto registry = FixtureRegistry();
  // The first registration stands outside EXPECT_DEATH, so only the second one can be what stops
  // the program.
  registry->Register(MakeClass("cto", "", "", Tier::kExec, ""));
  EXPECT_DEATH(registry->Register(MakeClass("cto", "", "", Tier::kExec, "")),
               "classes: duplicate registration: \"cto\"");
}

// Matching ignores case but does not trim: "CTO" is an executive, "cto " with a trailing space is
// not.
TEST(IsExecutive, LowerCasedIdInTheSet) {
  struct Case {
    const char* id;
    bool want;
  };
  const Case cases[] =
      {
          {"ceo", true},   {"CTO", true}, {"Velmar_Master", true}, {"cpo", true},
          {"coo", true},   {"cmo", true}, {"cfo", true},           {"developer", false},
          {"cto ", false}, {"", false},   {"c\xc4\xb0o", false},  // U+0130 lowers to "i": "cio" is no executive
      };
  for (const Case& c : cases) EXPECT_EQ(IsExecutive(c.id), c.want) << c.id;
  // Lower-casing goes by code point, not by ASCII byte: U+0130 gives "i", the Kelvin sign U+212A
  // gives "k", U+00C4 gives U+00E4, and the stray byte 0xFF becomes U+FFFD.
  EXPECT_EQ(detail::LowerCaseID("\xc4\xb0\xe2\x84\xaa\xc3\x84X\xff"), "ik\xc3\xa4x\xef\xbf\xbd");
}

// Compares whole pages for an executive with a role and no department, a worker with a department
// and no role, and a copy of that worker with overrides.
TEST(DefaultInstructions, GeneratedPagesAndOverrides) {
  // The spaces around the description and the role must be trimmed in the pages.
  CharacterClass exec = MakeClass("cxo", "CXO", "⚙", Tier::kExec, " 설명 ");
  exec.prompt_template = " 규칙 ";
  exec.permission_mode = "workspace-write";
  CharacterClass worker = MakeClass("w", "W", "🛠", Tier::kWorker, "d");
  worker.department = "engineering";
  worker.permission_mode = "readonly";
  // Copied before any override is set, so a page of this class that is not overridden must equal
  // the worker's.
  CharacterClass overridden = worker;
  overridden.instructions.soul = " word ";
  overridden.instructions.tools = " \n ";  // blank: no override
  overridden.instructions.agents = "\n# 직접 쓴 AGENTS\n";
  CharacterClass top = MakeClass("t", "T", "👑", Tier::kTop, "d");

  auto registry = FixtureRegistry();
  const InstructionSet e = registry->DefaultInstructions(exec);
  EXPECT_EQ(e.agents, "# ⚙ CXO\n\n설명\n\n## 역할 규칙\n\n규칙\n");
  EXPECT_EQ(e.workflow, "# 워크플로우 — ⚙ CXO\n\n설명\n\n## 책임 / 룰\n\n규칙\n");
  EXPECT_EQ(e.soul, "# CXO 의 정체성\n\n티어: exec\n부서: (소속 없음 — freelancer)\n\n## 가치\n\n정직.\n");
  EXPECT_EQ(e.heartbeat, "# 하트비트 exec\n");
  EXPECT_EQ(e.tools, "# 도구 사용\n\n권한 모드: **workspace-write**\n");

  const InstructionSet w = registry->DefaultInstructions(worker);
  // Without a role text the page ends after the description, with no empty role section.
  EXPECT_EQ(w.agents, "# 🛠 W\n\nd\n");
  EXPECT_EQ(w.workflow, "# 워크플로우 — 🛠 W\n\nd\n");
  EXPECT_EQ(w.soul, "# W 의 정체성\n\n티어: worker\n부서: engineering\n\n## 가치\n\n정직.\n");
  EXPECT_EQ(w.heartbeat, "# 하트비트 worker\n");
  EXPECT_EQ(w.tools, "# 도구 사용\n\n권한 모드: **readonly**\n");

  const InstructionSet o = registry->DefaultInstructions(overridden);
  // Overrides come back trimmed, without the closing newline of the generated pages.
  EXPECT_EQ(o.soul, "word");
  EXPECT_EQ(o.agents, "# 직접 쓴 AGENTS");
  EXPECT_EQ(o.tools, w.tools);
  EXPECT_EQ(o.workflow, w.workflow);

  EXPECT_EQ(registry->DefaultInstructions(top).heartbeat, "# 하트비트 top\n");
}

// The built-in rows take their prose from the texts, every one of their
// skills is among the fifteen, and each renders.
TEST(BuiltinClasses, RegisterWithTheirTextsAndRender) {
  auto registry = FixtureRegistry();
  // Fills a fresh registry, so the list below is the complete set of built-in ids, in byte order.
  RegisterBuiltins(*registry);
  EXPECT_EQ(registry->IDs(),
            (std::vector<std::string>{"ceo", "cfo", "cmo", "coo", "cpo", "cto", "designer", "developer", "qa_engineer",
                                      "researcher", "security_engineer", "velmar_master"}));
  const CharacterClass* cto = registry->Lookup("cto");
  ASSERT_NE(cto, nullptr);
  EXPECT_EQ(cto->description, "cto 설명.");
  EXPECT_EQ(cto->prompt_template, "cto 역할 규칙.");
  // A class may have no role text; the prompt then goes from the skills straight to the footer.
  EXPECT_EQ(registry->Lookup("designer")->prompt_template, "");
  EXPECT_EQ(registry->Lookup("coo")->emoji, "\u2699");  // without a variation selector
  for (const std::string& id : registry->IDs()) {
    const CharacterClass* c = registry->Lookup(id);
    EXPECT_EQ(c->baseline_skills, std::vector<std::string>{"ethos"}) << id;
    const std::string prompt = registry->RenderSystemPrompt(*c, "");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(prompt.rfind("<character>\n  <class>" + id + "</class>\n", 0), 0u) << id;
  }
  const std::string ceo = registry->RenderSystemPrompt(*registry->Lookup("ceo"), "");
  EXPECT_EQ(ceo.find("📌"), std::string::npos) << "the top tier has no footer";
  size_t at = 0;
  for (const char* skill : {"ethos", "plan-ceo-review", "office-hours", "autoplan", "retro", "workflow-pull"}) {
    const size_t next = ceo.find("<skill name=\"" + std::string(skill) + "\">");
    ASSERT_NE(next, std::string::npos) << skill;
    // Each first occurrence must lie at or after the one before it, which proves the order of the
    // blocks and not just their presence.
    EXPECT_GE(next, at) << skill;
    at = next;
  }
}

// A failed load must name every problem of its kind in one message, and the exact text is
// compared.
TEST(ClassTexts, MissingEmptyAndMalformedTextsAreNamed) {
  std::vector<base::EmbeddedFile> files;
  testing::FixtureTree().Walk("testdata/texts", [&](const base::EmbeddedFile& f) {
    files.push_back(f);
    return base::Error();
  });
  // Replacing a file takes both arguments: its path in drop and the new version in extra.
  auto without = [&](std::vector<std::string_view> drop, std::vector<base::EmbeddedFile> extra) {
    std::vector<base::EmbeddedFile> out;
    for (const base::EmbeddedFile& f : files) {
      if (std::find(drop.begin(), drop.end(), f.path) == drop.end()) out.push_back(f);
    }
    for (const base::EmbeddedFile& f : extra) out.push_back(f);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<base::EmbeddedFile> files;
    std::string want;  // "" for success
  };
  // A file holding only whitespace counts as missing, like one that is not there. The placeholder
  // case covers both ways to break "once": none in the executive footer, two in the tools text.
  const Case cases[] = {
      {"complete", files, ""},
      {"missing and blank",
       without({"testdata/texts/cto.template.md", "testdata/texts/soul.md"}, {{"testdata/texts/soul.md", " \n\n"}}),
       "classes: texts: missing or empty: testdata/texts/cto.template.md, testdata/texts/soul.md"},
      {"placeholders",
       without({"testdata/texts/footer_exec.md", "testdata/texts/tools.md"},
               {{"testdata/texts/footer_exec.md", "no line"},
                {"testdata/texts/tools.md", "{permission_mode} {permission_mode}"}}),
       "classes: texts: testdata/texts/footer_exec.md must hold {ceo_line} once; testdata/texts/tools.md must hold "
       "{permission_mode} once"},
      {"empty tree",
       {},
       "classes: texts: missing or empty: testdata/texts/ceo.description.md, testdata/texts/cfo.description.md, "
       "testdata/texts/cmo.description.md, testdata/texts/coo.description.md, testdata/texts/cpo.description.md, "
       "testdata/texts/cto.description.md, testdata/texts/designer.description.md, "
       "testdata/texts/developer.description.md, testdata/texts/velmar_master.description.md, "
       "testdata/texts/qa_engineer.description.md, testdata/texts/researcher.description.md, "
       "testdata/texts/security_engineer.description.md, testdata/texts/ceo.template.md, "
       "testdata/texts/cfo.template.md, testdata/texts/cmo.template.md, testdata/texts/coo.template.md, "
       "testdata/texts/cpo.template.md, testdata/texts/cto.template.md, testdata/texts/velmar_master.template.md, "
       "testdata/texts/footer_exec.md, testdata/texts/footer_exec_ceo_lookup.md, testdata/texts/footer_worker.md, "
       "testdata/texts/soul.md, testdata/texts/heartbeat_top.md, testdata/texts/heartbeat_exec.md, "
       "testdata/texts/heartbeat_worker.md, testdata/texts/tools.md"},
  };
  for (const Case& c : cases) {
    base::EmbeddedTree tree(c.files);
    base::Result<ClassTexts> texts = ClassTexts::Load(tree, "testdata/texts");
    if (c.want.empty()) {
      ASSERT_TRUE(texts.ok()) << c.name << ": " << texts.error().Message();
      EXPECT_EQ(texts->footer_exec_ceo_lookup, "list_agents 로 class \"ceo\" 를 찾으세요.");
      // Twelve classes have a description but only seven a template: the five that appear in the
      // empty-tree list without a template are the workers.
      EXPECT_EQ(texts->descriptions.size(), 12u);
      EXPECT_EQ(texts->templates.size(), 7u);
    } else {
      ASSERT_FALSE(texts.ok()) << c.name;
      EXPECT_EQ(texts.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmar::classes
