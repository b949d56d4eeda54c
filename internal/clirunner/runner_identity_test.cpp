// Each run's own identity: the control-plane entry of a run carries a secret
// registered for its agent only while the run lasts, in files of the run's
// private folder (also its TMPDIR), which is gone when the run ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/drivers/codex/codex_driver.h"
#include "clirunner/drivers/gemini/gemini_driver.h"
#include "clirunner/fake_cli_test_support.h"
#include "clirunner/mcp_run_registry.h"
#include "clirunner/runner.h"
#include "testsupport/testsupport.h"

namespace velmar::clirunner {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeCLIEnvironment;
using testing::FakeRun;

TEST(MCPRunRegistry, SecretsBelongToOneAgentWhileRegistered) {
  std::shared_ptr<MCPRunRegistry> runs = MCPRunRegistry::New();
  std::string first_token;
  {
    MCPRunRegistry::Registration a = runs->Register("agent-a");
    MCPRunRegistry::Registration b = runs->Register("agent-b");
    first_token = a.token();
    EXPECT_EQ(a.token().size(), 64u);
    EXPECT_NE(a.token(), b.token());
    EXPECT_TRUE(runs->Matches(a.token(), "agent-a"));
    EXPECT_FALSE(runs->Matches(a.token(), "agent-b"));  // another agent's claim
    EXPECT_FALSE(runs->Matches("", "agent-a"));
    EXPECT_FALSE(runs->Matches("0000", "agent-a"));
    MCPRunRegistry::Registration moved = std::move(b);
    EXPECT_TRUE(runs->Matches(moved.token(), "agent-b"));
  }
  EXPECT_FALSE(runs->AgentOf(first_token).has_value());  // the run ended
}

// The three drivers: the entry reaches the CLI through the run's own files
// (claude's --mcp-config), flags (codex) or environment (gemini, whose
// workspace entry refers to it), each naming the run's secret file and this
// agent, never another one.
TEST(CLIRunnerIdentity, EachRunGetsItsOwnEntryAndFolder) {
  FakeCLIEnvironment fakes;
  fakes.SetScenario("run_files");
  const std::string release = fakes.dir().Join("release");
  ::setenv("FAKE_RELEASE", release.c_str(), 1);
  std::shared_ptr<MCPRunRegistry> runs = MCPRunRegistry::New();
  struct Case {
    const char* name;
    std::shared_ptr<Driver> driver;
  };
  const Case cases[] = {
      {"claude", claude::Driver::New()},
      {"codex", codex::Driver::New()},
      {"gemini", gemini::Driver::New()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(release);
    (void)!::truncate(fakes.log_path().c_str(), 0);
    Config cfg{.driver = c.driver, .agent_id = "agent-a"};
    cfg.mcp_server_name = "velmar";
    cfg.mcp_server_command = "/opt/velmar";
    cfg.mcp_server_args = {"-mcp-stdio"};
    cfg.mcp_server_env = {{"VELMAR_AGENT_ID", "agent-a"}};
    cfg.mcp_runs = runs;
    auto runner = Runner::New(std::move(cfg));
    ASSERT_TRUE(runner.ok());
    auto turn = std::async(std::launch::async, [&] { return (*runner)->RunTurn(base::Context(), "hi"); });
    FakeRun run;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          std::vector<FakeRun> logged = fakes.Runs();
          if (logged.empty() || !logged.back().files_done) return false;
          run = logged.back();
          return true;
        },
        20s, "the fake's run with its files written"));
    const std::string folder = run.env["TMPDIR"];
    ASSERT_FALSE(folder.empty());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string token = run.files["mcp-run-token"];
    EXPECT_TRUE(runs->Matches(token, "agent-a"));  // registered while the run lasts
    EXPECT_FALSE(runs->Matches(token, "agent-b"));

    // The entry as the CLI gets it names the secret's file and this agent.
    base::Json entry;
    if (std::string(c.name) == "codex") {
      std::string env_override;
      for (size_t i = 0; i + 1 < run.args.size(); ++i) {
        if (run.args[i] == "-c" && run.args[i + 1].starts_with("mcp_servers.velmar.env=")) env_override = run.args[i + 1];
      }
      EXPECT_THAT(env_override, HasSubstr("VELMAR_MCP_RUN_TOKEN_FILE = \"" + folder + "/mcp-run-token\""));
      EXPECT_THAT(env_override, HasSubstr("VELMAR_AGENT_ID = \"agent-a\""));
      EXPECT_THAT(env_override, ::testing::Not(HasSubstr(token)));  // no secret on a command line
    } else if (std::string(c.name) == "gemini") {
      // The workspace's entry refers to these; the run's values are here.
      EXPECT_EQ(run.env["VELMAR_MCP_RUN_TOKEN_FILE"], folder + "/mcp-run-token");
      EXPECT_EQ(run.env["VELMAR_AGENT_ID"], "agent-a");
      EXPECT_EQ(run.env["VELMAR_MCP_DEPTH"], "0");
    } else {
      EXPECT_EQ(run.ArgAfter("--mcp-config"), folder + "/mcp.json");
      auto parsed = base::ParseJson(run.files["mcp.json"]);
      ASSERT_TRUE(parsed.ok()) << run.files["mcp.json"];
      entry = (*parsed)["mcpServers"]["velmar"];
      EXPECT_EQ(entry["command"], "/opt/velmar");
      EXPECT_EQ(entry["env"]["VELMAR_AGENT_ID"], "agent-a");
      EXPECT_EQ(entry["env"]["VELMAR_MCP_RUN_TOKEN_FILE"], folder + "/mcp-run-token");
    }

    std::ofstream(release) << "go";
    ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
    auto result = turn.get();
    EXPECT_TRUE(result.ok()) << result.error().Message();
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " outlived its run";
    EXPECT_FALSE(runs->AgentOf(token).has_value());
  }
  ::unsetenv("FAKE_RELEASE");
}

}  // namespace
}  // namespace velmar::clirunner
