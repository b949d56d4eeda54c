/*
 * Stores and reads back backups of agents' instruction files, and gives older agent records their
 * first files. Writing, listing and reading follow one path: check the names, open the history
 * folder one step at a time from descriptor to descriptor, then reach the entry relative to the
 * last one. That way a folder swapped for a link after a check is not followed.
 * AdoptLegacyInstructions builds on this: it fills the managed folder from LegacyInstructionSet
 * and then saves the stored prompt as a backup.
 */
#include "tools/self/instruction_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "agents/agent_store.h"
#include "agents/classes/startup.h"
#include "agents/instructions/instructions.h"
#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"

namespace velmar::tools {

namespace {

// Owns one descriptor and closes it at scope end; a negative value means nothing to close. Copying
// is off because two owners would close the same number twice, and by then it could belong to
// another file.
struct InstructionHistoryFd {
  int fd = -1;
  explicit InstructionHistoryFd(int f) : fd(f) {}
  ~InstructionHistoryFd() {
    if (fd >= 0) ::close(fd);
  }
  InstructionHistoryFd(const InstructionHistoryFd&) = delete;
  InstructionHistoryFd& operator=(const InstructionHistoryFd&) = delete;
};

// A null name means the call concerns the folder alone, as in listing. The empty Error returned at
// the end is success.
base::Error CheckInstructionHistoryNames(const std::string& agent_id, const std::string* name) {
  if (!IsPlainInstructionName(agent_id)) return base::Error::New("invalid agent id " + base::Quote(agent_id));
  if (name != nullptr && !IsPlainInstructionName(*name)) {
    return base::Error::New("invalid backup name " + base::Quote(*name));
  }
  return {};
}

// Opens (creating when asked) name inside the folder dir_fd as a folder of
// its own, never through a link. Returns the new descriptor.
base::Result<int> OpenInstructionHistoryStep(int dir_fd, const std::string& name, const std::string& path,
                                             bool create) {
  // EEXIST is fine: the folder may be from an earlier backup or from a process that was quicker.
  // Whether it really is a folder is settled by the open below.
  if (create && ::mkdirat(dir_fd, name.c_str(), base::kPrivateDirMode) != 0 && errno != EEXIST) {
    return base::ErrnoError("mkdir", path, errno);
  }
  // O_NOFOLLOW covers only the last part of a path, which is enough because name is a single part.
  // O_DIRECTORY turns away plain files.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  return fd;
}

// The history folder of agent_id, opened without following links; created
// (0700) when asked.
base::Result<int> OpenInstructionHistory(const std::string& workspace, const std::string& agent_id, bool create) {
  const std::string agents_dir = agents::AgentsDir(workspace);
  if (create) VELMAR_RETURN_IF_ERROR(base::MkdirAll(agents_dir, base::kPrivateDirMode));
  // Opened by its path, so the refusal of links starts below it, with the agent's own folder.
  int root = ::open(agents_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return base::ErrnoError("open", agents_dir, errno);
  InstructionHistoryFd root_fd(root);
  const std::string agent_dir = agents_dir + "/" + agent_id;
  // Closed when this function returns; the history descriptor handed to the caller stays valid
  // without it, and the caller must close it.
  InstructionHistoryFd agent_fd(VELMAR_TRY(OpenInstructionHistoryStep(root_fd.fd, agent_id, agent_dir, create)));
  return OpenInstructionHistoryStep(agent_fd.fd, ".history", agent_dir + "/.history", create);
}

}  // namespace

bool IsPlainInstructionName(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The explicit length 3 is needed because the set contains NUL, where a plain C string would
  // end.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string InstructionHistoryDir(std::string_view workspace, std::string_view agent_id) {
  return agents::AgentsDir(workspace) + "/" + std::string(agent_id) + "/.history";
}

std::string InstructionBackupVersion(int64_t unix_seconds) {
  std::time_t now = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The _r form fills the caller's tm, so threads do not share a buffer. Second 0 gives
  // "19700101-000000"; the fixed width makes text order equal time order, which
  // revert_instructions uses for sorting.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

base::Error WriteInstructionBackup(const std::string& workspace, const std::string& agent_id, const std::string& name,
                                   std::string_view text) {
  VELMAR_RETURN_IF_ERROR(CheckInstructionHistoryNames(agent_id, &name));
  InstructionHistoryFd dir(VELMAR_TRY(OpenInstructionHistory(workspace, agent_id, true)));
  // Used in error texts only; the file itself is opened relative to dir.
  const std::string path = InstructionHistoryDir(workspace, agent_id) + "/" + name;
  // O_TRUNC makes a second backup of the same name replace the first. O_NONBLOCK keeps the open
  // from waiting if the name is a FIFO.
  int fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    base::kPrivateFileMode);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  InstructionHistoryFd file(fd);
  struct stat st {};
  // Tested on the open descriptor, so the file checked is the very one written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Error::New("not a regular file: " + path);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", path, errno);
    }
    // write may take fewer bytes than offered; the loop goes on with the rest until text is empty.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::vector<InstructionHistoryFile>> ListInstructionHistory(const std::string& workspace,
                                                                         const std::string& agent_id) {
  VELMAR_RETURN_IF_ERROR(CheckInstructionHistoryNames(agent_id, nullptr));
  InstructionHistoryFd dir_fd(VELMAR_TRY(OpenInstructionHistory(workspace, agent_id, false)));
  // fdopendir takes over the descriptor it is given and closedir closes it. A duplicate goes in so
  // that dir_fd stays usable for fstatat and is closed once, by its owner.
  int list_fd = ::dup(dir_fd.fd);
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (dir == nullptr) {
    // Saved first because close may change errno.
    const int saved = errno;
    if (list_fd >= 0) ::close(list_fd);
    return base::ErrnoError("open", InstructionHistoryDir(workspace, agent_id), saved);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<InstructionHistoryFile> out;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The link itself is examined, not its target, so it fails the regular-file test and is
    // skipped.
    if (::fstatat(dir_fd.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({std::string(name), static_cast<int64_t>(st.st_size)});
  }
  return out;
}

base::Result<std::string> ReadInstructionBackup(const std::string& workspace, const std::string& agent_id,
                                                const std::string& name) {
  VELMAR_RETURN_IF_ERROR(CheckInstructionHistoryNames(agent_id, &name));
  InstructionHistoryFd dir(VELMAR_TRY(OpenInstructionHistory(workspace, agent_id, false)));
  const std::string path = InstructionHistoryDir(workspace, agent_id) + "/" + name;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way it opens at once and the
  // fstat check refuses it.
  int fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  InstructionHistoryFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Error::New("not a regular file: " + path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each block, so exactly 10 MiB passes, one byte more fails, and memory goes at
    // most one 16 KiB block over the limit.
    if (out.size() > kInstructionBackupMaxBytes) return base::Error::New("backup too large: " + path);
  }
  return out;
}

std::string InstructionBackupName(size_t index, std::string_view version) {
  std::string_view file = instructions::kInstructionFiles[index].name;
  // Cuts the three characters of ".md", so AGENTS.md gives "AGENTS-<version>.md". The index is not
  // checked and must lie within kInstructionFiles.
  return std::string(file.substr(0, file.size() - 3)) + "-" + std::string(version) + ".md";
}

classes::InstructionSet LegacyInstructionSet(const agents::Agent& agent) {
  classes::InstructionSet set;
  if (const classes::Registry* registry = classes::ProcessRegistryIfFilled()) {
    // An unknown class leaves the set empty, so the stored prompt may be its only text.
    if (const classes::CharacterClass* cls = registry->Lookup(agent.class_id)) set = registry->DefaultInstructions(*cls);
  }
  // Trimming serves the blank test alone; the prompt is taken over with its whitespace.
  if (!base::TrimSpace(agent.system_prompt).empty()) set.agents = agent.system_prompt;
  return set;
}

base::Error AdoptLegacyInstructions(const std::string& workspace, const agents::Agent& agent, int64_t unix_seconds) {
  // Once the caller has stored a mode, later calls end here.
  if (!agent.instructions_mode.empty()) return {};
  const instructions::Manager manager = instructions::NewManager(workspace);
  const std::string folder = VELMAR_TRY(manager.Path(agent.id, instructions::kModeManaged, ""));
  // Only an AGENTS file made here replaces the stored prompt; one that was
  // already there (written by hand or by an older start-up) is not ours to back up.
  const bool agents_missing = !base::FileExists(folder + "/" + std::string(instructions::kInstructionFiles[0].name));
  // Must come after agents_missing is taken: Init creates the file, and the test would then find
  // it present.
  VELMAR_RETURN_IF_ERROR(manager.Init(agent.id, instructions::kModeManaged, "", LegacyInstructionSet(agent)));
  if (agents_missing && !base::TrimSpace(agent.system_prompt).empty()) {
    VELMAR_RETURN_IF_ERROR(WriteInstructionBackup(
        workspace, agent.id, InstructionBackupName(0, InstructionBackupVersion(unix_seconds)), agent.system_prompt));
  }
  return {};
}

}  // namespace velmar::tools
