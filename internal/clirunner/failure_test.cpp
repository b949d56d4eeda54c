#include "clirunner/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/drivers/codex/codex_driver.h"
#include "clirunner/drivers/gemini/gemini_driver.h"

namespace velmar::clirunner {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CLIFailure, ClassifyFailureTableFirstRowWins) {
  const base::Error deadline = base::Error::Of(base::kErrDeadlineExceeded);
  const base::Error cancelled = base::Error::Of(base::kErrCanceled);
  const base::Error exit1 = base::Error::New("exit status 1");
  struct Case {
    const char* name;
    base::Error ctx_err;
    const char* stderr_text;
    const char* stdout_text;
    base::Error wait_err;
    const char* kind;
  };
  const Case cases[] = {
      {"deadline over api error", deadline, "API Error: 500", "", base::Error::New("signal: killed"), "timeout"},
      {"cancellation over auth", cancelled, "Invalid API key", "", base::Error::New("signal: killed"), "cancelled"},
      {"a cancellation cause other than the deadline", base::Error::New("turn replaced"), "", "", exit1, "cancelled"},
      {"schema before permission",
       {},
       "input_schema does not support oneOf; permission denied",
       "",
       exit1,
       "schema_error"},
      {"invalid tool schema", {}, "Invalid tool schema for mcp__velmar__x", "", exit1, "schema_error"},
      {"permission before auth", {}, "EACCES: not logged in", "", exit1, "permission_denied"},
      {"operation not permitted", {}, "open /x: Operation not permitted", "", exit1, "permission_denied"},
      {"auth before api error", {}, "API Error: 401 unauthorized", "", exit1, "auth_required"},
      {"oauth", {}, "OAuth token has expired", "", exit1, "auth_required"},
      {"api error on stdout", {}, "", R"({"type":"result","result":"API Error: 529 overloaded"})", exit1, "api_error"},
      {"docker daemon", {}, "Cannot connect to the Docker daemon at unix:///x", "", exit1, "docker_unavailable"},
      {"error during connect with docker",
       {},
       "error during connect: Get http://docker/v1.24",
       "",
       exit1,
       "docker_unavailable"},
      {"error during connect alone", {}, "error during connect: refused", "", exit1, "subprocess_failed"},
      {"killed by a signal", {}, "", "", base::Error::New("signal: killed"), "killed"},
      {"anything else", {}, "boom", "partial output", base::Error::New("exit status 2"), "subprocess_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLIFailureContext fail_ctx;
    fail_ctx.context_err = c.ctx_err;
    EXPECT_EQ(ClassifyCLIFailure(c.wait_err, c.stdout_text, c.stderr_text, fail_ctx), c.kind);
  }
}

TEST(CLIFailure, ClassifyStartErrorTable) {
  struct Case {
    base::Error err;
    const char* kind;
  };
  const Case cases[] = {
      {base::Error(), ""},
      {base::LookPath("velmar-no-such-program-xyz").error(), "missing_binary"},
      {base::Error::New("fork/exec /opt/claude: No such file or directory"), "missing_binary"},
      {base::Error::New("fork/exec /opt/claude: permission denied"), "permission_denied"},
      {base::Error::New("fork/exec /opt/claude: operation not permitted"), "permission_denied"},
      {base::Error::New("pipe: too many open files"), "start_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(ClassifyCLIStartError(c.err), c.kind);
  }
}

TEST(CLIFailure, DetailFormsTable) {
  Command cmd{.argv = {"claude", "--print", "-"}, .dir = "/w"};
  const CLIFailureContext fail_ctx{&cmd, 12, true, {}};
  const std::string context_text = R"(cmd="claude --print -" cwd="/w" stdin_bytes=12 session=resume)";
  const std::string nested =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"plain"},{"type":"text","text":"API Error: 500 {\"error\":\"x\"}"}]},"isApiErrorMessage":true})";
  const std::string long_stdout = std::string(3800, 'a') + std::string(1200, 'b');
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string stdout_text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stderr and stdout", " auth failed \n", "line one\n", "auth failed; stdout tail: line one; " + context_text},
      {"stderr only", "auth failed", "", "auth failed; " + context_text},
      {"stdout only: the wait error leads", "", "line one", "exit status 1; stdout tail: line one; " + context_text},
      {"nothing captured", "", " \n", "exit status 1; no stdout/stderr captured; " + context_text},
      {"an API error deep in the second line", "", "first\n" + nested,
       "API Error: 500 {\"error\":\"x\"}; stdout tail: first\n" + nested + "; " + context_text},
      {"an API error beside stderr", "oops", "API Error: overloaded (not JSON)",
       "oops; API Error: overloaded (not JSON); stdout tail: API Error: overloaded (not JSON); " + context_text},
      {"a long stdout keeps its last 1200 characters", "", long_stdout,
       "exit status 1; stdout tail: ..." + std::string(1200, 'b') + "; " + context_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CLIFailureDetail(base::Error::New("exit status 1"), c.stdout_text, c.stderr_text, fail_ctx), c.want);
  }
}

TEST(CLIFailure, TrimDebugTailCountsCodePoints) {
  EXPECT_EQ(TrimCLIDebugTail("  short \n"), "short");
  std::string korean;
  for (int i = 0; i < 1300; ++i) korean += i < 100 ? "가" : "나";
  EXPECT_EQ(TrimCLIDebugTail(korean), "..." + korean.substr(100 * 3));
  EXPECT_EQ(TrimCLIDebugTail(std::string(1200, 'x')), std::string(1200, 'x'));
  EXPECT_EQ(ExtractCLIApiError("ok\n\n{\"error\":{\"message\":\"isApiErrorMessage\"}}\n"),
            "{\"error\":{\"message\":\"isApiErrorMessage\"}}");
  EXPECT_EQ(ExtractCLIApiError("no error here\n"), "");
}

// The failure context of each driver's own command: instruction texts never
// show, folders and the MCP configuration do.
TEST(CLIFailure, ContextRedactsInstructionTextsOfAllThreePrograms) {
  const std::string secret_prompt = "SECRET-PROMPT be the CTO";
  const ReadFileFunc reader = [](const std::string&) -> base::Result<std::string> {
    return std::string("SECRET-BODY house rules");
  };
  const CommandOptions opts{.system_prompt = secret_prompt,
                            .instructions_file = "/tmp/SECRET-FILE.md",
                            .skills_dir = "/skills",
                            .work_dir = "/work",
                            .mcp_server_name = "velmar",
                            .mcp_server_command = "/bin/velmar",
                            .mcp_config_file = "/tmp/mcp.json"};
  struct Case {
    std::shared_ptr<Driver> driver;
    std::string want_cmd;
  };
  const std::vector<Case> cases = {
      {claude::Driver::New(),
       "claude --print --output-format stream-json --verbose --include-partial-messages "
       "--dangerously-skip-permissions --system-prompt <redacted> --append-system-prompt-file <redacted> "
       "--add-dir /skills --add-dir /work --mcp-config /tmp/mcp.json --strict-mcp-config"},
      {codex::Driver::New(reader),
       "codex exec --json --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox -c "
       "instructions=<redacted> -c mcp_servers.velmar.command=\\\"/bin/velmar\\\" --add-dir /skills --add-dir /work -"},
      {gemini::Driver::New(reader),
       "gemini --output-format stream-json --approval-mode yolo --prompt <redacted> --include-directories /skills "
       "--include-directories /work --allowed-mcp-server-names velmar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver->Name());
    const Command cmd = c.driver->BuildCommand(opts);
    const std::string text = FormatCLIFailureContext({&cmd, 7, false, {}});
    EXPECT_EQ(text, "cmd=\"" + c.want_cmd + "\" cwd=\"/work\" stdin_bytes=7 session=fresh");
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  }
  EXPECT_EQ(FormatCLIFailureContext({}), R"(cmd="<unknown>" cwd="<inherit>" stdin_bytes=0 session=fresh)");
}

// A guard that always fails its check.
class FailingGuard : public egressguard::EgressGuard {
 public:
  base::Result<egressguard::CheckedChatRequest> CheckChatRequest(const base::Context&, const runtime::ChatRequest&,
                                                                 const egressguard::EgressMeta&) const override {
    return base::Error::New("guard down");
  }
  base::Result<egressguard::CheckedTextBundle> CheckTextBundle(const base::Context&,
                                                               const egressguard::EgressTextBundle&,
                                                               const egressguard::EgressMeta&) const override {
    return base::Error::New("guard down");
  }
};

TEST(CLIFailure, RedactDetailThroughTheGuard) {
  const std::string key = "sk-" + std::string(40, 'k');
  const std::string private_key =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----";
  auto guard = egressguard::Guard::New();
  base::Context ctx;
  const std::string masked = RedactCLIFailureDetail(ctx, guard.get(), "bad key " + key, "claude-code", "a1");
  EXPECT_THAT(masked, HasSubstr("bad key <SECRET:"));
  EXPECT_THAT(masked, Not(HasSubstr(key)));
  EXPECT_EQ(RedactCLIFailureDetail(ctx, guard.get(), "leaked " + private_key, "codex-cli", "a1"),
            "<redacted by egress guard>");
  FailingGuard failing;
  EXPECT_EQ(RedactCLIFailureDetail(ctx, &failing, "anything", "gemini-cli", "a1"), "<redacted by egress guard>");
  EXPECT_EQ(RedactCLIFailureDetail(ctx, nullptr, "kept " + key, "claude-code", "a1"), "kept " + key);
  EXPECT_EQ(RedactCLIFailureDetail(ctx, &failing, "", "claude-code", "a1"), "");
}

TEST(CLIFailure, ErrorFormKeepsKindProviderAndCause) {
  const base::Error err =
      FailureError{"claude-code", "cancelled", "claude-code subprocess: killed", base::Error::Of(base::kErrCanceled)}
          .ToError();
  EXPECT_EQ(err.Message(), "claude-code subprocess: killed");
  EXPECT_TRUE(err.Is(base::kErrCanceled));
  const std::optional<FailureError> back = AsFailureError(base::Error::Wrap("supervisor: turn", err));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->provider, "claude-code");
  EXPECT_EQ(back->kind, "cancelled");
  EXPECT_EQ(back->detail, "claude-code subprocess: killed");
  EXPECT_TRUE(back->cause.Is(base::kErrCanceled));
  EXPECT_FALSE(AsFailureError(base::Error::New("plain")).has_value());
}

}  // namespace
}  // namespace velmar::clirunner
