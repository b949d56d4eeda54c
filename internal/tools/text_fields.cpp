/*
 * Splits text at Unicode white space and lower-cases it, one rune at a time, with a short path for
 * ASCII bytes. Invalid UTF-8 does not stop either function: a bad byte counts as a one-byte
 * non-space character.
 */
#include "tools/text_fields.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace velmar::tools::detail {

namespace {
// Length of the white-space rune at pos, or 0 when none is there.
size_t SpaceAt(std::string_view s, size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return IsSpaceRune(c) ? 1 : 0;
  base::DecodedRune d = base::DecodeRune(s, pos);
  if (d.size > 1 && IsSpaceRune(d.rune)) return d.size;
  return 0;
}
size_t RuneLen(std::string_view s, size_t pos) {
  if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
  return base::DecodeRune(s, pos).size;
}
}  // namespace

// The views point into s, which must outlive them. " a  bc" gives "a" and "bc"; blank input gives
// an empty list.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) i += RuneLen(s, i);
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s, i);
    // Size 1 marks an undecodable byte; a properly encoded U+FFFD takes three bytes and goes
    // through the mapping.
    if (d.rune == base::kRuneError && d.size == 1) {
      out.push_back(s[i]);
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.size;
  }
  return out;
}

}  // namespace velmar::tools::detail
