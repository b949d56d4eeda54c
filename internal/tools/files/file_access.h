// Plain file access of the file tools. Unlike the durable writes of
// base/files.h these write in place: an agent's edit keeps the file's
// identity, owner and links, as a text editor would.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/error.h"

namespace velmar::tools::detail {

// An owned file descriptor, closed on every way out.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// EINVAL (worded "<op> <path>: invalid argument") for a name holding a zero
// byte, which the system would cut short; no error otherwise.
base::Error RefuseNulByte(std::string_view op, const std::string& path);
// stat(2), following links; errors read "stat <path>: <reason>".
base::Result<struct stat> StatPath(const std::string& path);
// kErrNotRegularFile, worded with the kind of file, for anything but a
// regular file or a folder; no error otherwise.
base::Error RefuseSpecialFile(mode_t mode);
// Opens a regular file for reading, non-blocking (procfs files such as
// /proc/kmsg answer EAGAIN instead of waiting); errors read "open <path>:
// <reason>", or RefuseSpecialFile's when the opened file is special (the path
// was swapped after a stat) or a folder.
base::Result<ScopedFd> OpenForRead(const std::string& path);
// Reads until max bytes or end of file; errors name path.
base::Result<std::string> ReadUpTo(int fd, size_t max, const std::string& path);
// The whole file, through an open descriptor.
base::Result<std::string> ReadAll(const std::string& path);
// Replaces the content in place: created with new_mode (under the umask)
// when missing, an existing file keeps its mode. Only a regular file is
// written (RefuseSpecialFile); other errors name the path.
base::Error WriteInPlace(const std::string& path, std::string_view data, mode_t new_mode);

// An existing text file loaded for an in-place edit.
struct EditableFile {
  std::string path;  // resolved
  std::string content;
  mode_t mode = 0644;  // permission bits, kept by the write
};

// The checks every editing tool makes before it changes a file, worded with
// the tool's name: path resolution, the safety guard (write), stat, folder,
// size cap, read and binary test.
base::Result<EditableFile> LoadEditableText(std::string_view tool, std::string_view path_arg);

// Reads lines from a descriptor: a line ends at "\n", a "\r" before it
// (or before the end of the data) is dropped, a last line without "\n"
// counts and no empty line follows a final "\n". A line longer than
// max_line bytes ends the reading with the error "token too long".
class LineReader {
 public:
  LineReader(int fd, size_t max_line, std::string path);
  // The next line (valid until the next call); false at the end or on error.
  bool Next(std::string_view* line);
  const base::Error& error() const { return error_; }

 private:
  int fd_;
  size_t max_line_;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  base::Error error_;
};

}  // namespace velmar::tools::detail
