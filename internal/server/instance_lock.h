// The serve mode's claim on its home: an exclusive flock on
// <home>/.velmar/runtime/daemon.lock, taken before the daemon touches
// anything and held until the process ends (the kernel drops it however the
// process ends). The file holds the holder's pid, so a refused starter can
// name it even before the holder wrote daemon.json. The workspace's claim
// on the database is store::WorkspaceLock.
//
// A refused start returns an error of kind kErrDaemonAlreadyRunning; the
// program exits with kExitDaemonAlreadyRunning, having changed nothing.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "store/workspace_lock.h"

namespace velmar::server {

inline const base::ErrorKind kErrDaemonAlreadyRunning{"server: another daemon is already running"};
// The exit status of `velmar -serve` refused because another daemon owns
// its home or its workspace.
inline constexpr int kExitDaemonAlreadyRunning = 3;

std::string DaemonLockPath(const std::string& home);

class HomeLock {
 public:
  // The lock, or kErrDaemonAlreadyRunning with a message naming the daemon
  // that holds it (pid and address from daemon.json).
  static base::Result<std::unique_ptr<HomeLock>> Acquire(const std::string& home);
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  explicit HomeLock(int fd) : fd_(fd) {}
  int fd_;
};

// "(pid 123, listening on 127.0.0.1:8080)" for a holder; a holder on
// another host says so.
std::string DescribeRunningDaemon(int64_t pid, const std::string& host, const std::string& addr);

// The same for a workspace lock's holder (its host only when not this one).
std::string DescribeWorkspaceHolder(const store::WorkspaceLockHolder& holder);

// The refusal for a workspace another daemon serves on the same database.
base::Error WorkspaceTakenError(const std::string& workspace, const store::WorkspaceLockHolder& holder);

}  // namespace velmar::server
