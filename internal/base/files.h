// File primitives with the durability the system relies on: whole-record
// files are replaced atomically, private data gets 0700 folders and 0600
// files, and appended records are synced before success is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace velmar::base {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates the folder and its missing parents with the given mode.
Error MkdirAll(const std::string& path, mode_t mode = kPrivateDirMode);

// Writes data to a unique temp sibling ("<path>.tmp-XXXXXX"), fsyncs it,
// renames it over path and fsyncs the folder. On failure path is untouched.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = kPrivateFileMode);

// Replaces path by data through the fixed sibling "<path>.tmp", opened
// without following a link and synced, then renamed over path; the folder is
// synced after. For record folders whose layout names that sibling. On
// failure path is untouched, the sibling removed, and *failed_at (when given)
// says whether writing the sibling or the rename failed.
enum class ReplaceStep { kWriteTemp, kRename };
Error ReplaceViaTempSibling(const std::string& path, std::string_view data, ReplaceStep* failed_at = nullptr,
                            mode_t mode = kPrivateFileMode);

// Appends data (opening with O_APPEND, creating with mode) and fsyncs.
Error AppendFileSync(const std::string& path, std::string_view data, mode_t mode = kPrivateFileMode);

// Whole file; the error's kind is kErrNotExist when it does not exist.
inline const ErrorKind kErrNotExist{"file does not exist"};
// The kind of every failed fsync of a file or folder: the bytes may have been
// written but are not known to be on disk.
inline const ErrorKind kErrSyncFailed{"sync failed"};
Result<std::string> ReadFile(const std::string& path);
// Whole file, refusing anything but a regular file ("read <path>: is a
// directory" / ": not a regular file"). The open does not block, so a FIFO or
// device put where a record belongs cannot hold the caller.
Result<std::string> ReadRegularFile(const std::string& path);
bool FileExists(const std::string& path);

// One version of a file as stat shows it: device, inode, size and the two
// change times. A file replaced by a rename has a new inode, one written in
// place a new size or times, so caches of parsed files compare stamps instead
// of reading the file again. Not seen: an in-place rewrite to the same size
// within one tick of the file system's clock after the stamp was taken.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};
// The stamp of path (links followed); kErrNotExist when there is no file.
Result<FileStamp> StatFileStamp(const std::string& path);
// Whether a stamp taken at taken_at_ns (Unix nanoseconds) can stand for the
// file's content: its times lie a few clock ticks before that instant, so a
// later write in place would show as new times. A file changed just before
// it was stamped is read again next time.
bool StampSettled(const FileStamp& stamp, int64_t taken_at_ns);

// Reads fd to its end (EINTR retried); path only names errors.
Result<std::string> ReadAll(int fd, const std::string& path);
// Writes all of data to fd (short writes continued, EINTR retried).
Error WriteAll(int fd, const std::string& path, std::string_view data);

// An open file appended to record by record (session files). Each Append
// writes the whole buffer and fsyncs. Not thread-safe: callers serialise.
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path, mode_t mode = kPrivateFileMode);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  Error Append(std::string_view data);
  Error Sync();
  const std::string& path() const { return path_; }

 private:
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// errno as an Error with the C library's text ("no such file or directory"
// in Go's lower-case wording); ENOENT carries kErrNotExist.
Error ErrnoError(std::string_view op, const std::string& path, int err);

namespace detail {

// Test seam: a process-wide hook consulted before every write, fsync and
// rename done by the functions above, so tests can fail them (a full disk, a
// torn record, a failed fsync). Production code never sets it.
enum class FileOp { kWrite, kSync, kRename };
struct FileFault {
  int err = 0;            // errno to fail with; 0 lets the operation run
  size_t written = 0;     // for kWrite: bytes really written before failing
};
// path is the caller's target path (not the temp sibling of an atomic write).
using FileFaultHook = std::function<FileFault(FileOp op, const std::string& path)>;
// Installs the hook (an empty function removes it). Safe from any thread.
void SetFileFaultHook(FileFaultHook hook);

}  // namespace detail

}  // namespace velmar::base
