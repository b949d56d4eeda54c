/*
 * Sets up real instruction files in a temporary workspace, then resolves the prompt for agents
 * that differ in id, mode, root and workspace. The stored prompt is the word "stored" throughout,
 * so a result shows at once whether the files or the fallback supplied it.
 */
#include "agents/system_prompt.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/instructions/instructions.h"
#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::agents {
namespace {

using testsupport::TempDir;

TEST(ResolveSystemPromptTest, ComposedFilesReplaceTheStoredPromptOnlyWhenTheyCanBeReadAndHoldText) {
  TempDir tmp;
  const std::string ws = tmp.Join("ws");
  const instructions::Manager m(ws);
  instructions::InstructionSet set;
  set.soul = " be kind ";
  // These calls return an error that tests true on failure, so ASSERT_FALSE means the setup step
  // worked.
  ASSERT_FALSE(m.Write("filled", instructions::kModeManaged, "", set));
  ASSERT_FALSE(m.Init("blank", instructions::kModeManaged, "", {}));  // five empty files
  ASSERT_FALSE(m.Write("ext", instructions::kModeExternal, tmp.Join("user-folder"), set));
  ASSERT_FALSE(m.Write("linked", instructions::kModeManaged, "", set));
  // The file is written normally first, so its folder exists, and is then swapped for a link. The
  // target is readable and holds text, so getting "stored" means the link was refused, not that
  // its target was missing or empty.
  ASSERT_EQ(::unlink((ws + "/.velmar/agents/linked/SOUL.md").c_str()), 0);
  ASSERT_FALSE(base::WriteFileAtomic(tmp.Join("soul-elsewhere.md"), "followed"));
  ASSERT_EQ(::symlink(tmp.Join("soul-elsewhere.md").c_str(), (ws + "/.velmar/agents/linked/SOUL.md").c_str()), 0);

  // The text was written as " be kind "; composing trims it and wraps it in its section tag.
  const std::string composed = "<soul>\nbe kind\n</soul>";
  struct Case {
    std::string name;
    std::string id;
    std::string mode;
    std::string root;
    std::string workspace;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"managed files with text", "filled", "managed", "", ws, composed},
      {"no mode: stored prompt even with files", "filled", "", "", ws, "stored"},
      {"no workspace", "filled", "managed", "", "", "stored"},
      {"all five files empty", "blank", "managed", "", ws, "stored"},
      {"no files at all", "nobody", "managed", "", ws, "stored"},
      {"unknown mode", "filled", "Managed", "", ws, "stored"},
      {"external folder", "ext", "external", tmp.Join("user-folder"), ws, composed},
      {"external with a relative root", "ext", "external", "user-folder", ws, "stored"},
      {"managed file behind a link is not read", "linked", "managed", "", ws, "stored"},
  };
  for (const Case& c : cases) {
    Agent a;
    a.id = c.id;
    a.system_prompt = "stored";
    a.instructions_mode = c.mode;
    a.instructions_root = c.root;
    EXPECT_EQ(ResolveSystemPrompt(a, c.workspace), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmar::agents
