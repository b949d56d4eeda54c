// The shell's process-wide shared states: the quit-allowed flag, the daemon
// in use (DaemonRuntime) and the slot for a found update (PendingUpdate).
//
// Thread-safety: QuitAllowedFlag and DaemonRuntime may be used from any
// thread (DaemonRuntime is written once by the setup before any reader
// exists); PendingUpdate's methods lock its mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmar::desktop {

// False at start and never cleared. Set (release) by every path that has
// decided to end the application, right before it asks the loop to exit;
// read (acquire) by the exit-request handler.
class QuitAllowedFlag {
 public:
  void Set() { allowed_.store(true, std::memory_order_release); }
  bool IsSet() const { return allowed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> allowed_{false};
};

// The daemon in use: its address ("host:port") and token, set once.
class DaemonRuntime {
 public:
  // Fails when already set.
  base::Error Set(std::string addr, std::string token);
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Empty until set.
  const std::string& addr() const;
  const std::string& token() const;

 private:
  std::atomic<bool> set_{false};
  std::atomic<bool> claimed_{false};
  std::string addr_;
  std::string token_;
};

// An update the fetch command found and the install command takes: the
// feed entry for this platform, checked for form but not yet for trust.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // the feed's text, unchanged
  std::string url;                      // the archive
  std::string signature;                // base64 of its .minisig file
};

class PendingUpdate {
 public:
  void Put(UpdateInfo info);
  std::optional<UpdateInfo> Take();

 private:
  std::mutex mu_;
  std::optional<UpdateInfo> update_ VELMAR_GUARDED_BY(mu_);
};

// What an exit request of the application leads to.
enum class ExitAction {
  kProceed,   // the flag was set: the exit goes ahead
  kExitNow,   // no daemon state: the flag is now set, call exit_app
  kQuitFlow,  // a daemon runs: start the quit flow with addr and token
};
struct ExitDecision {
  ExitAction action = ExitAction::kProceed;
  std::string addr;
  std::string token;
};
// Reads the flag, else daemon.json of the home folder (and its token).
ExitDecision DecideExitRequest(QuitAllowedFlag& flag, const std::string& home);

}  // namespace velmar::desktop
