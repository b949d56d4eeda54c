// The seven base tools every native runtime starts with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/tool.h"

namespace velmar::tools {

// bash, read_file, write_file, edit_file, insert_at_line, glob_search,
// grep_search, in that order whatever the mode. Only bash is given the mode
// and the workspace folder; write_file is the base variant (no brain pages).
std::vector<std::shared_ptr<runtime::Tool>> Default(runtime::PermissionMode mode, const std::string& workspace);

}  // namespace velmar::tools
