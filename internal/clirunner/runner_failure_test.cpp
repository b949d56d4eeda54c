#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/process.h"
#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/drivers/codex/codex_driver.h"
#include "clirunner/drivers/gemini/gemini_driver.h"
#include "clirunner/failure.h"
#include "clirunner/fake_cli_test_support.h"
#include "clirunner/runner.h"
#include "egressguard/egress_guard.h"
#include "runtime/stream.h"
#include "runtime/turn_context.h"
#include "testsupport/testsupport.h"

namespace velmar::clirunner {
namespace {

using testing::FakeCLIEnvironment;
using testing::FakeRun;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;

std::unique_ptr<Runner> NewFailureTestRunner(Config cfg) {
  auto runner = Runner::New(std::move(cfg));
  EXPECT_TRUE(runner.ok());
  return runner.ok() ? std::move(*runner) : nullptr;
}

// Failed children of all three programs: kind, text and what the text keeps
// out.
TEST(CLIRunnerFailure, FailedChildrenTable) {
  FakeCLIEnvironment fakes;
  struct Case {
    const char* name;
    std::shared_ptr<Driver> driver;
    const char* scenario;
    std::string kind;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"claude auth error",
       claude::Driver::New(),
       "auth_error",
       "auth_required",
       {"claude-code subprocess: Invalid API key · Please run /login; cmd=\"claude --print",
        "--system-prompt <redacted>", "stdin_bytes=2 session=fresh"}},
      {"codex auth error",
       codex::Driver::New(),
       "auth_error",
       "auth_required",
       {"codex-cli subprocess: Error: not logged in, run codex login; cmd=\"codex exec", "instructions=<redacted>"}},
      {"gemini auth error",
       gemini::Driver::New(),
       "auth_error",
       "auth_required",
       {"gemini-cli subprocess: Please set an Auth method", "--prompt <redacted>"}},
      {"codex stale session", codex::Driver::New(), "stale_session", "subprocess_failed", {"session not found"}},
      {"gemini stale session", gemini::Driver::New(), "stale_session", "subprocess_failed", {"unknown session"}},
      {"claude exit 0 without events",
       claude::Driver::New(),
       "no_events",
       "parse_error",
       {"claude-code parse stream: claude returned no events"}},
      {"codex exit 0 without events",
       codex::Driver::New(),
       "no_events",
       "parse_error",
       {"codex-cli parse stream: codex returned no events"}},
      {"gemini exit 0 without events",
       gemini::Driver::New(),
       "no_events",
       "parse_error",
       {"gemini-cli parse stream: gemini returned no events"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.SetScenario(c.scenario);
    auto runner = NewFailureTestRunner({.driver = c.driver, .system_prompt = "SECRET-PROMPT"});
    auto turn = runner->RunTurn(base::Context(), "hi");
    ASSERT_FALSE(turn.ok());
    const std::string text = turn.error().Message();
    for (const std::string& want : c.texts) EXPECT_THAT(text, HasSubstr(want));
    EXPECT_THAT(text, Not(HasSubstr("SECRET-PROMPT")));
    auto failure = AsFailureError(turn.error());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_EQ(failure->provider, c.driver->Name());
    EXPECT_EQ(failure->detail, text);
    EXPECT_TRUE(runner->Messages().empty());
    EXPECT_EQ(runner->SessionID(), "");
  }
}

// A line over the limit fails the turn with a plain scan error; the child,
// which goes on running, is stopped at once rather than left to the end of
// the turn's context (here: none).
TEST(CLIRunnerFailure, LineOverEightMiBFailsTheScanAndStopsTheChild) {
  FakeCLIEnvironment fakes;
  fakes.SetScenario("long_line");
  auto runner = NewFailureTestRunner({.driver = claude::Driver::New()});
  auto turn = std::async(std::launch::async, [&] { return runner->RunTurn(base::Context(), "hi"); });
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready) << "the child was left running after the scan failed";
  auto result = turn.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "claude-code stdout scan: line exceeds 8 MiB");
  EXPECT_FALSE(AsFailureError(result.error()).has_value());  // a plain wrapped error
}

TEST(CLIRunnerFailure, MissingProgramIsMissingBinary) {
  FakeCLIEnvironment fakes;
  testsupport::TempDir empty;
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  auto runner = NewFailureTestRunner({.driver = gemini::Driver::New()});
  auto turn = runner->RunTurn(base::Context(), "hi");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(turn.ok());
  EXPECT_EQ(turn.error().Message(), "gemini-cli start: exec: \"gemini\": executable file not found in $PATH");
  auto failure = AsFailureError(turn.error());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, "missing_binary");
  EXPECT_TRUE(failure->cause.Is(base::kErrExecNotFound));
}

// Whether a process is gone: no such process, or a zombie nobody reaped yet.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// Ending the turn's context kills the child's whole group, the forked
// grandchild included; the kind tells cancellation from a deadline and the
// cause is the context's error.
TEST(CLIRunnerConcurrency, ContextEndKillsTheWholeGroup) {
  FakeCLIEnvironment fakes;
  fakes.SetScenario("sleep_grandchild");
  enum class End { kCancel, kDeadline, kRunnerTimeout, kSilence };
  struct Case {
    const char* name;
    End end;
    std::string kind;
    const base::ErrorKind* cause;
    std::string message_start;
  };
  const Case cases[] = {
      {"cancelled", End::kCancel, "cancelled", &base::kErrCanceled,
       "claude-code subprocess: signal: killed; stdout tail: "},
      {"deadline", End::kDeadline, "timeout", &base::kErrDeadlineExceeded,
       "claude-code subprocess: the turn's deadline passed, killed; signal: killed; stdout tail: "},
      // A caller without a deadline: the runner's own bound ends the turn.
      {"runner time-out", End::kRunnerTimeout, "timeout", &base::kErrDeadlineExceeded,
       "claude-code subprocess: turn time-out of 8s reached, killed; signal: killed; stdout tail: "},
      // The fake prints its init line and then nothing.
      {"silence", End::kSilence, "timeout", &base::kErrDeadlineExceeded,
       "claude-code subprocess: no output for 8s (silence limit), killed; signal: killed; stdout tail: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)!::truncate(fakes.log_path().c_str(), 0);
    Config cfg{.driver = claude::Driver::New()};
    // The limits leave a loaded machine time to start the fake and its
    // grandchild before they end the turn.
    if (c.end == End::kRunnerTimeout) cfg.turn_timeout = 8s;
    if (c.end == End::kSilence) {
      cfg.turn_timeout = 600s;
      cfg.silence_limit = 8s;
    }
    auto runner = NewFailureTestRunner(std::move(cfg));
    base::CancellableContext ctx =
        c.end == End::kDeadline ? base::WithTimeout(base::Context(), 8s) : base::WithCancel(base::Context());
    auto turn = std::async(std::launch::async, [&] { return runner->RunTurn(ctx.ctx, "wait"); });
    // The fake logs its grandchild's pid once it runs.
    pid_t grandchild = 0;
    testsupport::WaitUntil(
        [&] {
          auto runs = fakes.Runs();
          if (runs.empty() || runs.back().grandchild.empty()) return false;
          grandchild = static_cast<pid_t>(std::stol(runs.back().grandchild));
          return true;
        },
        20s, "the fake's grandchild pid");
    ASSERT_GT(grandchild, 0);
    if (c.end == End::kCancel) {
      EXPECT_FALSE(ProcessGone(grandchild));
      ctx.cancel();
    }
    ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
    auto result = turn.get();
    ASSERT_FALSE(result.ok());
    auto failure = AsFailureError(result.error());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_TRUE(failure->cause.Is(*c.cause));
    EXPECT_TRUE(result.error().Is(*c.cause));
    EXPECT_THAT(result.error().Message(), StartsWith(c.message_start));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessGone(grandchild); }, 20s, "the grandchild to end"))
        << "grandchild " << grandchild << " outlived the turn";
  }
}

// A CLI that answers and exits 0 while a grandchild in a session of its own
// keeps stdout and stderr open: the turn succeeds soon after the exit, not
// when the grandchild lets go, and the grandchild does not outlive it.
TEST(CLIRunnerConcurrency, ExitedChildEndsTheTurnAndItsDetachedGrandchild) {
  FakeCLIEnvironment fakes;
  fakes.SetScenario("detached_grandchild");
  auto runner = NewFailureTestRunner({.driver = claude::Driver::New()});
  base::CancellableContext ctx = base::WithTimeout(base::Context(), 120s);
  const auto started = std::chrono::steady_clock::now();
  auto result = runner->RunTurn(ctx.ctx, "hello");
  // The grandchild sleeps 40 s; a turn that waited for it lasts that long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 35s);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_FALSE(result->assistant_messages.empty());
  auto runs = fakes.Runs();
  ASSERT_FALSE(runs.empty());
  ASSERT_FALSE(runs.back().grandchild.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(runs.back().grandchild));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessGone(grandchild); }, 20s, "the grandchild to end"))
      << "grandchild " << grandchild << " outlived the turn";
}

// The number of files in TMPDIR whose names start with prefix.
size_t TempFilesStartingWith(const std::string& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

// The egress check masks what leaves for the CLI, writes masked file
// contents to temporary files that are gone when the turn returns (on every
// path), and refuses a blocked request before any child starts.
TEST(CLIRunnerFailure, EgressGuardMasksBlocksAndRemovesItsFiles) {
  FakeCLIEnvironment fakes;
  testsupport::TempDir tmp;
  const std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string key = "sk-" + std::string(40, 'k');
  const std::string instructions = tmp.Join("agent-instructions.md");
  std::ofstream(instructions) << "Use the key " << key << " for deploys.\n";
  const std::string mcp_config = tmp.Join("agent-mcp.json");
  std::ofstream(mcp_config) << R"({"mcpServers":{"velmar":{"command":"/bin/velmar"}}})";
  std::vector<std::pair<egressguard::EgressMeta, egressguard::EgressReport>> reports;
  Config cfg{.driver = claude::Driver::New(),
             .agent_id = "cto",
             .instructions_file = instructions,
             .mcp_server_env = {{"VELMAR_API_URL", "http://127.0.0.1:8080"}},
             .mcp_config_file = mcp_config,
             .egress_guard = egressguard::Guard::New(),
             .egress_report = [&](const egressguard::EgressMeta& m, const egressguard::EgressReport& r) {
               reports.emplace_back(m, r);
             }};

  for (const char* scenario : {"normal", "auth_error"}) {
    SCOPED_TRACE(scenario);
    fakes.SetScenario(scenario);
    reports.clear();
    auto runner = NewFailureTestRunner(cfg);
    auto turn = runner->RunTurn(base::Context(), "deploy with " + key);
    EXPECT_EQ(turn.ok(), std::string(scenario) == "normal");
    const FakeRun run = fakes.LastRun();
    EXPECT_THAT(run.stdin_text, StartsWith("deploy with <SECRET:"));
    EXPECT_THAT(run.stdin_text, Not(HasSubstr(key)));
    const std::string masked_file = run.ArgAfter("--append-system-prompt-file");
    EXPECT_THAT(masked_file, StartsWith(tmp.Join("velmar-egress-instructions-")));
    EXPECT_EQ(run.ArgAfter("--mcp-config"), mcp_config);  // unchanged content, the original file
    EXPECT_FALSE(std::filesystem::exists(masked_file));
    EXPECT_EQ(TempFilesStartingWith(tmp.path(), "velmar-egress-"), 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first.source, "cli-runner");
    EXPECT_EQ(reports[0].first.agent_id, "cto");
    EXPECT_EQ(reports[0].first.destination.provider, "claude-code");
    EXPECT_EQ(reports[0].first.destination.destination_class, "external");
    EXPECT_EQ(reports[0].second.decision, "mask");
  }

  std::ofstream(instructions)
      << "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
  const size_t runs_before = fakes.Runs().size();
  auto blocked = NewFailureTestRunner(cfg)->RunTurn(base::Context(), "hi");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(), "claude-code egress guard: runtime: egress blocked");
  EXPECT_TRUE(blocked.error().Is(egressguard::kErrEgressBlocked));
  EXPECT_EQ(AsFailureError(blocked.error())->kind, "permission_denied");
  EXPECT_EQ(fakes.Runs().size(), runs_before);

  cfg.instructions_file = tmp.Join("missing.md");
  auto unreadable = NewFailureTestRunner(cfg)->RunTurn(base::Context(), "hi");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().Message(),
              StartsWith("claude-code egress guard: read " + cfg.instructions_file + ": "));
  EXPECT_EQ(AsFailureError(unreadable.error())->kind, "permission_denied");
  EXPECT_EQ(TempFilesStartingWith(tmp.path(), "velmar-egress-"), 0u);
  ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
  if (old_tmpdir.empty()) ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace velmar::clirunner
