/*
 * Hands values between the shell's threads: a daemon address and token written once, a found
 * update moved out by whoever takes it, and the decision on an exit request. That decision looks
 * at the home folder's daemon files only when the quit flag is unset.
 */
#include "desktop/app_state.h"

#include "desktop/daemon_files.h"

namespace velmar::desktop {

base::Error DaemonRuntime::Set(std::string addr, std::string token) {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return base::Error::New("daemon runtime already set");
  addr_ = std::move(addr);
  token_ = std::move(token);
  // Stored last, so a reader that sees it also sees both strings complete.
  set_.store(true, std::memory_order_release);
  return {};
}

const std::string& DaemonRuntime::addr() const {
  static const std::string kEmpty;
  return IsSet() ? addr_ : kEmpty;
}

const std::string& DaemonRuntime::token() const {
  static const std::string kEmpty;
  return IsSet() ? token_ : kEmpty;
}

void PendingUpdate::Put(UpdateInfo info) {
  std::lock_guard<std::mutex> lock(mu_);
  update_ = std::move(info);
}

std::optional<UpdateInfo> PendingUpdate::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<UpdateInfo> out = std::move(update_);
  // A moved-from optional still holds a value; without this a second Take would return an emptied
  // update.
  update_.reset();
  return out;
}

ExitDecision DecideExitRequest(QuitAllowedFlag& flag, const std::string& home) {
  ExitDecision d;
  if (flag.IsSet()) return d;
  std::optional<DaemonState> state = ReadDaemonState(home);
  if (!state) {
    flag.Set();
    d.action = ExitAction::kExitNow;
    return d;
  }
  d.action = ExitAction::kQuitFlow;
  d.addr = state->addr;
  d.token = ReadLocalToken(home, state);
  return d;
}

}  // namespace velmar::desktop
