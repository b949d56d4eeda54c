#include "server/prtasks/pr_task_command.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "testsupport/testsupport.h"

namespace velmar::server::prtasks {
namespace {

using namespace std::chrono_literals;

std::string PRTaskRealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

TEST(PRTaskCommandTest, OutputAndErrors) {
  testsupport::TempDir dir;
  const std::string big = std::string(kPRTaskOutputLimit, 'x') + std::string(40000 - kPRTaskOutputLimit, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> args;  // of sh
    std::string output;
    std::string error;  // "" = success
  };
  const Case cases[] = {
      {"stdout and stderr in order, trimmed",
       {"-c", "printf '\\n  one\\n'; printf 'two\\n' >&2; echo three"},
       "one\ntwo\nthree",
       ""},
      {"no standard input", {"-c", "cat; echo done"}, "done", ""},
      {"failure carries command and output",
       {"-c", "echo broken >&2; exit 3"},
       "broken",
       "sh -c echo broken >&2; exit 3: exit status 3: broken"},
      {"failure without output ends in a colon", {"-c", "exit 1"}, "", "sh -c exit 1: exit status 1: "},
      {"killed", {"-c", "kill -KILL $$"}, "", "sh -c kill -KILL $$: signal: killed: "},
      {"40,000 bytes are capped",
       {"-c", "cat big.txt"},
       std::string(kPRTaskOutputLimit, 'x') + "\n[output truncated]",
       ""},
  };
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("big.txt"), big, 0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunPRTaskCommand(base::Context(), dir.path(), "sh", c.args);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.output);
    EXPECT_EQ(got.error().Message(), c.error);
  }

  // git echoes a remote's address, token and all: the error (stored and
  // shown) names it without, the output is what the command wrote.
  auto pushed = RunPRTaskCommand(
      base::Context(), dir.path(), "sh",
      {"-c", "echo \"fatal: unable to access 'https://x-access-token:ghs_T0ken@github.com/o/r.git/'\" >&2; exit 128"});
  EXPECT_EQ(*pushed, "fatal: unable to access 'https://x-access-token:ghs_T0ken@github.com/o/r.git/'");
  EXPECT_EQ(pushed.error().Message().find("ghs_T0ken"), std::string::npos) << pushed.error().Message();
  EXPECT_TRUE(pushed.error().Message().ends_with(
      "exit status 128: fatal: unable to access 'https://[REDACTED]@github.com/o/r.git/'"))
      << pushed.error().Message();

  auto in_dir = RunPRTaskCommand(base::Context(), dir.path(), "pwd", {});
  ASSERT_TRUE(in_dir.ok()) << in_dir.error().Message();
  EXPECT_EQ(*in_dir, PRTaskRealPath(dir.path()));

  auto missing = RunPRTaskCommand(base::Context(), dir.path(), "velmar-no-such-tool", {"a", "b"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "velmar-no-such-tool a b: exec: \"velmar-no-such-tool\": executable file not found in $PATH: ");
  EXPECT_TRUE(missing.error().Is(base::kErrExecNotFound));
}

TEST(PRTaskCommandTest, TimeOutAndCancellation) {
  testsupport::TempDir dir;
  // The limit is shortened here; the runner's own is 30 s.
  auto timed = RunPRTaskCommand(base::Context(), dir.path(), "sh", {"-c", "echo started; sleep 30"},
                                PRTaskCommandOptions{.timeout = 300ms});
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(timed.error().Message(), "sh -c echo started; sleep 30 timed out");
  EXPECT_EQ(*timed, "started");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto cancelled = RunPRTaskCommand(ctx, dir.path(), "sh", {"-c", "sleep 30"});
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kErrCanceled)) << cancelled.error().Message();
  EXPECT_EQ(cancelled.error().Message(), "sh -c sleep 30: context canceled: ");

  // A caller's deadline that ends the command reads as a time-out too.
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Context(), 200ms);
  auto deadline = RunPRTaskCommand(short_ctx, dir.path(), "sleep", {"30"});
  EXPECT_EQ(deadline.error().Message(), "sleep 30 timed out");
  short_cancel();
}

TEST(PRTaskCommandTest, ExternalCommandRetriesNetworkFailuresOnly) {
  testsupport::TempDir dir;
  const std::string fake_git = testsupport::SourcePath("internal/testsupport/fakes/network-git/git");
  const std::string count_file = dir.Join("count");
  ::setenv("FAKE_GIT_COUNT", count_file.c_str(), 1);
  const PRTaskCommandOptions fast{.retry_delay = 20ms};

  ::setenv("FAKE_GIT_SCENARIO", "resolve-twice", 1);
  auto start = std::chrono::steady_clock::now();
  auto pushed = RunPRTaskExternalCommand(base::Context(), dir.path(), fake_git, {"push", "origin", "HEAD"}, fast);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(pushed.ok()) << pushed.error().Message();
  EXPECT_NE(pushed->find("HEAD -> velmar/dev/fix"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(count_file), "3");
  EXPECT_GE(waited, 60ms);  // 20 ms after the first failure, 40 ms after the second

  ::setenv("FAKE_GIT_SCENARIO", "non-fast-forward", 1);
  ASSERT_FALSE(base::WriteFileAtomic(count_file, "0", 0644));
  auto rejected = RunPRTaskExternalCommand(base::Context(), dir.path(), fake_git, {"push"}, fast);
  ASSERT_FALSE(rejected.ok());
  EXPECT_NE(rejected.error().Message().find("(non-fast-forward)"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(count_file), "1");

  // A caller that leaves during the wait gets the last output and its own error.
  ::setenv("FAKE_GIT_SCENARIO", "resolve-twice", 1);
  ASSERT_FALSE(base::WriteFileAtomic(count_file, "0", 0644));
  // The cancel must land in the wait between tries, not during the first
  // try: wait until that try's process is gone (reaped), whatever the load.
  const std::string pid_file = dir.Join("pid");
  ::setenv("FAKE_GIT_PID_FILE", pid_file.c_str(), 1);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([c = cancel, pid_file] {
    testsupport::WaitUntil(
        [&] {
          auto pid = base::ReadFile(pid_file);
          return pid.ok() && !pid->empty() && ::access(("/proc/" + *pid).c_str(), F_OK) != 0;
        },
        30s, "the child's pid file, its process gone");
    c();
  });
  auto left = RunPRTaskExternalCommand(ctx, dir.path(), fake_git, {"push"}, PRTaskCommandOptions{.retry_delay = 30s});
  canceller.join();
  ::unsetenv("FAKE_GIT_PID_FILE");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left.error().Message(), "context canceled");
  EXPECT_NE(left->find("Could not resolve host"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(count_file), "1");
  ::unsetenv("FAKE_GIT_SCENARIO");
  ::unsetenv("FAKE_GIT_COUNT");
}

TEST(PRTaskCommandTest, RetryableErrors) {
  struct Case {
    std::string text;
    bool retry;
  };
  const Case cases[] = {
      {"git push: exit status 128: fatal: Could not resolve host: github.com", true},
      {"gh pr create: exit status 1: Failed to connect to api.github.com port 443", true},
      {"x: Connection timed out", true},
      {"x: read: connection reset by peer", true},
      {"x: Temporary failure in name resolution", true},
      {"x: Network is unreachable", true},
      {"x: net/http: TLS handshake timeout", true},
      {"x: HTTP 502: Bad Gateway", true},
      {"x: HTTP 503", true},
      {"x: HTTP 504", true},
      {"x: HTTP 500", false},
      {"git push: exit status 1: ! [rejected] HEAD -> main (non-fast-forward)", false},
      {"git push origin HEAD timed out", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRetryableExternalCommandError(base::Error::New(c.text)), c.retry) << c.text;
  EXPECT_FALSE(IsRetryableExternalCommandError(base::Error()));
}

TEST(PRTaskCommandTest, TextAndFolderHelpers) {
  EXPECT_EQ(SplitLines(" a \n\n  \nb\r\n c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitLines(" \n ").empty());

  struct Case {
    std::string in, want;
  };
  const std::string long_line(2000, 'z');
  const std::string accent_at_limit = std::string(511, 'a') + "\xc3\xa9" + "tail";
  const Case cases[] = {
      {long_line, std::string(512, 'z')},       {"\n   \nsecond\nthird", "second"}, {"  only  ", "only"}, {"", ""},
      {accent_at_limit, std::string(511, 'a')},  // never half a character
  };
  for (const Case& c : cases) EXPECT_EQ(FirstLine(c.in), c.want);

  EXPECT_EQ(CapPRTaskOutput("  short \n"), "short");
  EXPECT_EQ(CapPRTaskOutput("kept", true), "kept\n[output truncated]");

  testsupport::TempDir dir;
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("file"), "x", 0644));
  EXPECT_TRUE(IsDir(dir.path()));
  EXPECT_FALSE(IsDir(dir.Join("file")));
  EXPECT_FALSE(IsDir(dir.Join("missing")));
  EXPECT_FALSE(IsDir(""));
}

}  // namespace
}  // namespace velmar::server::prtasks
