// The search family: `glob_search` (the files below a folder whose relative
// path matches a glob, newest first) and `grep_search` (the lines below a
// folder that match an RE2 expression, grouped by file, or saved to a file).
// Stateless; each call walks on its own.
#pragma once

#include <string>
#include <vector>

#include "tools/tool_table.h"

namespace velmar::tools {

// The rows of the family, in this order: glob_search, grep_search.
std::vector<ToolRow> SearchToolRows();

namespace detail {
// glob_search_tool.cpp, grep_search_tool.cpp
base::Result<std::string> RunGlobSearch(ToolCall& call);
base::Result<std::string> RunGrepSearch(ToolCall& call);
}  // namespace detail

}  // namespace velmar::tools
