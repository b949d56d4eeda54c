/*
 * Finds, creates, reads and writes an agent's instruction files and joins their texts into one
 * prompt. Path checks the id and the mode and picks the folder; Init, Read and Write start with
 * it, open that folder once and reach the files relative to its descriptor. Because of that,
 * swapping the folder for a link halfway through a call does not redirect the remaining files.
 * Full paths are built for error texts. A managed flag travels down to each open and decides
 * whether links are refused or followed.
 */
#include "agents/instructions/instructions.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"
#include "runtime/tenant.h"

namespace velmar::instructions {

using base::Error;
using base::Result;

namespace {

// A model may type the id: it must name one folder entry, nothing more.
bool IsPlainInstructionAgentID(std::string_view id) {
  // These two hold no separator, so the search below would let them through, yet they name the
  // agents folder itself and its parent.
  if (id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end after the
  // backslash. An id with a NUL inside would be cut short once it reaches a C path call.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// An exclusive create found the file there.
const base::ErrorKind kErrInstructionFileExists{"file exists"};

Error InstructionSymlinkRefused(const std::string& path) {
  return Error::New("open " + path + ": refusing to follow a symbolic link");
}

// Closes the descriptor it holds.
class InstructionFd {
 public:
  explicit InstructionFd(int fd) : fd_(fd) {}
  ~InstructionFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another open file.
  InstructionFd(const InstructionFd&) = delete;
  InstructionFd& operator=(const InstructionFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failed close.
  int Close() {
    int rc = ::close(fd_);
    // Cleared even when the close failed, so the destructor does not close the number again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Opens the instruction folder. In managed mode a symbolic link in its place
// is refused; a missing folder fails with kind kErrNotExist.
Result<int> OpenInstructionFolder(const std::string& dir, bool managed) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (managed ? O_NOFOLLOW : 0));
  if (fd >= 0) return fd;
  // Saved at once, because the lstat below may overwrite errno.
  const int err = errno;
  // A link refused under O_NOFOLLOW with O_DIRECTORY can show up as either code, and ENOTDIR also
  // fits a plain file in the folder's place. The lstat tells the two apart, so a plain file keeps
  // its ordinary error.
  if (managed && (err == ELOOP || err == ENOTDIR)) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return InstructionSymlinkRefused(dir);
  }
  return base::ErrnoError("open", dir, err);
}

// Creates the folder (0700, parents included) and opens it. The managed
// folder itself is made with mkdir, which never follows a link in its place.
Result<int> MakeInstructionFolder(const std::string& dir, const std::string& managed_parent) {
  // An empty parent stands for external mode. Managed callers can't pass one by accident, since
  // Path has already failed on an empty workspace.
  const bool managed = !managed_parent.empty();
  const std::string quoted = base::Quote(dir);
  if (managed) {
    VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(managed_parent), "instructions: mkdir " + quoted);
    // EEXIST is let through whatever holds the name; the open at the end then decides. With a link
    // there, mkdir gives EEXIST and the open refuses the link.
    if (::mkdir(dir.c_str(), base::kPrivateDirMode) != 0 && errno != EEXIST) {
      return Error::Wrap("instructions: mkdir " + quoted, base::ErrnoError("mkdir", dir, errno));
    }
  } else {
    VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir), "instructions: mkdir " + quoted);
  }
  return VELMAR_TRY_WRAP(OpenInstructionFolder(dir, managed), "instructions: mkdir " + quoted);
}

// Opens name inside the folder; managed mode never follows a link, and only
// regular files are accepted (a pipe would block the caller).
Result<int> OpenInstructionFile(int dir_fd, std::string_view name, const std::string& path, int flags, bool managed,
                                const char* op) {
  // O_NONBLOCK makes the open of a pipe return instead of waiting for its other end, so the type
  // check below gets its turn. The mode argument matters just when the flags create the file.
  int fd = ::openat(dir_fd, std::string(name).c_str(), flags | O_CLOEXEC | O_NONBLOCK | (managed ? O_NOFOLLOW : 0),
                    base::kPrivateFileMode);
  if (fd < 0) {
    const int err = errno;
    if (managed && err == ELOOP) return InstructionSymlinkRefused(path);
    // Rewrapped with its own kind, so that Init can tell a lost race from a real failure.
    if (err == EEXIST) return Error::Of(kErrInstructionFileExists, base::ErrnoError("open", path, err).Message());
    return base::ErrnoError("open", path, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::ErrnoError("stat", path, err);
  }
  // Checked on the open descriptor rather than by name, so the answer holds for the very file that
  // is used afterwards. A folder opened for reading is also turned away here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New(std::string(op) + " " + path + ": not a regular file");
  }
  // Reads and writes wait like on any regular file.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadInstructionFile(int dir_fd, std::string_view name, const std::string& path, bool managed) {
  InstructionFd fd(VELMAR_TRY(OpenInstructionFile(dir_fd, name, path, O_RDONLY, managed, "read")));
  return base::ReadAll(fd.get(), path);
}

// Writes data as the whole file: truncating it, or, when exclusive, only
// creating it (EEXIST then means someone else made it).
Error WriteInstructionFile(int dir_fd, std::string_view name, const std::string& path, std::string_view data,
                           bool managed, bool exclusive) {
  // O_EXCL fails on any entry of that name, a dangling link included. O_TRUNC empties the file at
  // open, so a write that fails later leaves it short or empty.
  const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  InstructionFd fd(VELMAR_TRY(OpenInstructionFile(dir_fd, name, path, flags, managed, "write")));
  VELMAR_RETURN_IF_ERROR(base::WriteAll(fd.get(), path, data));
  // Closed by hand because a late write error may surface at close, where the destructor would
  // drop it. An interrupted close counts as done.
  if (fd.Close() != 0 && errno != EINTR) return base::ErrnoError("close", path, errno);
  return Error();
}

std::string InstructionFilePath(const std::string& dir, std::string_view name) {
  return runtime::JoinPath({dir, name});
}

}  // namespace

bool Mode::IsValid() const { return *this == kModeManaged || *this == kModeExternal; }

// The id is checked before the mode, so external mode needs a valid id too, although its folder
// does not contain it. For workspace "/w" and id "a1", managed mode gives "/w/.velmar/agents/a1"
// and ignores external_root.
Result<std::string> Manager::Path(std::string_view agent_id, const Mode& mode, std::string_view external_root) const {
  if (agent_id.empty()) return Error::New("instructions: agentID is required");
  if (!IsPlainInstructionAgentID(agent_id)) {
    return Error::New("instructions: invalid agentID " + base::Quote(agent_id));
  }
  if (mode == kModeManaged) {
    if (workspace_.empty()) return Error::New("instructions: workspace is empty");
    return runtime::JoinPath({workspace_, ".velmar", "agents", agent_id});
  }
  if (mode == kModeExternal) {
    // The empty test must come first, as front() on an empty view is undefined.
    if (external_root.empty() || external_root.front() != '/') {
      return Error::New("instructions: externalRoot must be absolute, got " + base::Quote(external_root));
    }
    return std::string(external_root);
  }
  return Error::New("instructions: invalid mode " + base::Quote(mode.text));
}

Error Manager::Init(std::string_view agent_id, const Mode& mode, std::string_view external_root,
                    const InstructionSet& defaults) const {
  const std::string dir = VELMAR_TRY(Path(agent_id, mode, external_root));
  const bool managed = mode == kModeManaged;
  const std::string parent = managed ? runtime::JoinPath({workspace_, ".velmar", "agents"}) : std::string();
  InstructionFd dir_fd(VELMAR_TRY(MakeInstructionFolder(dir, parent)));
  for (const InstructionFile& file : kInstructionFiles) {
    const std::string path = InstructionFilePath(dir, file.name);
    struct stat st;
    // In managed mode the entry itself is examined, so a dangling link counts as present. In
    // external mode the link is followed and a dangling one gives ENOENT; the exclusive create
    // below then meets the link, fails with EEXIST and the entry is kept as well.
    if (::fstatat(dir_fd.get(), std::string(file.name).c_str(), &st, managed ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
      continue;  // kept: whatever is there, a link included, is the user's
    }
    // Any other failure ends Init; files created in earlier rounds stay.
    if (errno != ENOENT) {
      return Error::Wrap("instructions: stat " + base::Quote(path), base::ErrnoError("stat", path, errno));
    }
    Error err = WriteInstructionFile(dir_fd.get(), file.name, path, defaults.*file.field, managed, true);
    if (err.Is(kErrInstructionFileExists)) continue;  // made meanwhile: kept
    VELMAR_RETURN_IF_ERROR_WRAP(err, "instructions: write " + base::Quote(path));
  }
  return Error();
}

Result<InstructionSet> Manager::Read(std::string_view agent_id, const Mode& mode,
                                     std::string_view external_root) const {
  const std::string dir = VELMAR_TRY(Path(agent_id, mode, external_root));
  const bool managed = mode == kModeManaged;
  InstructionSet set;
  Result<int> opened = OpenInstructionFolder(dir, managed);
  if (!opened.ok()) {
    // An agent without a folder yields five empty texts, not an error. Other folder failures are
    // reported under the first file's name, so callers see the same message form as for a file.
    if (opened.error().Is(base::kErrNotExist)) return set;
    return Error::Wrap("instructions: read " + base::Quote(kInstructionFiles[0].name), opened.error());
  }
  InstructionFd dir_fd(*opened);
  for (const InstructionFile& file : kInstructionFiles) {
    Result<std::string> text =
        ReadInstructionFile(dir_fd.get(), file.name, InstructionFilePath(dir, file.name), managed);
    if (!text.ok()) {
      if (text.error().Is(base::kErrNotExist)) continue;
      return Error::Wrap("instructions: read " + base::Quote(file.name), text.error());
    }
    set.*file.field = std::move(*text);
  }
  return set;
}

Error Manager::Write(std::string_view agent_id, const Mode& mode, std::string_view external_root,
                     const InstructionSet& set) const {
  const std::string dir = VELMAR_TRY(Path(agent_id, mode, external_root));
  const bool managed = mode == kModeManaged;
  const std::string parent = managed ? runtime::JoinPath({workspace_, ".velmar", "agents"}) : std::string();
  // The folder is made before any text is looked at, so a set of blank texts still creates it.
  InstructionFd dir_fd(VELMAR_TRY(MakeInstructionFolder(dir, parent)));
  for (const InstructionFile& file : kInstructionFiles) {
    const std::string& text = set.*file.field;
    // Trimming serves this test alone; the text goes out with its outer whitespace. A blank text
    // therefore can't be used to clear a file.
    if (base::TrimSpace(text).empty()) continue;
    const std::string path = InstructionFilePath(dir, file.name);
    VELMAR_RETURN_IF_ERROR_WRAP(WriteInstructionFile(dir_fd.get(), file.name, path, text, managed, false),
                                "instructions: write " + base::Quote(path));
  }
  return Error();
}

// With agents " Be brief.\n", tools "Use git." and the rest blank, the result is "<agents>\nBe
// brief.\n</agents>\n\n<tools>\nUse git.\n</tools>". Each block ends in two newlines, which part
// it from the next; the closing loop strips those after the last.
std::string Manager::Compose(const InstructionSet& set) {
  std::string out;
  for (const InstructionFile& file : kInstructionFiles) {
    std::string_view text = base::TrimSpace(set.*file.field);
    if (text.empty()) continue;
    out += "<";
    out += file.tag;
    out += ">\n";
    out += text;
    out += "\n</";
    out += file.tag;
    out += ">\n\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace velmar::instructions
