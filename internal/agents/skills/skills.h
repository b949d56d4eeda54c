// Skills: short Markdown procedures compiled into the daemon (one file
// "embedded/<id>.md" each) and pasted into the system prompt of every agent
// whose class lists them. A Library renders a skill as
//   <skill name="<id>">\n<text trimmed>\n</skill>
// and keeps each rendered block in a cache that is filled lazily and never
// emptied. A Library is safe to use from any thread (the cache has its own
// read/write lock); the tree it reads must outlive it.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/embedded_tree.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmar::skills {

class Library {
 public:
  // Skills are the files "<root>/<id>.md" of tree.
  Library(const base::EmbeddedTree& tree, std::string root);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The rendered block of the skill. An id with no file (a path separator or
  // ".." in it finds none) fails with "skills: \"<id>\" not found: <cause>",
  // the cause of kind base::kErrNotExist.
  base::Result<std::string> Load(std::string_view id);
  // Load for ids that a class table names, which are always embedded: a
  // failure stops the program.
  std::string MustLoad(std::string_view id);

 private:
  const base::EmbeddedTree& tree_;
  const std::string root_;
  std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> cache_ VELMAR_GUARDED_BY(mu_);
};

// The process-wide library over the skills shipped in the program.
Library& Shipped();

// Shipped().Load / MustLoad.
base::Result<std::string> Load(std::string_view id);
std::string MustLoad(std::string_view id);

}  // namespace velmar::skills
