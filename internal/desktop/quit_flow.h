// The quit flow: the quit dialog with the daemon's counts, the graceful or
// forced shutdown request, the drain-timed-out dialog, and the end of the
// application only when the daemon agreed to stop or was told to by force.
// Each flow runs on a detached thread of its own and blocks only it (the
// status request, the dialog children, the shutdown request); flows share
// nothing but the quit-allowed flag, so two may run at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app_state.h"
#include "desktop/daemon_files.h"
#include "desktop/dialog.h"
#include "desktop/local_http.h"

namespace velmar::desktop {

inline constexpr std::string_view kQuitWaitLabel = "30초 대기";
inline constexpr std::string_view kQuitForceLabel = "강제 종료";

// The counts come from the status, 0 and 0 without one.
DialogSpec QuitDialog(const std::optional<DaemonStatus>& status);
DialogSpec DrainTimedOutDialog();

// Shows one dialog and waits for it; nothing when it could not be shown.
using DialogChildRunner = std::function<std::optional<DialogChildOutput>(const DialogSpec&)>;

struct QuitFlowDeps {
  DialogChildRunner dialog;
  QuitAllowedFlag* flag = nullptr;
  // Asks the loop to end the application; called from the flow's thread.
  std::function<void()> exit_app;
  LocalHttpLimits status_limits = kGetLimits;
  LocalHttpLimits shutdown_limits = kPostLimits;
};

// The flow on the calling thread: returns when it stopped or, after setting
// the flag, called exit_app.
void RunQuitFlow(const QuitFlowDeps& deps, const std::string& addr, const std::string& token);

// Starts RunQuitFlow on a new detached thread and returns at once. A thread
// that cannot be started ends the process with status 101 and a line on
// standard error.
void SpawnQuitFlow(QuitFlowDeps deps, std::string addr, std::string token);

}  // namespace velmar::desktop
