#include "tools/files/safety_guard.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

#include "base/json.h"
#include "testsupport/testsupport.h"
#include "tools/files/file_tools.h"

namespace velmar::tools {
namespace {

namespace fs = std::filesystem;

// A working folder and a home folder of its own for each test.
class SafetyGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    const char* home = std::getenv("HOME");
    old_home_ = home ? home : "";
    work_ = tmp_.Join("work");
    home_ = tmp_.Join("home");
    fs::create_directories(work_);
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(work_ + "/internal/runtime");
    ::setenv("HOME", home_.c_str(), 1);
    fs::current_path(work_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  std::string W(const std::string& rel) const { return work_ + "/" + rel; }

  testsupport::TempDir tmp_;
  fs::path old_cwd_;
  std::string old_home_, work_, home_;
};

std::string SecretText(const std::string& path) {
  return "protected path \"" + path + "\" is a secret/auth file and cannot be accessed by this tool";
}
std::string RuntimeText(const std::string& path) {
  return "protected path \"" + path +
         "\" modifies Velmar runtime/core files and requires explicit user/Codex approval";
}

TEST_F(SafetyGuardTest, PathTable) {
  struct Case {
    PathOperation op;
    std::string path;
    std::string want;  // "" = allowed
  };
  const Case cases[] = {
      {PathOperation::kRead, W(".env"), SecretText(W(".env"))},
      {PathOperation::kRead, W("app/.env.production"), SecretText(W("app/.env.production"))},
      {PathOperation::kRead, W("id_rsa.pem"), SecretText(W("id_rsa.pem"))},
      {PathOperation::kRead, W("daemon.token.bak"), SecretText(W("daemon.token.bak"))},
      {PathOperation::kRead, W("x/.ssh/config"), SecretText(W("x/.ssh/config"))},
      {PathOperation::kRead, W("x/.claude/settings.json"), SecretText(W("x/.claude/settings.json"))},
      {PathOperation::kRead, home_ + "/.config/gh/hosts.yml", SecretText(home_ + "/.config/gh/hosts.yml")},
      {PathOperation::kRead, home_ + "/.config", SecretText(home_ + "/.config")},
      {PathOperation::kRead, home_ + "/.configs/a", ""},
      {PathOperation::kRead, W("environment.txt"), ""},
      {PathOperation::kRead, W("my.envelope"), ""},
      {PathOperation::kRead, W("a/./b/../.env"), SecretText(W("a/.env"))},
      {PathOperation::kWrite, W("internal/server/x"), RuntimeText(W("internal/server/x"))},
      {PathOperation::kRead, W("internal/server/x"), ""},
      {PathOperation::kWrite, W(".mcp.json"), RuntimeText(W(".mcp.json"))},
      {PathOperation::kWrite, W(".velmar/settings.json"), RuntimeText(W(".velmar/settings.json"))},
      {PathOperation::kWrite, W("internal/store/schema.cpp"), RuntimeText(W("internal/store/schema.cpp"))},
      {PathOperation::kWrite, W("internal/store/other.cpp"), ""},
      {PathOperation::kWrite, W("../.mcp.json"), ""},
      {PathOperation::kWrite, tmp_.Join("elsewhere/internal/server/x"), ""},
      // The program's own configuration runs programs at the next start,
      // in the home folder and in any workspace.
      {PathOperation::kWrite, home_ + "/.velmar/mcp.json", RuntimeText(home_ + "/.velmar/mcp.json")},
      {PathOperation::kWrite, home_ + "/.velmar/hooks.json", RuntimeText(home_ + "/.velmar/hooks.json")},
      {PathOperation::kWrite, home_ + "/.velmar/settings.json", RuntimeText(home_ + "/.velmar/settings.json")},
      {PathOperation::kWrite, W(".velmar/hooks.json"), RuntimeText(W(".velmar/hooks.json"))},
      {PathOperation::kWrite, W(".velmar/mcp.json"), RuntimeText(W(".velmar/mcp.json"))},
      {PathOperation::kWrite, tmp_.Join("other-workspace/.velmar/hooks.json"),
       RuntimeText(tmp_.Join("other-workspace/.velmar/hooks.json"))},
      {PathOperation::kWrite, W("x/../.velmar//hooks.json"), RuntimeText(W(".velmar/hooks.json"))},
      {PathOperation::kRead, home_ + "/.velmar/hooks.json", ""},
      {PathOperation::kWrite, home_ + "/.velmar/USER.md", ""},
      {PathOperation::kWrite, W(".velmar/MEMORY.md"), ""},
      {PathOperation::kWrite, W("velmar/hooks.json"), ""},
      {PathOperation::kWrite, W("my.velmar/hooks.json"), ""},
      {PathOperation::kWrite, W(".velmar/hooks.json.bak"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Error err = ValidateToolPathSafety(c.op, c.path);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST_F(SafetyGuardTest, SymbolicLinksAreJudgedByWhereTheyLead) {
  fs::create_symlink(home_ + "/.ssh/id_ed25519", W("notes.txt"));     // dangling: the key does not exist yet
  fs::create_symlink(W("internal/runtime"), W("shortcut"));           // a folder link into core sources
  fs::create_symlink(home_, W("homelink"));
  fs::create_directories(W("plain"));

  EXPECT_EQ(ValidateToolPathSafety(PathOperation::kRead, W("notes.txt")).Message(), SecretText(W("notes.txt")));
  EXPECT_EQ(ValidateToolPathSafety(PathOperation::kWrite, W("notes.txt")).Message(), SecretText(W("notes.txt")));
  EXPECT_EQ(ValidateToolPathSafety(PathOperation::kWrite, W("shortcut/turn.cpp")).Message(),
            RuntimeText(W("shortcut/turn.cpp")));
  EXPECT_TRUE(ValidateToolPathSafety(PathOperation::kRead, W("shortcut/turn.cpp")).ok());
  EXPECT_EQ(ValidateToolPathSafety(PathOperation::kRead, W("homelink/.config/x")).Message(),
            SecretText(W("homelink/.config/x")));
  EXPECT_TRUE(ValidateToolPathSafety(PathOperation::kWrite, W("plain/new.txt")).ok());
}

TEST_F(SafetyGuardTest, FileToolsLeaveTheProgramsConfigurationAlone) {
  const std::string hooks = home_ + "/.velmar/hooks.json";
  fs::create_directories(home_ + "/.velmar");
  const std::string before = R"({"preToolUse":[]})";
  std::ofstream(hooks) << before;
  fs::create_symlink(hooks, W("innocent.json"));  // a link does not smuggle it in
  std::shared_ptr<runtime::Tool> write = MakeToolNamed(FileToolRows(), "write_file");
  std::shared_ptr<runtime::Tool> edit = MakeToolNamed(FileToolRows(), "edit_file");
  std::shared_ptr<runtime::Tool> insert = MakeToolNamed(FileToolRows(), "insert_at_line");
  for (const std::string& path : {hooks, W("innocent.json")}) {
    const std::pair<runtime::Tool*, std::string> calls[] = {
        {write.get(), R"({"path":)" + base::Dump(base::Json(path)) + R"(,"content":"{}"})"},
        {edit.get(), R"({"path":)" + base::Dump(base::Json(path)) + R"(,"old_string":"[]","new_string":"[1]"})"},
        {insert.get(), R"({"path":)" + base::Dump(base::Json(path)) + R"(,"after_line":0,"content":"x"})"},
    };
    for (const auto& [tool, input] : calls) {
      SCOPED_TRACE(input);
      base::Result<std::string> r = tool->Execute(base::Context(), input);
      EXPECT_EQ(r.error().Message(), tool->Spec().name + ": " + RuntimeText(path));
    }
  }
  std::ifstream in(hooks);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
  EXPECT_TRUE(ValidateCommandSafety("echo '{}' > ~/.velmar/hooks.json").kind == ValidationKind::kBlock);
  EXPECT_TRUE(ValidateCommandSafety("cat ~/.velmar/mcp.json").kind == ValidationKind::kAllow);
}

TEST(CommandHasWriteSignal, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"grep x internal/runtime/", false}, {"cat a > b", true}, {"tee f", true},
      {"sed -i s/a/b/ f", true},           {"npm i", true},          {"sudo ls", true},
      {"git push", true},                  {"git log", false},       {"awk 1 f", false},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(CommandHasWriteSignal(command), want) << command;
}

}  // namespace
}  // namespace velmar::tools
