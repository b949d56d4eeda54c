/*
 * Reads a skill's Markdown from an embedded tree, wraps it in a skill tag and caches the result by
 * id. Load does the work, MustLoad turns its failure into an abort, and the free functions forward
 * to one shared Library.
 */
#include "agents/skills/skills.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/utf8.h"
#include "embedded/velmar_skills_embedded.h"

namespace velmar::skills {

Library::Library(const base::EmbeddedTree& tree, std::string root) : tree_(tree), root_(std::move(root)) {}

base::Result<std::string> Library::Load(std::string_view id) {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(id);
    // The block is copied out while the shared lock is still held.
    if (it != cache_.end()) return it->second;
  }
  // Two first loads of one id may both get here; both store the same block.
  base::Result<std::string_view> text = tree_.ReadFile(root_ + "/" + std::string(id) + ".md");
  if (!text.ok()) return base::Error::Wrap("skills: " + base::Quote(id) + " not found", text.error());
  std::string block = "<skill name=" + base::Quote(id) + ">\n";
  block += base::TrimSpace(*text);
  block += "\n</skill>";
  std::unique_lock lock(mu_);
  // If another thread stored the id first, emplace leaves that entry as it is.
  cache_.emplace(std::string(id), block);
  return block;
}

std::string Library::MustLoad(std::string_view id) {
  base::Result<std::string> block = Load(id);
  if (!block.ok()) {
    std::fprintf(stderr, "%s\n", block.error().Message().c_str());
    std::abort();
  }
  return std::move(*block);
}

Library& Shipped() {
  // Declared before the library, which keeps a reference to it; statics are destroyed in reverse
  // order.
  static const base::EmbeddedTree tree(embedded::kSkillFiles);
  static Library library(tree, "embedded");
  return library;
}

base::Result<std::string> Load(std::string_view id) { return Shipped().Load(id); }

std::string MustLoad(std::string_view id) { return Shipped().MustLoad(id); }

}  // namespace velmar::skills
