#include "base/embedded_tree.h"

#include <algorithm>
#include <string>

#include "base/files.h"

namespace velmar::base {
namespace {

// Path order of a lexical walk: "/" sorts before every other byte, so a
// folder's files come where the folder's name sorts among its siblings
// ("a/b.md" before "a-c.md", although '-' < '/').
bool EmbeddedWalkLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]) + 1;
    const unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]) + 1;
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

Error EmbeddedNotExist(std::string_view path) {
  return Error::Of(kErrNotExist, "open " + std::string(path) + ": file does not exist");
}

}  // namespace

EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files) {
  files_.reserve(files.size());
  for (const EmbeddedFile& f : files) files_.push_back(&f);
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile* a, const EmbeddedFile* b) { return EmbeddedWalkLess(a->path, b->path); });
}

Result<std::string_view> EmbeddedTree::ReadFile(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile* f, std::string_view p) { return EmbeddedWalkLess(f->path, p); });
  if (it == files_.end() || (*it)->path != path) return EmbeddedNotExist(path);
  return (*it)->data;
}

Error EmbeddedTree::Walk(std::string_view root, const std::function<Error(const EmbeddedFile&)>& fn) const {
  std::string prefix(root);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  bool any = false;
  // Walk order keeps every folder's files together, so the ones under root
  // form one run; a linear pass is plenty for a few hundred files.
  for (const EmbeddedFile* f : files_) {
    const bool under = root.empty() || f->path == root || f->path.substr(0, prefix.size()) == prefix;
    if (!under) {
      if (any) break;
      continue;
    }
    any = true;
    VELMAR_RETURN_IF_ERROR(fn(*f));
  }
  if (!any) return EmbeddedNotExist(root);
  return Error();
}

}  // namespace velmar::base
