// Unicode-aware text helpers shared by compaction and its rule-based summary:
// white space and lower-casing follow Unicode (ICU), limits count code points.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace velmar::runtime::detail {

// Unicode White_Space (the set Go's unicode.IsSpace accepts) and trimming.
using base::IsSpaceRune;
using base::TrimSpace;
// The character that ends at byte `end` (end > 0): an invalid byte is
// kRuneError of size 1, as a forward decode would read it.
struct LastRune {
  char32_t rune;
  size_t size;
};
LastRune DecodeLastRune(std::string_view s, size_t end);
// Empty or only white space.
bool IsBlank(std::string_view s);
// Simple per-code-point lower-casing; used only for matching.
std::string ToLowerUnicode(std::string_view s);
// More than n code points (walks at most n+1 of them).
bool HasMoreRunesThan(std::string_view s, size_t n);
// The text itself when it has at most max_chars code points, else its first
// max_chars code points followed by "…".
std::string TruncateSummary(std::string_view s, size_t max_chars);

}  // namespace velmar::runtime::detail
