// Small text helpers shared by the shell validation and the safety guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace velmar::tools::detail {

// Unicode white space and trimming, as everywhere in the system.
using base::IsSpaceRune;
using base::TrimSpace;
// The runs of non-white-space characters.
std::vector<std::string_view> Fields(std::string_view s);
// Lower-cased by simple Unicode case mapping, code point by code point;
// invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

}  // namespace velmar::tools::detail
