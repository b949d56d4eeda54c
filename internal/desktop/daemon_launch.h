// Starting the daemon: the trial binds that pick its port, its log, the
// argument list and the detached start. The started daemon is never waited
// for or signalled by this step and outlives the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmar::desktop {

struct PortRange {
  uint16_t first = 8080;
  uint16_t count = 20;
};

// The first port of the range on which a listening socket binds at
// 127.0.0.1 (with SO_REUSEADDR); the trial socket is closed at once. The
// range's first port when none binds.
uint16_t ChooseDaemonPort(const PortRange& range);

// Opens <home>/.velmar/runtime/daemon.log for appending (created 0600 in a
// 0700 folder, the daemon's own modes), close-on-exec. Errors read
// "daemon log open: <cause>".
base::Result<int> OpenDaemonLog(const std::string& home);

// "-serve -addr A -static-dir W -workspace H [-weftmap-bin P]".
std::vector<std::string> DaemonArguments(const std::string& addr, const std::string& web_dir, const std::string& home,
                                         const std::optional<std::string>& weftmap);

// Starts exe with args detached from us: double fork with setsid (no zombie,
// no terminal signals, not our child), stdin /dev/null, stdout and stderr the
// one appending log descriptor, default dispositions for the signals a
// parent may have ignored and an empty signal mask; environment and working
// folder inherited. A failure to start (also of exec itself, reported back
// through a close-on-exec pipe) is the error, unwrapped.
base::Error SpawnDetached(const std::string& exe, const std::vector<std::string>& args, int log_fd);

}  // namespace velmar::desktop
