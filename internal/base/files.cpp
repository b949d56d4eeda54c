/*
 * Reads, writes and replaces files through POSIX calls and reports failures as Error values built
 * mostly by ErrnoError. The replacing functions write a temporary sibling, sync it, rename it over
 * the target and then sync the folder, so a reader of the path sees either the old or the new
 * content. Data writes, file syncs and renames, WriteAll aside, first ask a process-wide fault
 * hook, which can make them fail with a chosen errno.
 */
#include "base/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace velmar::base {

namespace detail {
namespace {

std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mu;
// The hook itself is guarded by g_hook_mu.
FileFaultHook& HookSlot() {
  static auto* hook = new FileFaultHook();  // lives for the process
  return *hook;
}

}  // namespace

void SetFileFaultHook(FileFaultHook hook) {
  std::lock_guard<std::mutex> l(g_hook_mu);
  // The flag must be read from hook before the move, which may leave hook empty.
  g_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  HookSlot() = std::move(hook);
}

}  // namespace detail

namespace {

using detail::FileFault;
using detail::FileOp;

FileFault CheckFault(FileOp op, const std::string& path) {
  if (!detail::g_hook_set.load(std::memory_order_acquire)) return {};
  detail::FileFaultHook hook;
  {
    // The hook is copied out and runs unlocked, so it may itself call SetFileFaultHook without a
    // deadlock. The copy can be empty if the hook was cleared after the flag was read.
    std::lock_guard<std::mutex> l(detail::g_hook_mu);
    hook = detail::HookSlot();
  }
  return hook ? hook(op, path) : FileFault{};
}

// Writes everything, retrying interrupted and short writes. Returns 0 or errno.
int WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// WriteFully behind the fault hook; target is the path the hook is told about.
int WriteChecked(int fd, std::string_view data, const std::string& target) {
  FileFault f = CheckFault(FileOp::kWrite, target);
  if (f.err != 0) {
    // A fault may let part of the data through first: with written = 3 and 10 bytes of data, 3
    // bytes reach the file and f.err is returned. A real write error takes precedence.
    int err = WriteFully(fd, data.substr(0, std::min(f.written, data.size())));
    return err != 0 ? err : f.err;
  }
  return WriteFully(fd, data);
}

int SyncChecked(int fd, const std::string& target) {
  FileFault f = CheckFault(FileOp::kSync, target);
  if (f.err != 0) return f.err;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a folder; the rename itself is done.
    if (errno != EINVAL && errno != ENOTSUP) err = errno;
    break;
  }
  ::close(fd);
  return err;
}

}  // namespace

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  char buf[256];
  std::string text;
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU: may return a static string
  if (std::strncmp(s, "Unknown error", 13) == 0) {
    text = "errno " + std::to_string(err);
  } else {
    text = s;
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::string msg;
  msg.reserve(op.size() + path.size() + text.size() + 3);
  msg.append(op);
  msg.append(" ");
  msg.append(path);
  msg.append(": ");
  msg.append(text);
  // ENOENT wins over the op, so a sync that fails with it is kErrNotExist, not kErrSyncFailed.
  if (err == ENOENT) return Error::Of(kErrNotExist, std::move(msg));
  if (op == "sync") return Error::Of(kErrSyncFailed, std::move(msg));
  return Error::New(std::move(msg));
}

Error MkdirAll(const std::string& path, mode_t mode) {
  // Without this check an empty path would skip the loop below and count as success.
  if (path.empty()) return ErrnoError("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : ErrnoError("mkdir", path, ENOTDIR);
  }
  // Create each missing component from the top; "a//b/" and a trailing slash
  // are fine.
  size_t pos = 0;
  while (pos < path.size()) {
    // Searching from pos + 1 skips the slash the last prefix ended at: "/a/b" yields "/a", then
    // "/a/b". "a//b" yields "a", then "a/", which is skipped, then "a//b".
    size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    std::string prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return ErrnoError("mkdir", prefix, ENOTDIR);
    }
    return ErrnoError("mkdir", prefix, err);
  }
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string pattern = path + ".tmp-XXXXXX";
  std::string tmp = pattern;
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", pattern, errno);  // tmp may be half-filled

  // Closes fd if still open and removes the temporary file, so a failure up to the rename leaves
  // the target as it was. err is passed by value, before close and unlink can change errno.
  auto fail = [&](std::string_view op, const std::string& what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoError(op, what, err);
  };
  if (int err = WriteChecked(fd, data, path)) return fail("write", tmp, err);
  if (::fchmod(fd, mode) != 0) return fail("chmod", tmp, errno);
  // Synced before the rename: otherwise a crash could leave path naming a file whose data never
  // reached the disk.
  if (int err = SyncChecked(fd, path)) return fail("sync", tmp, err);
  int close_rc = ::close(fd);
  // Cleared so that fail does not close the descriptor a second time, when its number may already
  // belong to another file.
  fd = -1;
  if (close_rc != 0 && errno != EINTR) return fail("close", tmp, errno);

  FileFault f = CheckFault(FileOp::kRename, path);
  if (f.err != 0) return fail("rename", tmp + " " + path, f.err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", tmp + " " + path, errno);

  std::string dir = ParentDir(path);
  // The new content is already in place under path; what this error puts in doubt is whether the
  // rename survives a crash.
  if (int err = SyncDir(dir)) return ErrnoError("sync", dir, err);
  return Error();
}

// Takes the same steps as WriteFileAtomic but with the fixed name path + ".tmp", so a leftover
// file from a crash is overwritten instead of piling up, and callers must keep two replacements of
// one path from overlapping. failed_at may be null and is set only on failure.
Error ReplaceViaTempSibling(const std::string& path, std::string_view data, ReplaceStep* failed_at, mode_t mode) {
  const std::string tmp = path + ".tmp";
  auto fail = [&](ReplaceStep step, Error err) {
    ::unlink(tmp.c_str());
    if (failed_at != nullptr) *failed_at = step;
    return err;
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    // Not unlinked: a link or folder in the sibling's place is not ours.
    if (failed_at != nullptr) *failed_at = ReplaceStep::kWriteTemp;
    return ErrnoError("open", tmp, errno);
  }
  Error err;
  // The mode given to open is cut by the umask and ignored when the file exists, so it is set
  // again here.
  if (::fchmod(fd, mode) != 0) err = ErrnoError("chmod", tmp, errno);
  if (err.ok()) {
    if (int e = WriteChecked(fd, data, path)) err = ErrnoError("write", tmp, e);
  }
  if (err.ok()) {
    if (int e = SyncChecked(fd, path)) err = ErrnoError("sync", tmp, e);
  }
  if (::close(fd) != 0 && err.ok() && errno != EINTR) err = ErrnoError("close", tmp, errno);
  if (err) return fail(ReplaceStep::kWriteTemp, err);
  FileFault f = CheckFault(FileOp::kRename, path);
  if (f.err != 0) return fail(ReplaceStep::kRename, ErrnoError("rename", tmp + " " + path, f.err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(ReplaceStep::kRename, ErrnoError("rename", tmp + " " + path, errno));
  }
  const std::string dir = ParentDir(path);
  if (int e = SyncDir(dir)) {
    if (failed_at != nullptr) *failed_at = ReplaceStep::kRename;
    return ErrnoError("sync", dir, e);
  }
  return Error();
}

Error AppendFileSync(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error result;
  if (int err = WriteChecked(fd, data, path)) {
    result = ErrnoError("write", path, err);
  } else if (int err = SyncChecked(fd, path)) {
    result = ErrnoError("sync", path, err);
  }
  if (::close(fd) != 0 && result.ok() && errno != EINTR) result = ErrnoError("close", path, errno);
  return result;
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  // The size is only a hint for reserve; the loop reads to end of file, so a file that grows or
  // reports size 0 is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  Result<std::string> out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

Result<FileStamp> StatFileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  FileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// Both times must lie at least 50 ms before taken_at_ns; a younger stamp could be shared by a
// later write in the same clock tick, and that change would go unseen. With both times at 1000 ms,
// a stamp taken at 1050 ms is settled and one taken at 1049 ms is not.
bool StampSettled(const FileStamp& stamp, int64_t taken_at_ns) {
  // The file system stamps with a coarse clock (one scheduler tick, 1-10 ms).
  constexpr int64_t kClockMarginNs = 50'000'000;
  return stamp.mtime_ns + kClockMarginNs <= taken_at_ns && stamp.ctime_ns + kClockMarginNs <= taken_at_ns;
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked on the open descriptor, so the
  // path cannot be switched in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ErrnoError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("read " + path + (S_ISDIR(st.st_mode) ? ": is a directory" : ": not a regular file"));
  }
  Result<std::string> out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

// False for every failure of stat, so also for a dangling link or a folder that may not be
// searched.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Success means written and synced; after a failure, part or all of data may remain in the file.
Error AppendFile::Append(std::string_view data) {
  if (int err = WriteChecked(fd_, data, path_)) return ErrnoError("write", path_, err);
  return Sync();
}

Error AppendFile::Sync() {
  if (int err = SyncChecked(fd_, path_)) return ErrnoError("sync", path_, err);
  return Error();
}

}  // namespace velmar::base
