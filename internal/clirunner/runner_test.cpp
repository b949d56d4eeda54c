#include "clirunner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/drivers/codex/codex_driver.h"
#include "clirunner/drivers/gemini/gemini_driver.h"
#include "clirunner/execution_options.h"
#include "clirunner/failure.h"
#include "clirunner/fake_cli_test_support.h"
#include "clirunner/handoff.h"
#include "runtime/stream.h"
#include "runtime/turn_context.h"

namespace velmar::clirunner {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using testing::FakeCLIEnvironment;
using testing::FakeRun;
using ::testing::HasSubstr;
using testing::kFakeClaudeSession;
using ::testing::Not;

std::unique_ptr<Runner> NewRunner(Config cfg) {
  auto runner = Runner::New(std::move(cfg));
  EXPECT_TRUE(runner.ok()) << runner.error().Message();
  return runner.ok() ? std::move(*runner) : nullptr;
}

std::string AssistantText(const runtime::TurnSummary& s) {
  std::string out;
  for (const auto& m : s.assistant_messages) {
    for (const auto& b : m.content) out += b.text;
  }
  return out;
}

std::vector<std::string> SinkEvents(const runtime::Sink& sink) {
  std::vector<std::string> out;
  while (auto e = sink->TryPop()) out.push_back(e->text.empty() ? e->type : e->type + " " + e->text);
  return out;
}

runtime::Message RunnerSaid(const char* role, std::string text) {
  runtime::Message m;
  m.role = role;
  m.content.push_back(runtime::ContentBlock::TextBlock(std::move(text)));
  return m;
}

TEST(CLIRunner, NewNeedsADriverAndKeepsOnlyAcceptedSessions) {
  auto none = Runner::New(Config{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "clirunner.New: cfg.Driver is nil");
  auto kept = NewRunner({.driver = claude::Driver::New(), .session_id = kFakeClaudeSession});
  EXPECT_EQ(kept->SessionID(), kFakeClaudeSession);
  EXPECT_EQ(kept->DriverName(), "claude-code");
  auto dropped = NewRunner({.driver = claude::Driver::New(), .session_id = "8C5D0F7E-2A1B-4C3D-9E8F-0A1B2C3D4E5F"});
  EXPECT_EQ(dropped->SessionID(), "");
}

// A claude runner streams live deltas, stores the CLI's session, resumes it
// on the next turn and reports a stale session in its error.
TEST(CLIRunner, ClaudeTurnStreamsStoresTheSessionAndResumes) {
  FakeCLIEnvironment fakes;
  auto runner = NewRunner({.driver = claude::Driver::New(), .agent_id = "cto", .system_prompt = "be brief"});
  auto sink = runtime::NewSink();
  const base::Context ctx = runtime::WithSink(base::Context(), sink);

  auto first = runner->RunTurn(ctx, "hi");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(AssistantText(*first), "Hello");
  EXPECT_EQ(first->stop_reason, "end_turn");
  EXPECT_THAT(SinkEvents(sink), ElementsAreArray({"message.start", "text.delta Hel", "text.delta lo", "message.end"}));
  EXPECT_EQ(runner->SessionID(), kFakeClaudeSession);
  FakeRun run = fakes.LastRun();
  EXPECT_EQ(run.stdin_text, "hi");
  EXPECT_EQ(run.ArgAfter("--system-prompt"), "be brief");
  EXPECT_FALSE(run.HasArg("--resume"));

  ASSERT_TRUE(runner->RunTurn(ctx, "again").ok());
  run = fakes.LastRun();
  EXPECT_EQ(run.ArgAfter("--resume"), kFakeClaudeSession);
  EXPECT_FALSE(run.HasArg("--system-prompt"));

  // A CLI that refuses every run as a stale session: the one fresh retry
  // fails too, and its failure is the turn's.
  fakes.SetScenario("stale_session");
  auto stale = runner->RunTurn(ctx, "third");
  ASSERT_FALSE(stale.ok());
  EXPECT_THAT(stale.error().Message(), HasSubstr("no conversation found with session id"));
  EXPECT_THAT(stale.error().Message(), HasSubstr("session=fresh"));
  EXPECT_EQ(fakes.Runs().size(), 4u);
  auto failure = AsFailureError(stale.error());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, "subprocess_failed");
  EXPECT_EQ(failure->provider, "claude-code");

  const std::vector<runtime::Message> history = runner->Messages();
  ASSERT_EQ(history.size(), 4u);  // the failed turn is not mirrored
  EXPECT_EQ(history[0].role, "user");
  EXPECT_EQ(history[0].content[0].text, "hi");
  EXPECT_GT(history[0].created_at, 0);
  EXPECT_EQ(history[3].role, "assistant");
  EXPECT_GT(history[3].created_at, 0);
}

// A resumed session the CLI no longer knows, in each CLI's words: the chat
// turn runs again in a new CLI session with the conversation handed over,
// says so first, and the new session is kept.
TEST(CLIRunner, StaleSessionsStartAFreshSessionForAllThreeCLIs) {
  FakeCLIEnvironment fakes;
  struct Case {
    const char* name;
    std::shared_ptr<Driver> driver;
    std::string session;
  };
  const Case cases[] = {
      {"claude", claude::Driver::New(), kFakeClaudeSession},
      {"codex", codex::Driver::New(), testing::kFakeCodexThread},
      {"gemini", gemini::Driver::New(), testing::kFakeGeminiSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)!::truncate(fakes.log_path().c_str(), 0);
    fakes.SetScenario("normal");
    auto runner = NewRunner({.driver = c.driver});
    ASSERT_TRUE(runner->RunTurn(base::Context(), "remember the blue door").ok());
    ASSERT_EQ(runner->SessionID(), c.session);
    fakes.SetScenario("stale_on_resume");
    auto sink = runtime::NewSink();
    auto turn = runner->RunTurn(runtime::WithSink(base::Context(), sink), "what colour?");
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
    ASSERT_GE(turn->assistant_messages.size(), 2u);
    EXPECT_EQ(turn->assistant_messages[0].content[0].text, kStaleSessionNote);
    EXPECT_EQ(turn->context_breakdown.rotation_reason, kRotationStaleSession);
    EXPECT_THAT(SinkEvents(sink), ::testing::Contains("text.delta " + std::string(kStaleSessionNote)));
    const std::vector<FakeRun> runs = fakes.Runs();
    ASSERT_EQ(runs.size(), 3u);  // the first turn, the refused resume, the fresh run
    EXPECT_THAT(runs[2].stdin_text, HasSubstr("blue door"));  // the hand-off
    EXPECT_THAT(runs[2].stdin_text, HasSubstr("what colour?"));
    EXPECT_EQ(runner->SessionID(), c.session);  // the new session's id
    EXPECT_EQ(runner->Messages().size(), 4u);
  }
}

// The standard input: brain context and hand-off with their separators, and
// the summary's measures of both.
TEST(CLIRunner, StdinCompositionAndSummaryMeasures) {
  FakeCLIEnvironment fakes;
  const std::string brain = "<working-state>ship it</working-state>\n<decisions>none</decisions>";
  int brain_calls = 0;
  const std::vector<runtime::Message> handoff = {RunnerSaid("user", "earlier question"),
                                                 RunnerSaid("assistant", "earlier answer")};
  auto runner =
      NewRunner({.driver = claude::Driver::New(),
                 .session_id = "NOT-A-SESSION",  // refused: the first turn runs fresh and sends the hand-off
                 .handoff = handoff,
                 .context_func = [&](const base::Context&, const std::string& input) -> base::Result<std::string> {
                   ++brain_calls;
                   if (input == "no brain") return base::Error::New("brain store down");
                   return "  " + brain + "\n";
                 }});
  const std::string handoff_text = FormatHandoff(handoff);

  auto first = runner->RunTurn(base::Context(), "what now?");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string want_first = handoff_text + "\n\n---\n\n" + brain + "\n\n---\n\n현재 사용자 입력:\nwhat now?";
  EXPECT_EQ(fakes.LastRun().stdin_text, want_first);
  const runtime::ContextBreakdown& b = first->context_breakdown;
  EXPECT_EQ(b.provider, "claude-code");
  EXPECT_EQ(b.request_count, 1);
  EXPECT_EQ(first->iterations, 1);
  EXPECT_EQ(b.stdin_bytes, static_cast<int64_t>(want_first.size()));
  EXPECT_EQ(b.request_total_tokens, static_cast<int64_t>(want_first.size() / 4 + 1));
  EXPECT_EQ(b.handoff_bytes, static_cast<int64_t>(handoff_text.size()));
  EXPECT_EQ(b.brain_context_bytes, static_cast<int64_t>(brain.size()));
  EXPECT_EQ(b.brain_context_tokens, static_cast<int64_t>(brain.size() / 4 + 1));
  EXPECT_EQ(b.current_input_tokens, static_cast<int64_t>(std::string("what now?").size() / 4 + 1));
  EXPECT_EQ(b.brain_section_tokens,
            (std::map<std::string, int64_t>{{"working-state", 38 / 4 + 1}, {"decisions", 27 / 4 + 1}}));
  EXPECT_EQ(b.rotation_reason, "");
  EXPECT_EQ(b.extra,
            (std::map<std::string, std::string>{
                {"streaming_mode", "token_delta"}, {"session_mode", "resume"}, {"usage_visibility", "partial"}}));
  EXPECT_TRUE(first->usage.input_tokens == 0 && first->tool_calls.empty() && first->all_messages.empty());

  // Resumed: the hand-off was used up; a failing brain leaves the input alone.
  ASSERT_TRUE(runner->RunTurn(base::Context(), "next").ok());
  EXPECT_EQ(fakes.LastRun().stdin_text, brain + "\n\n---\n\n현재 사용자 입력:\nnext");
  auto third = runner->RunTurn(base::Context(), "no brain");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(fakes.LastRun().stdin_text, "no brain");
  EXPECT_EQ(third->context_breakdown.handoff_bytes, 0);
  EXPECT_TRUE(third->context_breakdown.brain_section_tokens.empty());
  EXPECT_EQ(brain_calls, 3);
  // The history mirrors the inputs as given, not the composed text.
  EXPECT_EQ(runner->Messages()[0].content[0].text, "what now?");

  // A hand-off without brain context gets the input heading alone.
  auto plain = NewRunner({.driver = claude::Driver::New(), .handoff = handoff});
  ASSERT_TRUE(plain->RunTurn(base::Context(), "go").ok());
  EXPECT_EQ(fakes.LastRun().stdin_text, handoff_text + "\n\n---\n\n현재 사용자 입력:\ngo");
}

// Past its compaction limit the mirrored history rotates the session: the
// turn resumes nothing, hands over the compacted history and stores the new
// session; while the history stays large every resumed turn rotates again.
TEST(CLIRunner, RotationAfterCompaction) {
  FakeCLIEnvironment fakes;
  auto runner = NewRunner({.driver = claude::Driver::New(),
                           .system_prompt = "be brief",
                           .context_compaction = {.preserve_recent = 1, .max_estimated_tokens = 1}});
  ASSERT_TRUE(runner->RunTurn(base::Context(), "one").ok());
  auto second = runner->RunTurn(base::Context(), "two");  // two messages: nothing to fold yet
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(fakes.LastRun().ArgAfter("--resume"), kFakeClaudeSession);
  EXPECT_EQ(second->context_breakdown.rotation_reason, "");

  for (const char* input : {"three", "four"}) {
    SCOPED_TRACE(input);
    ASSERT_EQ(runner->SessionID(), kFakeClaudeSession);
    auto turn = runner->RunTurn(base::Context(), input);
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
    const FakeRun run = fakes.LastRun();
    EXPECT_FALSE(run.HasArg("--resume"));
    EXPECT_EQ(run.ArgAfter("--system-prompt"), "be brief");
    EXPECT_THAT(run.stdin_text, HasSubstr("### 이전 대화 (다른 프로바이더에서 이어짐)"));
    EXPECT_THAT(run.stdin_text, HasSubstr("현재 사용자 입력:\n" + std::string(input)));
    EXPECT_EQ(turn->context_breakdown.rotation_reason, "mirrored_history_compacted");
    EXPECT_GT(turn->context_breakdown.handoff_bytes, 0);
    EXPECT_EQ(runner->SessionID(), kFakeClaudeSession);  // the new session's id
  }
  EXPECT_EQ(runner->Messages().size(), 8u);  // the history itself is never shortened
}

// Per-turn options: task-scoped turns leave the session and history alone,
// fresh turns are mirrored but keep the stored session, a work folder
// replaces the runner's.
TEST(CLIRunner, ExecutionOptionsTable) {
  FakeCLIEnvironment fakes;
  const std::string stored = "00000000-0000-4000-8000-000000000001";
  const std::string task = "00000000-0000-4000-8000-0000000000aa";
  testsupport::TempDir work;
  struct Case {
    const char* name;
    std::function<base::Context(base::Context)> options;
    std::string resume;  // "" = none
    std::string rotation;
    std::map<std::string, std::string> task_extra;
    size_t history_growth;
  };
  const std::vector<Case> cases = {
      {"task session refused by the driver runs fresh",
       [](base::Context c) { return WithTaskSession(c, "not-an-id"); },
       "",
       "task_scoped_fresh",
       {{"task_session_mode", "fresh"}, {"task_cli_session_id", kFakeClaudeSession}},
       0},
      {"empty task session",
       [](base::Context c) { return WithTaskSession(c, ""); },
       "",
       "task_scoped_fresh",
       {{"task_session_mode", "fresh"}, {"task_cli_session_id", kFakeClaudeSession}},
       0},
      {"task session resumed",
       [&](base::Context c) { return WithTaskSession(c, task); },
       task,
       "task_scoped_resume",
       {{"task_session_mode", "resume"}, {"task_cli_session_id", kFakeClaudeSession}},
       0},
      {"fresh session", [](base::Context c) { return WithFreshSession(c); }, "", "per_turn_fresh_session", {}, 2},
      {"task wins over fresh",
       [&](base::Context c) { return WithTaskSession(WithFreshSession(c), task); },
       task,
       "task_scoped_resume",
       {{"task_session_mode", "resume"}, {"task_cli_session_id", kFakeClaudeSession}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = NewRunner(
        {.driver = claude::Driver::New(), .session_id = stored, .handoff = {RunnerSaid("user", "pending hand-off")}});
    auto turn = runner->RunTurn(c.options(base::Context()), "task input");
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
    const FakeRun run = fakes.LastRun();
    EXPECT_EQ(run.ArgAfter("--resume"), c.resume);
    EXPECT_THAT(run.stdin_text, Not(HasSubstr("pending hand-off")));
    EXPECT_EQ(turn->context_breakdown.rotation_reason, c.rotation);
    std::map<std::string, std::string> task_extra;
    for (const auto& [k, v] : turn->context_breakdown.extra) {
      if (k.starts_with("task_")) task_extra[k] = v;
    }
    EXPECT_EQ(task_extra, c.task_extra);
    EXPECT_EQ(runner->SessionID(), stored);
    EXPECT_EQ(runner->Messages().size(), c.history_growth);
  }

  auto runner = NewRunner({.driver = claude::Driver::New(), .work_dir = "/nonexistent-default"});
  ASSERT_TRUE(runner->RunTurn(WithWorkDir(base::Context(), work.path()), "in the worktree").ok());
  const FakeRun run = fakes.LastRun();
  EXPECT_EQ(run.ArgAfter("--add-dir"), work.path());
  char* real = realpath(work.path().c_str(), nullptr);
  EXPECT_EQ(run.cwd, std::string(real));
  std::free(real);
}

// VELMAR_MCP_DEPTH reaches the child and the MCP server entry only for depths
// above 0; the runner's own tables stay unchanged.
TEST(CLIRunner, MCPDepthTable) {
  FakeCLIEnvironment fakes;
  struct Case {
    const char* program;
    std::shared_ptr<Driver> driver;
    int64_t depth;
    std::string child_depth;  // "" = not set
    std::string mcp_env_arg;  // codex's -c override of the server's environment
  };
  const std::vector<Case> cases = {
      {"claude", claude::Driver::New(), 0, "", ""},
      {"claude", claude::Driver::New(), 2, "2", ""},
      {"codex", codex::Driver::New(), 0, "", "mcp_servers.velmar.env={ VELMAR_AGENT_ID = \"cto\" }"},
      {"codex", codex::Driver::New(), 2, "2",
       "mcp_servers.velmar.env={ VELMAR_AGENT_ID = \"cto\", VELMAR_MCP_DEPTH = \"2\" }"},
      {"gemini", gemini::Driver::New(), 3, "3", ""},
      // gemini's workspace entry refers to the variable: it is always there.
      {"gemini", gemini::Driver::New(), 0, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " depth " + std::to_string(c.depth));
    auto runner = NewRunner({.driver = c.driver,
                             .mcp_server_name = "velmar",
                             .mcp_server_command = "/bin/velmar",
                             .mcp_server_env = {{"VELMAR_AGENT_ID", "cto"}}});
    for (int turn = 0; turn < 2; ++turn) {  // also on resumed turns, and the tables stay unchanged
      ASSERT_TRUE(runner->RunTurn(runtime::WithMCPDepth(base::Context(), c.depth), "hi").ok());
      const FakeRun run = fakes.LastRun();
      EXPECT_EQ(run.program, c.program);
      auto it = run.env.find("VELMAR_MCP_DEPTH");
      EXPECT_EQ(it == run.env.end() ? "" : it->second, c.child_depth);
      if (!c.mcp_env_arg.empty()) {
        EXPECT_THAT(run.args, Contains(c.mcp_env_arg));
      }
    }
  }
}

TEST(CLIRunner, ChildEnvironmentKeepsEverythingButTheDatabaseAddress) {
  FakeCLIEnvironment fakes;
  ::setenv("DATABASE_URL", "postgres://velmar:secret@127.0.0.1:5432/velmar", 1);
  ::setenv("FAKE_MARK", "inherited", 1);
  for (std::shared_ptr<Driver> driver :
       std::vector<std::shared_ptr<Driver>>{claude::Driver::New(), codex::Driver::New(), gemini::Driver::New()}) {
    SCOPED_TRACE(driver->Name());
    auto runner = NewRunner({.driver = driver});
    ASSERT_TRUE(runner->RunTurn(base::Context(), "hi").ok());
    const FakeRun run = fakes.LastRun();
    EXPECT_FALSE(run.env.contains("DATABASE_URL"));
    EXPECT_EQ(run.env.at("FAKE_MARK"), "inherited");
    if (driver->Name() == "gemini-cli") {
      EXPECT_EQ(run.env.at("GEMINI_CLI_TRUST_WORKSPACE"), "true");
    }
  }
  ::unsetenv("DATABASE_URL");
  ::unsetenv("FAKE_MARK");
}

// Drivers that stream whole items or nothing live: the sink still gets every
// finished message exactly once.
TEST(CLIRunner, SinkGetsEachMessageOnceWhateverTheDriverStreamed) {
  FakeCLIEnvironment fakes;
  struct Case {
    const char* name;
    std::shared_ptr<Driver> driver;
    const char* scenario;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"claude result only: nothing live, replayed",
       claude::Driver::New(),
       "result_only",
       {"message.start", "text.delta Done.", "message.end"}},
      {"codex whole items live", codex::Driver::New(), "normal", {"message.start", "text.delta Hello", "message.end"}},
      {"gemini deltas live",
       gemini::Driver::New(),
       "normal",
       {"message.start", "text.delta Hel", "text.delta lo", "message.end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.SetScenario(c.scenario);
    auto sink = runtime::NewSink();
    auto runner = NewRunner({.driver = c.driver});
    ASSERT_TRUE(runner->RunTurn(runtime::WithSink(base::Context(), sink), "hi").ok());
    EXPECT_THAT(SinkEvents(sink), ElementsAreArray(c.events));
  }
}

// The CLI runs its tools itself: the summary (and so the daemon's turn
// record) still lists each call it made, from the real CLIs' transcripts.
TEST(CLIRunner, SummaryListsTheToolCallsTheCLIMade) {
  FakeCLIEnvironment fakes;
  fakes.SetScenario("tools");
  struct Case {
    std::shared_ptr<Driver> driver;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {claude::Driver::New(), {R"(Bash {"command":"echo hi > note.txt"})", "mcp__velmar__list_goals {}"}},
      {codex::Driver::New(),
       {R"(command_execution {"command":"/usr/bin/bash -lc 'echo hi > note.txt'"})", "mcp__velmar__list_goals {}"}},
      {gemini::Driver::New(), {R"(run_shell_command {"command":"echo hi > note.txt"})", "mcp_velmar_list_goals {}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver->Name());
    auto turn = NewRunner({.driver = c.driver})->RunTurn(base::Context(), "write a note, then list the goals");
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
    std::vector<std::string> calls;
    for (const runtime::ToolCallRecord& r : turn->tool_calls) calls.push_back(r.tool_name + " " + r.input);
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
  }
}

TEST(CLIRunner, MessageTraceWhenTracingIsOn) {
  FakeCLIEnvironment fakes;
  auto runner = NewRunner({.driver = codex::Driver::New()});
  auto off = runner->RunTurn(base::Context(), "hi");
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->context_breakdown.message_traces.empty());
  auto on = runner->RunTurn(runtime::WithMessageTraceConfig(base::Context(), {.enabled = true}), "hi");
  ASSERT_TRUE(on.ok());
  ASSERT_EQ(on->context_breakdown.message_traces.size(), 1u);
  EXPECT_EQ(on->context_breakdown.message_traces[0].kind, "cli_stdin_request");
  EXPECT_EQ(on->context_breakdown.message_traces[0].provider, "codex-cli");
  EXPECT_EQ(runner->SessionID(), testing::kFakeCodexThread);
}

}  // namespace
}  // namespace velmar::clirunner
