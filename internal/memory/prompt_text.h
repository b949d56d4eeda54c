// Text rules shared by the prompt blocks and the brain extractor: Unicode
// lower-casing and letter/digit classes (ICU), white-space fields, and cuts
// by code point that end in "...". Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmar::memory::detail {

// Every character lower-cased by simple case mapping; invalid bytes become
// U+FFFD.
std::string LowerText(std::string_view s);
// Unicode letters (any L category) and decimal digits (Nd).
bool IsLetterOrDigitRune(char32_t r);
// The runs of non-white-space characters.
std::vector<std::string_view> SplitTextFields(std::string_view s);
// The fields joined by one blank: all white space collapsed, none at the ends.
std::string SingleLineText(std::string_view s);
// s when it has at most n characters, else its first n characters and "...".
std::string CutRunesWithEllipsis(std::string_view s, size_t n);

}  // namespace velmar::memory::detail
