// KnowledgeServices: what the knowledge routes (brain pages, the brain and
// memory Markdown, the knowledge graph and its files) use of the daemon: the
// brain page store, the workspace and home folders and the graph builder.
// The fields refer to the container's, which outlives every handler; the
// top fills them (server/domain_services.h). Read-only after start-up; any
// thread.
#pragma once

#include <memory>
#include <string>

#include "store/brain_page_store.h"

namespace velmar::server::knowledge {

struct KnowledgeServices {
  // Absent without the database (the brain routes answer 503).
  std::unique_ptr<store::BrainPageStore>& brain_store;
  const std::string& workspace;
  const std::string& home_dir;
  // The graph's output folder when configured, and the builder's binary.
  const std::string& weftmap_dir;
  const std::string& weftmap_bin;
};

}  // namespace velmar::server::knowledge
