/*
 * Checks the configuration functions against real files in temporary folders and against the real
 * process environment. File contents, permission bits and error texts are compared literally, so a
 * change of wording, key order or indentation shows up here. Each test that touches the disk has
 * its own folder, so those tests do not depend on one another. The tests of the default path and
 * the child environment change process-wide variables and undo that before they end.
 */
#include "mcp/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"

namespace velmar::mcp {
namespace {

// Keeps just the nine permission bits, without the file type, so the result compares directly with
// 0600 or 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Config, MissingFileIsEmptyAndNotCreated) {
  testsupport::TempDir dir;
  const std::string path = dir.Join(".velmar/mcp.json");
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE(cfg->servers.empty());
  // Looks for the parent folder, which shows that loading created neither it nor the file.
  EXPECT_FALSE(base::FileExists(dir.Join(".velmar")));
}

TEST(Config, SaveWritesIndentedSortedPrivateFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Join(".velmar/mcp.json");
  // An Error is true when something failed, so ASSERT_FALSE here means that the save succeeded.
  // The null pointer stands for an empty configuration.
  ASSERT_FALSE(SaveConfig(path, nullptr));
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"servers\": {}\n}");
  EXPECT_EQ(ModeOf(dir.Join(".velmar")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  Config cfg;
  // Both the servers and alpha's variables are given out of order, and the expected text has them
  // sorted. Zeta has no args or env, so those keys must be absent, while alpha's empty variable
  // "A" must be kept.
  cfg.servers["zeta"] = ServerConfig{"zcmd", {}, {}};
  cfg.servers["alpha"] = ServerConfig{"npx", {"-y", "pkg"}, {{"B", "2"}, {"A", ""}}};
  // Saves over the file from the first step, so replacing an existing file is covered as well.
  ASSERT_FALSE(SaveConfig(path, cfg));
  EXPECT_EQ(*base::ReadFile(path), R"({
  "servers": {
    "alpha": {
      "command": "npx",
      "args": [
        "-y",
        "pkg"
      ],
      "env": {
        "A": "",
        "B": "2"
      }
    },
    "zeta": {
      "command": "zcmd"
    }
  }
})");
  EXPECT_EQ(Entries(dir.Join(".velmar")), std::vector<std::string>{"mcp.json"});  // no temporary left

  auto back = LoadConfig(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->servers["alpha"].args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(back->servers["alpha"].env.at("A"), "");
  EXPECT_EQ(back->servers["zeta"].command, "zcmd");
}

TEST(Config, FailedRenameLeavesNoTemporary) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("mcp.json");
  ASSERT_FALSE(base::MkdirAll(path + "/occupied"));  // a non-empty folder where the file should go
  // A file cannot be renamed onto a folder, so the save gets as far as its last step and fails
  // there.
  base::Error err = SaveConfig(path, Config{});
  ASSERT_TRUE(err);
  const std::string want = "mcp: rename \"" + path + ".tmp\" → \"" + path + "\": ";
  // Just the start is compared, because the rest is the reason given by the layer below.
  EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"mcp.json"});
}

TEST(Config, LoadErrorsAndLenientShapes) {
  testsupport::TempDir dir;
  struct Case {
    std::string text;
    std::string error_prefix;  // empty: loads
    // Entries expected after a successful load; not looked at when error_prefix is set.
    size_t servers;
  } cases[] = {
      {"{", "mcp: parse config ", 0},
      {R"({"servers": {"a": {"command": 5}}})", "mcp: parse config ", 0},
      {R"({"servers": {"a": {"command": "x", "args": "y"}}})", "mcp: parse config ", 0},
      {R"({"servers": null, "other": 1})", "", 0},
      {R"({})", "", 0},
      {R"({"servers": {"a": {"command": "x", "unknown": true}, "b": null}})", "", 2},
      {R"({"servers": {"a": {"command": "x", "args": [null], "env": {"K": null}}}})", "", 1},
  };
  // In the case that expects 2, the null entry "b" counts as a server and the unknown key inside
  // "a" is ignored.
  for (const Case& c : cases) {
    const std::string path = dir.Join("case.json");
    // Every case replaces the same file, so the previous case's text is gone.
    ASSERT_FALSE(base::WriteFileAtomic(path, c.text));
    auto cfg = LoadConfig(path);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(cfg.ok()) << c.text << ": " << cfg.error().Message();
      EXPECT_EQ(cfg->servers.size(), c.servers) << c.text;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.text;
      EXPECT_TRUE(cfg.error().Message().starts_with(c.error_prefix + "\"" + path + "\": ")) << cfg.error().Message();
    }
  }
  auto unreadable = LoadConfig(dir.path());  // a folder: read fails
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().Message().starts_with("mcp: read config \"" + dir.path() + "\": "))
      << unreadable.error().Message();
}

// Positions count bytes from 1: in "{oops}" the "o" is byte 2. Input that ends too early is
// reported without a position.
TEST(Config, SyntaxErrorsInOurWordsWithTheByte) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("mcp.json");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"servers": {)", "unexpected end of JSON input"},
      {"{oops}", "invalid JSON at byte 2: unexpected 'o'"},
      {R"({"servers": {}} x)", "invalid JSON at byte 17: unexpected 'x'"},
      {"{\"servers\": {\"a\xff\": {}}}", "invalid JSON at byte 16: unexpected '\\xff'"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(path, c.text));
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg.error().Message(), "mcp: parse config \"" + path + "\": " + c.want) << c.text;
  }
}

TEST(Config, DefaultPathFollowsTheTenantHome) {
  const char* saved = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned. After this,
  // saved just tells whether HOME was set.
  const std::string old_home = saved ? saved : "";
  ::setenv("HOME", "/tmp/velmar-home/", 1);
  // The slash at the end of HOME must not be doubled in the result. EXPECT is used so that a
  // failure still reaches the line that restores HOME.
  EXPECT_EQ(DefaultConfigPath(), "/tmp/velmar-home/.velmar/mcp.json");
  ::unsetenv("HOME");
  EXPECT_EQ(DefaultConfigPath(), "mcp.json");
  // If HOME was not set at the start, leaving it unset is already the right state.
  if (saved) ::setenv("HOME", old_home.c_str(), 1);
}

TEST(Config, ChildEnvironment) {
  EXPECT_FALSE(EnvSliceFromMap({}).has_value());
  ::setenv("VELMAR_MCP_TEST_SHADOW", "outer", 1);
  // One name hides a variable of ours with an empty value, and the other is new.
  auto env = EnvSliceFromMap({{"VELMAR_MCP_TEST_SHADOW", ""}, {"VELMAR_MCP_TEST_ADDED", "v"}});
  ::unsetenv("VELMAR_MCP_TEST_SHADOW");
  ASSERT_TRUE(env.has_value());
  ASSERT_GE(env->size(), 2u);
  // Exactly one entry may remain: "outer" must be gone and the empty replacement present.
  EXPECT_EQ(std::count_if(env->begin(), env->end(),
                          [](const std::string& kv) { return kv.starts_with("VELMAR_MCP_TEST_SHADOW="); }),
            1);
  // The configured variables come last in byte order, so ADDED precedes SHADOW although it was
  // passed second.
  EXPECT_EQ((*env)[env->size() - 2], "VELMAR_MCP_TEST_ADDED=v");
  EXPECT_EQ((*env)[env->size() - 1], "VELMAR_MCP_TEST_SHADOW=");
  // A variable that is not configured passes through unchanged.
  EXPECT_NE(std::find(env->begin(), env->end(), "PATH=" + std::string(std::getenv("PATH"))), env->end());
}

TEST(Config, Presets) {
  std::vector<Preset> presets = Presets();
  std::vector<std::string> ids;
  for (const Preset& p : presets) {
    ids.push_back(p.id);
    EXPECT_EQ(p.command, "npx");
    EXPECT_FALSE(p.homepage.empty());
    EXPECT_EQ(p.args.front(), "-y");
  }
  // Fixes the order as well as the ids, since the list is shown in the order it is returned.
  EXPECT_EQ(ids, (std::vector<std::string>{"playwright", "chrome-devtools", "figma", "cua", "slack", "notion",
                                           "github", "gmail"}));
  presets[0].args.clear();  // a fresh list each time
  EXPECT_EQ(Presets()[0].args.size(), 2u);

  // "GitHub" is the label; the lookup goes by id and does not ignore case.
  EXPECT_FALSE(PresetByID("GitHub").has_value());
  auto github = PresetByID("github");
  ASSERT_TRUE(github.has_value());
  EXPECT_EQ(github->needs_env, std::vector<std::string>{"GITHUB_PERSONAL_ACCESS_TOKEN"});

  auto slack = PresetByID("slack");
  ASSERT_TRUE(slack.has_value());
  // Compares the whole text, so key order and the empty env values are covered for a preset that
  // needs variables.
  EXPECT_EQ(base::Dump(PresetToJson(*slack)),
            R"({"id":"slack","label":"Slack","description":"채널 메시지 / DM / 검색. CMO · COO · sales · support.",)"
            R"("command":"npx","args":["-y","@modelcontextprotocol/server-slack"],)"
            R"("env":{"SLACK_BOT_TOKEN":"","SLACK_TEAM_ID":""},"needs_env":["SLACK_BOT_TOKEN","SLACK_TEAM_ID"],)"
            R"("homepage":"https://github.com/modelcontextprotocol/servers-archived/tree/main/src/slack"})");
  // This preset needs no variables, so both keys must be missing, not empty.
  std::string cua = base::Dump(PresetToJson(*PresetByID("cua")));
  EXPECT_EQ(cua.find("needs_env"), std::string::npos);
  EXPECT_EQ(cua.find("\"env\""), std::string::npos);
}

}  // namespace
}  // namespace velmar::mcp
