// The file family: `read_file` (a text file whole, by a range of lines, or
// probed), `write_file` (creates or overwrites a UTF-8 text file),
// `edit_file` (replaces a substring or regular-expression match in place)
// and `insert_at_line` (inserts lines after a given line, keeping every
// existing one).
//
// The rows hold only values fixed when built, so calls may overlap; two
// agents editing one file race at the file system, last writer wins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/files/write_file_tool.h"
#include "tools/tool_table.h"

namespace velmar::tools {

// The rows of the family, in this order: read_file, write_file, edit_file,
// insert_at_line. Without memory write_file is the base variant, which never
// stores a page.
std::vector<ToolRow> FileToolRows(std::shared_ptr<ArtifactMemory> memory = nullptr);

namespace detail {
// read_file_tool.cpp, write_file_tool.cpp, edit_file_tool.cpp, insert_at_line_tool.cpp
base::Result<std::string> RunReadFile(ToolCall& call);
base::Result<std::string> RunWriteFile(ToolCall& call, ArtifactMemory* memory);
base::Result<std::string> RunEditFile(ToolCall& call);
base::Result<std::string> RunInsertAtLine(ToolCall& call);
}  // namespace detail

}  // namespace velmar::tools
