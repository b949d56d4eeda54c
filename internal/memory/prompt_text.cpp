#include "memory/prompt_text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace velmar::memory::detail {

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.size;
  }
  return out;
}

bool IsLetterOrDigitRune(char32_t r) {
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

std::vector<std::string_view> SplitTextFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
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
  if (s.size() <= n || base::RuneOffset(s, n) >= s.size()) return std::string(s);
  return base::TruncateRunes(s, n) + "...";
}

}  // namespace velmar::memory::detail
