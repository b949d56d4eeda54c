/*
 * Runs the `bash` tool against a real shell and checks text and error together. A refused command
 * yields an error without a value, while a command that was started yields its output even if it
 * failed, timed out or was cancelled. The process tests need real children, signals and /proc, so
 * they synchronise on events where they can and use wide time limits that only a hang would
 * exceed.
 */
#include "tools/files/shell_tools.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "testsupport/testsupport.h"

namespace velmar::tools {
namespace {

using runtime::PermissionMode;
using std::chrono::steady_clock;

// Dumping the command as JSON takes care of quotes and backslashes. A timeout of 0 leaves the
// field out, which selects the tool's default.
std::string Cmd(const std::string& command, int timeout = 0) {
  std::string json = "{\"command\":" + base::Dump(base::Json(command));
  if (timeout != 0) json += ",\"timeout_seconds\":" + std::to_string(timeout);
  return json + "}";
}

// Whether the process is gone (or only a zombie waiting for its reaper).
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means the process has ended and been reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain one, so the last is searched
  // for. In "12 (sleep) Z 1" the state letter is two characters behind it.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST(BashTool, RefusalsStartNothing) {
  // The patterns are spelled out again rather than shared with the tool, so that a change to
  // either side fails the comparison.
  const char* kRmRoot = R"re(\brm\s+(-[a-zA-Z]*r[a-zA-Z]*f|-[a-zA-Z]*f[a-zA-Z]*r|-r\s+-f|-f\s+-r)\s+/\s*$)re";
  const char* kMkfs = R"re(\bmkfs\.[a-zA-Z0-9]+\b)re";
  const char* kDd = R"re(\bdd\s+.*\bof=/dev/(sd[a-z]|nvme|hd[a-z]|disk))re";
  const char* kForkBomb = R"re(:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)re";
  const char* kRedirect = R"re(>\s*/dev/(sd[a-z]|nvme|hd[a-z]|disk))re";
  auto blocked = [](const char* pattern) { return "bash: command blocked by safety pattern " + base::Quote(pattern); };
  struct Case {
    PermissionMode mode;
    std::string input;
    std::string want;
  };
  // The blocked patterns come before the permission check: "rm -fr /" in read-only mode names the
  // pattern, not the mode. JSON null decodes like an object without fields and so reports a
  // missing command.
  const Case cases[] = {
      {PermissionMode::ModeDangerFullAccess, "", "bash: empty input"},
      {PermissionMode::ModeDangerFullAccess, "[]", "bash: parse input: json: cannot unmarshal array into an object"},
      {PermissionMode::ModeDangerFullAccess, R"({"command":""})", "bash: command is required"},
      {PermissionMode::ModeDangerFullAccess, "null", "bash: command is required"},
      {PermissionMode::ModeDangerFullAccess, Cmd("rm -rf /"), blocked(kRmRoot)},
      {PermissionMode::ModeReadOnly, Cmd("rm -fr / "), blocked(kRmRoot)},
      {PermissionMode::ModeWorkspaceWrite, Cmd("cd x && rm -r   -f /"), blocked(kRmRoot)},
      {PermissionMode::ModeDangerFullAccess, Cmd("mkfs.ext4 /dev/sdb1"), blocked(kMkfs)},
      {PermissionMode::ModeDangerFullAccess, Cmd("dd if=/dev/zero of=/dev/sda bs=1M"), blocked(kDd)},
      {PermissionMode::ModeDangerFullAccess, Cmd(":(){ :|:& };:"), blocked(kForkBomb)},
      {PermissionMode::ModeDangerFullAccess, Cmd(": ( ) { : | : & } ; :"), blocked(kForkBomb)},
      {PermissionMode::ModeDangerFullAccess, Cmd("cat img >/dev/nvme0n1"), blocked(kRedirect)},
      {PermissionMode::ModeReadOnly, Cmd("touch x"),
       "bash: validation blocked: Command \"touch\" modifies the filesystem and is not allowed in read-only mode"},
      {PermissionMode::ModeDangerFullAccess, Cmd("cat ~/.ssh/id_rsa"),
       "bash: validation blocked: Command references a secret/auth path (.env, provider config, token, key, or SSH "
       "credential)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::shared_ptr<runtime::Tool> tool = MakeToolNamed(ShellToolRows(c.mode, ""), "bash");
    base::Result<std::string> r = tool->Execute(base::Context(), c.input);
    // Nothing ran, so there must be no value, not even an empty text.
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(BashTool, OutputWarningsAndExitStatus) {
  testsupport::TempDir workspace;
  std::shared_ptr<runtime::Tool> tool =
      MakeToolNamed(ShellToolRows(PermissionMode::ModeDangerFullAccess, workspace.path()), "bash");
  struct Case {
    std::string command;
    std::string text;
    std::string error;  // "" = none
  };
  // The first row proves that both streams share one pipe, since "2" keeps its place between "1"
  // and "3". Killing $$ reports a signal rather than an exit status because the wrapper has been
  // replaced by the command's shell. "mkfs -V" has no dot after the name, so it misses the blocked
  // pattern and only draws a warning. `pwd` shows that the workspace does not become the working
  // directory.
  const Case cases[] = {
      {"echo 1; echo 2 >&2; echo 3", "1\n2\n3\n", ""},
      {"echo out; echo err >&2; exit 3", "out\nerr\n", "bash: exit status 3"},
      {"kill -9 $$", "", "bash: signal: killed"},
      {"echo $0; cat", "bash\n", ""},  // stdin is empty
      {"pwd", std::filesystem::current_path().string() + "\n", ""},
      {"printf 'a\\377b'", "a\xef\xbf\xbd" "b", ""},
      {"echo ~/ >/dev/null; echo ok",
       "[warning] Command references home directory — verify it stays within the workspace scope\nok\n", ""},
      {"mkdir -p d && rm -rf d && echo gone",
       "[warning] Recursive forced deletion detected — verify the target path is correct\ngone\n", ""},
      {"mkfs -V >/dev/null 2>&1; echo ran",
       "[warning] Destructive command detected: Filesystem creation will destroy existing data on the device\nran\n", ""},
      {"bash -c 'exit 1' && echo no", "", "bash: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    base::Result<std::string> r = tool->Execute(base::Context(), Cmd(c.command));
    // Holds for the failing rows too: a command that ran returns its output next to the error.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.text);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(BashTool, TimeoutKillsTheWholeGroupOnTime) {
  std::shared_ptr<runtime::Tool> tool = MakeToolNamed(ShellToolRows(PermissionMode::ModeDangerFullAccess, ""), "bash");
  auto started = steady_clock::now();
  // The background sleep outlives a kill aimed at the shell alone, and its printed id lets the
  // test look for it. The second sleep keeps the shell busy past the one-second limit.
  base::Result<std::string> r = tool->Execute(base::Context(), Cmd("sleep 30 & echo $!; sleep 40", 1));
  auto took = steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(20));  // a hang only: not the 30 s sleep
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.error().Message(), "bash: timed out after 1s");
  // Output written before the timeout is still returned, and here it is the process id; the
  // conversion stops at the line break.
  pid_t grandchild = static_cast<pid_t>(std::stol(*r));
  // The kill has been sent before Execute returned; give the kernel a moment to finish it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessGone(grandchild); }, std::chrono::seconds(20),
                                     "the grandchild to end"))
      << grandchild;
}

TEST(BashTool, CancellationEndsTheCommandWithTheContextError) {
  testsupport::TempDir dir;
  const std::string fifo = dir.Join("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::shared_ptr<runtime::Tool> tool = MakeToolNamed(ShellToolRows(PermissionMode::ModeDangerFullAccess, ""), "bash");
  base::CancellableContext cc = base::WithCancel(base::Context());
  // Opening the pipe for reading blocks until the command opens it for writing, which happens
  // after "echo before". The cancellation therefore cannot come before that output, with no sleep
  // needed to arrange it.
  std::thread canceller([&] {
    std::ifstream in(fifo);  // opens once the command opened the other end
    std::string word;
    in >> word;
    cc.cancel();
  });
  auto started = steady_clock::now();
  // Both the sleep and the timeout are longer than the ten seconds allowed below, so only the
  // cancellation can end the command in time.
  base::Result<std::string> r = tool->Execute(cc.ctx, Cmd("echo before; echo go > " + fifo + "; sleep 30", 60));
  canceller.join();
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "before\n");
  EXPECT_EQ(r.error().Message(), "context canceled");
}

TEST(BashTool, ATurnPastItsDeadlineCountsAsATimeOut) {
  std::shared_ptr<runtime::Tool> tool = MakeToolNamed(ShellToolRows(PermissionMode::ModeDangerFullAccess, ""), "bash");
  // The deadline has passed before the command starts. The warning survives because it is made
  // before the run, and the error names the tool's default of 30 seconds, not the deadline of the
  // context.
  base::CancellableContext cc = base::WithTimeout(base::Context(), std::chrono::milliseconds(0));
  base::Result<std::string> r = tool->Execute(cc.ctx, Cmd("echo ~/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "[warning] Command references home directory — verify it stays within the workspace scope\n");
  EXPECT_EQ(r.error().Message(), "bash: timed out after 30s");
}

TEST(BashTool, HugeTimeoutsRunTheCommandAndKeepTheirNumber) {
  std::shared_ptr<runtime::Tool> tool = MakeToolNamed(ShellToolRows(PermissionMode::ModeDangerFullAccess, ""), "bash");
  // In nanoseconds these pass the range of the clock; they mean "no end".
  for (const char* seconds : {"9300000000", "1099511627776", "9223372036854775807", "9.3e9"}) {
    SCOPED_TRACE(seconds);
    base::Result<std::string> r =
        tool->Execute(base::Context(), std::string(R"({"command":"echo ran","timeout_seconds":)") + seconds + "}");
    EXPECT_EQ(r.value_or(""), "ran\n");
    EXPECT_TRUE(r.ok()) << r.error().Message();
  }
  // The turn's deadline ends it; the answer names the number the model gave.
  base::CancellableContext cc = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  base::Result<std::string> r = tool->Execute(cc.ctx, R"({"command":"sleep 20","timeout_seconds":1125899906842624})");
  EXPECT_EQ(r.error().Message(), "bash: timed out after 1125899906842624s");
}

TEST(BashTool, OutputIsCappedAtTenMiB) {
  std::shared_ptr<runtime::Tool> tool = MakeToolNamed(ShellToolRows(PermissionMode::ModeDangerFullAccess, ""), "bash");
  const std::string kLine = "\n[output truncated: reached 10 MiB cap]\n";
  const std::string kCapA(kBashMaxOutputBytes, 'a');
  struct Case {
    std::string command;
    std::string want;
  };
  // 10485760 bytes is exactly the cap and carries no marker; two more from "echo b" bring it on.
  // In the first row 50 MiB are cut to the cap.
  const Case cases[] = {
      {"head -c 52428800 /dev/zero | tr '\\0' a", kCapA + kLine},
      {"head -c 10485760 /dev/zero | tr '\\0' a", kCapA},
      {"head -c 10485760 /dev/zero | tr '\\0' a; echo b", kCapA + kLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    base::Result<std::string> r = tool->Execute(base::Context(), Cmd(c.command));
    // Truncation is not an error: the excess is dropped and the command still counts as
    // successful.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->size(), c.want.size());
    // Compared as a truth value so that a mismatch does not print two texts of 10 MiB.
    EXPECT_TRUE(*r == c.want);
  }
}

}  // namespace
}  // namespace velmar::tools
