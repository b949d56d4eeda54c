#include "clirunner/cli_child.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "base/process.h"

namespace velmar::clirunner::detail {

namespace {

// What the reads take from a pipe after the group was killed: enough for
// the output the child wrote before it died, bounded so a writer that
// escaped the group cannot keep the run here.
constexpr size_t kCLIDrainLimit = size_t{8} << 20;
constexpr size_t kCLIReadChunk = size_t{64} << 10;

void SetCLIPipeNonBlocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The kill switch of one run: kills the child's group and wakes every poll
// of the run. Safe from any thread, any number of times.
class CLIChildAbort {
 public:
  explicit CLIChildAbort(base::Process* proc) : proc_(proc) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~CLIChildAbort() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  CLIChildAbort(const CLIChildAbort&) = delete;
  CLIChildAbort& operator=(const CLIChildAbort&) = delete;

  void Fire() {
    proc_->KillGroup(SIGKILL);
    fired_.store(true);
    if (fds_[1] >= 0) {
      char c = 1;
      (void)!::write(fds_[1], &c, 1);
    }
  }
  bool fired() const { return fired_.load(); }
  // Readable once fired (never drained, so every poll sees it); -1 without a
  // pipe, when polls fall back to short ticks.
  int wake_fd() const { return fds_[0]; }

 private:
  base::Process* proc_;
  int fds_[2] = {-1, -1};
  std::atomic<bool> fired_{false};
};

// Waits until fd is ready for events or the run is aborted; true when fd is
// ready (or in error), false when aborted.
bool PollCLIPipe(int fd, short events, const CLIChildAbort& abort) {
  for (;;) {
    if (abort.fired()) return false;
    pollfd fds[2] = {{fd, events, 0}, {abort.wake_fd(), POLLIN, 0}};
    const nfds_t n = abort.wake_fd() >= 0 ? 2 : 1;
    const int rc = ::poll(fds, n, abort.wake_fd() >= 0 ? -1 : 50);
    if (rc < 0 && errno != EINTR) return true;  // let the read or write report it
    if (rc <= 0) continue;
    if (n == 2 && fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Reads what the pipe holds now, up to limit bytes, without waiting.
void DrainCLIPipe(int fd, std::string& out, size_t limit) {
  char buf[kCLIReadChunk];
  for (size_t total = 0; total < limit;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
}

// The helper thread's work: feed stdin, collect stderr, until both are done
// or the run is aborted.
void PumpCLIStdinAndStderr(base::Process& proc, std::string_view input, std::string& err_text,
                           const CLIChildAbort& abort) {
  // A child that stops reading its stdin must not kill the daemon: with
  // SIGPIPE blocked in this thread a write fails with EPIPE instead, and the
  // pending signal is discarded when the thread ends.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  int in_fd = proc.stdin_fd();
  int err_fd = proc.stderr_fd();
  if (input.empty()) {
    proc.CloseStdin();
    in_fd = -1;
  }
  char buf[kCLIReadChunk];
  while (in_fd >= 0 || err_fd >= 0) {
    if (abort.fired()) break;
    pollfd fds[3];
    nfds_t n = 0;
    int in_i = -1, err_i = -1;
    if (in_fd >= 0) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (err_fd >= 0) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (abort.wake_fd() >= 0) fds[n++] = {abort.wake_fd(), POLLIN, 0};
    const int rc = ::poll(fds, n, abort.wake_fd() >= 0 ? -1 : 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t w = ::write(in_fd, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        proc.CloseStdin();  // all written, or the child stopped reading: its business
        in_fd = -1;
      }
    }
    if (err_i >= 0 && fds[err_i].revents != 0) {
      const ssize_t r = ::read(err_fd, buf, sizeof buf);
      if (r > 0) {
        err_text.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        proc.CloseStderr();
        err_fd = -1;
      }
    }
  }
  if (err_fd >= 0) DrainCLIPipe(err_fd, err_text, kCLIDrainLimit);
  proc.CloseStdin();
  proc.CloseStderr();
}

// The calling thread's work: stdout line by line into out and on_line.
base::Error ScanCLIStdout(base::Process& proc, size_t max_line, const CLILineFunc& on_line, std::string& out,
                          const CLIChildAbort& abort) {
  const int fd = proc.stdout_fd();
  std::string pending;  // bytes of a line not ended yet
  auto take_lines = [&]() -> base::Error {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > max_line) break;
      std::string_view line(pending.data() + start, nl - start);
      out.append(line).push_back('\n');
      if (on_line) on_line(line);
    }
    pending.erase(0, start);
    if (pending.size() > max_line) {
      return base::Error::New("line exceeds " + std::to_string(max_line >> 20) + " MiB");
    }
    return base::Error();
  };
  char buf[kCLIReadChunk];
  for (;;) {
    if (!PollCLIPipe(fd, POLLIN, abort)) {
      DrainCLIPipe(fd, pending, kCLIDrainLimit);
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error::New(std::string("read |0: ") + std::strerror(errno));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    if (base::Error e = take_lines()) return e;
  }
  if (base::Error e = take_lines()) return e;
  if (!pending.empty()) {  // a last line without "\n"
    out.append(pending).push_back('\n');
    if (on_line) on_line(pending);
  }
  return base::Error();
}

}  // namespace

CLIChildOutcome RunCLIChild(const base::Context& ctx, const Command& cmd, size_t max_line, const CLILineFunc& on_line) {
  CLIChildOutcome outcome;
  base::ProcessOptions opts;
  opts.argv = cmd.argv;
  opts.dir = cmd.dir;
  opts.env = cmd.env ? *cmd.env : MergeEnv({});
  base::Result<std::unique_ptr<base::Process>> spawned = base::Process::Spawn(opts);
  if (!spawned.ok()) {
    outcome.start_err = spawned.error();
    return outcome;
  }
  std::unique_ptr<base::Process> proc = std::move(*spawned);
  SetCLIPipeNonBlocking(proc->stdin_fd());
  SetCLIPipeNonBlocking(proc->stdout_fd());
  SetCLIPipeNonBlocking(proc->stderr_fd());
  CLIChildAbort abort(proc.get());
  {
    // The end of the context kills the group at once (also when it has
    // already ended), whatever the child is doing.
    base::CancelRegistration on_cancel = ctx.OnCancel([&abort] { abort.Fire(); });
    std::jthread pump([&] { PumpCLIStdinAndStderr(*proc, cmd.stdin_data, outcome.stderr_text, abort); });
    outcome.scan_err = ScanCLIStdout(*proc, max_line, on_line, outcome.stdout_text, abort);
    // After a failed read nobody reads the child's output any more: stop it
    // now rather than when the context ends.
    if (outcome.scan_err) abort.Fire();
    proc->CloseStdout();
    base::Result<base::ExitStatus> status = proc->Wait();
    pump.join();
    if (!status.ok()) {
      outcome.wait_err = status.error();
    } else if (!status->success()) {
      outcome.wait_err = base::Error::New(status->String());
    }
  }
  return outcome;
}

}  // namespace velmar::clirunner::detail
