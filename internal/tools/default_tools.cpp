/*
 * Builds the basic set of shell, file and search tools, as new instances on each call.
 */
#include "tools/default_tools.h"

#include "tools/bash_tool.h"
#include "tools/edit_file_tool.h"
#include "tools/glob_search_tool.h"
#include "tools/grep_search_tool.h"
#include "tools/insert_at_line_tool.h"
#include "tools/read_file_tool.h"
#include "tools/write_file_tool.h"

namespace velmar::tools {

// Only the shell tool receives the permission mode and the workspace; the others are built without
// arguments, so neither value reaches them here.
std::vector<std::shared_ptr<runtime::Tool>> Default(runtime::PermissionMode mode, const std::string& workspace) {
  return {
      std::make_shared<BashTool>(mode, workspace),
      std::make_shared<ReadFileTool>(),
      std::make_shared<WriteFileTool>(),
      std::make_shared<EditFileTool>(),
      std::make_shared<InsertAtLineTool>(),
      std::make_shared<GlobSearchTool>(),
      std::make_shared<GrepSearchTool>(),
  };
}

}  // namespace velmar::tools
