/*
 * Gives one daemon process sole claim to a home directory through an exclusive flock on
 * daemon.lock, and words the refusals when a home or a workspace is already taken. Acquire makes
 * the runtime folder, opens and checks the file, takes the lock, and only then writes its own pid
 * into it. The descriptor passes to HomeLock, which keeps the lock until it is destroyed. A
 * refused caller reads the holder's pid through its own descriptor and looks in daemon.json for
 * the address.
 */
#include "server/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "server/core/daemon_state.h"

namespace velmar::server {

namespace {

constexpr size_t kLockFileReadLimit = 64;

int64_t ReadLockHolderPid(int fd) {
  char buf[kLockFileReadLimit] = {};
  // An empty file or a failed read gives 0, which the caller takes as an unknown pid.
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  int64_t pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid = pid * 10 + (buf[i] - '0');
  return pid;
}

// The pid and address daemon.json names, when it parses.
void ReadDaemonJson(const std::string& home, int64_t* pid, std::string* addr) {
  base::Result<std::string> text = base::ReadFile(DaemonStatePath(home));
  if (!text.ok()) return;
  base::Result<base::Json> j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return;
  if (auto p = j->find("pid"); p != j->end() && p->is_number_integer()) *pid = p->get<int64_t>();
  if (auto a = j->find("addr"); a != j->end() && a->is_string()) *addr = a->get<std::string>();
}

// Who holds the home's lock: the lock file's pid; the address when
// daemon.json is that daemon's (a stale file of an earlier daemon is not).
std::string DescribeHomeHolder(const std::string& home, int fd) {
  const int64_t holder = ReadLockHolderPid(fd);
  int64_t state_pid = 0;
  std::string addr;
  ReadDaemonJson(home, &state_pid, &addr);
  if (holder == 0) return state_pid > 0 ? DescribeRunningDaemon(state_pid, "", addr) : "(pid unknown)";
  // With 200 in the lock file and pid 100 in daemon.json, the address is an earlier daemon's, so
  // the text is "(pid 200, still starting)".
  return DescribeRunningDaemon(holder, "", state_pid == holder ? addr : "");
}

}  // namespace

std::string DaemonLockPath(const std::string& home) { return DaemonRuntimeDir(home) + "/daemon.lock"; }

std::string DescribeRunningDaemon(int64_t pid, const std::string& host, const std::string& addr) {
  std::string out = "(pid " + (pid > 0 ? std::to_string(pid) : std::string("unknown"));
  if (!host.empty()) out += " on host " + host;
  out += addr.empty() ? ", still starting)" : ", listening on " + addr + ")";
  return out;
}

base::Result<std::unique_ptr<HomeLock>> HomeLock::Acquire(const std::string& home) {
  const std::string dir = DaemonRuntimeDir(home);
  VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir, base::kPrivateDirMode), "server: runtime folder");
  const std::string path = DaemonLockPath(home);
  // No O_TRUNC here: the file may belong to a running daemon whose pid the refusal needs.
  // O_NOFOLLOW rejects a symlink in the last path component, and O_CLOEXEC keeps the lock from
  // living on in an exec'd program.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, base::kPrivateFileMode);
  if (fd < 0) return base::Error::Wrap("server: daemon lock", base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error::New("server: daemon lock: " + path + " is not a regular file");
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      // The pid is read through fd, so this has to come before the close.
      std::string who = DescribeHomeHolder(home, fd);
      ::close(fd);
      return base::Error::Of(kErrDaemonAlreadyRunning,
                             "server: another daemon is already running for home " + home + " " + who);
    }
    ::close(fd);
    return base::Error::Wrap("server: daemon lock", base::ErrnoError("flock", path, err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written only under the lock, so a refused starter leaves the holder's pid intact. On failure
  // the close gives the lock up again.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return base::Error::Wrap("server: daemon lock", base::ErrnoError("write", path, err));
  }
  return std::unique_ptr<HomeLock>(new HomeLock(fd));
}

HomeLock::~HomeLock() {
  // Closing the descriptor releases the flock; the file stays on disk for the next Acquire to
  // reuse.
  if (fd_ >= 0) ::close(fd_);
}

// With the local name "build-7.lan" and a stored host "build-7", the host is dropped and only pid
// and address are printed.
std::string DescribeWorkspaceHolder(const store::WorkspaceLockHolder& holder) {
  char buf[256] = {};
  std::string host = holder.host;
  // The session keeps a cut host name: a prefix of ours is this host.
  if (::gethostname(buf, sizeof buf - 1) == 0 && std::string(buf).rfind(host, 0) == 0) host.clear();
  return DescribeRunningDaemon(holder.pid, host, holder.addr);
}

base::Error WorkspaceTakenError(const std::string& workspace, const store::WorkspaceLockHolder& holder) {
  return base::Error::Of(kErrDaemonAlreadyRunning, "server: another daemon is already serving workspace " +
                                                       workspace + " on this database " +
                                                       DescribeWorkspaceHolder(holder));
}

}  // namespace velmar::server
