// The brain-page routes (list, create or overwrite, get, change, archive or
// restore, delete), the per-agent brain Markdown mirror and the user and
// project memory files. Every route works in the workspace of the tenant
// resolved from the daemon's workspace and home folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/core/route_table.h"
#include "server/knowledge/knowledge_services.h"
#include "store/brain_page_store.h"

namespace velmar::server::knowledge {

// The brain-page store's routes and the two mirror routes.
std::span<const RouteRow<KnowledgeServices>> BrainRoutes();
// GET /v1/memory and PUT /v1/memory/{kind}.
std::span<const RouteRow<KnowledgeServices>> MemoryRoutes();

// The API form of a page as JSON text: keys in a fixed order, times in the
// daemon's local zone, archived_at only for an archived page.
std::string BrainPageResponseJSON(const store::BrainPage& page);

// <workspace>/.velmar/brain/agents/<agent id>/memory.md
std::string BrainMirrorPath(std::string_view workspace, std::string_view agent_id);

// A list limit parameter: the trimmed text as an integer from 1 to max;
// missing, not a number or out of range gives fallback.
int ParseRouteListLimit(std::string_view text, int fallback, int max);

}  // namespace velmar::server::knowledge
