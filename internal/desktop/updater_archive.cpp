/*
 * Unpacks a gzip-compressed tar into a staging folder and checks afterwards that the two programs
 * are in it. ExtractUpdateArchive streams entries from libarchive; SplitEntryName turns a name
 * into path parts, and OpenFolderBelow walks those parts from the target's descriptor one folder
 * at a time, so a link on the way is refused instead of followed. The entry and byte counts run
 * over the whole archive, and the first entry that breaks a rule ends the extraction.
 * CheckUpdateTree looks at the finished folder, so it belongs after a successful extraction.
 */
#include "desktop/updater_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace velmar::desktop {

namespace {

base::Error ArchiveFailure(std::string_view reason) { return base::Error::New("update archive: " + std::string(reason)); }

struct ArchiveReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Build it in place and do not copy it: each copy would close the same descriptor. A failed open
// leaves -1, which is not closed.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The name's parts, or false when it is absolute, climbs, is empty or
// carries bytes a file name in the tree has no use for.
bool SplitEntryName(std::string_view name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty() || name.front() == '/') return false;
  // Read as unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  size_t start = 0;
  // With <=, a trailing slash gives one last empty part, which is dropped like ".": "./a//b/"
  // becomes a and b.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;  // no parts: the folder itself ("." or "./")
}

// Opens (creating when asked) each folder of parts[0..n) below root without
// following any link; the descriptor of the last one.
int OpenFolderBelow(int root, const std::vector<std::string>& parts, size_t n, bool create) {
  // The loop closes the descriptor it leaves, so it works on a duplicate and root stays open. With
  // n == 0 the caller gets that duplicate, to close like any other.
  int fd = ::dup(root);
  if (fd < 0) return -1;
  for (size_t i = 0; i < n; ++i) {
    // An existing name is accepted here because openat settles what it is: a file or a link in
    // that place fails there.
    if (create && ::mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(fd);
      return -1;
    }
    int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

base::Error ExtractUpdateArchive(const std::string& archive_path, const std::string& target_dir,
                                 const ExtractLimits& limits) {
  std::unique_ptr<struct archive, ArchiveReadCloser> reader(archive_read_new());
  if (!reader) return ArchiveFailure("cannot start the reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return ArchiveFailure(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "cannot open");
  }
  FdCloser root{::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (root.fd < 0) return ArchiveFailure("staging folder unavailable");

  uint64_t written = 0;
  size_t entries = 0;
  std::vector<std::string> parts;
  std::vector<char> buf(1 << 16);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A libarchive warning is not ARCHIVE_OK either, so it ends the extraction too.
    if (rc != ARCHIVE_OK) {
      const char* why = archive_error_string(reader.get());
      return ArchiveFailure(why ? why : "unreadable entry");
    }
    // A plain tar read through the "none" filter is not what is shipped.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return ArchiveFailure("not gzip-compressed");
    if (++entries > limits.max_entries) return ArchiveFailure("too many entries");
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return ArchiveFailure("entry without a name");
    std::string_view name(raw_name);
    if (!SplitEntryName(name, parts)) return ArchiveFailure("unsafe entry name");
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return ArchiveFailure("links are not allowed");
    }
    mode_t type = archive_entry_filetype(entry);
    mode_t perm = archive_entry_perm(entry);
    if (type == AE_IFDIR) {
      FdCloser dir{OpenFolderBelow(root.fd, parts, parts.size(), true)};
      if (dir.fd < 0 || ::fchmod(dir.fd, 0755) != 0) return ArchiveFailure("cannot create a folder");
      continue;
    }
    // Names such as "." pass SplitEntryName with no parts. For a file, parts.size() - 1 would then
    // wrap around and parts.back() would be undefined.
    if (parts.empty()) return ArchiveFailure("unsafe entry name");
    if (type != AE_IFREG) return ArchiveFailure("special files are not allowed");
    if (perm & (S_ISUID | S_ISGID | S_ISVTX)) return ArchiveFailure("setuid, setgid or sticky modes are not allowed");
    FdCloser parent{OpenFolderBelow(root.fd, parts, parts.size() - 1, true)};
    if (parent.fd < 0) return ArchiveFailure("cannot create a folder");
    // An execute bit for anyone gives 0755, otherwise 0644: 0775 becomes 0755 and 0600 becomes
    // 0644.
    mode_t mode = (perm & 0111) ? 0755 : 0644;
    // O_EXCL keeps a later entry from overwriting an earlier one; the second gets EEXIST.
    FdCloser out{::openat(parent.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0) {
      return ArchiveFailure(errno == EEXIST ? "duplicate entry" : "cannot create a file");
    }
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(reader.get());
        return ArchiveFailure(why ? why : "unreadable data");
      }
      // Counted before the write and across all files, so the bytes on disk do not pass the limit,
      // whatever sizes the headers claim.
      written += static_cast<uint64_t>(n);
      if (written > limits.max_bytes) return ArchiveFailure("extracted size over the limit");
      if (!WriteAll(out.fd, buf.data(), static_cast<size_t>(n))) return ArchiveFailure("cannot write a file");
    }
    // The umask may have narrowed the mode; the tree carries exactly these.
    if (::fchmod(out.fd, mode) != 0) return ArchiveFailure("cannot set a mode");
  }
  if (entries == 0) return ArchiveFailure("empty archive");
  return {};
}

base::Error CheckUpdateTree(const std::string& dir) {
  for (const char* program : {"velmar-desktop", "velmar"}) {
    struct stat st {};
    std::string path = dir + "/" + program;
    // lstat sees a link as a link, so one that points at an executable fails the regular-file
    // test.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      return ArchiveFailure(std::string("no executable ") + program + " at the top");
    }
  }
  return {};
}

}  // namespace velmar::desktop
