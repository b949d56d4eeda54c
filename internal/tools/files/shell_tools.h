// The shell family: `bash`, which runs one command line of the agent with
// the system's bash and answers its combined standard output and standard
// error.
//
// Each call owns its child, which leads its own process group and is killed
// with that group (grandchildren included) on time-out or cancellation, so
// calls may overlap.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/tool.h"
#include "tools/tool_table.h"

namespace velmar::tools {

inline constexpr int kBashDefaultTimeoutSeconds = 30;
inline constexpr size_t kBashMaxOutputBytes = 10485760;

// The rows of the family; bash validates its commands for mode and workspace.
std::vector<ToolRow> ShellToolRows(runtime::PermissionMode mode, std::string workspace);

namespace detail {
// bash_tool.cpp
base::Result<std::string> RunBash(ToolCall& call, runtime::PermissionMode mode, const std::string& workspace);
}  // namespace detail

}  // namespace velmar::tools
