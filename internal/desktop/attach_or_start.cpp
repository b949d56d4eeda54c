/*
 * Settles the shell's daemon in narrowing steps: read daemon.json, probe /healthz, ask for the
 * status, then compare workspace and version. A match or a declined switch returns early; the
 * other paths arrive without a state at StartAndWait, which picks a port, opens the log, spawns
 * the first candidate that exists and polls /healthz. Clock, dialog and log output come in through
 * the options, so the caller decides how waiting, asking and reporting are done.
 */
#include "desktop/attach_or_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <thread>

#include <fmt/format.h>

namespace velmar::desktop {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string LinePrefix(std::string_view text) {
  std::string line = "velmar-desktop: ";
  line.append(text).append("\n");
  return line;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Starts a daemon and waits for its first 200 from /healthz.
base::Result<std::string> StartAndWait(const AttachOptions& opts) {
  const uint16_t port = ChooseDaemonPort(opts.ports);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  int log_fd = VELMAR_TRY(OpenDaemonLog(opts.home));
  std::string exe;
  for (const std::string& candidate : opts.daemon_candidates) {
    if (!candidate.empty() && Exists(candidate)) {
      exe = candidate;
      break;
    }
  }
  if (exe.empty()) {
    ::close(log_fd);
    return base::Error::New("velmar sidecar binary not found");
  }
  // The child writes through its own copy of log_fd, so ours is closed before the error check, on
  // success and failure alike.
  base::Error spawned = SpawnDetached(exe, DaemonArguments(addr, opts.web_dir, opts.home, opts.weftmap), log_fd);
  ::close(log_fd);
  VELMAR_RETURN_IF_ERROR_WRAP(spawned, "spawn velmar daemon");

  const auto start = opts.clock.now();
  for (;;) {
    // Checked before the probe: with 30 s, 200 ms and probes that take no time, the last one runs
    // at 29.8 s and none at 30 s.
    if (opts.clock.now() - start >= opts.ready_deadline) {
      return base::Error::New("velmar daemon did not become ready");
    }
    if (ProbeHealthz(addr, opts.get_limits)) return addr;
    opts.clock.sleep(opts.probe_interval);
  }
}

}  // namespace

WaitClock WaitClock::Real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

bool ProbeHealthz(std::string_view addr, const LocalHttpLimits& limits) {
  return LocalHttpGet(addr, "/healthz", std::nullopt, limits).has_value();
}

std::optional<DaemonStatus> FetchDaemonStatus(std::string_view addr, std::string_view token,
                                              const LocalHttpLimits& limits) {
  std::optional<std::string> body = LocalHttpGet(addr, "/v1/daemon/status", token, limits);
  if (!body) return std::nullopt;
  return ParseDaemonStatus(*body);
}

bool SignalDaemonIfOurs(uint32_t status_pid, uint32_t state_pid, const std::vector<std::string>& exe_names,
                        const LogLine& log) {
  auto refuse = [&] {
    log(LinePrefix(fmt::format("not signalling pid={}: not the daemon of daemon.json", status_pid)));
    return false;
  };
  // A pid above INT_MAX would turn negative as a pid_t, and kill takes 0 and negative numbers to
  // mean groups of processes.
  if (status_pid <= 1 || status_pid > static_cast<uint32_t>(INT_MAX) || status_pid != state_pid) return refuse();
  const std::string proc = "/proc/" + std::to_string(status_pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return refuse();
  char buf[PATH_MAX];
  ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return refuse();
  std::string_view exe(buf, static_cast<size_t>(n));
  // Linux adds this suffix when the running file has been removed, for example by an update; the
  // name before it still counts.
  if (exe.size() >= kDeletedSuffix.size() && exe.substr(exe.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
    exe.remove_suffix(kDeletedSuffix.size());
  }
  bool named = false;
  for (const std::string& name : exe_names) {
    // The slash makes the match a whole base name: "velmar" fits /opt/velmar but not
    // /opt/myvelmar.
    if (!name.empty() && exe.size() > name.size() && exe.substr(exe.size() - name.size()) == name &&
        exe[exe.size() - name.size() - 1] == '/') {
      named = true;
    }
  }
  if (!named) return refuse();
  ::kill(static_cast<pid_t>(status_pid), SIGTERM);  // the result is not used
  return true;
}

base::Result<AttachResult> AttachOrStart(const AttachOptions& opts) {
  AttachResult result;
  std::optional<DaemonState> state = ReadDaemonState(opts.home);
  if (state) {
    if (!ProbeHealthz(state->addr, opts.get_limits)) {
      opts.log(LinePrefix("stale daemon state removed"));
      RemoveDaemonState(opts.home);
      WriteRecoveredMarker(opts.home);
      state.reset();
    }
  }
  if (state) {
    const std::string token = ReadLocalToken(opts.home, state);
    std::optional<DaemonStatus> status = FetchDaemonStatus(state->addr, token, opts.get_limits);
    if (status) {
      // The status is the live daemon's own answer, so its workspace, version and address are used
      // rather than those of daemon.json.
      if (status->workspace == opts.home && status->version == opts.product_version) {
        opts.log(LinePrefix(fmt::format("attached to daemon pid={} addr={}", status->pid, status->addr)));
        result.addr = status->addr;
        result.state = std::move(state);
        return result;
      }
      if (status->workspace == opts.home) {
        opts.log(
            LinePrefix(fmt::format("daemon version mismatch ui={} daemon={}", opts.product_version, status->version)));
      } else {
        DialogOutcome answer = opts.dialog(WorkspaceSwitchDialog(status->workspace, opts.home));
        // Only an explicit choice of the switch button goes on; a cancelled or failed dialog
        // leaves the daemon and daemon.json as they are.
        if (answer.result != DialogResult::kChosen || answer.label != kSwitchLabel) {
          result.exit_quietly = true;
          return result;
        }
      }
      // A refused signal does not stop the replacement: the state file is removed either way and a
      // new daemon is started.
      SignalDaemonIfOurs(status->pid, state->pid, opts.daemon_exe_names, opts.log);
      RemoveDaemonState(opts.home);
      state.reset();
    } else if (state->workspace == opts.home && state->version == opts.product_version) {
      opts.log(LinePrefix(fmt::format("attached to legacy daemon pid={} addr={}", state->pid, state->addr)));
      result.addr = state->addr;
      result.state = std::move(state);
      return result;
    } else {
      RemoveDaemonState(opts.home);  // that daemon is left running
      state.reset();
    }
  }
  result.addr = VELMAR_TRY(StartAndWait(opts));
  // Read again, because the token must come from the new daemon's daemon.json and not from the
  // state dropped above.
  result.state = ReadDaemonState(opts.home);
  opts.log(LinePrefix("daemon ready at " + result.addr));
  return result;
}

}  // namespace velmar::desktop
