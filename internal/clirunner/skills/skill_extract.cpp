/*
 * Unpacks the embedded skill files into a new temporary folder and hands the caller its path
 * together with a closure that deletes it. Extract makes the root with mkdtemp, then
 * .claude/skills below it, then walks the embedded tree and writes each file after its parent
 * folders. Errors travel back as values, and once the root exists a failure removes it before the
 * error is returned.
 */
#include "clirunner/skills/skill_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/embedded_tree.h"
#include "base/files.h"
#include "base/format.h"
#include "embedded/velmar_clirunner_skills_embedded.h"

namespace velmar::clirunner::skills {
namespace {

constexpr std::string_view kSkillsEmbeddedRoot = "embedded";

// An empty TMPDIR counts as unset; otherwise the folder would be made directly under "/".
std::string SkillsTempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The error_code overload reports file system errors through ec, which is dropped: clean-up is
// best effort, and a folder already gone is no error.
void RemoveSkillsTree(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// mkdir with exactly the mode (the umask does not narrow or widen it); an
// existing folder is fine.
base::Error MakeSkillsDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::ErrnoError("mkdir", path, errno);
    return {};
  }
  if (::chmod(path.c_str(), 0700) != 0) return base::ErrnoError("chmod", path, errno);
  return {};
}

// Creates rel one level at a time below base, which must exist: "a/b" makes base/a, then base/a/b.
base::Error MakeSkillsDirs(const std::string& base, const std::string& rel) {
  std::string path = base;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    path += "/" + rel.substr(start, end - start);
    VELMAR_RETURN_IF_ERROR(MakeSkillsDir(path));
    start = end + 1;
  }
  return {};
}

base::Error WriteSkillFile(const std::string& path, std::string_view data) {
  // O_NOFOLLOW refuses a symbolic link as the last path component; O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile by other threads.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  if (base::Error err = base::WriteAll(fd, path, data)) {
    ::close(fd);
    return err;
  }
  if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) return base::ErrnoError("close", path, errno);
  return {};
}

base::Error CopySkillTree(const std::string& dest) {
  base::EmbeddedTree tree(embedded::kSkillFiles);
  return tree.Walk(kSkillsEmbeddedRoot, [&](const base::EmbeddedFile& f) -> base::Error {
    // Drops the root and its slash, 9 characters: "embedded/velmar/SKILL.md" becomes
    // "velmar/SKILL.md".
    std::string rel(f.path.substr(kSkillsEmbeddedRoot.size() + 1));
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) {
      if (base::Error err = MakeSkillsDirs(dest, rel.substr(0, slash))) {
        return base::Error::Wrap("mkdir parent of " + base::Quote(rel), err);
      }
    }
    if (base::Error err = WriteSkillFile(dest + "/" + rel, f.data)) {
      return base::Error::Wrap("write " + base::Quote(rel), err);
    }
    return {};
  });
}

}  // namespace

base::Result<ExtractedSkills> Extract() {
  std::string folder = SkillsTempRoot() + "/velmar-cli-skills-XXXXXX";
  // mkdtemp replaces the X's in place, so folder holds the real name from here on.
  if (::mkdtemp(folder.data()) == nullptr) {
    return base::Error::Wrap("clirunner/skills: mkdir tmp", base::ErrnoError("mkdtemp", folder, errno));
  }
  const std::string skills_dir = folder + "/.claude/skills";
  if (base::Error err = MakeSkillsDirs(folder, ".claude/skills")) {
    RemoveSkillsTree(folder);
    return base::Error::Wrap("clirunner/skills: mkdir .claude/skills", err);
  }
  if (base::Error err = CopySkillTree(skills_dir)) {
    RemoveSkillsTree(folder);
    return base::Error::Wrap("clirunner/skills: extract", err);
  }
  // The closure owns a copy of the path, so it works after this call has returned.
  return ExtractedSkills{.folder = folder, .cleanup = [folder] { RemoveSkillsTree(folder); }};
}

}  // namespace velmar::clirunner::skills
