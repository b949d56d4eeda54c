// The builder's messages: progress on standard output; warnings of the
// assembly, the writer's refusal, detection notes on standard error. One line
// per call, written whole and flushed at once, so a caller capturing both
// streams together keeps their order.
#pragma once

#include <string_view>

namespace velmar::weftmap {

// Writes line and a line feed to standard error.
void PrintErrorLine(std::string_view line);
// Writes line and a line feed to standard output, flushed at once.
void PrintLine(std::string_view line);

}  // namespace velmar::weftmap
