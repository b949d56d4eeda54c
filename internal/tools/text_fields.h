// Small text helpers shared by the shell validation and the safety guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmar::tools::detail {

// Unicode white space (space, \t, \n, \v, \f, \r, U+0085, U+00A0, the Zs
// spaces, U+2028, U+2029).
bool IsSpaceRune(char32_t r);
// Without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// The runs of non-white-space characters.
std::vector<std::string_view> Fields(std::string_view s);
// Lower-cased by simple Unicode case mapping, code point by code point;
// invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

}  // namespace velmar::tools::detail
