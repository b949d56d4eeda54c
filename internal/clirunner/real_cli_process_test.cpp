// The runner with the real coding CLIs (pinned in tests/clis, installed by
// tests/clis/install.sh): each CLI against tests/clis/fake_model_server.mjs
// in its own wire format, with the real `velmar -mcp-stdio` as its MCP server
// against a fake daemon. Run by tests/clis/process_test.sh, which makes the
// loopback-only network namespace (nothing can leave the machine), runs this
// as a non-root user (claude refuses root) and names the programs; anywhere
// else the cases are skipped with the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/drivers/codex/codex_driver.h"
#include "clirunner/drivers/gemini/gemini_driver.h"
#include "clirunner/failure.h"
#include "clirunner/mcp_run_registry.h"
#include "clirunner/runner.h"
#include "clirunner/real_cli_test_support.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"

namespace velmar::clirunner {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::CLIEnv;
using testing::NodeModelServer;
using testing::PrepareHome;
using testing::RealCLIs;
using testing::RealCLISetup;

struct CLICase {
  const char* name;
  std::function<std::shared_ptr<Driver>()> driver;
  std::string shell_tool;  // the tool name the driver reports for the shell call
  std::string mcp_tool;    // ... and for the control plane's list_goals
};

const CLICase kCLIs[] = {
    {"claude", [] { return claude::Driver::New(); }, "Bash", "mcp__velmar__list_goals"},
    {"codex", [] { return codex::Driver::New(); }, "command_execution", "mcp__velmar__list_goals"},
    {"gemini", [] { return gemini::Driver::New(); }, "run_shell_command", "mcp_velmar_list_goals"},
};

// The workspace's gemini entry as the daemon writes it: no agent named, the
// values from each run's environment.
void WriteGeminiWorkspaceEntry(const std::string& ws, const std::string& velmar) {
  ASSERT_FALSE(base::MkdirAll(ws + "/.gemini"));
  std::string env;
  for (const char* var : {"VELMAR_API_URL", "VELMAR_AGENT_ID", "VELMAR_WORKSPACE", "VELMAR_PERMISSION_MODE",
                          "VELMAR_MCP_RUN_TOKEN_FILE", "VELMAR_MCP_DEPTH"}) {
    env += std::string(env.empty() ? "" : ",") + "\"" + var + "\":\"$" + var + "\"";
  }
  std::ofstream(ws + "/.gemini/settings.json")
      << R"({"mcpServers":{"velmar":{"command":")" << velmar << R"(","args":["-mcp-stdio"],"env":{)" << env
      << R"(},"trust":true}}})";
}

Config RunnerConfig(const CLICase& c, const std::string& agent, const std::string& ws, const std::string& velmar,
                    const std::string& daemon_url, std::map<std::string, std::string> env,
                    std::shared_ptr<MCPRunRegistry> runs) {
  Config cfg{.driver = c.driver(), .agent_id = agent};
  cfg.work_dir = ws;
  cfg.env = std::move(env);
  cfg.env["VELMAR_AGENT_ID"] = agent;
  cfg.mcp_server_name = "velmar";
  cfg.mcp_server_command = velmar;
  cfg.mcp_server_args = {"-mcp-stdio"};
  cfg.mcp_server_env = {{"VELMAR_API_URL", daemon_url},
                        {"VELMAR_AGENT_ID", agent},
                        {"VELMAR_WORKSPACE", ws},
                        {"VELMAR_PERMISSION_MODE", "danger-full"}};
  cfg.mcp_runs = std::move(runs);
  cfg.turn_timeout = 180s;
  cfg.silence_limit = 60s;
  return cfg;
}

// A turn whose model calls the CLI's shell, then the control plane's list
// tool, then answers: the tool calls come back, the list answer reaches the
// model whole (no client refuses it), and the call reached the daemon as
// this agent with its run's secret. A second agent's runner built before the
// turn does not change whom the first one's calls name. The three CLIs run
// side by side.
TEST(RealCLIProcess, ToolAndMCPCallsAsTheRightAgent) {
  const RealCLISetup setup = RealCLIs();
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
  std::vector<std::thread> cases;
  for (const CLICase& c : kCLIs) {
    cases.emplace_back([&setup, &c] {
      SCOPED_TRACE(c.name);
      testsupport::TempDir dir;
      NodeModelServer model(dir, R"({"replies":[
        {"text":"I will write the note.","tool":"@shell","input":{"command":"echo hi > note.txt"}},
        {"text":"Now the goals.","tool":"@mcp:list_goals","input":{}},
        {"text":"Done."}]})");
      ASSERT_FALSE(model.url().empty());
      PrepareHome(dir, model.url());
      testsupport::FakeModelServer daemon;
      for (int i = 0; i < 4; ++i) daemon.Enqueue(testsupport::FakeReply::Json(200, R"([{"id":"g1","title":"목표"}])"));
      ASSERT_FALSE(base::MkdirAll(dir.Join("home/.velmar/runtime")));
      std::ofstream(dir.Join("home/.velmar/runtime/daemon.token")) << "testtoken\n";
      const std::string ws = dir.Join("ws");
      ASSERT_FALSE(base::MkdirAll(ws));
      WriteGeminiWorkspaceEntry(ws, setup.velmar);
      auto runs = MCPRunRegistry::New();
      const auto env = CLIEnv(setup, dir, model.url());
      auto a = Runner::New(RunnerConfig(c, "agent-a", ws, setup.velmar, daemon.URL(), env, runs));
      auto b = Runner::New(RunnerConfig(c, "agent-b", ws, setup.velmar, daemon.URL(), env, runs));
      ASSERT_TRUE(a.ok() && b.ok());
      auto turn = (*a)->RunTurn(base::Context(), "Write a note, then list the goals.");
      ASSERT_TRUE(turn.ok()) << turn.error().Message() << "\nmodel requests:\n" << model.Log().substr(0, 4000);
      std::vector<std::string> tools;
      for (const runtime::Message& m : turn->assistant_messages) {
        for (const runtime::ContentBlock& block : m.content) {
          if (block.type == runtime::kBlockToolUse) tools.push_back(block.name);
        }
      }
      EXPECT_THAT(tools, ::testing::ElementsAre(c.shell_tool, c.mcp_tool));
      EXPECT_TRUE(base::FileExists(ws + "/note.txt"));
      EXPECT_FALSE((*a)->SessionID().empty());

      const auto requests = daemon.Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /v1/goals");
      EXPECT_EQ(requests[0].Header("x-velmar-mcp-agent-id"), "agent-a");
      EXPECT_EQ(requests[0].Header("x-velmar-mcp-run-token").size(), 64u);
      EXPECT_FALSE(runs->AgentOf(requests[0].Header("x-velmar-mcp-run-token")).has_value());  // the run is over
      // The list answer went back to the model as a result, not as an error.
      const std::string log = model.Log();
      EXPECT_THAT(log, HasSubstr("목표"));
      EXPECT_THAT(log, ::testing::Not(HasSubstr("expected record")));
    });
  }
  for (std::thread& t : cases) t.join();
}

// A model endpoint that never answers: the silence limit ends the turn,
// kills the CLI and says so. The three CLIs wait side by side.
TEST(RealCLIProcess, HungEndpointEndsBySilenceLimit) {
  const RealCLISetup setup = RealCLIs();
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
  std::vector<std::thread> cases;
  for (const CLICase& c : kCLIs) {
    cases.emplace_back([&setup, &c] {
      SCOPED_TRACE(c.name);
      testsupport::TempDir dir;
      NodeModelServer model(dir, R"({"replies":[{"hang":true}]})");
      ASSERT_FALSE(model.url().empty());
      PrepareHome(dir, model.url());
      const std::string ws = dir.Join("ws");
      ASSERT_FALSE(base::MkdirAll(ws));
      Config cfg = RunnerConfig(c, "agent-a", ws, setup.velmar, "http://127.0.0.1:9",
                                CLIEnv(setup, dir, model.url()), MCPRunRegistry::New());
      cfg.silence_limit = 15s;
      auto runner = Runner::New(std::move(cfg));
      ASSERT_TRUE(runner.ok());
      const auto started = std::chrono::steady_clock::now();
      auto turn = (*runner)->RunTurn(base::Context(), "hello");
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(turn.ok());
      auto failure = AsFailureError(turn.error());
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->kind, kFailureTimeout) << turn.error().Message();
      EXPECT_THAT(turn.error().Message(), HasSubstr("(silence limit), killed"));
      EXPECT_LT(took, 120s);  // a hang bound, not a speed check
    });
  }
  for (std::thread& t : cases) t.join();
}

}  // namespace
}  // namespace velmar::clirunner
