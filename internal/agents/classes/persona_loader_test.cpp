/*
 * Covers the persona id rules and the whole load, from embedded files to registered classes and
 * log lines. One load test uses the fixture library on top of the built-in classes; the other
 * builds its files in memory to reach the line limit exactly. Both capture stderr, the default log
 * of LoadPersonas, and compare the complete output, so an extra or reordered message fails them.
 */
#include "agents/classes/persona_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/classes/builtin_classes.h"
#include "agents/classes/classes_test_fixture.h"
#include "testsupport/testsupport.h"

namespace velmar::classes {
namespace {

using testing::FixtureRegistry;

TEST(PersonaClassID, NormalisesFileNames) {
  struct Case {
    const char* file;
    const char* department;
    const char* want;
  };
  // Only one prefix is cut, so "support-support-responder" keeps its second "support".
  // "project-manager-senior" does not start with "project-management-" and stays whole, and
  // "design" has no dash after it to match.
  const Case cases[] = {
      {"engineering-frontend-developer.md", "engineering", "frontend_developer"},
      {"support-support-responder.md", "support", "support_responder"},
      {"project-manager-senior.md", "project-management", "project_manager_senior"},
      {"EXECUTIVE-BRIEF.md", "strategy", "EXECUTIVE_BRIEF"},
      {"design.md", "design", "design"},
  };
  for (const Case& c : cases) EXPECT_EQ(PersonaClassID(c.file, c.department), c.want) << c.file;
}

// The fixture library: a persona with front matter, a playbook without, quoted
// values, an empty name, unclosed front matter, a built-in id, an empty file
// and a file that is not Markdown.
TEST(LoadPersonas, FixtureLibraryEdgeCases) {
  auto registry = FixtureRegistry();
  // The built-ins must be registered first, so that the persona file with a built-in id finds it
  // taken and is skipped.
  RegisterBuiltins(*registry);
  testsupport::StderrCapture capture;
  PersonaLoadResult result = LoadPersonas(*registry, testing::FixtureTree(), "testdata/agency");
  // The file that is not Markdown leaves no trace here: it is neither an error nor a skip.
  EXPECT_EQ(capture.Take(),
            "agency: testdata/agency/engineering/empty.md: frontmatter: empty file\n"
            "agency: loaded 5 classes, skipped 1 (id conflict with hand-curated)\n");
  // The five are ui_designer, PLAYBOOK_ALPHA, content_creator, support_responder and api_tester.
  EXPECT_EQ(result.loaded, 5);
  EXPECT_EQ(result.skipped, 1);

  const std::vector<std::string> read_only_tools = {"read_file", "write_file", "edit_file", "glob_search",
                                                    "grep_search"};
  const CharacterClass* ui = registry->Lookup("ui_designer");
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->label, "UI Designer");
  EXPECT_EQ(ui->emoji, "🎨");
  EXPECT_EQ(ui->description, "Designs calm interfaces");
  EXPECT_EQ(ui->tier, Tier::kWorker);
  EXPECT_EQ(ui->department, "design");
  EXPECT_EQ(ui->baseline_skills, std::vector<std::string>{"ethos"});
  EXPECT_TRUE(ui->primary_skills.empty());
  // Trimming touches only the ends of the body; the blank line in the middle stays.
  EXPECT_EQ(ui->prompt_template, "# UI Designer\n\nBody text.");
  EXPECT_EQ(ui->default_tools, read_only_tools);
  EXPECT_EQ(ui->permission_mode, "workspace-write");
  // The design department and the "ui" keyword both give figma, which must appear once.
  EXPECT_EQ(ui->allowed_mcp_servers, std::vector<std::string>{"figma"});

  const CharacterClass* playbook = registry->Lookup("PLAYBOOK_ALPHA");
  ASSERT_NE(playbook, nullptr);
  EXPECT_EQ(playbook->label, "PLAYBOOK_ALPHA");
  EXPECT_EQ(playbook->emoji, "");
  EXPECT_EQ(playbook->description, "");
  EXPECT_EQ(playbook->prompt_template, "# Playbook Alpha\n\nStep one.");
  // "readonly" together with notion is what the strategy department gives; the id holds none of
  // the keywords.
  EXPECT_EQ(playbook->permission_mode, "readonly");
  EXPECT_EQ(playbook->allowed_mcp_servers, std::vector<std::string>{"notion"});

  const CharacterClass* quoted = registry->Lookup("content_creator");
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(quoted->label, "콘텐츠 크리에이터");
  EXPECT_EQ(quoted->emoji, "✍️");
  // Both layers of quotes are gone, as the parser strips runs of quotes and not single pairs.
  EXPECT_EQ(quoted->description, "quoted twice");
  EXPECT_EQ(quoted->prompt_template, "Writes.");

  const CharacterClass* responder = registry->Lookup("support_responder");
  ASSERT_NE(responder, nullptr);
  EXPECT_EQ(responder->label, "support_responder");  // the later, empty name wins
  EXPECT_EQ(responder->prompt_template, "Answers.");
  EXPECT_EQ(responder->allowed_mcp_servers, (std::vector<std::string>{"slack", "gmail"}));

  const CharacterClass* unclosed = registry->Lookup("api_tester");
  ASSERT_NE(unclosed, nullptr);
  EXPECT_EQ(unclosed->label, "API Tester");
  EXPECT_EQ(unclosed->description, "late key");
  // With no closing "---" the rest of the file was read as header lines, so there is no body to
  // use as a prompt.
  EXPECT_EQ(unclosed->prompt_template, "");
  // Testing is the one department that pairs "readonly" with the shell tool, checked here by the
  // first tool.
  EXPECT_EQ(unclosed->permission_mode, "readonly");
  EXPECT_EQ(unclosed->default_tools.front(), "bash");

  const CharacterClass* builtin = registry->Lookup("security_engineer");
  ASSERT_NE(builtin, nullptr);
  // The label is still the built-in one, so the skipped file did not replace the class.
  EXPECT_EQ(builtin->label, "보안 엔지니어");
  EXPECT_EQ(registry->Lookup("empty"), nullptr);
  EXPECT_EQ(registry->Lookup("notes"), nullptr);
  EXPECT_EQ(registry->size(), 12u + 5u);
}

// Line limits, a later file with an id already taken by an earlier one, and
// a library folder that is not there.
TEST(LoadPersonas, LongLinesRepeatedIdsAndMissingFolder) {
  // Exactly 2^20 bytes, the shortest line the reader refuses.
  const std::string limit(size_t{1} << 20, 'x');
  // One byte less, the longest line it accepts.
  const std::string longest(limit.size() - 1, 'y');
  // The long line comes after a closed header and a good body line, yet the whole file must fail,
  // "ok" included.
  const std::string fm_long = "---\nname: Long\n---\nok\n" + limit + "\nlost\n";
  // The limit counts a "\r" before the line break.
  const std::string fm_longest = "---\r\nname: Longest\r\n---\r\n" + longest + "\n";
  // The "\r" brings the 1048575 bytes up to the limit, so this file fails although the same text
  // before a plain "\n" loads.
  const std::string fm_longest_cr = "---\nname: Long CR\n---\n" + longest + "\r\n";
  // Without front matter the long line merely ends the body: "kept" survives and "lost" is not
  // reached.
  const std::string plain_long = "kept\r\n" + limit + "\nlost\n";
  // The first line is read before the form of the file is known, so this is an error even without
  // front matter.
  const std::string first_line_long = limit;
  // The first two files both give the id "x", one of them through the cut "design-" prefix.
  const std::vector<base::EmbeddedFile> files = {
      {"lib/design/design-x.md", "---\nname: First\n---\n"},
      {"lib/design/x.md", "---\nname: Second\n---\n"},
      {"lib/engineering/a-fm-long.md", fm_long},
      {"lib/engineering/b-fm-longest.md", fm_longest},
      {"lib/engineering/b-fm-longest-cr.md", fm_longest_cr},
      {"lib/engineering/c-plain-long.md", plain_long},
      {"lib/engineering/d-first-line.md", first_line_long},
  };
  base::EmbeddedTree tree(files);
  // No built-ins are registered by this test, so the one skip it expects comes from the repeated
  // "x".
  auto registry = FixtureRegistry();
  testsupport::StderrCapture capture;
  PersonaLoadResult result = LoadPersonas(*registry, tree, "lib");
  EXPECT_EQ(capture.Take(),
            "agency: lib/engineering/a-fm-long.md: frontmatter: line longer than 1 MiB\n"
            "agency: lib/engineering/b-fm-longest-cr.md: frontmatter: line longer than 1 MiB\n"
            "agency: lib/engineering/d-first-line.md: frontmatter: line longer than 1 MiB\n"
            "agency: loaded 3 classes, skipped 1 (id conflict with hand-curated)\n");
  EXPECT_EQ(result.loaded, 3);
  EXPECT_EQ(result.skipped, 1);
  // The file met first keeps the id; the second is skipped and does not overwrite the label.
  EXPECT_EQ(registry->Lookup("x")->label, "First");
  EXPECT_EQ(registry->Lookup("b_fm_longest")->label, "Longest");
  EXPECT_EQ(registry->Lookup("b_fm_longest")->prompt_template, longest);
  EXPECT_EQ(registry->Lookup("c_plain_long")->prompt_template, "kept");

  testsupport::StderrCapture missing_capture;
  PersonaLoadResult missing = LoadPersonas(*registry, tree, "nowhere");
  // The error of the walk carries no file prefix, and with both counts at zero no summary line
  // follows it.
  EXPECT_EQ(missing_capture.Take(), "agency: open nowhere: file does not exist\n");
  EXPECT_EQ(missing.loaded + missing.skipped, 0);
}

}  // namespace
}  // namespace velmar::classes
