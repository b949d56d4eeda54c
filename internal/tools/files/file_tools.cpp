/*
 * Builds the table that ties each of the four file tools to its capability, its answers to empty
 * or undecodable input, and the handler that does the work.
 */
#include "tools/files/file_tools.h"

namespace velmar::tools {

// The write_file handler takes over the shared pointer, so the row keeps the memory alive while
// calls borrow a raw pointer, null when none was given.
std::vector<ToolRow> FileToolRows(std::shared_ptr<ArtifactMemory> memory) {
  return {
      {.name = "read_file",
       .capability = runtime::CapRead,
       .empty_input = EmptyInput::kPathRequired,
       .decode_label = DecodeLabel::kParseInput,
       .handler = detail::RunReadFile},
      {.name = "write_file",
       .capability = runtime::CapWrite,
       .empty_input = EmptyInput::kPathRequired,
       .decode_label = DecodeLabel::kParseInput,
       .handler = [memory = std::move(memory)](ToolCall& call) { return detail::RunWriteFile(call, memory.get()); }},
      {.name = "edit_file",
       .capability = runtime::CapWrite,
       .empty_input = EmptyInput::kPathRequired,
       .decode_label = DecodeLabel::kParseInput,
       .handler = detail::RunEditFile},
      {.name = "insert_at_line",
       .capability = runtime::CapWrite,
       .empty_input = EmptyInput::kEmptyInputError,
       .decode_label = DecodeLabel::kParse,
       .handler = detail::RunInsertAtLine},
  };
}

}  // namespace velmar::tools
