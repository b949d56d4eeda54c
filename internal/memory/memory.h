// Memory bullet files: two small Markdown files of remembered facts, each a
// heading and a list of dated bullets ("- [2006-01-02] text"): the user
// memory <home>/.velmar/USER.md, shared by every workspace, and the project
// memory <workspace>/.velmar/MEMORY.md.
//
// No lock: each bullet is written by one append-mode write, so two appends at
// the same moment interleave only whole lines. A Save during an Append can
// lose the appended bullet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/tenant.h"

namespace velmar::memory {

// Lines of a memory file longer than this end a listing with an error.
inline constexpr size_t kMaxLineBytes = 2 * 1024 * 1024;

// One memory file.
struct File {
  std::string path{};
  std::string label{};  // "user" or "project"; names the file in its heading

  // The bullet texts, each with its "[date] " prefix. A missing file gives
  // none and no error; a read failure comes with the bullets read so far.
  base::Result<std::vector<std::string>> Bullets() const;
  // Adds the trimmed text as one bullet dated today (UTC); an empty file
  // first gets the heading "# <label> memory" and an empty line.
  base::Error Append(std::string_view text) const;
  // The whole file; a missing file gives "".
  base::Result<std::string> Load() const;
  // Replaces the whole file with text, stored as given.
  base::Error Save(std::string_view text) const;
};

// The two memory files of one tenant.
struct Context {
  File user{};
  File project{};
};

File NewFile(std::string path, std::string label);
// The files of the process's default tenant (current folder, $HOME); the bare
// names "USER.md" and "MEMORY.md" when that cannot be resolved.
Context NewContext();
Context NewContextFor(const runtime::TenantContext& tenant);
std::string DefaultUserMemoryPath();
std::string DefaultProjectMemoryPath();

}  // namespace velmar::memory
