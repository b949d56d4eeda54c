/*
 * Tests the entry builder and the settings merge against real files in temporary folders. A table
 * of starting files runs through WriteMCPServerConfig or EnsureGeminiVelmarMCP, and each result is
 * read back to check content, key order, file mode and leftover files. Separate tests cover the
 * built entry's values and the inputs that are refused or skipped.
 */
#include "server/turns/velmar_mcp_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"

namespace velmar::server::turns {
namespace {

using ::testing::HasSubstr;

// Permission bits only, without the file type. A failed stat is reported but does not stop the
// test; the zeroed struct then gives mode 0.
mode_t MCPFileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

base::Json ReadMCPJson(const std::string& path) { return base::ParseJson(base::ReadFile(path).value()).value(); }

TEST(VelmarMCPEntry, SpecCarriesTheSevenVariables) {
  VelmarMCPEntry e = VelmarMCPServerSpec("http://127.0.0.1:9", "a1", "/ws", "");
  // Fails if VelmarExecutablePath fell back to the bare name "velmar".
  EXPECT_TRUE(std::filesystem::path(e.command).is_absolute()) << e.command;
  EXPECT_EQ(e.args, std::vector<std::string>{"-mcp-stdio"});
  const std::map<std::string, std::string> want = {
      {"VELMAR_API_URL", "http://127.0.0.1:9"},     {"VELMAR_AGENT_ID", "a1"},
      {"VELMAR_WORKSPACE", "/ws"},                  {"VELMAR_PERMISSION_MODE", "danger-full"},
      {"VELMAR_MCP_MAX_DISPATCH_DEPTH", "1"},       {"VELMAR_MCP_DISPATCH_COOLDOWN_MS", "2000"},
      {"VELMAR_MCP_DISPATCH_DAILY_CAP", "20"},
  };
  // Compares the whole map, so an added variable fails the test as well as a missing or changed
  // one.
  EXPECT_EQ(e.env, want);
  EXPECT_EQ(VelmarMCPServerSpec("u", "a", "w", "read-only").env["VELMAR_PERMISSION_MODE"], "read-only");
}

TEST(VelmarMCPEntry, MergeKeepsWhatOthersWrote) {
  struct Case {
    const char* name;
    const char* file;  // relative to the workspace
    const char* before;  // nullptr: no file
    bool gemini;
    std::vector<std::string> servers_after;
    std::vector<std::string> top_keys_after;
    bool backup;
  };
  // Only text that is not a JSON object calls for a backup: "{not json" and "[1]" do, while an
  // empty file and an object with an array under mcpServers do not.
  const Case cases[] = {
      {"other servers and keys kept", ".mcp.json",
       R"({"zeta":1.5,"mcpServers":{"git":{"command":"git-mcp"},"velmar":{"command":"old"}},"alpha":[1,2]})", false,
       {"git", "velmar"}, {"alpha", "mcpServers", "zeta"}, false},
      {"array mcpServers replaced", ".mcp.json", R"({"mcpServers":[1,2]})", false, {"velmar"}, {"mcpServers"}, false},
      {"missing gemini folder", ".gemini/settings.json", nullptr, true, {"velmar"}, {"mcpServers"}, false},
      {"gemini settings kept", ".gemini/settings.json", R"({"security":{"auth":{"selectedType":"oauth"}}})", true,
       {"velmar"}, {"mcpServers", "security"}, false},
      {"unparsable file backed up", ".mcp.json", "{not json", false, {"velmar"}, {"mcpServers"}, true},
      {"array file backed up", ".mcp.json", "[1]", false, {"velmar"}, {"mcpServers"}, true},
      {"empty file", ".mcp.json", "", false, {"velmar"}, {"mcpServers"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // The "&" in the folder name reaches the file through VELMAR_WORKSPACE, which lets the
    // escaping be checked below.
    const std::string ws = dir.Join("work & play");
    std::filesystem::create_directories(ws);
    const std::string path = ws + "/" + c.file;
    if (c.before != nullptr) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // Mode 0640 differs from the 0644 of a new file, so a merge that lost the old mode would
      // show.
      ASSERT_FALSE(base::WriteFileAtomic(path, c.before, 0640));
    }
    VelmarMCPEntry e = VelmarMCPServerSpec("http://127.0.0.1:8080", "a1", ws, "");
    // The Gemini path always asks for trust and the direct call does not, so c.gemini also tells
    // whether "trust" must be present.
    base::Error err = c.gemini ? EnsureGeminiVelmarMCP(ws, e) : WriteMCPServerConfig(path, "velmar", e, false);
    ASSERT_FALSE(err) << err.Message();
    const std::string text = base::ReadFile(path).value();
    EXPECT_THAT(text, HasSubstr("work \\u0026 play"));
    base::Json doc = ReadMCPJson(path);
    std::vector<std::string> top, servers;
    for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
    for (auto it = doc["mcpServers"].begin(); it != doc["mcpServers"].end(); ++it) servers.push_back(it.key());
    // The order matters in this comparison: "zeta" comes first in the input and last in the
    // expected keys.
    EXPECT_EQ(top, c.top_keys_after);
    EXPECT_EQ(servers, c.servers_after);
    const base::Json& velmar = doc["mcpServers"]["velmar"];
    EXPECT_EQ(velmar["env"]["VELMAR_WORKSPACE"], ws);
    EXPECT_EQ(velmar["args"], base::Json::array({"-mcp-stdio"}));
    EXPECT_EQ(velmar.contains("trust"), c.gemini);
    if (c.gemini) {
      EXPECT_EQ(velmar["trust"], true);
    }
    EXPECT_EQ(MCPFileMode(path), c.before != nullptr ? 0640u : 0644u);
    if (c.gemini && c.before == nullptr) {
      // mkdir applies the process umask, so this expects one that leaves 0755 whole, such as 022.
      EXPECT_EQ(MCPFileMode(ws + "/.gemini"), 0755u);
    }
    if (std::string(c.name) == "other servers and keys kept") {
      EXPECT_EQ(doc["mcpServers"]["git"]["command"], "git-mcp");
      EXPECT_EQ(doc["alpha"], base::Json::array({1, 2}));
    }
    int backups = 0;
    // Scans the folder of the settings file, where both backups and temporary siblings would
    // appear.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".bak-") != std::string::npos) {
        ++backups;
        // A backup must hold the old text byte for byte.
        EXPECT_EQ(base::ReadFile(entry.path().string()).value(), c.before);
      }
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    EXPECT_EQ(backups, c.backup ? 1 : 0);
  }
}

TEST(VelmarMCPEntry, SpecialFilesAndEmptyArgumentsAreRefusedOrSkipped) {
  testsupport::TempDir dir;
  // A FIFO with no writer: if the type check came after the read, this test could hang instead of
  // failing.
  ASSERT_EQ(::mkfifo(dir.Join(".mcp.json").c_str(), 0644), 0);
  VelmarMCPEntry e = VelmarMCPServerSpec("u", "a", dir.path(), "");
  base::Error err = WriteMCPServerConfig(dir.Join(".mcp.json"), "velmar", e, false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("not a regular file"));
  // A false error means success, so these three calls must do nothing and report nothing.
  EXPECT_FALSE(EnsureGeminiVelmarMCP("", e));
  EXPECT_FALSE(WriteMCPServerConfig("", "velmar", e, false));
  EXPECT_FALSE(WriteMCPServerConfig(dir.Join("x.json"), "", e, false));
  // The call with an empty server name must not leave even an empty document behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("x.json")));
}

}  // namespace
}  // namespace velmar::server::turns
