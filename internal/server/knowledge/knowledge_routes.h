// The knowledge base as a graph: its status, the rebuild (export the brain
// pages, run velmar-weftmap over them), the brain-page search and the three
// graph files the web user interface shows. The status and the rebuild are
// also what the agents' knowledge_status and rebuild_knowledge_graph tools
// call, for the agent's workspace.
//
// Rebuilds of one workspace run one at a time: a second waits for the first
// (within its own time limit), then exports and builds the pages as they are
// then. Everything else is computed afresh from the store and the folders at
// each call; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_text.h"
#include "server/core/route_table.h"
#include "server/knowledge/knowledge_services.h"

namespace velmar::store {
class BrainPageStore;
}  // namespace velmar::store

namespace velmar::server::knowledge {

inline constexpr std::chrono::seconds kKnowledgeRebuildTimeout{120};

// What the status and the rebuild work on.
struct KnowledgeOptions {
  std::string workspace{};                       // empty: "workspace is not configured"
  store::BrainPageStore* brain_store = nullptr;  // none: no page figures; the rebuild fails
  std::string weftmap_bin{};                     // the builder's path
  std::chrono::milliseconds rebuild_timeout = kKnowledgeRebuildTimeout;
};

// <workspace>/.velmar/knowledge/corpus and .../graph.
std::string KnowledgeCorpusDir(std::string_view workspace);
std::string KnowledgeGraphDir(std::string_view workspace);

// The status record; rebuild_output is written only when not empty.
base::Result<base::OrderedJson> BuildKnowledgeStatus(const base::Context& ctx, const KnowledgeOptions& options,
                                                     std::string_view rebuild_output = {});
// Exports the live pages and runs the builder over them: the status with
// the builder's output and "command" (null when there was nothing to
// build). The builder's failure is an error carrying its whole output. The
// child gets the daemon's environment without DATABASE_URL and is killed
// when ctx ends or the time limit passes.
base::Result<base::OrderedJson> RebuildKnowledgeGraph(const base::Context& ctx, const KnowledgeOptions& options);

// The folder the graph files are served from: the configured graph folder
// when one is set, else the workspace's knowledge graph folder; only when it
// holds a regular graph.html.
std::optional<std::string> ResolveWeftmapDir(const KnowledgeServices& deps);

// The knowledge status, rebuild and search routes.
std::span<const RouteRow<KnowledgeServices>> KnowledgeRoutes();
// GET /v1/weftmap/status and GET /v1/weftmap/{file}.
std::span<const RouteRow<KnowledgeServices>> WeftmapFileRoutes();

}  // namespace velmar::server::knowledge
