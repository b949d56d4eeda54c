// The tool catalogue: a fixed list of the agent tools and the control-plane
// tools that tells users and agents which tools exist, for whom they are
// meant ("all", "executive" or "ceo") and whether they can be used now. It
// only describes: which tools a runtime really holds is the runtime
// factory's choice, and the two lists differ. tool_help reads it, and so
// does the daemon's tool-list route.
//
// Also here, for the hiring tools: turning a role, a class and the hirer's
// extra prompt into a new agent's system prompt.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/classes/registry.h"
#include "base/error.h"
#include "tools/tool_table.h"

namespace velmar::tools {

struct CatalogEntry {
  std::string name{};
  std::string description{};
  std::string scope{};  // "all", "executive" or "ceo"
  bool available = true;
  std::string reason{};  // why not, when not available
};

// The 82 rows in their fixed order, as a new list. The base tools' rows
// carry those tools' own names and descriptions; the web-search row is
// available only with a non-empty search key.
std::vector<CatalogEntry> Catalog(std::string_view web_search_key);

// One row as JSON: name, description, scope, available, and reason only
// when it is not empty.
std::string CatalogEntryJson(const CatalogEntry& entry);

// Every row has its description; names the rows whose text file is
// missing (their description is empty meanwhile).
base::Error CheckCatalog();

// tool_help: the catalogue as one line per row, or one row whole.
ToolRow ToolHelpToolRow(std::string web_search_key = "");

struct ClassPrompt {
  std::string role{};
  std::string system_prompt{};
};

// With no class id, a role that names a class is taken as the class; still
// no class: role and prompt come back unchanged. A known class renders its
// prompt with system_prompt as the extra text (the role defaults to the
// class id); an unknown one fails with
// "unknown class \"<id>\" (available: [a b c])".
base::Result<ClassPrompt> ComposeClassPrompt(const classes::Registry& registry, std::string_view role,
                                             std::string_view class_id, std::string_view system_prompt);

}  // namespace velmar::tools
