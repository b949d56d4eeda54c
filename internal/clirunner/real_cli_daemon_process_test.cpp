// A real `velmar -serve` with coding agents of each real CLI (claude, codex,
// gemini; pinned in tests/clis), hired over its HTTP API and its own
// PostgreSQL, each CLI pointed at tests/clis/fake_model_server.mjs. The
// model asks for a shell call, calls of the daemon's control-plane MCP
// server and an answer; the effects are read back over HTTP and from the
// database. Run by tests/clis/process_test.sh inside its loopback-only
// network namespace (with a cluster started there); skipped elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "clirunner/real_cli_test_support.h"
#include "testsupport/database.h"
#include "testsupport/http_test_client.h"
#include "testsupport/testsupport.h"

namespace velmar::clirunner {
namespace {

using namespace std::chrono_literals;
using testing::CLIEnv;
using ::testing::HasSubstr;
using testing::NodeModelServer;
using ::testing::Not;
using testing::PrepareHome;
using testing::RealCLIs;
using testing::RealCLISetup;

constexpr const char* kProviders[] = {"claude-code", "codex-cli", "gemini-cli"};

// psql's answer to one statement, rows as "a|b" lines.
std::string Psql(const std::string& url, const std::string& sql) {
  base::ProcessOptions opts;
  opts.argv = {"psql", url, "-qAtX", "-v", "ON_ERROR_STOP=1", "-c", sql};
  opts.stdin_mode = base::StdioMode::kNull;
  auto run = base::Run(base::Context(), opts, {.timeout = 30s});
  EXPECT_TRUE(run.ok() && run->exit_code == 0) << sql << ": " << (run.ok() ? run->stderr : run.error().Message());
  return run.ok() ? run->stdout : "";
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// velmar -serve on 127.0.0.1 with the stub as its own model (the coding
// agents use their CLIs), a home whose CLI settings point at the fake model.
class Daemon {
 public:
  Daemon(const RealCLISetup& setup, const testsupport::TempDir& dir, const std::string& model_url,
         const std::string& database_url, int silence_seconds)
      : dir_(dir) {
    PrepareHome(dir, model_url);
    EXPECT_FALSE(base::MkdirAll(workspace()));
    EXPECT_FALSE(base::MkdirAll(run_root()));
    std::map<std::string, std::string> env = CLIEnv(setup, dir, model_url);
    env["PATH"] = std::getenv("PATH");
    env["TMPDIR"] = run_root();
    env["DATABASE_URL"] = database_url;
    // A hung CLI is ended within the case's time, not after five minutes.
    env["VELMAR_CLI_SILENCE_SECONDS"] = std::to_string(silence_seconds);
    env["VELMAR_TEST_ERR"] = dir.Join("daemon.err");
    base::ProcessOptions opts;
    opts.argv = {"/bin/sh",
                 "-c",
                 "exec \"$@\" >/dev/null 2>\"$VELMAR_TEST_ERR\"",
                 "sh",
                 setup.velmar,
                 "-serve",
                 "-addr",
                 "127.0.0.1:0",
                 "-workspace",
                 workspace(),
                 "-provider",
                 "stub",
                 "-endpoint",
                 testsupport::SourcePath("cmd/velmar/demo/stub_script.json")};
    opts.env = std::vector<std::string>{};
    for (const auto& [k, v] : env) opts.env->push_back(k + "=" + v);
    opts.stdin_mode = base::StdioMode::kNull;
    opts.stdout_mode = base::StdioMode::kNull;
    opts.stderr_mode = base::StdioMode::kNull;
    auto spawned = base::Process::Spawn(opts);
    EXPECT_TRUE(spawned.ok()) << spawned.error().Message();
    if (!spawned.ok()) return;
    proc_ = std::move(*spawned);
    // Its state file names it, or it ended.
    (void)testsupport::WaitUntil(
        [&] {
          if (auto state = base::ReadFile(dir.Join("home/.velmar/runtime/daemon.json")); state.ok()) {
            if (auto j = base::ParseJson(*state); j.ok() && j->value("pid", 0) == proc_->pid()) {
              addr_ = j->value("addr", "");
              return true;
            }
          }
          auto ended = proc_->TryWait();
          return ended.ok() && ended->has_value();
        },
        60s, "the daemon's state file");
    EXPECT_FALSE(addr_.empty()) << "velmar -serve did not start:\n" << Stderr();
    token_ = base::ReadFile(dir.Join("home/.velmar/runtime/daemon.token")).value_or("").substr(0, 64);
  }
  // Asked to stop first, so it ends its CLIs' runs itself; killed when it
  // has not ended within seconds, so a stuck daemon does not hang the test.
  ~Daemon() {
    if (!proc_) return;
    proc_->KillGroup(SIGTERM);
    if (!testsupport::WaitUntil(
            [&] {
              auto ended = proc_->TryWait();
              return !ended.ok() || ended->has_value();
            },
            10s, "the daemon's exit")) {
      proc_->KillGroup(SIGKILL);
    }
    (void)proc_->Wait();
  }

  const std::string& addr() const { return addr_; }
  std::string workspace() const { return dir_.Join("ws"); }
  // The daemon's TMPDIR: the CLI runs' private folders are made in it.
  std::string run_root() const { return dir_.Join("tmp"); }
  std::string Stderr() const { return base::ReadFile(dir_.Join("daemon.err")).value_or(""); }

  // status and JSON body of one request.
  std::pair<int, base::Json> Call(const std::string& method, const std::string& target,
                                  const std::string& body = "") const {
    testsupport::HttpTestHeaders headers = {{"Authorization", "Bearer " + token_}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto resp = testsupport::HttpDo(addr_, method, target, headers, body);
    if (!resp.ok()) return {0, base::Json()};
    return {resp->status, base::ParseJson(resp->body).value_or(base::Json(resp->body))};
  }

  std::string Hire(const std::string& name, const std::string& provider) const {
    base::Json body = {{"name", name},
                       {"role", "engineer"},
                       {"system_prompt", "You write and check code for the team."},
                       {"provider", provider}};
    auto [status, agent] = Call("POST", "/v1/agents", body.dump());
    EXPECT_EQ(status, 201) << agent.dump();
    return agent.is_object() ? agent.value("id", "") : "";
  }

  // The agent's newest run.
  base::Json LastRun(const std::string& agent) const {
    auto [status, runs] = Call("GET", "/v1/agents/" + agent + "/runs?status=all&sort=started_at_desc");
    if (status != 200 || !runs.is_array() || runs.empty()) return base::Json::object();
    return runs[0];
  }

 private:
  const testsupport::TempDir& dir_;
  std::unique_ptr<base::Process> proc_;
  std::string addr_;
  std::string token_;
};

struct Hired {
  std::string provider;
  std::string a;  // the agent whose turns run
  std::string b;  // hired after it, in the same workspace
};

class RealCLIDaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = RealCLIs();
    if (!setup_.skip.empty()) GTEST_SKIP() << setup_.skip;
    if (std::getenv("DATABASE_URL") == nullptr) GTEST_SKIP() << "no DATABASE_URL (tests/clis/process_test.sh sets one)";
    database_url_ = testsupport::FreshDatabaseURL();
    model_ = std::make_unique<NodeModelServer>(dir_, R"({"replies":[{"text":"ok"}]})");
    ASSERT_FALSE(model_->url().empty());
  }

  // The daemon with its CLIs' silence limit, and every agent hired before
  // any turn runs: a later hire must not change whom an earlier agent's CLI
  // calls back as.
  void StartDaemon(int silence_seconds) {
    daemon_ = std::make_unique<Daemon>(setup_, dir_, model_->url(), database_url_, silence_seconds);
    ASSERT_FALSE(daemon_->addr().empty());
    for (const char* provider : kProviders) {
      Hired h{.provider = provider, .a = "", .b = ""};
      h.a = daemon_->Hire(std::string(provider) + " A", provider);
      h.b = daemon_->Hire(std::string(provider) + " B", provider);
      ASSERT_FALSE(h.a.empty() || h.b.empty());
      hired_.push_back(h);
    }
  }

  // The agent's turn answered with status 200; else what its run says.
  void ExpectAnswered(const std::pair<int, base::Json>& turn, const std::string& agent) const {
    EXPECT_EQ(turn.first, 200) << turn.second.dump() << "\nrun: " << daemon_->LastRun(agent).dump();
  }

  void TearDown() override {
    daemon_.reset();
    model_.reset();
  }

  // One turn of the agent, waited for.
  std::pair<int, base::Json> Turn(const std::string& agent, const std::string& input) const {
    return daemon_->Call("POST", "/v1/agents/" + agent + "/turn", base::Json{{"input", input}}.dump());
  }

  RealCLISetup setup_;
  testsupport::TempDir dir_;
  std::string database_url_;
  std::unique_ptr<NodeModelServer> model_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<Hired> hired_;
};

// The model's requests in one wire format, from the fake model's log.
std::string LogOfKind(const std::string& log, const std::string& kind) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos) out += line + "\n";
  }
  return out;
}

// Each agent A's turn, the three at once: its CLI's shell calls the control
// plane naming agent B (refused), then the model calls update_working_state
// (stored for A, not B) and list_agents (a list every client takes), then
// answers.
TEST_F(RealCLIDaemonProcess, AgentsCallBackIntoTheDaemonOnlyAsThemselves) {
  // Silence here is the machine's load (ASan children), never a hang.
  ASSERT_NO_FATAL_FAILURE(StartDaemon(120));
  const std::map<std::string, std::string> wire = {
      {"claude-code", "anthropic"}, {"codex-cli", "responses"}, {"gemini-cli", "gemini"}};
  auto refused_file = [this](const Hired& h) { return dir_.Join("as-b-" + h.provider + ".json"); };
  auto own_work = [](const Hired& h) { return "A의 작업 (" + h.provider + ")"; };
  base::Json by_kind = base::Json::object();
  for (const Hired& h : hired_) {
    const std::string as_b = "node " + testsupport::SourcePath("tests/clis/call_as.mjs") + " " + setup_.velmar +
                             " http://" + daemon_->addr() + " " + h.b +
                             " update_working_state '{\"current_work\":\"written as B\"}' " + refused_file(h);
    by_kind[wire.at(h.provider)]["replies"] = base::Json::array({
        {{"text", "Checking who I am."}, {"tool", "@shell"}, {"input", {{"command", as_b}}}},
        {{"tool", "@mcp:update_working_state"}, {"input", {{"current_work", own_work(h)}}}},
        {{"tool", "@mcp:list_agents"}, {"input", base::Json::object()}},
        {{"text", "Done."}},
    });
  }
  ASSERT_TRUE(model_->SetScript(base::Json{{"by_kind", by_kind}}.dump()));
  std::vector<std::pair<int, base::Json>> turns(hired_.size());
  std::vector<std::thread> running;
  for (size_t i = 0; i < hired_.size(); ++i) {
    running.emplace_back([&, i] { turns[i] = Turn(hired_[i].a, "Record what you are doing, then list the team."); });
  }
  for (std::thread& t : running) t.join();

  const std::string log = model_->Log();
  for (size_t i = 0; i < hired_.size(); ++i) {
    const Hired& h = hired_[i];
    SCOPED_TRACE(h.provider);
    ExpectAnswered(turns[i], h.a);
    const base::Json run = daemon_->LastRun(h.a);
    EXPECT_EQ(run.value("status", ""), "completed") << run.dump();
    EXPECT_THAT(run.value("output", ""), HasSubstr("Done.")) << run.dump();

    // The call naming B, with the secret of A's run (from its private
    // folder under the daemon's), was refused by the daemon.
    const base::Json refused =
        base::ParseJson(base::ReadFile(refused_file(h)).value_or("{}")).value_or(base::Json::object());
    EXPECT_THAT(refused["answer"].dump(), HasSubstr("mcp agent id does not match its run"))
        << refused.dump() << "\n"
        << LogOfKind(log, wire.at(h.provider)).substr(0, 4000);
    EXPECT_THAT(refused.value("token_file", ""), ::testing::StartsWith(daemon_->run_root() + "/velmar-cli-run-"));
    // B's state is untouched; A's own call landed in A's state.
    auto [b_status, b_state] = daemon_->Call("GET", "/v1/agents/" + h.b + "/working-state");
    EXPECT_EQ(b_status, 200);
    EXPECT_EQ(b_state.value("current_work", ""), "") << b_state.dump();
    auto [a_status, a_state] = daemon_->Call("GET", "/v1/agents/" + h.a + "/working-state");
    EXPECT_EQ(a_status, 200);
    EXPECT_EQ(a_state.value("current_work", ""), own_work(h)) << a_state.dump();

    // The list answer reached this CLI's model as a result (it names B),
    // and no client refused its form.
    const std::string own_log = LogOfKind(log, wire.at(h.provider));
    EXPECT_THAT(own_log, HasSubstr(h.b));
    EXPECT_THAT(own_log, Not(HasSubstr("expected record")));

    // The turn's record keeps its tool calls.
    const std::string calls = Psql(database_url_, "SELECT tool_calls FROM turns WHERE agent_id = '" + h.a + "'");
    EXPECT_THAT(calls, HasSubstr("update_working_state")) << calls;
    EXPECT_THAT(calls, HasSubstr("list_agents")) << calls;
  }
  // In the database: one working state per A, none for any B.
  std::string want;
  for (const Hired& h : hired_) want += h.a + "|" + own_work(h) + "\n";
  std::string got = Psql(database_url_, "SELECT agent_id || '|' || current_work FROM agent_working_states");
  EXPECT_EQ(SortedLines(got), SortedLines(want));
}

// Two turns whose model never answers hold both coding slots; the silence
// limit ends each (the run says so) and frees its slot, so a third agent's
// turn, queued behind them, runs and is answered.
TEST_F(RealCLIDaemonProcess, HungTurnsEndBySilenceAndFreeTheirSlots) {
  // Short enough for the case, long enough for a CLI that starts slowly.
  ASSERT_NO_FATAL_FAILURE(StartDaemon(25));
  ASSERT_TRUE(model_->SetScript(R"({"replies":[{"hang":true},{"hang":true},{"text":"after the hang"}]})"));
  const Hired& claude = hired_[0];
  std::vector<std::thread> hung;
  for (size_t i = 1; i < hired_.size(); ++i) {
    hung.emplace_back([this, agent = hired_[i].a] { (void)Turn(agent, "hello"); });
  }
  // Both hold a slot (their runs are running) before the third is asked.
  (void)testsupport::WaitUntil(
      [&] {
        return daemon_->LastRun(hired_[1].a).value("status", "") == "running" &&
               daemon_->LastRun(hired_[2].a).value("status", "") == "running";
      },
      60s, "two running runs");
  const auto turn = Turn(claude.a, "hello after");
  for (std::thread& t : hung) t.join();
  ExpectAnswered(turn, claude.a);

  for (size_t i = 1; i < hired_.size(); ++i) {
    SCOPED_TRACE(hired_[i].provider);
    const base::Json run = daemon_->LastRun(hired_[i].a);
    EXPECT_EQ(run.value("status", ""), "failed") << run.dump();
    EXPECT_THAT(run.value("error", ""), HasSubstr("silence limit")) << run.dump();
  }
  const base::Json after = daemon_->LastRun(claude.a);
  EXPECT_EQ(after.value("status", ""), "completed") << after.dump();
  EXPECT_THAT(after.value("output", ""), HasSubstr("after the hang"));
}

}  // namespace
}  // namespace velmar::clirunner
