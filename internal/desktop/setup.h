// The shell's setup before any window exists, in order: the home folder, the
// single-instance lock, the resource and web folders, the graph builder
// beside the executable, attach or start, the page address and the token,
// and DaemonRuntime. No GTK here: the caller passes the dialog runner, the
// clock and the log line sink, and builds windows after it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/app_state.h"
#include "desktop/attach_or_start.h"
#include "desktop/instance_lock.h"

namespace velmar::desktop {

// HOME, or "/tmp" when it is unset, empty or not valid UTF-8.
std::string HomeFolder(const char* home_env);
// The running program's path (/proc/self/exe); nothing when unreadable.
std::optional<std::string> RunningExecutable();

inline constexpr std::string_view kDaemonExeName = "velmar";
inline constexpr std::string_view kDevDaemonExeName = "velmar-x86_64-unknown-linux-gnu";

struct SetupOptions {
  const char* home_env = nullptr;         // the value of HOME
  std::optional<std::string> executable;  // the running program's path
  std::string resource_dir_name = "resources";
  std::string dev_daemon_path;  // empty: no development fallback
  // ports, deadline, clock, dialog, log, limits and product version; the
  // setup fills in home, folders and daemon candidates.
  AttachOptions attach;
};

struct SetupResult {
  bool exit_quietly = false;  // second instance or declined switch: exit 0
  std::string home;
  std::string page_url;  // "http://<addr>/"
  InstanceLock lock;
};

// Errors are the setup's texts ("resource_dir unavailable", the attach
// errors, "invalid backend URL"); the caller prints them and exits 101.
base::Result<SetupResult> RunSetup(SetupOptions opts, DaemonRuntime& runtime);

}  // namespace velmar::desktop
