/*
 * Supplies the one table row for `bash`. Its handler owns the mode and workspace, so RunBash gets
 * the same two on each call.
 */
#include "tools/files/shell_tools.h"

namespace velmar::tools {

std::vector<ToolRow> ShellToolRows(runtime::PermissionMode mode, std::string workspace) {
  return {
      {.name = "bash",
       .capability = runtime::CapExec,
       .empty_input = EmptyInput::kEmptyInputError,
       .decode_label = DecodeLabel::kParseInput,
       .handler = [mode, workspace = std::move(workspace)](ToolCall& call) {
         return detail::RunBash(call, mode, workspace);
       }},
  };
}

}  // namespace velmar::tools
