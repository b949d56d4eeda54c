// UTF-8 helpers. Limits in the system count Unicode code points; a byte that
// is not part of a valid sequence counts as one character and becomes U+FFFD
// wherever a text is cut or re-encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmar::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 at the end
};

// Decodes the code point at `pos` (Go's utf8.DecodeRuneInString semantics).
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Appends the UTF-8 encoding of r (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// Byte length of the first n code points.
size_t RuneOffset(std::string_view s, size_t n);
// The first n code points, invalid bytes as U+FFFD.
std::string TruncateRunes(std::string_view s, size_t n);
// The longest prefix of at most max_bytes bytes that ends on a character
// boundary (never cuts inside a valid sequence).
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);

// Go's unicode.IsSpace: ASCII white space, U+0085, U+00A0 and the other
// White_Space code points.
bool IsSpaceRune(char32_t r);
// Go's strings.TrimSpace: leading and trailing white space removed.
std::string_view TrimSpace(std::string_view s);

}  // namespace velmar::base
