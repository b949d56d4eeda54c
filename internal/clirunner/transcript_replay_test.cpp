// The drivers over what the real CLIs printed (testdata/transcripts, made by
// tests/clis/capture.sh with the versions pinned in tests/clis): tool calls,
// the MCP call back into the control plane, text segments, retry notices,
// stale-session texts and the failure texts of a refused key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/drivers/codex/codex_driver.h"
#include "clirunner/drivers/gemini/gemini_driver.h"
#include "clirunner/failure.h"
#include "runtime/stream.h"
#include "testsupport/testsupport.h"

namespace velmar::clirunner {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Transcript(const std::string& name) {
  base::Result<std::string> text =
      base::ReadFile(testsupport::SourcePath("internal/clirunner/testdata/transcripts/" + name));
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : "";
}

// "text:..." and "tool:<name> <input>" per block, "|" after each message.
std::vector<std::string> Blocks(const StreamResult& r) {
  std::vector<std::string> out;
  for (const runtime::Message& m : r.assistant_messages) {
    for (const runtime::ContentBlock& b : m.content) {
      out.push_back(b.type == runtime::kBlockToolUse ? "tool:" + b.name + " " + b.input : "text:" + b.text);
    }
    out.push_back("|");
  }
  return out;
}

// The live events of a whole transcript, tool events with their names.
std::vector<std::string> LiveEvents(Driver& driver, std::string_view output) {
  auto sink = runtime::NewSink();
  base::Context ctx;
  std::vector<std::string> out;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    (void)driver.StreamLine(ctx, output.substr(0, nl), sink);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    while (auto e = sink->TryPop()) {
      if (e->type == runtime::kStreamToolUseStart || e->type == runtime::kStreamToolUseEnd) {
        out.push_back(e->type + " " + e->name);
      }
    }
  }
  return out;
}

TEST(TranscriptReplay, ToolAndMCPCallsOfTheRealCLIs) {
  {
    SCOPED_TRACE("claude");
    auto driver = claude::Driver::New();
    const std::string out = Transcript("claude-tools.stdout");
    auto parsed = driver->ParseStream(out);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_TRUE(IsLowerHexUUID(parsed->session_id)) << parsed->session_id;
    // One message per message id, each text and its tool call together.
    EXPECT_THAT(Blocks(*parsed),
                ElementsAreArray({"text:I will write the note.", R"(tool:Bash {"command":"echo hi > note.txt"})", "|",
                                  "text:Now the goals.", "tool:mcp__velmar__list_goals {}", "|",
                                  "text:Done: note.txt written, no goals.", "|"}));
    EXPECT_EQ(parsed->stop_reason, "end_turn");
    EXPECT_THAT(LiveEvents(*driver, out),
                ElementsAreArray({"tool_use.start Bash", "tool_use.end Bash", "tool_use.start mcp__velmar__list_goals",
                                  "tool_use.end mcp__velmar__list_goals"}));
  }
  {
    SCOPED_TRACE("codex");
    auto driver = codex::Driver::New();
    const std::string out = Transcript("codex-tools.stdout");
    auto parsed = driver->ParseStream(out);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_FALSE(parsed->session_id.empty());
    EXPECT_THAT(Blocks(*parsed),
                ElementsAreArray({"text:I will write the note.",
                                  R"(tool:command_execution {"command":"/usr/bin/bash -lc 'echo hi > note.txt'"})",
                                  "text:Now the goals.", "tool:mcp__velmar__list_goals {}",
                                  "text:Done: note.txt written, no goals.", "|"}));
    EXPECT_EQ(parsed->stop_reason, "end_turn");
    EXPECT_THAT(LiveEvents(*driver, out),
                ElementsAreArray({"tool_use.start command_execution", "tool_use.end command_execution",
                                  "tool_use.start mcp__velmar__list_goals", "tool_use.end mcp__velmar__list_goals"}));
  }
  {
    SCOPED_TRACE("gemini");
    auto driver = gemini::Driver::New();
    const std::string out = Transcript("gemini-tools.stdout");
    auto parsed = driver->ParseStream(out);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_TRUE(IsLowerHexUUID(parsed->session_id)) << parsed->session_id;
    // The texts around each tool call stay separate segments.
    EXPECT_THAT(Blocks(*parsed),
                ElementsAreArray({"text:I will write the note.", R"(tool:run_shell_command {"command":"echo hi > note.txt"})",
                                  "text:Now the goals.", "tool:mcp_velmar_list_goals {}",
                                  "text:Done: note.txt written, no goals.", "|"}));
    EXPECT_EQ(parsed->stop_reason, "end_turn");
    EXPECT_THAT(LiveEvents(*driver, out),
                ElementsAreArray({"tool_use.start run_shell_command", "tool_use.end run_shell_command",
                                  "tool_use.start mcp_velmar_list_goals", "tool_use.end mcp_velmar_list_goals"}));
  }
}

// A refused key: codex's reconnect notices are retries (the silence limit
// does not count them), its failed turn is an error; claude's api_retry
// lines are retries and their reason reaches the failure text; gemini's
// long standard error leads with the service's error.
TEST(TranscriptReplay, RefusedKeysRetriesAndFailureTexts) {
  auto codex = codex::Driver::New();
  const std::string codex_out = Transcript("codex-unauthorized.stdout");
  auto parsed = codex->ParseStream(codex_out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->stop_reason, "error");
  size_t notices = 0;
  for (std::string_view rest = codex_out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    if (codex->IsRetryNotice(rest.substr(0, nl))) ++notices;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  EXPECT_GE(notices, 1u);

  auto claude = claude::Driver::New();
  const std::string claude_out = Transcript("claude-unauthorized.stdout");
  const size_t first_nl = claude_out.find('\n');
  bool any_retry = false;
  for (std::string_view rest = claude_out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    any_retry = any_retry || claude->IsRetryNotice(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  EXPECT_TRUE(any_retry);
  EXPECT_FALSE(claude->IsRetryNotice(claude_out.substr(0, first_nl)));  // the init line
  EXPECT_EQ(ExtractCLIRetryReason(claude_out), "API retry after status 401: authentication_failed");
  const std::string claude_detail = CLIFailureDetail(base::Error::New("signal: killed"), claude_out, "", {});
  EXPECT_THAT(claude_detail, StartsWith("API retry after status 401: authentication_failed; stdout tail: "));

  const std::string gemini_err = Transcript("gemini-unauthorized.stderr");
  // As gemini prints it when a run gathers warnings: the error sits deep in it.
  std::string long_err;
  for (int i = 0; i < 120; ++i) long_err += "Warning: something about the terminal, line " + std::to_string(i) + "\n";
  long_err += gemini_err;
  const std::string gemini_detail = CLIFailureStderr(long_err);
  EXPECT_THAT(gemini_detail, StartsWith("Error when talking to Gemini API"));
  EXPECT_THAT(gemini_detail, HasSubstr("API key not valid"));
  EXPECT_THAT(gemini_detail, HasSubstr("; stderr tail: "));
  EXPECT_LT(base::RuneCount(gemini_detail), 2600u);
  EXPECT_EQ(CLIFailureStderr(gemini_err), std::string(base::TrimSpace(gemini_err)));  // short: whole
}

// Each CLI's words for a session it no longer has, as it printed them.
TEST(TranscriptReplay, StaleSessionTextsOfAllThreeCLIs) {
  for (const char* cli : {"claude", "codex", "gemini"}) {
    SCOPED_TRACE(cli);
    const std::string err = Transcript(std::string(cli) + "-stale.stderr");
    const std::string out = Transcript(std::string(cli) + "-stale.stdout");
    EXPECT_TRUE(IsStaleCLISessionText(err + "\n" + out)) << err;
    EXPECT_NE(Transcript(std::string(cli) + "-stale.exit"), "0\n");
  }
  EXPECT_FALSE(IsStaleCLISessionText(Transcript("codex-unauthorized.stdout")));
}

// claude run as root, as it refuses: the failure says how to run instead.
TEST(TranscriptReplay, ClaudeAsRootSaysHowToRun) {
  const std::string err = Transcript("claude-root.stderr");
  const CLIFailureContext ctx;
  EXPECT_EQ(ClassifyCLIFailure(base::Error::New("exit status 1"), "", err, ctx), kFailurePermissionDenied);
  EXPECT_THAT(CLIFailureDetail(base::Error::New("exit status 1"), "", err, ctx),
              StartsWith(std::string(kClaudeRootHint) + "; --dangerously-skip-permissions cannot be used with root"));
}

}  // namespace
}  // namespace velmar::clirunner
