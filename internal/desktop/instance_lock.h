// The single-instance lock <home>/.velmar/.app.lock: an exclusive flock on
// an empty file, held by a descriptor that is never closed (and never
// inherited: it is close-on-exec, or a daemon started by us would hold the
// lock after we end and every later launch would exit at once).
#pragma once

#include <string>

namespace velmar::desktop {

enum class LockOutcome {
  kHeld,           // we hold the lock until the process ends
  kNoLockFile,     // the file could not be opened: start-up goes on unlocked
  kHeldElsewhere,  // another instance holds it (or flock failed): exit 0
};

struct InstanceLock {
  LockOutcome outcome = LockOutcome::kNoLockFile;
  int fd = -1;  // open while kHeld
};

// Creates <home>/.velmar when missing (failures ignored), opens the lock
// file without truncating it and tries a non-blocking exclusive lock.
InstanceLock TakeInstanceLock(const std::string& home);

}  // namespace velmar::desktop
