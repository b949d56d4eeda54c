#include "base/process.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/thread_annotations.h"

extern char** environ;

namespace velmar::base {

namespace {

// "op: text" with the C library's text in Go's lower-case wording.
Error SyscallError(const std::string& op, int err) {
  // ErrnoError gives "op path: text"; with an empty path that is "op : text".
  std::string msg = ErrnoError(op, "", err).Message();
  msg.erase(op.size(), 1);
  return Error::New(std::move(msg));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes to a pipe without risking SIGPIPE: the signal is blocked in this
// thread for the write, and one raised by it is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // After EPIPE: drop the SIGPIPE the write raised (nothing when ignored).
  void Consume() {
    if (was_pending_) return;
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// One write(2) without SIGPIPE. Returns bytes written or -errno.
ssize_t WriteOnce(int fd, const char* data, size_t size) {
  SigpipeGuard guard;
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) return n;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EPIPE) guard.Consume();
    return -err;
  }
}

// Moves fd to a number >= 3 so dup2 onto 0..2 in the child cannot clobber
// another pipe end. Returns the (possibly new) fd or -1.
int AboveStdio(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Go's findExecutable: 0 when path is an executable regular file, else an
// error in Go's wording (without the "exec: ..." prefix).
Error FindExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error::New("is a directory");
  if (::access(path.c_str(), X_OK) == 0) return Error();
  return Error::New("permission denied");
}

std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
  std::vector<std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& kv : opts.extra_env) {
    std::string_view key = std::string_view(kv).substr(0, kv.find('='));
    std::erase_if(env, [&](const std::string& have) {
      return std::string_view(have).substr(0, have.find('=')) == key;
    });
    env.push_back(kv);
  }
  return env;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Runs tasks on one thread that lives as long as the process, so a child
// forked there keeps its parent-death signal until the process itself ends.
class SpawnerThread {
 public:
  static SpawnerThread& Get() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] {
        instance_ = nullptr;
        new (&instance_mu_) std::mutex();  // another thread may have held it at the fork
      }); });
    std::lock_guard<std::mutex> l(instance_mu_);
    // Never destroyed: it must outlive every caller. A forked child has no
    // copy of the thread, so it starts its own (the handler above).
    if (instance_ == nullptr) instance_ = new SpawnerThread();
    return *instance_;
  }
  // The read end of a pipe whose write end only this process holds: it
  // reads end of file once the process has died, however it died.
  int lifeline() const { return lifeline_[0]; }
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  SpawnerThread() {
    if (::pipe2(lifeline_, O_CLOEXEC) != 0) lifeline_[0] = lifeline_[1] = -1;
    std::thread([this] {
      // Signals are for the daemon's signal thread, never for this one.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock<std::mutex> l(mu_);
          cv_.wait(l, [&] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    }).detach();
  }
  static inline std::mutex instance_mu_;
  static inline SpawnerThread* instance_ VELMAR_GUARDED_BY(instance_mu_) = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ VELMAR_GUARDED_BY(mu_);
  int lifeline_[2] = {-1, -1};  // never closed
};

struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: stay
  const int* theirs;
  const StdioMode* modes;
  int lifeline;  // the spawner's lifeline read end
};

// The guard of a child's process group: a fork of this process (it never
// execs) that joins the group, keeps only the lifeline open and waits on
// it. When this process dies the lifeline reads end of file and the guard
// kills the whole group, itself included: the parent-death signal alone
// would reach the child but not the children it started. Being in the
// group, the guard also dies with every kill of the group. Only
// async-signal-safe calls after the fork. Returns its pid or -errno.
pid_t ForkGroupGuard(pid_t group, int lifeline) {
  pid_t guard = ::fork();
  if (guard < 0) return -errno;
  if (guard == 0) {
    if (::setpgid(0, group) != 0) ::_exit(127);
    if (lifeline != 0) ::dup2(lifeline, 0);
    ::syscall(SYS_close_range, 1u, ~0u, 0u);
    for (;;) {
      pollfd p{0, POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      char c;
      if (r > 0 && ::read(0, &c, 1) > 0) continue;  // nobody writes; end of file is the news
      break;
    }
    ::kill(0, SIGKILL);
    ::_exit(0);
  }
  // Also here, so the group is joined before the child may run.
  (void)::setpgid(guard, group);
  return guard;
}

// fork + exec with a parent-death signal and a guard in the child's group.
// The child waits for a go from here until its guard stands, so nothing it
// starts can escape an early death of this process. After fork only
// async-signal-safe calls are made. Returns the pid or -errno (of the
// failed step in the child); *guard_out is the guard's pid.
pid_t ForkWithParentDeath(const ForkPlan& plan, pid_t* guard_out) {
  *guard_out = -1;
  if (plan.lifeline < 0) return -EBADF;
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return -errno;
  int go_pipe[2];
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return -err;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    ::close(go_pipe[0]);
    ::close(go_pipe[1]);
    return -err;
  }
  if (pid == 0) {
    auto fail = [&](int err) {
      ssize_t ignored = ::write(err_pipe[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
    for (int i = 0; i < 3; ++i) {
      if (plan.modes[i] == StdioMode::kPipe) {
        if (::dup2(plan.theirs[i], i) < 0) fail(errno);
      } else if (plan.modes[i] == StdioMode::kNull) {
        int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0 || ::dup2(fd, i) < 0) fail(errno);
        if (fd > 2) ::close(fd);
      }
      if (i == 2 && plan.modes[i] == StdioMode::kStdout && ::dup2(1, 2) < 0) fail(errno);
    }
    // Keep the error pipe and the go pipe's read end; close the rest.
    int keep_a = std::min(err_pipe[1], go_pipe[0]);
    int keep_b = std::max(err_pipe[1], go_pipe[0]);
    if (keep_a > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep_a - 1), 0u);
    if (keep_b > keep_a + 1) {
      ::syscall(SYS_close_range, static_cast<unsigned>(keep_a + 1), static_cast<unsigned>(keep_b - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(keep_b + 1), ~0u, 0u);
    if (plan.dir && ::chdir(plan.dir) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    char go = 0;
    ssize_t got;
    do {
      got = ::read(go_pipe[0], &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);  // no guard: the start was given up
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    fail(errno);
  }
  ::close(err_pipe[1]);
  ::close(go_pipe[0]);
  (void)::setpgid(pid, pid);  // also in the child; whichever comes first
  pid_t guard = ForkGroupGuard(pid, plan.lifeline);
  if (guard < 0) {
    ::close(go_pipe[1]);  // the child exits without a go
    ::close(err_pipe[0]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return guard;
  }
  {
    const char go = 1;
    (void)!::write(go_pipe[1], &go, 1);
    ::close(go_pipe[1]);
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(guard, SIGKILL);
    while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
    }
    return -child_err;
  }
  *guard_out = guard;
  return pid;
}

}  // namespace

std::string ExitStatus::String() const {
  if (exit_code >= 0) return "exit status " + std::to_string(exit_code);
  if (signal > 0) {
    const char* name = ::sigdescr_np(signal);
    return "signal: " + (name ? LowerAscii(name) : "signal " + std::to_string(signal));
  }
  return "exit status -1";
}

Result<std::string> LookPath(const std::string& name) {
  auto fail = [&](const Error& cause) {
    return Error::WithCause("exec: " + Quote(name) + ": " + cause.Message(), cause);
  };
  if (name.find('/') != std::string::npos) {
    if (Error e = FindExecutable(name)) return fail(e);
    return name;
  }
  const char* path_env = ::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  // Go splits "" into no entries and "a:" into "a" and "" (the current folder).
  while (!name.empty() && !path.empty()) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (!FindExecutable(candidate)) {
      if (candidate[0] != '/') {
        return fail(Error::New("cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (colon != std::string_view::npos && path.empty()) path = ".";  // trailing ':'
  }
  return fail(Error::Of(kErrExecNotFound));
}

Result<std::unique_ptr<Process>> Process::Spawn(const ProcessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Error::New("exec: no command");
  std::string path = opts.argv[0];
  if (path.find('/') == std::string::npos) path = VELMAR_TRY(LookPath(path));
  if (!opts.dir.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) return ErrnoError("chdir", opts.dir, errno);
    if (!S_ISDIR(st.st_mode)) return ErrnoError("chdir", opts.dir, ENOTDIR);
  }

  // ours[i] is the parent end, theirs[i] the child end of standard stream i.
  int ours[3] = {-1, -1, -1};
  int theirs[3] = {-1, -1, -1};
  const StdioMode modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  auto close_all = [&] {
    for (int i = 0; i < 3; ++i) {
      CloseFd(ours[i]);
      CloseFd(theirs[i]);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != StdioMode::kPipe) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int err = errno;
      close_all();
      return SyscallError("pipe", err);
    }
    // The read end is the child's for stdin and ours for stdout/stderr.
    ours[i] = i == 0 ? p[1] : p[0];
    theirs[i] = AboveStdio(i == 0 ? p[0] : p[1]);
    if (theirs[i] < 0) {
      int err = errno;
      close_all();
      return SyscallError("fcntl", err);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::kPipe) {
      posix_spawn_file_actions_adddup2(&actions, theirs[i], i);
    } else if (modes[i] == StdioMode::kNull) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (i == 2 && modes[i] == StdioMode::kStdout) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
  }
  // Descriptors opened elsewhere without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  for (const std::string& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  pid_t guard = -1;
  int rc = 0;
  if (opts.die_with_parent) {
    SpawnerThread& spawner = SpawnerThread::Get();
    ForkPlan plan{path.c_str(), argv.data(), envp.data(), opts.dir.empty() ? nullptr : opts.dir.c_str(),
                  theirs, modes, spawner.lifeline()};
    pid_t got = spawner.Run([&] { return ForkWithParentDeath(plan, &guard); });
    if (got < 0) rc = static_cast<int>(-got);
    else pid = got;
  } else {
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int i = 0; i < 3; ++i) CloseFd(theirs[i]);
  if (rc != 0) {
    close_all();
    return ErrnoError("fork/exec", path, rc);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->guard_pid_ = guard;
  p->stdin_fd_ = ours[0];
  p->stdout_fd_ = ours[1];
  p->stderr_fd_ = ours[2];
  return p;
}

Process::~Process() {
  if (!reaped_.load()) KillGroup(SIGKILL);
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  if (!reaped_.load()) (void)Wait();
}

Error Process::WriteStdin(std::string_view data) {
  if (stdin_fd_ < 0) return Error::Of(kErrClosed, "write |1: file already closed");
  while (!data.empty()) {
    ssize_t n = WriteOnce(stdin_fd_, data.data(), data.size());
    if (n < 0) return SyscallError("write |1", static_cast<int>(-n));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void Process::CloseStdin() { CloseFd(stdin_fd_); }
void Process::CloseStdout() { CloseFd(stdout_fd_); }
void Process::CloseStderr() { CloseFd(stderr_fd_); }

Result<std::string> Process::ReadStdoutLine() {
  size_t scanned = 0;
  for (;;) {
    size_t nl = stdout_buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = stdout_buf_.substr(0, nl);
      stdout_buf_.erase(0, nl + 1);
      return line;
    }
    scanned = stdout_buf_.size();
    if (stdout_fd_ < 0) break;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("read |0", errno);
    }
    if (n == 0) break;
    stdout_buf_.append(buf, static_cast<size_t>(n));
  }
  if (!stdout_buf_.empty()) return std::exchange(stdout_buf_, std::string());
  return Error::Of(kErrEOF);
}

void Process::KillGroup(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);
}

void Process::Reaped(int wstatus) {
  // The guard's work ends with the child: what the child left running in
  // the background is left as a child without guard would leave it.
  if (guard_pid_ > 0) {
    ::kill(guard_pid_, SIGKILL);
    int status;
    while (::waitpid(guard_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    guard_pid_ = -1;
  }
  if (WIFEXITED(wstatus)) {
    status_.exit_code = WEXITSTATUS(wstatus);
    status_.signal = 0;
  } else if (WIFSIGNALED(wstatus)) {
    status_.exit_code = -1;
    status_.signal = WTERMSIG(wstatus);
  }
  reaped_.store(true);
}

Result<ExitStatus> Process::Wait() {
  if (reaped_.load()) return status_;
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &wstatus, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return SyscallError("wait", errno);
  }
  Reaped(wstatus);
  return status_;
}

Result<std::optional<ExitStatus>> Process::TryWait() {
  if (reaped_.load()) return std::optional<ExitStatus>(status_);
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return SyscallError("wait", errno);
  }
  Reaped(wstatus);
  return std::optional<ExitStatus>(status_);
}

namespace {

// Collects one output stream up to its cap, discarding (but still reading)
// the rest so the child never blocks on a full pipe.
struct Capture {
  Process* proc;
  int (Process::*get_fd)() const;
  void (Process::*close_fd)();
  size_t cap;
  std::string* text;
  bool* truncated;

  int fd() const { return (proc->*get_fd)(); }
  void Close() { (proc->*close_fd)(); }

  void Add(const char* data, size_t n) {
    size_t keep = n;
    if (cap > 0) keep = std::min(n, cap - std::min(cap, text->size()));
    text->append(data, keep);
    if (keep < n) *truncated = true;
  }

  // Reads once; closes the fd at end of file or on error.
  void ReadSome() {
    char buf[65536];
    ssize_t n = ::read(fd(), buf, sizeof buf);
    if (n > 0) {
      Add(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      Close();
    }
  }

  // What is already in the pipe after the kill, bounded so a writer that
  // escaped the group cannot keep us here.
  void Drain() {
    for (size_t total = 0; fd() >= 0 && total < (size_t{1} << 20);) {
      char buf[65536];
      ssize_t n = ::read(fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Add(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
    Close();
  }
};

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Closes both ends of a pipe on scope exit.
struct PipePair {
  int fd[2] = {-1, -1};
  ~PipePair() {
    CloseFd(fd[0]);
    CloseFd(fd[1]);
  }
};

}  // namespace

Result<ProcessResult> Run(const Context& ctx, const ProcessOptions& opts, RunLimits limits) {
  VELMAR_RETURN_IF_ERROR(ctx.Err());
  ProcessOptions piped = opts;
  piped.stdin_mode = piped.stdout_mode = piped.stderr_mode = StdioMode::kPipe;
  if (opts.stdin_mode == StdioMode::kNull && limits.stdin_data.empty()) piped.stdin_mode = StdioMode::kNull;
  if (opts.stderr_mode == StdioMode::kStdout) piped.stderr_mode = StdioMode::kStdout;
  std::unique_ptr<Process> proc = VELMAR_TRY(Process::Spawn(piped));
  const bool has_deadline = limits.timeout.count() > 0;
  const TimePoint deadline = has_deadline ? DeadlineAfter(Clock::now(), limits.timeout) : TimePoint::max();

  ProcessResult result;
  PipePair wake;  // the context's cancellation wakes the poll through this pipe
  if (::pipe2(wake.fd, O_CLOEXEC | O_NONBLOCK) != 0) return SyscallError("pipe", errno);
  int pidfd = OpenPidFd(proc->pid());  // readable once the child exits; -1: poll by ticks

  Capture out{proc.get(), &Process::stdout_fd, &Process::CloseStdout,
              limits.stdout_cap, &result.stdout, &result.stdout_truncated};
  Capture err{proc.get(), &Process::stderr_fd, &Process::CloseStderr,
              limits.stderr_cap, &result.stderr, &result.stderr_truncated};
  SetNonBlocking(out.fd());
  if (err.fd() >= 0) SetNonBlocking(err.fd());
  if (proc->stdin_fd() >= 0) SetNonBlocking(proc->stdin_fd());
  std::string_view pending = limits.stdin_data;
  if (pending.empty()) proc->CloseStdin();
  bool exited = false;
  {
    CancelRegistration reg = ctx.OnCancel([w = wake.fd[1]] {
      char c = 1;
      (void)!::write(w, &c, 1);
    });
    for (;;) {
      if (out.fd() < 0 && err.fd() < 0 && exited) break;
      if (ctx.Done()) {
        result.canceled = true;
        break;
      }
      int wait_ms = -1;
      if (has_deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          result.timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      if (!exited && pidfd < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

      pollfd fds[5];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
      auto add = [&](int fd, short events) {
        fds[n] = pollfd{fd, events, 0};
        return n++;
      };
      add(wake.fd[0], POLLIN);
      if (out.fd() >= 0) out_i = add(out.fd(), POLLIN);
      if (err.fd() >= 0) err_i = add(err.fd(), POLLIN);
      if (proc->stdin_fd() >= 0) in_i = add(proc->stdin_fd(), POLLOUT);
      if (!exited && pidfd >= 0) pid_i = add(pidfd, POLLIN);
      int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return SyscallError("poll", errno);  // the Process destructor kills and reaps
      }
      if (fds[0].revents != 0) continue;  // cancelled: caught at the top
      if (out_i >= 0 && fds[out_i].revents != 0) out.ReadSome();
      if (err_i >= 0 && fds[err_i].revents != 0) err.ReadSome();
      if (in_i >= 0 && fds[in_i].revents != 0) {
        ssize_t w = WriteOnce(proc->stdin_fd(), pending.data(), pending.size());
        if (w >= 0) {
          pending.remove_prefix(static_cast<size_t>(w));
        } else if (w != -EAGAIN) {
          pending = {};  // the child stopped reading its stdin; that is its business
        }
        if (pending.empty()) proc->CloseStdin();
      }
      if (!exited && (pidfd < 0 || (pid_i >= 0 && fds[pid_i].revents != 0))) {
        auto st = VELMAR_TRY(proc->TryWait());
        exited = st.has_value();
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);

  if (result.timed_out || result.canceled) {
    proc->KillGroup(SIGKILL);
    out.Drain();
    err.Drain();
  }
  // Close our ends before waiting: a grandchild that left the group may
  // still hold the other ends open.
  proc->CloseStdin();
  proc->CloseStdout();
  proc->CloseStderr();
  ExitStatus status = VELMAR_TRY(proc->Wait());
  result.exit_code = status.exit_code;
  result.signal = status.signal;
  return result;
}

void RaiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace velmar::base
