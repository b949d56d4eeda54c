/*
 * Tries once, without waiting, for an exclusive flock on the workspace's lock file and reports
 * which of three outcomes came of it.
 */
#include "desktop/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/files.h"
#include "desktop/daemon_files.h"

namespace velmar::desktop {

InstanceLock TakeInstanceLock(const std::string& home) {
  (void)base::MkdirAll(VelmarDir(home), 0777);  // less the umask, as mkdir applies it
  InstanceLock lock;
  int fd = ::open(InstanceLockPath(home).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return lock;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    lock.outcome = LockOutcome::kHeldElsewhere;
    return lock;
  }
  lock.outcome = LockOutcome::kHeld;
  // InstanceLock has no destructor, so dropping the struct does not release the lock.
  lock.fd = fd;
  return lock;
}

}  // namespace velmar::desktop
