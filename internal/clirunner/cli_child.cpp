#include "clirunner/cli_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/process.h"

namespace velmar::clirunner::detail {

namespace {

// What the reads take from a pipe after the group was killed: enough for
// the output the child wrote before it died, bounded so a writer that
// escaped the group cannot keep the run here.
constexpr size_t kCLIDrainLimit = size_t{8} << 20;
constexpr size_t kCLIReadChunk = size_t{64} << 10;
// Once the child has exited, its pipes are read this much longer: a
// process it left behind (a detached helper holding stdout) must not hold
// the turn until its deadline.
constexpr std::chrono::milliseconds kCLIExitGrace{1500};
// How often the reads look whether the child has exited.
constexpr std::chrono::milliseconds kCLIExitCheck{100};
// Every child of a run carries this variable with a value of its own run,
// and so do the processes it starts; those that left the process group
// are found by it when the run ends.
constexpr std::string_view kCLIScopeVar = "VELMAR_CLI_SCOPE";
constexpr size_t kCLIEnvironLimit = size_t{1} << 20;

using CLIClock = std::chrono::steady_clock;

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

enum class CLIPollResult { kReady, kAborted, kTimedOut };

// Waits until fd is ready for events, the run is aborted, or timeout_ms
// passed (-1: no limit). Ready also covers an error, which the read or
// write then reports.
CLIPollResult PollCLIPipe(int fd, short events, const CLIChildAbort& abort, int timeout_ms = -1) {
  const auto until = CLIClock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (abort.fired()) return CLIPollResult::kAborted;
    int wait_ms = abort.wake_fd() >= 0 ? -1 : 50;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - CLIClock::now()).count();
      if (left <= 0) return CLIPollResult::kTimedOut;
      wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
    }
    pollfd fds[2] = {{fd, events, 0}, {abort.wake_fd(), POLLIN, 0}};
    const nfds_t n = abort.wake_fd() >= 0 ? 2 : 1;
    const int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) return CLIPollResult::kReady;
    if (rc <= 0) continue;
    if (n == 2 && fds[1].revents != 0) return CLIPollResult::kAborted;
    if (fds[0].revents != 0) return CLIPollResult::kReady;
  }
}

// Whether /proc/<pid>/environ holds the entry exactly.
bool CLIProcessCarries(const std::string& pid_dir, std::string_view entry) {
  const int fd = ::open((pid_dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[8192];
  while (env.size() < kCLIEnvironLimit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  for (size_t at = env.find(entry); at != std::string::npos; at = env.find(entry, at + 1)) {
    const size_t end = at + entry.size();
    if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0')) return true;
  }
  return false;
}

// Kills every process that carries the run's scope entry: what the child
// left running after it left the process group (setsid, a daemonised
// helper). A few passes catch those that forked meanwhile.
void KillCLIScope(std::string_view entry) {
  const pid_t self = ::getpid();
  for (int pass = 0; pass < 4; ++pass) {
    DIR* proc_dir = ::opendir("/proc");
    if (proc_dir == nullptr) return;
    int killed = 0;
    while (const dirent* e = ::readdir(proc_dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
      if (!CLIProcessCarries(std::string("/proc/") + e->d_name, entry)) continue;
      if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
    }
    ::closedir(proc_dir);
    if (killed == 0) return;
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
                          CLIChildAbort& abort, const CLISilenceLimit& silence, bool& silenced) {
  const int fd = proc.stdout_fd();
  std::string pending;  // bytes of a line not ended yet
  auto last_output = CLIClock::now();
  auto take_lines = [&]() -> base::Error {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > max_line) break;
      std::string_view line(pending.data() + start, nl - start);
      out.append(line).push_back('\n');
      if (!silence.is_retry_notice || !silence.is_retry_notice(line)) last_output = CLIClock::now();
      if (on_line) on_line(line);
    }
    pending.erase(0, start);
    if (pending.size() > max_line) {
      return base::Error::New("line exceeds " + std::to_string(max_line >> 20) + " MiB");
    }
    return base::Error();
  };
  char buf[kCLIReadChunk];
  std::optional<CLIClock::time_point> grace_end;  // set once the child has exited
  auto next_check = CLIClock::now() + kCLIExitCheck;
  for (;;) {
    const auto now = CLIClock::now();
    if (!grace_end && now >= next_check) {
      base::Result<std::optional<base::ExitStatus>> st = proc.TryWait();
      if (!st.ok() || st->has_value()) grace_end = now + kCLIExitGrace;
      next_check = now + kCLIExitCheck;
    }
    if (!grace_end && silence.limit.count() > 0 && now - last_output >= silence.limit) {
      silenced = true;
      abort.Fire();
      DrainCLIPipe(fd, pending, kCLIDrainLimit);
      break;
    }
    if (grace_end && now >= *grace_end) {
      // The child is gone and something it left holds the pipe: take what
      // is there and stop the rest of its group.
      abort.Fire();
      DrainCLIPipe(fd, pending, kCLIDrainLimit);
      break;
    }
    const auto until = grace_end ? *grace_end : next_check;
    const int wait_ms =
        static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    const CLIPollResult polled = PollCLIPipe(fd, POLLIN, abort, wait_ms);
    if (polled == CLIPollResult::kTimedOut) continue;
    if (polled == CLIPollResult::kAborted) {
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

CLIChildOutcome RunCLIChild(const base::Context& ctx, const Command& cmd, size_t max_line, const CLILineFunc& on_line,
                            const CLISilenceLimit& silence) {
  CLIChildOutcome outcome;
  base::ProcessOptions opts;
  opts.argv = cmd.argv;
  opts.dir = cmd.dir;
  opts.env = cmd.env ? *cmd.env : MergeEnv({});
  const std::string scope_entry = std::string(kCLIScopeVar) + "=" + base::RandomHex(16);
  std::erase_if(*opts.env, [](const std::string& kv) {
    return kv.size() > kCLIScopeVar.size() && kv.compare(0, kCLIScopeVar.size(), kCLIScopeVar) == 0 &&
           kv[kCLIScopeVar.size()] == '=';
  });
  opts.env->push_back(scope_entry);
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
    std::promise<void> pump_done;
    std::future<void> pump_finished = pump_done.get_future();
    std::jthread pump([&] {
      PumpCLIStdinAndStderr(*proc, cmd.stdin_data, outcome.stderr_text, abort);
      pump_done.set_value();
    });
    outcome.scan_err =
        ScanCLIStdout(*proc, max_line, on_line, outcome.stdout_text, abort, silence, outcome.silenced);
    // After a failed read nobody reads the child's output any more: stop it
    // now rather than when the context ends.
    if (outcome.scan_err) abort.Fire();
    proc->CloseStdout();
    base::Result<base::ExitStatus> status = proc->Wait();
    // The turn is over: nothing the child started outlives it, in its group
    // or out of it.
    proc->KillGroup(SIGKILL);
    KillCLIScope(scope_entry);
    // Standard error held open by a process that escaped both: give it the
    // grace time, then stop reading.
    if (pump_finished.wait_for(kCLIExitGrace) != std::future_status::ready) abort.Fire();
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
