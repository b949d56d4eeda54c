#include "clirunner/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/drivers/codex/codex_driver.h"
#include "clirunner/drivers/gemini/gemini_driver.h"

namespace velmar::clirunner {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST(CLIDriver, SessionIDValidatorsTable) {
  const auto claude = claude::Driver::New();
  const auto codex = codex::Driver::New();
  const auto gemini = gemini::Driver::New();
  struct Case {
    const char* id;
    bool claude_and_codex;
    bool gemini;
  };
  const Case cases[] = {
      {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", true, true},
      {"0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", false, false},  // upper case
      {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5", false, false},   // 35 characters
      {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5bb", false, false},
      {"0f8e2a4c11b3d-4e5f-8a9b-0c1d2e3f4a5b", false, false},  // no dash at 8
      {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5g", false, false},  // g is no hex digit
      {"", false, false},
      {"latest", false, true},
      {"3", false, true},
      {"12", false, true},
      {"0", false, false},
      {"-1", false, false},
      {"1a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(claude->ValidateSessionID(c.id), c.claude_and_codex);
    EXPECT_EQ(codex->ValidateSessionID(c.id), c.claude_and_codex);
    EXPECT_EQ(gemini->ValidateSessionID(c.id), c.gemini);
  }
}

TEST(CLIDriver, MergeEnvDropsTheDatabaseAddressAndLetsEntriesWin) {
  ::setenv("DATABASE_URL", "postgres://velmar:secret@127.0.0.1/velmar", 1);
  ::setenv("VELMAR_TEST_INHERITED", "old", 1);
  const std::vector<std::string> plain = MergeEnv({});
  const std::vector<std::string> merged = MergeEnv({{"VELMAR_TEST_INHERITED", "new"}, {"EXTRA", "1"}});
  ::unsetenv("DATABASE_URL");
  ::unsetenv("VELMAR_TEST_INHERITED");
  for (const auto* env : {&plain, &merged}) {
    EXPECT_THAT(*env, Not(Contains(::testing::StartsWith("DATABASE_URL="))));
    EXPECT_THAT(*env, Contains(::testing::StartsWith("PATH=")));
  }
  EXPECT_THAT(plain, Contains("VELMAR_TEST_INHERITED=old"));
  EXPECT_THAT(merged, Contains("VELMAR_TEST_INHERITED=new"));
  EXPECT_THAT(merged, Not(Contains("VELMAR_TEST_INHERITED=old")));
  EXPECT_THAT(merged, Contains("EXTRA=1"));
}

TEST(CLIDriver, ComposeInstructionsReadsThroughTheGivenReader) {
  int reads = 0;
  const ReadFileFunc reader = [&](const std::string& path) -> base::Result<std::string> {
    ++reads;
    if (path == "/body.md") return std::string("\n  body  \n");
    if (path == "/blank.md") return std::string("\t\n");
    return base::Error::New("open " + path + ": no such file or directory");
  };
  EXPECT_EQ(ComposeInstructions("  prompt ", "/body.md", reader), "prompt\n\nbody");
  EXPECT_EQ(ComposeInstructions("", "/body.md", reader), "body");
  EXPECT_EQ(ComposeInstructions("prompt", "/blank.md", reader), "prompt");
  EXPECT_EQ(ComposeInstructions("prompt", "/missing.md", reader), "prompt");
  EXPECT_EQ(ComposeInstructions(" ", "", reader), "");
  EXPECT_EQ(reads, 4);
}

}  // namespace
}  // namespace velmar::clirunner
