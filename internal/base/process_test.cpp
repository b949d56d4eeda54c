#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::base {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

ProcessOptions Sh(const std::string& script) { return ProcessOptions{.argv = {"sh", "-c", script}}; }

// Whether pid has ended (exited, or a zombie nobody reaped) within the wait.
// A pidfd becomes readable when the process ends, so no polling loop.
bool ProcessEnds(pid_t pid, std::chrono::milliseconds wait) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  ::close(fd);
  return rc == 1;
}

pid_t ReadPid(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? static_cast<pid_t>(std::atoi(text->c_str())) : -1;
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

// Sets an environment variable for one test and restores it.
struct EnvGuard {
  EnvGuard(const char* name, const char* value) : name(name) {
    if (const char* old = ::getenv(name)) saved = old;
    ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    if (saved) {
      ::setenv(name, saved->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  const char* name;
  std::optional<std::string> saved;
};

TEST(Run, ExitOutputInputEnvAndFolder) {
  TempDir dir;
  struct Case {
    const char* name;
    ProcessOptions opts;
    std::string stdin_data;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  ProcessOptions env_full = Sh("printf '%s|%s' \"$ONLY\" \"${HOME:-unset}\"");
  env_full.env = std::vector<std::string>{"ONLY=1"};
  ProcessOptions env_extra = Sh("printf '%s|%s' \"$VELMAR_A\" \"$VELMAR_B\"");
  env_extra.env = std::vector<std::string>{"VELMAR_A=old", "VELMAR_B=kept"};
  env_extra.extra_env = {"VELMAR_A=new"};
  ProcessOptions in_dir{.argv = {"pwd"}, .dir = dir.path()};
  ProcessOptions merged = Sh("echo one; echo two >&2; echo three");
  merged.stderr_mode = StdioMode::kStdout;
  ProcessOptions merged_die = merged;
  merged_die.die_with_parent = true;
  // /dev/null reads as end of file and, unlike a closed pipe, is a
  // character device.
  ProcessOptions null_stdin = Sh("cat; test -c /dev/stdin && echo device");
  null_stdin.stdin_mode = StdioMode::kNull;
  const Case cases[] = {
      {"stderr into stdout, in order", merged, "", 0, 0, "one\ntwo\nthree\n", ""},
      {"stderr into stdout, forked", merged_die, "", 0, 0, "one\ntwo\nthree\n", ""},
      {"null stdin", null_stdin, "", 0, 0, "device\n", ""},
      {"stdout and stderr", Sh("echo out; echo err >&2"), "", 0, 0, "out\n", "err\n"},
      {"exit code", Sh("echo partial; exit 3"), "", 3, 0, "partial\n", ""},
      {"stdin data", {.argv = {"cat"}}, "line one\nline two", 0, 0, "line one\nline two", ""},
      {"no stdin data reads end of file", {.argv = {"cat"}}, "", 0, 0, "", ""},
      {"full environment", env_full, "", 0, 0, "1|unset", ""},
      {"extra environment overrides", env_extra, "", 0, 0, "new|kept", ""},
      {"working folder", in_dir, "", 0, 0, RealPath(dir.path()) + "\n", ""},
      {"killed by a signal", Sh("kill -TERM $$"), "", -1, SIGTERM, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base::Run(Context(), c.opts, RunLimits{.stdin_data = c.stdin_data});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->stdout, c.out);
    EXPECT_EQ(r->stderr, c.err);
    EXPECT_FALSE(r->timed_out || r->canceled || r->stdout_truncated || r->stderr_truncated);
  }
}

TEST(Run, LargeStdinWhileChildWrites) {
  // More than a pipe buffer each way: feeding and reading must interleave.
  std::string big(3 << 20, 'x');
  auto r = base::Run(Context(), {.argv = {"cat"}}, RunLimits{.stdin_data = big});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stdout.size(), big.size());
  // A child that never reads its stdin does not hang the run or kill us.
  r = base::Run(Context(), Sh("exit 0"), RunLimits{.stdin_data = big});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Run, ChildStartsWithCleanSignalsAndNoInheritedFds) {
  // The daemon ignores SIGPIPE and blocks SIGTERM; children must not inherit that.
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);

  // cat is the spawned process itself, so its status shows what we set up.
  auto status = base::Run(Context(), {.argv = {"cat", "/proc/self/status"}});
  auto fds = base::Run(Context(), {.argv = {"ls", "/proc/self/fd"}});
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_NE(status->stdout.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status->stdout;
  // glibc's posix_spawn leaves its own internal signals (32, 33) ignored;
  // every standard signal must be back at its default.
  size_t ign_at = status->stdout.find("\nSigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos);
  EXPECT_EQ(std::stoull(status->stdout.substr(ign_at + 9, 16), nullptr, 16) & 0x7fffffffULL, 0u) << status->stdout;
  // 0-2 and the folder ls itself opened to list.
  ASSERT_TRUE(fds.ok()) << fds.error().Message();
  EXPECT_EQ(fds->stdout, "0\n1\n2\n3\n");
}

TEST(Run, OutputCapsKeepTheHeadAndDrainTheRest) {
  struct Case {
    const char* name;
    std::string script;
    size_t out_cap, err_cap;
    size_t out_size, err_size;
    bool out_truncated, err_truncated;
  };
  const Case cases[] = {
      // Far more than a pipe buffer: the child finishes only if we keep reading.
      {"stdout over cap", "head -c 4000000 /dev/zero; echo end >&2", 1000, 0, 1000, 4, true, false},
      {"stderr over cap", "head -c 300000 /dev/zero >&2; echo done", 0, 10, 5, 10, false, true},
      {"exactly at cap", "printf 12345", 5, 5, 5, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base::Run(Context(), Sh(c.script), RunLimits{.timeout = 20s, .stdout_cap = c.out_cap, .stderr_cap = c.err_cap});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->stdout.size(), c.out_size);
    EXPECT_EQ(r->stderr.size(), c.err_size);
    EXPECT_EQ(r->stdout_truncated, c.out_truncated);
    EXPECT_EQ(r->stderr_truncated, c.err_truncated);
  }
}

TEST(Run, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  std::string pidfile = dir.Join("pid");
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {"leader and grandchild running", "sleep 30 & echo $! > " + pidfile + "; echo started; sleep 30", -1, "started\n"},
      // The leader is done but its grandchild holds stdout open.
      {"leader exited, grandchild holds the pipe", "sleep 30 & echo $! > " + pidfile + "; echo started", 0, "started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pidfile.c_str());
    auto start = Clock::now();
    auto r = base::Run(Context(), Sh(c.script), RunLimits{.timeout = 500ms});
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->canceled);
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.exit_code < 0 ? SIGKILL : 0);
    EXPECT_EQ(r->stdout, c.out);  // output before the kill is kept
    EXPECT_LT(took, 10s);
    pid_t grandchild = ReadPid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ProcessEnds(grandchild, 5s)) << "grandchild " << grandchild << " survived";
  }
}

TEST(Run, TimeoutDoesNotWaitForAnEscapedGrandchild) {
  TempDir dir;
  std::string pidfile = dir.Join("pid");
  // setsid puts the grandchild in its own session, out of reach of the group
  // kill; it keeps our stdout pipe open for two minutes. The leader waits
  // until the grandchild has escaped (its pid file is there).
  auto start = Clock::now();
  auto r = base::Run(Context(),
                     Sh("setsid sh -c 'echo $$ > " + pidfile + ".new; mv " + pidfile + ".new " + pidfile +
                        "; exec sleep 120' & while [ ! -s " + pidfile + " ]; do sleep 0.02; done; sleep 120"),
                     RunLimits{.timeout = 2s});
  auto took = Clock::now() - start;
  // On a loaded machine the timeout may come before the grandchild wrote its
  // pid: wait for the file itself.
  testsupport::WaitUntil([&] { return std::filesystem::exists(pidfile); }, 30s, "the grandchild's pid file");
  pid_t escaped = ReadPid(pidfile);
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(took, 60s);  // not the grandchild's two minutes
}

TEST(Run, ContextEndsTheRun) {
  TempDir dir;
  std::string fifo = dir.Join("ready");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto cc = WithCancel(Context());
  // The child says it is running through the fifo; then we cancel.
  std::thread canceller([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    char c;
    (void)!::read(fd, &c, 1);
    ::close(fd);
    cc.cancel();
  });
  auto start = Clock::now();
  auto r = base::Run(cc.ctx, Sh("echo x > " + fifo + "; sleep 30 & sleep 30"));
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(took, 10s);

  // A context deadline ends it the same way.
  auto tc = WithTimeout(Context(), 300ms);
  r = base::Run(tc.ctx, Sh("sleep 30"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->canceled);

  // An ended context starts nothing.
  auto ended = base::Run(cc.ctx, Sh("touch " + dir.Join("ran")));
  EXPECT_EQ(ended.error().Message(), "context canceled");
  EXPECT_FALSE(FileExists(dir.Join("ran")));
}

TEST(LookPath, FindsAndReportsLikeGo) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Join("tool"), "#!/bin/sh\necho tool\n", 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(dir.Join("plain"), "x", 0644).ok());
  ASSERT_TRUE(MkdirAll(dir.Join("sub/tool")).ok());  // a folder named like the tool comes first

  EnvGuard path("PATH", (dir.Join("sub") + ":" + dir.path() + ":/usr/bin:/bin").c_str());
  struct Case {
    std::string name;
    std::string want;  // the path found, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"tool", dir.Join("tool"), true},
      {"sh", "/usr/bin/sh", true},
      {"velmar-no-such-tool", "exec: \"velmar-no-such-tool\": executable file not found in $PATH", false},
      {"", "exec: \"\": executable file not found in $PATH", false},
      {"plain", "exec: \"plain\": executable file not found in $PATH", false},
      {dir.Join("plain"), "exec: \"" + dir.Join("plain") + "\": permission denied", false},
      {dir.path(), "exec: \"" + dir.path() + "\": is a directory", false},
      {"/nonexistent/x", "exec: \"/nonexistent/x\": stat /nonexistent/x: no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookPath(c.name);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want);
  }
  EXPECT_TRUE(Is(LookPath("velmar-no-such-tool").error(), kErrExecNotFound));

  // Spawning goes through the same lookup.
  auto run = base::Run(Context(), {.argv = {"tool"}});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->stdout, "tool\n");
  EXPECT_EQ(base::Run(Context(), {.argv = {"velmar-no-such-tool"}}).error().Message(),
            "exec: \"velmar-no-such-tool\": executable file not found in $PATH");
}

TEST(LookPath, RelativePathEntriesAreRefused) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Join("tool"), "#!/bin/sh\n", 0755).ok());
  char old_cwd[PATH_MAX];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* p : {".", "/nonexistent:", "::/nonexistent"}) {
    SCOPED_TRACE(p);
    EnvGuard path("PATH", p);
    EXPECT_EQ(LookPath("tool").error().Message(),
              "exec: \"tool\": cannot run executable found relative to current directory");
  }
  {
    EnvGuard path("PATH", "");
    EXPECT_TRUE(Is(LookPath("tool").error(), kErrExecNotFound));
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST(Spawn, StartFailures) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Join("plain"), "x", 0644).ok());
  struct Case {
    const char* name;
    ProcessOptions opts;
    std::string want;
  };
  const Case cases[] = {
      {"no command", {}, "exec: no command"},
      {"missing folder", {.argv = {"true"}, .dir = dir.Join("absent")},
       "chdir " + dir.Join("absent") + ": no such file or directory"},
      {"not executable", {.argv = {dir.Join("plain")}}, "fork/exec " + dir.Join("plain") + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Spawn(c.opts);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(Spawn, LineExchangeWithALongLivedChild) {
  auto spawned = Process::Spawn({.argv = {"cat"}, .stderr_mode = StdioMode::kNull});
  ASSERT_TRUE(spawned.ok()) << spawned.error().Message();
  Process& p = **spawned;
  EXPECT_EQ(::getpgid(p.pid()), p.pid());  // leads its own group
  EXPECT_EQ(p.stderr_fd(), -1);
  for (const char* line : {"ping", "", "{\"jsonrpc\":\"2.0\"}"}) {
    ASSERT_TRUE(p.WriteStdin(std::string(line) + "\n").ok());
    auto got = p.ReadStdoutLine();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, line);
  }
  ASSERT_TRUE(p.WriteStdin("no newline").ok());
  p.CloseStdin();
  EXPECT_EQ(*p.ReadStdoutLine(), "no newline");
  EXPECT_TRUE(Is(p.ReadStdoutLine().error(), kErrEOF));
  auto st = p.Wait();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_EQ(st->String(), "exit status 0");
  EXPECT_EQ(p.Wait()->exit_code, 0);  // a second wait returns the same
  EXPECT_EQ(p.WriteStdin("x").Message(), "write |1: file already closed");
}

TEST(Spawn, KillWaitAndDestroy) {
  auto spawned = Process::Spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(spawned.ok()) << spawned.error().Message();
  Process& p = **spawned;
  auto running = p.TryWait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  p.KillGroup(SIGTERM);
  auto st = p.Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->exit_code, -1);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->String(), "signal: terminated");
  EXPECT_TRUE((*p.TryWait()).has_value());

  // Writing to a child that is gone is an error, not a SIGPIPE for us.
  auto gone = Process::Spawn({.argv = {"true"}});
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE((*gone)->Wait().ok());
  EXPECT_EQ((*gone)->WriteStdin("data").Message(), "write |1: broken pipe");

  // Dropping a running child kills and reaps it: no zombie is left.
  pid_t pid;
  {
    auto dropped = Process::Spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(dropped.ok());
    pid = (*dropped)->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ExitStatus, GoWording) {
  EXPECT_EQ((ExitStatus{2, 0}).String(), "exit status 2");
  EXPECT_EQ((ExitStatus{-1, SIGKILL}).String(), "signal: killed");
  EXPECT_EQ((ExitStatus{-1, SIGINT}).String(), "signal: interrupt");
}

}  // namespace
}  // namespace velmar::base

namespace velmar::base {
namespace {

bool AliveNotZombie(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

TEST(ProcessDieWithParent, RunsLikeAnyChild) {
  ProcessOptions opts;
  opts.argv = {"sh", "-c", "echo hi; exit 3"};
  opts.die_with_parent = true;
  opts.stdin_mode = StdioMode::kNull;
  auto p = Process::Spawn(opts);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto line = (*p)->ReadStdoutLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "hi");
  EXPECT_EQ((*p)->Wait()->exit_code, 3);

  opts.argv = {"/nonexistent/velmar-tool"};
  EXPECT_FALSE(Process::Spawn(opts).ok());
  opts.argv = {"true"};
  opts.dir = "/nonexistent-dir";
  EXPECT_FALSE(Process::Spawn(opts).ok());
}

TEST(ProcessDieWithParent, ChildDiesWithItsParent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t mid = fork();
  ASSERT_GE(mid, 0);
  if (mid == 0) {
    // The middle process starts the child, reports its pid and dies without
    // any clean-up, as a killed daemon would.
    ProcessOptions opts;
    opts.argv = {"sleep", "30"};
    opts.die_with_parent = true;
    opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = StdioMode::kNull;
    auto p = Process::Spawn(opts);
    pid_t pid = p.ok() ? (*p)->pid() : -1;
    ssize_t n = write(fds[1], &pid, sizeof pid);
    _exit(n == sizeof pid ? 0 : 1);
  }
  close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  ASSERT_GT(child, 0);
  int status;
  waitpid(mid, &status, 0);
  for (int i = 0; i < 200 && AliveNotZombie(child); ++i) usleep(10000);
  EXPECT_FALSE(AliveNotZombie(child));
}

// What the child started goes too: the group's guard kills the whole group
// when the parent dies, so a grandchild never runs its late step.
TEST(ProcessDieWithParent, TheChildsGroupDiesWithItsParent) {
  TempDir dir;
  const std::string marker = dir.Join("late");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t mid = fork();
  ASSERT_GE(mid, 0);
  if (mid == 0) {
    ProcessOptions opts;
    opts.argv = {"sh", "-c", "(sleep 2; echo late > '" + marker + "') & echo $!; wait"};
    opts.stdin_mode = opts.stderr_mode = StdioMode::kNull;
    auto p = Process::Spawn(opts);
    pid_t pids[2] = {-1, -1};
    if (p.ok()) {
      pids[0] = (*p)->pid();
      auto line = (*p)->ReadStdoutLine();
      if (line.ok()) pids[1] = static_cast<pid_t>(std::atoi(line->c_str()));
    }
    ssize_t n = write(fds[1], pids, sizeof pids);
    _exit(n == sizeof pids ? 0 : 1);
  }
  close(fds[1]);
  pid_t pids[2] = {-1, -1};
  ASSERT_EQ(read(fds[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  close(fds[0]);
  ASSERT_GT(pids[0], 0);
  ASSERT_GT(pids[1], 0);
  int status;
  waitpid(mid, &status, 0);
  for (int i = 0; i < 1000 && (AliveNotZombie(pids[0]) || AliveNotZombie(pids[1])); ++i) usleep(10000);
  EXPECT_FALSE(AliveNotZombie(pids[0]));
  EXPECT_FALSE(AliveNotZombie(pids[1]));
  EXPECT_FALSE(FileExists(marker));
}

// The guard is this process's child only while the child runs: a finished
// run leaves nothing to reap, and a group kill takes the guard along.
TEST(ProcessDieWithParent, TheGuardEndsWithTheChild) {
  auto done = base::Run(Context(), {.argv = {"sh", "-c", "exit 4"}});
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->exit_code, 4);
  auto killed = base::Run(Context(), {.argv = {"sleep", "30"}}, RunLimits{.timeout = 100ms});
  ASSERT_TRUE(killed.ok()) << killed.error().Message();
  EXPECT_TRUE(killed->timed_out);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace velmar::base
