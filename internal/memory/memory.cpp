/*
 * Reads and writes the memory files named by a path and a label. Append and Save create the parent
 * folder first and then either add one dated line or replace the whole file; Bullets and Load read
 * it back and treat a missing file as empty. No contents are kept between calls, so each call
 * works on what is on disk at that moment. Errors are wrapped with "memory:" and the step that
 * failed, except for a failed flush in Append.
 */
#include "memory/memory.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"
#include "base/files.h"
#include "base/format.h"

namespace velmar::memory {

using base::Error;
using base::Result;

namespace {

using base::TrimSpace;

constexpr std::string_view kSpace = " \t\n\v\f\r";


// Cuts blanks and tabs only, so a "\r" at the end would stop it; CollectBullet removes that first.
std::string_view TrimRightBlanks(std::string_view s) {
  size_t e = s.find_last_not_of(" \t");
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// A bare name gives "." and a file directly under the root gives "/", so MkdirAll never gets an
// empty path: "a/b" gives "a", "/b" gives "/".
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TodayUTC() {
  std::time_t now = static_cast<std::time_t>(base::NowUnixNanos() / 1000000000);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Takes a line without its "\n" and keeps it only when "- " stands at the very start, so indented
// bullets are left out. Trimming the right end before the size test turns "-  " into "-", which is
// too short and is dropped; "-   c  \t\r" gives "c".
void CollectBullet(std::string_view line, std::vector<std::string>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimRightBlanks(line);
  if (line.size() > 2 && line.substr(0, 2) == "- ") out.emplace_back(TrimSpace(line.substr(2)));
}

}  // namespace

File NewFile(std::string path, std::string label) { return File{std::move(path), std::move(label)}; }

Context NewContextFor(const runtime::TenantContext& tenant) {
  return Context{NewFile(tenant.UserMemoryPath(), "user"), NewFile(tenant.ProjectMemoryPath(), "project")};
}

std::string DefaultUserMemoryPath() {
  auto t = runtime::ResolveTenant("", "");
  return t.ok() ? t->UserMemoryPath() : "USER.md";
}

std::string DefaultProjectMemoryPath() {
  auto t = runtime::ResolveTenant("", "");
  return t.ok() ? t->ProjectMemoryPath() : "MEMORY.md";
}

Context NewContext() {
  return Context{NewFile(DefaultUserMemoryPath(), "user"), NewFile(DefaultProjectMemoryPath(), "project")};
}

Result<std::vector<std::string>> File::Bullets() const {
  std::vector<std::string> bullets;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return bullets;
    return Error::Wrap("memory: open " + base::Quote(path), base::ErrnoError("open", path, errno));
  }
  // Holds the unfinished line between reads, since a line may span several 64 KiB chunks.
  std::string line;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      Error err = base::ErrnoError("read", path, errno);
      ::close(fd);
      return {std::move(bullets), err};
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      // Checked after each piece, even before a line break is found, so a file without line breaks
      // cannot fill the memory.
      if (line.size() > kMaxLineBytes + 1) {  // one byte of slack for "\r"
        ::close(fd);
        return {std::move(bullets), Error::New("memory: read " + base::Quote(path) + ": line longer than " +
                                               std::to_string(kMaxLineBytes) + " bytes")};
      }
      // The chunk ended inside a line; the next read continues it.
      if (nl == std::string_view::npos) break;
      CollectBullet(line, bullets);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // The last line may lack its line break and still counts.
  if (!line.empty()) CollectBullet(line, bullets);
  return bullets;
}

Error File::Append(std::string_view text) const {
  // Checked before the disk is touched, so blank text creates neither folder nor file.
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Error::New("memory: empty text");
  std::string dir = ParentDir(path);
  VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir, base::kPrivateDirMode), "memory: mkdir " + base::Quote(dir));
  auto file =
      VELMAR_TRY_WRAP(base::AppendFile::Open(path, base::kPrivateFileMode), "memory: open " + base::Quote(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Wrap("memory: stat " + base::Quote(path), base::ErrnoError("stat", path, errno));
  }
  // The size is taken after the open, so a file just created counts as empty and gets its heading,
  // as does one that was saved with "".
  if (st.st_size == 0) {
    VELMAR_RETURN_IF_ERROR_WRAP(file->Append("# " + label + " memory\n\n"), "memory: write header");
  }
  // Put together in full so that a single write carries the date, the text and the line break.
  std::string bullet = "- [" + TodayUTC() + "] ";
  bullet.append(trimmed);
  bullet += '\n';
  if (Error err = file->Append(bullet)) {
    // A failed flush is returned as it is; a failed write says which write.
    if (err.Message().rfind("sync ", 0) == 0) return err;
    return Error::Wrap("memory: write bullet", err);
  }
  return Error();
}

Result<std::string> File::Load() const {
  auto data = base::ReadFile(path);
  if (data.ok()) return data;
  if (data.error().Is(base::kErrNotExist)) return std::string();
  return Error::Wrap("memory: read " + base::Quote(path), data.error());
}

// Adds no heading and trims nothing. The atomic write swaps in the complete new text, so a reader
// sees the old file or the new one, not a half-written mix.
Error File::Save(std::string_view text) const {
  std::string dir = ParentDir(path);
  VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir, base::kPrivateDirMode), "memory: mkdir " + base::Quote(dir));
  VELMAR_RETURN_IF_ERROR_WRAP(base::WriteFileAtomic(path, text, base::kPrivateFileMode),
                              "memory: save " + base::Quote(path));
  return Error();
}

}  // namespace velmar::memory
