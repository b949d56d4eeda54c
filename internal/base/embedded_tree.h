// A read-only folder tree compiled into the program (velmar_embed_folder in
// cmake/embed.cmake): the texts that ship inside the daemon, read by path
// and walked in lexical order. The tree only points at bytes that live for
// the whole program (the generated table) or that its creator keeps alive.
// Immutable after construction: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::base {

// One file of an embedded tree. path is "/"-separated and begins with the
// embedded folder's own name ("embedded/ethos.md").
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

class EmbeddedTree {
 public:
  EmbeddedTree() = default;
  // The files in any order; paths are unique.
  explicit EmbeddedTree(std::span<const EmbeddedFile> files);

  // The bytes of the file at path. A path that names no file (a folder, a
  // missing file, an uncleaned path such as "a/../b") fails with kind
  // kErrNotExist: "open <path>: file does not exist".
  Result<std::string_view> ReadFile(std::string_view path) const;

  // Calls fn for every file under the folder root (or root itself when it is
  // a file; "" walks everything) in lexical walk order: the entries of each
  // folder by name in byte order, a sub-folder's files where its name sorts.
  // An error from fn ends the walk and is returned. A root holding no file
  // fails like ReadFile.
  Error Walk(std::string_view root, const std::function<Error(const EmbeddedFile&)>& fn) const;

  size_t size() const { return files_.size(); }

 private:
  std::vector<const EmbeddedFile*> files_;  // in walk order
};

}  // namespace velmar::base
