// Attach or start: at start-up the shell must end with exactly one daemon
// that serves the home folder as its workspace at the shell's own product
// version, and know its address. It attaches to the daemon of daemon.json,
// replaces it (other version, or another workspace when the user agrees), or
// starts one and waits until it answers /healthz. Runs on the setup's thread
// and blocks it (HTTP bounds, the dialog, the readiness wait).
//
// A daemon is only ever signalled after checking that the pid is a plain
// process id, equals daemon.json's pid, belongs to this user and runs an
// executable of the daemon's name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/daemon_files.h"
#include "desktop/daemon_launch.h"
#include "desktop/dialog.h"
#include "desktop/local_http.h"

namespace velmar::desktop {

// The monotonic clock of the readiness wait, and its pause.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static WaitClock Real();
};

// Receives one whole line for standard error, with its line break.
using LogLine = std::function<void(std::string_view line)>;
using DialogRunner = std::function<DialogOutcome(const DialogSpec&)>;

struct AttachOptions {
  std::string home;
  std::string product_version;
  std::string web_dir;
  std::optional<std::string> weftmap;
  // Candidate daemon executables, first existing one wins.
  std::vector<std::string> daemon_candidates;
  // Base names a daemon's /proc/<pid>/exe may end in for it to be signalled.
  std::vector<std::string> daemon_exe_names;
  PortRange ports;
  std::chrono::milliseconds ready_deadline{std::chrono::seconds(30)};
  std::chrono::milliseconds probe_interval{200};
  WaitClock clock = WaitClock::Real();
  DialogRunner dialog;
  LogLine log;
  LocalHttpLimits get_limits = kGetLimits;
};

struct AttachResult {
  bool exit_quietly = false;  // the user declined the switch: exit 0
  std::string addr;
  std::optional<DaemonState> state;  // the state to take the token from
};

// Errors: "daemon log open: ...", "velmar sidecar binary not found",
// "spawn velmar daemon: ...", "velmar daemon did not become ready".
base::Result<AttachResult> AttachOrStart(const AttachOptions& opts);

bool ProbeHealthz(std::string_view addr, const LocalHttpLimits& limits = kGetLimits);
std::optional<DaemonStatus> FetchDaemonStatus(std::string_view addr, std::string_view token,
                                              const LocalHttpLimits& limits = kGetLimits);

// Sends SIGTERM to status_pid only when 1 < pid <= INT_MAX, it equals the
// pid of daemon.json, the process is ours and its executable's name is one
// of exe_names (" (deleted)" ignored). Otherwise writes the "not signalling"
// line. Whether a signal was sent.
bool SignalDaemonIfOurs(uint32_t status_pid, uint32_t state_pid, const std::vector<std::string>& exe_names,
                        const LogLine& log);

}  // namespace velmar::desktop
