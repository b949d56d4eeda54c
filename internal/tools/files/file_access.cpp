#include "tools/files/file_access.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "tools/files/paths.h"
#include "tools/files/safety_guard.h"
#include "tools/tool_input.h"

namespace velmar::tools::detail {

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

base::Error RefuseNulByte(std::string_view op, const std::string& path) {
  // The system would read such a name only up to the zero byte, which is
  // not the name the safety guard judged.
  if (path.find('\0') != std::string::npos) return base::ErrnoError(op, path, EINVAL);
  return base::Error();
}

base::Result<struct stat> StatPath(const std::string& path) {
  VELMAR_RETURN_IF_ERROR(RefuseNulByte("stat", path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat", path, errno);
  return st;
}

base::Error RefuseSpecialFile(mode_t mode) {
  const char* kind = nullptr;
  if (S_ISREG(mode) || S_ISDIR(mode)) return base::Error();
  if (S_ISFIFO(mode)) {
    kind = "a named pipe (FIFO)";
  } else if (S_ISCHR(mode)) {
    kind = "a character device";
  } else if (S_ISBLK(mode)) {
    kind = "a block device";
  } else if (S_ISSOCK(mode)) {
    kind = "a socket";
  } else {
    kind = "a special file";
  }
  return base::Error::WithCause(fmt::format("file: path is {}, not a regular file", kind),
                                base::Error::Of(kErrNotRegularFile));
}

namespace {

// Whatever the path names once open: a regular file passes, a folder or a
// special file (swapped in after the caller's stat) is refused.
base::Error CheckOpenedIsRegular(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return base::Error::Of(kErrPathIsDirectory);
  return RefuseSpecialFile(st.st_mode);
}

}  // namespace

base::Result<ScopedFd> OpenForRead(const std::string& path) {
  VELMAR_RETURN_IF_ERROR(RefuseNulByte("open", path));
  // O_NONBLOCK: a FIFO swapped in after the stat cannot hold the open; O_NOCTTY:
  // nor can a terminal become ours.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  ScopedFd owned(fd);
  VELMAR_RETURN_IF_ERROR(CheckOpenedIsRegular(fd, path));
  return owned;
}

base::Result<std::string> ReadUpTo(int fd, size_t max, const std::string& path) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    size_t want = std::min(sizeof buf, max - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Result<std::string>(std::move(out), base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> ReadAll(const std::string& path) {
  ScopedFd fd = VELMAR_TRY(OpenForRead(path));
  base::Result<std::string> data = ReadUpTo(fd.get(), static_cast<size_t>(-1), path);
  if (!data.ok()) return data.error();
  return data;
}

base::Error WriteInPlace(const std::string& path, std::string_view data, mode_t new_mode) {
  if (base::Error err = RefuseNulByte("open", path)) return err;
  // An existing pipe or device is refused without being opened at all.
  struct stat before;
  if (::stat(path.c_str(), &before) == 0) VELMAR_RETURN_IF_ERROR(RefuseSpecialFile(before.st_mode));
  // O_TRUNC leaves pipes and devices alone, and O_NONBLOCK keeps the open of
  // a FIFO from waiting for a reader; the check below then refuses them.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, new_mode);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  ScopedFd owned(fd);
  VELMAR_RETURN_IF_ERROR(CheckOpenedIsRegular(fd, path));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return base::ErrnoError("fcntl", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Linux closes the descriptor even when close reports an error.
  if (::close(owned.Release()) != 0) return base::ErrnoError("close", path, errno);
  return base::Error();
}

base::Result<EditableFile> LoadEditableText(std::string_view tool, std::string_view path_arg) {
  const std::string prefix(tool);
  base::Result<std::string> resolved = ResolveFilePath(path_arg);
  if (!resolved.ok()) return base::Error::Wrap(prefix, resolved.error());
  EditableFile file;
  file.path = std::move(*resolved);
  VELMAR_RETURN_IF_ERROR(base::Error::Wrap(prefix, ValidateToolPathSafety(PathOperation::kWrite, file.path)));
  base::Result<struct stat> st = StatPath(file.path);
  if (!st.ok()) return base::Error::Wrap(prefix + ": stat", st.error());
  if (S_ISDIR(st->st_mode)) return base::Error::Wrap(prefix, base::Error::Of(kErrPathIsDirectory));
  VELMAR_RETURN_IF_ERROR(base::Error::Wrap(prefix, RefuseSpecialFile(st->st_mode)));
  if (st->st_size > kFileMaxBytes) {
    return base::Error::WithCause(
        fmt::format("{}: {} (size={})", tool, kErrContentTooLarge.text, static_cast<int64_t>(st->st_size)),
        base::Error::Of(kErrContentTooLarge));
  }
  file.mode = st->st_mode & 07777;
  base::Result<ScopedFd> fd = OpenForRead(file.path);
  if (!fd.ok()) return base::Error::Wrap(prefix + ": read", fd.error());
  // One byte past the cap is enough to tell: a device or a growing file
  // whose size said nothing must not be read without end.
  base::Result<std::string> content = ReadUpTo(fd->get(), static_cast<size_t>(kFileMaxBytes) + 1, file.path);
  if (!content.ok()) return base::Error::Wrap(prefix + ": read", content.error());
  if (static_cast<int64_t>(content->size()) > kFileMaxBytes) {
    return base::Error::WithCause(
        fmt::format("{}: {} (size={})", tool, kErrContentTooLarge.text, static_cast<int64_t>(content->size())),
        base::Error::Of(kErrContentTooLarge));
  }
  file.content = std::move(*content);
  if (IsBinaryBytes(file.content)) return base::Error::Wrap(prefix, base::Error::Of(kErrBinaryContent));
  return file;
}

LineReader::LineReader(int fd, size_t max_line, std::string path)
    : fd_(fd), max_line_(max_line), path_(std::move(path)) {}

bool LineReader::Next(std::string_view* line) {
  if (error_) return false;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos || (eof_ && pos_ < buf_.size())) {
      size_t end = nl == std::string::npos ? buf_.size() : nl;
      if (end - pos_ > max_line_) break;
      std::string_view text(buf_.data() + pos_, end - pos_);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
      *line = text;
      return true;
    }
    if (eof_) return false;
    buf_.erase(0, pos_);
    pos_ = 0;
    if (buf_.size() > max_line_) break;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = base::ErrnoError("read", path_, errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  error_ = base::Error::New("token too long");
  return false;
}

}  // namespace velmar::tools::detail
