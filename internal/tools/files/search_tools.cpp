#include "tools/files/search_tools.h"

namespace velmar::tools {

std::vector<ToolRow> SearchToolRows() {
  return {
      {.name = "glob_search",
       .capability = runtime::CapRead,
       .empty_input = EmptyInput::kEmptyInputError,
       .decode_label = DecodeLabel::kParseInput,
       .handler = detail::RunGlobSearch},
      {.name = "grep_search",
       .capability = runtime::CapRead,
       .empty_input = EmptyInput::kEmptyInputError,
       .decode_label = DecodeLabel::kParseInput,
       .handler = detail::RunGrepSearch},
  };
}

}  // namespace velmar::tools
