/*
 * Picks a port by trial binds, opens the log, builds the argument list and starts the daemon so
 * that it outlives its starter. The start forks twice, and the grandchild becomes the daemon
 * through exec. A close-on-exec pipe links it to the parent: a SpawnFailure record means a step
 * failed, and end of file without one means exec went through. SpawnDetached does not close the
 * log descriptor it is given, so that stays with the caller.
 */
#include "desktop/daemon_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/files.h"
#include "desktop/daemon_files.h"

namespace velmar::desktop {

namespace {

bool CanListenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets a port whose old connections are still in TIME_WAIT count as usable; a port with a live
  // listener still fails.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both calls must pass, because with SO_REUSEADDR two sockets can bind one port as long as
  // neither listens.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// What the grandchild sends back when it cannot become the daemon.
struct SpawnFailure {
  int step;  // index into kSpawnSteps
  int err;
};
constexpr const char* kSpawnSteps[] = {"setsid", "fork", "dup2", "exec"};

// "op: <C library text>" for steps that have no path.
base::Error StepError(const char* op, int err) {
  // For "fork" the text "fork -: reason" is cut at the first ": " and put back together as "fork:
  // reason".
  std::string text = base::ErrnoError(op, "-", err).Message();  // "op -: text"
  return base::Error::New(std::string(op) + text.substr(text.find(": ")));
}

[[noreturn]] void FailInChild(int pipe_fd, int step, int err) {
  SpawnFailure f{step, err};
  // The record is far smaller than PIPE_BUF, so it is written in one piece. _exit then skips the
  // atexit handlers and stdio buffers copied from the parent.
  ssize_t rc = ::write(pipe_fd, &f, sizeof f);
  (void)rc;
  ::_exit(127);
}

}  // namespace

uint16_t ChooseDaemonPort(const PortRange& range) {
  for (uint32_t i = 0; i < range.count; ++i) {
    // Widened to 32 bits so the sum cannot wrap: with first 65530 and count 20, i = 6 gives 65536
    // and the loop stops.
    uint32_t port = uint32_t{range.first} + i;
    if (port > 65535) break;
    if (CanListenOn(static_cast<uint16_t>(port))) return static_cast<uint16_t>(port);
  }
  // Also the result for a count of 0, so the returned port is not proof that a bind worked.
  return range.first;
}

base::Result<int> OpenDaemonLog(const std::string& home) {
  // Comes before open, since O_CREAT makes the file but not its folder.
  EnsureRuntimeDir(home);
  const std::string path = DaemonLogPath(home);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, base::kPrivateFileMode);
  if (fd < 0) return base::Error::Wrap("daemon log open", base::ErrnoError("open", path, errno));
  return fd;
}

std::vector<std::string> DaemonArguments(const std::string& addr, const std::string& web_dir, const std::string& home,
                                         const std::optional<std::string>& weftmap) {
  std::vector<std::string> args = {"-serve", "-addr", addr, "-static-dir", web_dir, "-workspace", home};
  // Without a value the flag is left out too, so it never stands alone.
  if (weftmap) {
    args.push_back("-weftmap-bin");
    args.push_back(*weftmap);
  }
  return args;
}

base::Error SpawnDetached(const std::string& exe, const std::vector<std::string>& args, int log_fd) {
  // Everything the children touch is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  // The pointers borrow from exe and args, which stay alive through the call; execv does not write
  // to the strings.
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return base::ErrnoError("open", "/dev/null", errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(null_fd);
    return StepError("pipe", err);
  }
  sigset_t empty;
  sigemptyset(&empty);

  pid_t first = ::fork();
  if (first < 0) {
    int err = errno;
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return StepError("fork", err);
  }
  if (first == 0) {
    ::close(report[0]);
    // setsid fails for a process group leader; a freshly forked child is not one.
    if (::setsid() < 0) FailInChild(report[1], 0, errno);
    // The grandchild is not a session leader, so opening a terminal cannot give it a controlling
    // one.
    pid_t second = ::fork();
    if (second < 0) FailInChild(report[1], 1, errno);
    if (second > 0) ::_exit(0);  // the daemon is re-parented away from us
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets handled signals but keeps ignored ones ignored, hence the explicit defaults.
    // They are set before the mask is cleared, so a pending signal meets its default action.
    for (int sig : {SIGCHLD, SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) {
      FailInChild(report[1], 2, errno);
    }
    ::execv(argv[0], argv.data());
    FailInChild(report[1], 3, errno);
  }

  ::close(report[1]);
  ::close(null_fd);
  int wstatus = 0;
  // Reaps the first child, which exits right after the second fork. Its status is not used, since
  // failures arrive through the pipe.
  while (::waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {}
  SpawnFailure failure{};
  size_t got = 0;
  // End of file comes once every write end is closed: the parent's above, the first child's at its
  // exit, the grandchild's at exec or _exit.
  while (got < sizeof failure) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  if (got == sizeof failure) {
    // An index outside the table is treated as exec, the step whose error names the program path.
    int step = failure.step >= 0 && failure.step < 4 ? failure.step : 3;
    if (step == 3) return base::ErrnoError("exec", exe, failure.err);
    return StepError(kSpawnSteps[step], failure.err);
  }
  return {};
}

}  // namespace velmar::desktop
