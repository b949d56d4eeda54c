/*
 * Text helpers that walk UTF-8 one character at a time through the base decoder, with ICU
 * supplying case and category. SingleLineText builds on SplitTextFields; the others stand alone.
 */
#include "memory/prompt_text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace velmar::memory::detail {

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII are copied and lowered in place: most of the text.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      const size_t at = out.size();
      out.append(s, i, j - i);
      for (size_t k = at; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
      }
      i = j;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    // One character maps to one character, but its byte length may change, so the reserved size is
    // only an estimate.
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.size;
  }
  return out;
}

bool IsLetterOrDigitRune(char32_t r) {
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

// The views point into s, which must outlive them. start is npos while no field is open.
std::vector<std::string_view> SplitTextFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    // A one-byte error rune marks an invalid byte; it counts as text and stays unchanged in its
    // field.
    const bool space = !(d.rune == base::kRuneError && d.size == 1) && base::IsSpaceRune(d.rune);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string SingleLineText(std::string_view s) {
  std::string out;
  for (std::string_view field : SplitTextFields(s)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

std::string CutRunesWithEllipsis(std::string_view s, size_t n) {
  // A character takes at least one byte, so a text of at most n bytes fits without decoding.
  // Otherwise the offset of character n decides: "한a" with n = 1 has offset 3 of 4 bytes and
  // becomes "한...".
  if (s.size() <= n || base::RuneOffset(s, n) >= s.size()) return std::string(s);
  return base::TruncateRunes(s, n) + "...";
}

}  // namespace velmar::memory::detail
