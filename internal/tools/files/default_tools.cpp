/*
 * Joins the shell, file and search rows into one list and makes the tools from it; the order of
 * appending fixes the positions callers see.
 */
#include "tools/files/default_tools.h"

#include "tools/files/file_tools.h"
#include "tools/files/search_tools.h"
#include "tools/files/shell_tools.h"
#include "tools/tool_table.h"

namespace velmar::tools {

std::vector<std::shared_ptr<runtime::Tool>> Default(runtime::PermissionMode mode, const std::string& workspace) {
  std::vector<ToolRow> rows = ShellToolRows(mode, workspace);
  // Elements of the braced list are const, so family is a copy whose rows can be moved out.
  for (std::vector<ToolRow> family : {FileToolRows(), SearchToolRows()}) {
    for (ToolRow& row : family) rows.push_back(std::move(row));
  }
  return MakeTools(std::move(rows));
}

}  // namespace velmar::tools
