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
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"

namespace velmar::clirunner {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct RealCLISetup {
  std::string clis_bin;  // the pinned CLIs' node_modules/.bin
  std::string velmar;    // the velmar binary for the MCP entry
  std::string skip;      // why the cases cannot run here
};

RealCLISetup RealCLIs() {
  RealCLISetup s;
  const char* netns = std::getenv("VELMAR_REAL_CLI_NETNS");
  const char* dir = std::getenv("VELMAR_CLIS_DIR");
  const char* velmar = std::getenv("VELMAR_BINARY_PATH");
  if (netns == nullptr || std::string(netns) != "loopback-only") {
    s.skip = "the real CLIs run only in tests/clis/process_test.sh's loopback-only network namespace";
  } else if (dir == nullptr || !base::FileExists(std::string(dir) + "/node_modules/.bin/claude")) {
    s.skip = "the pinned CLIs are not installed (tests/clis/install.sh)";
  } else if (velmar == nullptr || !base::FileExists(velmar)) {
    s.skip = "VELMAR_BINARY_PATH does not name the velmar binary";
  } else {
    s.clis_bin = std::string(dir) + "/node_modules/.bin";
    s.velmar = velmar;
    // The runner finds the programs on the daemon's own search path.
    const char* path = std::getenv("PATH");
    if (path == nullptr || std::string(path).find(s.clis_bin) == std::string::npos) {
      ::setenv("PATH", (s.clis_bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    }
  }
  return s;
}

// tests/clis/fake_model_server.mjs with a script, on a free port.
class NodeModelServer {
 public:
  NodeModelServer(const testsupport::TempDir& dir, const std::string& script) : dir_(dir) {
    std::ofstream(dir_.Join("script.json")) << script;
    base::ProcessOptions opts;
    opts.argv = {"node", testsupport::SourcePath("tests/clis/fake_model_server.mjs"), dir_.Join("script.json"),
                 dir_.Join("model.port"), dir_.Join("model.log")};
    auto spawned = base::Process::Spawn(opts);
    EXPECT_TRUE(spawned.ok()) << spawned.error().Message();
    if (spawned.ok()) proc_ = std::move(*spawned);
    testsupport::WaitUntil(
        [&] {
          auto port = base::ReadFile(dir_.Join("model.port"));
          if (!port.ok() || port->empty()) return false;
          url_ = "http://127.0.0.1:" + *port;
          return true;
        },
        20s, "the fake model server's port file");
    EXPECT_FALSE(url_.empty()) << "the fake model server did not start";
  }
  ~NodeModelServer() {
    if (proc_) {
      proc_->KillGroup(SIGKILL);
      (void)proc_->Wait();
    }
  }
  const std::string& url() const { return url_; }
  std::string Log() const { return base::ReadFile(dir_.Join("model.log")).value_or(""); }

 private:
  const testsupport::TempDir& dir_;
  std::unique_ptr<base::Process> proc_;
  std::string url_;
};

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

// The environment the CLIs need beside the runner's: the fake model service,
// telemetry and updates off, a home of the test's own.
std::map<std::string, std::string> CLIEnv(const RealCLISetup& s, const testsupport::TempDir& dir,
                                          const std::string& model_url) {
  return {
      {"PATH", s.clis_bin + ":/usr/bin:/bin"},
      {"HOME", dir.Join("home")},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"ANTHROPIC_BASE_URL", model_url},
      {"ANTHROPIC_API_KEY", "sk-ant-test"},
      {"OPENAI_API_KEY", "sk-test"},
      {"CODEX_HOME", dir.Join("home/.codex")},
      {"GOOGLE_GEMINI_BASE_URL", model_url},
      {"GEMINI_API_KEY", "test"},
      {"GEMINI_MODEL", "gemini-2.5-flash"},
  };
}

// codex learns the fake service from overrides, gemini its auth and model
// from its user settings; claude from the environment alone.
void PrepareHome(const testsupport::TempDir& dir, const std::string& model_url) {
  ASSERT_FALSE(base::MkdirAll(dir.Join("home/.codex")));
  ASSERT_FALSE(base::MkdirAll(dir.Join("home/.gemini")));
  std::ofstream(dir.Join("home/.codex/config.toml"))
      << "model_provider = \"fake\"\n"
      << "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" << model_url << "/v1\"\n"
      << "wire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\nstream_max_retries = 1\nrequest_max_retries = 1\n"
      << "stream_idle_timeout_ms = 600000\n";
  std::ofstream(dir.Join("home/.gemini/settings.json"))
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"model":{"name":"gemini-2.5-flash"},)"
      << R"("telemetry":{"enabled":false},"general":{"disableAutoUpdate":true,"disableUpdateNag":true},)"
      << R"("privacy":{"usageStatisticsEnabled":false}})";
}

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
// turn does not change whom the first one's calls name.
TEST(RealCLIProcess, ToolAndMCPCallsAsTheRightAgent) {
  const RealCLISetup setup = RealCLIs();
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
  for (const CLICase& c : kCLIs) {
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
  }
}

// A model endpoint that never answers: the silence limit ends the turn,
// kills the CLI and says so; the runner takes the next turn at once.
TEST(RealCLIProcess, HungEndpointEndsBySilenceLimit) {
  const RealCLISetup setup = RealCLIs();
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
  for (const CLICase& c : kCLIs) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    NodeModelServer model(dir, R"({"replies":[{"hang":true}]})");
    ASSERT_FALSE(model.url().empty());
    PrepareHome(dir, model.url());
    const std::string ws = dir.Join("ws");
    ASSERT_FALSE(base::MkdirAll(ws));
    Config cfg = RunnerConfig(c, "agent-a", ws, setup.velmar, "http://127.0.0.1:9", CLIEnv(setup, dir, model.url()),
                              MCPRunRegistry::New());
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
  }
}

}  // namespace
}  // namespace velmar::clirunner
