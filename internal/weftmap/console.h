// The builder's messages to standard error: warnings of the assembly, the
// writer's refusal, detection notes. One line per call, written whole and
// unbuffered, so a caller capturing both streams keeps their order.
#pragma once

#include <string_view>

namespace velmar::weftmap {

// Writes line and a line feed to standard error.
void PrintErrorLine(std::string_view line);

}  // namespace velmar::weftmap
