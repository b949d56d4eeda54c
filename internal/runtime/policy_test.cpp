/*
 * Checks mode parsing, the names of modes and capabilities, the permission decisions, and also how
 * a tenant's directories are resolved. Two small tool classes, one declaring a capability and one
 * not, stand in for real tools. The decisions need only a tool's name and capability, so no tool
 * is executed.
 */
#include "runtime/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "runtime/tenant.h"

namespace velmar::runtime {
namespace {

// The rows cover case, surrounding blanks and underscores. The failing rows show that the message
// quotes the input untouched, with its blanks and an escaped newline.
TEST(ParseModeTest, AcceptedWordsAndErrors) {
  struct Case {
    std::string text;
    PermissionMode mode;
    std::string error;
  } cases[] = {
      {"read", ModeReadOnly, ""},
      {"readonly", ModeReadOnly, ""},
      {"  Read_Only\t", ModeReadOnly, ""},
      {"write", ModeWorkspaceWrite, ""},
      {"WORKSPACE", ModeWorkspaceWrite, ""},
      {"workspace_write", ModeWorkspaceWrite, ""},
      {"full", ModeDangerFullAccess, ""},
      {"danger", ModeDangerFullAccess, ""},
      {"dangerous", ModeDangerFullAccess, ""},
      {"danger-full", ModeDangerFullAccess, ""},
      {"Danger_Full_Access", ModeDangerFullAccess, ""},
      {"", ModeReadOnly, "permission mode is empty"},
      {" \t ", ModeReadOnly, "permission mode is empty"},
      {"root", ModeReadOnly, R"(unknown permission mode "root" (expected readonly | workspace-write | danger-full))"},
      {" Root\n", ModeReadOnly,
       R"(unknown permission mode " Root\n" (expected readonly | workspace-write | danger-full))"},
      {"read only", ModeReadOnly,
       R"(unknown permission mode "read only" (expected readonly | workspace-write | danger-full))"},
  };
  for (const auto& c : cases) {
    auto got = ParseMode(c.text);
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
    // Holds for the failing rows as well: a failed parse carries ModeReadOnly next to its error,
    // so a caller that reads only the value gets the strictest mode.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.mode) << c.text;
  }
}

TEST(PolicyTest, ModeAndCapabilityNames) {
  EXPECT_EQ(String(CapRead), "read");
  EXPECT_EQ(String(CapWrite), "write");
  EXPECT_EQ(String(CapExec), "exec");
  EXPECT_EQ(String(static_cast<Capability>(9)), "unknown(9)");
  EXPECT_EQ(String(ModeReadOnly), "readonly");
  EXPECT_EQ(String(ModeWorkspaceWrite), "workspace-write");
  EXPECT_EQ(String(ModeDangerFullAccess), "danger-full");
  EXPECT_EQ(String(static_cast<PermissionMode>(-1)), "unknown(-1)");
}

// Declares no capability, so a policy has to use its fallback table or exec. The enum is written
// runtime::Capability because the method of the same name hides it inside the class.
class PlainTool : public Tool {
 public:
  explicit PlainTool(std::string name) : name_(std::move(name)) {}
  base::Result<std::string> Execute(const base::Context&, const std::string&) override { return std::string(); }
  ToolSpec Spec() const override { return ToolSpec{name_, "", "{}"}; }
  std::optional<runtime::Capability> Capability() const override { return std::nullopt; }

 private:
  std::string name_;
};

class DeclaredTool : public PlainTool {
 public:
  DeclaredTool(std::string name, runtime::Capability cap) : PlainTool(std::move(name)), cap_(cap) {}
  std::optional<runtime::Capability> Capability() const override { return cap_; }

 private:
  runtime::Capability cap_;
};

// Runs six tools against four modes. The tool with capability 7 is refused in the two restricted
// modes but passes under full access, and the null tool is treated as exec with an empty name.
TEST(PolicyTest, AuthorizeEveryModeAndCapability) {
  DeclaredTool reader("read_file", CapRead);
  DeclaredTool writer("write_file", CapWrite);
  DeclaredTool shell("bash", CapExec);
  DeclaredTool odd("odd", static_cast<Capability>(7));
  PlainTool undeclared("mystery");
  const Tool* tools[] = {&reader, &writer, &shell, &odd, &undeclared, nullptr};

  // Reason per tool (in the order above) for each mode; "" means allowed.
  struct Case {
    // An int, so that the table can also hold 5, which is no valid mode.
    int mode;
    std::vector<std::string> reasons;
  } cases[] = {
      {ModeReadOnly,
       {"", R"(permission_denied: tool "write_file" requires write but mode is readonly)",
        R"(permission_denied: tool "bash" requires exec but mode is readonly)",
        R"(permission_denied: tool "odd" requires unknown(7) but mode is readonly)",
        R"(permission_denied: tool "mystery" requires exec but mode is readonly)",
        R"(permission_denied: tool "" requires exec but mode is readonly)"}},
      {ModeWorkspaceWrite,
       {"", "", R"(permission_denied: tool "bash" requires exec but mode is workspace-write)",
        R"(permission_denied: tool "odd" requires unknown(7) but mode is workspace-write)",
        R"(permission_denied: tool "mystery" requires exec but mode is workspace-write)",
        R"(permission_denied: tool "" requires exec but mode is workspace-write)"}},
      {ModeDangerFullAccess, {"", "", "", "", "", ""}},
      {5, std::vector<std::string>(6, "permission_denied: unknown mode unknown(5)")},
  };
  for (const auto& c : cases) {
    // No fallback table is set, which is why the undeclared tool is reported as requiring exec.
    Policy policy{static_cast<PermissionMode>(c.mode)};
    for (size_t i = 0; i < std::size(tools); ++i) {
      Decision d = policy.Authorize(tools[i], "{}");
      // An empty expected reason stands for an allowed call, so the flag and the text are checked
      // against each other.
      EXPECT_EQ(d.denied, !c.reasons[i].empty()) << "mode " << c.mode << " tool " << i;
      EXPECT_EQ(d.reason, c.reasons[i]) << "mode " << c.mode << " tool " << i;
    }
  }
  // The free function accepts a null policy and then allows even an exec tool.
  EXPECT_FALSE(Authorize(nullptr, &shell, "{}").denied);
}

TEST(PolicyTest, FallbackAppliesOnlyToUndeclaredTools) {
  DeclaredTool shell("bash", CapExec);
  PlainTool undeclared("mystery");
  // The table lists bash as read although the tool declares exec. The declaration wins, so bash is
  // refused in workspace-write mode, while the undeclared tool gets write from the table and
  // passes.
  Policy policy{ModeWorkspaceWrite, std::map<std::string, Capability>{{"mystery", CapWrite}, {"bash", CapRead}}};
  EXPECT_EQ(policy.CapabilityOf(&undeclared), CapWrite);
  EXPECT_EQ(policy.CapabilityOf(&shell), CapExec);
  EXPECT_FALSE(policy.Authorize(&undeclared, "").denied);
  EXPECT_TRUE(policy.Authorize(&shell, "").denied);
}

// Relative paths are refused, with the offending text quoted in the error.
TEST(TenantTest, ResolveAndPaths) {
  auto bad_ws = ResolveTenant("relative/dir", "/home/u");
  EXPECT_EQ(bad_ws.error().Message(), R"(runtime: tenant workspace must be absolute: "relative/dir")");
  auto bad_home = ResolveTenant("/w", "home");
  EXPECT_EQ(bad_home.error().Message(), R"(runtime: tenant home must be absolute: "home")");

  // Empty arguments fall back to the current directory for the workspace and to HOME for the home
  // directory; the id stays empty.
  auto def = ResolveTenant("", "");
  ASSERT_TRUE(def.ok()) << def.error().Message();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(def->workspace, cwd);
  EXPECT_EQ(def->home_dir, std::getenv("HOME"));
  EXPECT_EQ(def->id, "");

  // Kept as given; the derived paths are normalised.
  auto t = ResolveTenant("/work//space/./a/..", "/home/u/");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->workspace, "/work//space/./a/..");
  EXPECT_EQ(t->SessionDir(), "/home/u/.velmar/sessions");
  EXPECT_EQ(t->UserMemoryPath(), "/home/u/.velmar/USER.md");
  EXPECT_EQ(t->MCPConfigPath(), "/home/u/.velmar/mcp.json");
  // The doubled slash and the "." are dropped and "a/.." cancels out, leaving /work/space.
  EXPECT_EQ(t->ProjectMemoryPath(), "/work/space/.velmar/MEMORY.md");
  EXPECT_EQ(t->HooksConfigPath(), "/work/space/.velmar/hooks.json");
  // A ".." at the root is dropped. In a relative path, one with nothing left to cancel is kept:
  // "a/../.." becomes "..", and joining "b" gives "../b". Only empty parts give an empty path, not
  // ".".
  EXPECT_EQ(JoinPath({"/", "..", "x"}), "/x");
  EXPECT_EQ(JoinPath({"a/../..", "b"}), "../b");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace velmar::runtime
