/*
 * Runs Extract against the real file system and checks what lands on disk. One test makes two
 * extractions and follows them through modes, manual text and clean-up, to show that neither
 * touches the other; the second points TMPDIR at a missing folder and checks the error prefix.
 */
#include "clirunner/skills/skill_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"

namespace velmar::clirunner::skills {
namespace {

// lstat reports a symbolic link itself, not its target; the mask drops the file type and keeps the
// permission, set-id and sticky bits.
mode_t SkillMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SkillExtract, TwoExtractionsAreIndependentAndPrivate) {
  auto first = Extract();
  auto second = Extract();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  ASSERT_NE(first->folder, second->folder);
  EXPECT_NE(std::filesystem::path(first->folder).filename().string().find("velmar-cli-skills-"), std::string::npos);
  for (const char* rel : {"/.claude", "/.claude/skills", "/.claude/skills/velmar"}) {
    EXPECT_EQ(SkillMode(first->folder + rel), 0700u) << rel;
  }
  const std::string skill = first->folder + "/.claude/skills/velmar/SKILL.md";
  EXPECT_EQ(SkillMode(skill), 0600u);
  std::string text = base::ReadFile(skill).value();
  // rfind from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind("---\nname: velmar\n", 0), 0u);
  for (const char* needle : {"VELMAR_API_URL", "VELMAR_AGENT_ID", "VELMAR_WORKSPACE", "VELMAR_USER_CHAT_ID",
                             "daemon.token", "Authorization: Bearer", "/v1/agents/{id}/turn", "GET /healthz"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }

  first->cleanup();
  EXPECT_FALSE(std::filesystem::exists(first->folder));
  EXPECT_TRUE(std::filesystem::exists(second->folder + "/.claude/skills/velmar/SKILL.md"));
  first->cleanup();  // a second call is harmless
  second->cleanup();
  EXPECT_FALSE(std::filesystem::exists(second->folder));
}

TEST(SkillExtract, UnwritableTempFolderFailsCleanly) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/nonexistent/velmar-tmp", 1);
  // The result is kept and checked only after TMPDIR is restored, as a failed ASSERT would leave
  // the test early.
  auto got = Extract();
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("clirunner/skills: mkdir tmp: ", 0), 0u) << got.error().Message();
}

}  // namespace
}  // namespace velmar::clirunner::skills
