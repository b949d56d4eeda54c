#include "runtime/compaction_text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace velmar::runtime::detail {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Lead bytes always start a decode (they are never continuation bytes), so
// the character ending here starts at the nearest non-continuation byte
// within three bytes, when its decoding reaches `end`; else the last byte
// stands alone.
LastRune DecodeLastRune(std::string_view s, size_t end) {
  auto c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return {c, 1};
  size_t q = end - 1;
  while (q > 0 && end - q < 4 && IsContinuation(static_cast<unsigned char>(s[q]))) --q;
  auto d = base::DecodeRune(s, q);
  if (q + d.size != end) return {base::kRuneError, 1};
  return {d.rune, d.size};
}

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    if ((d.rune == base::kRuneError && d.size == 1) || !IsSpaceRune(d.rune)) return false;
    i += d.size;
  }
  return true;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    auto d = base::DecodeRune(s, i);
    if (d.rune == base::kRuneError && d.size == 1) {
      out.push_back(static_cast<char>(c));
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.size;
  }
  return out;
}

bool HasMoreRunesThan(std::string_view s, size_t n) {
  if (s.size() <= n) return false;  // every character takes at least one byte
  return base::RuneOffset(s, n) < s.size();
}

std::string TruncateSummary(std::string_view s, size_t max_chars) {
  if (!HasMoreRunesThan(s, max_chars)) return std::string(s);
  return base::TruncateRunes(s, max_chars) + "…";
}

}  // namespace velmar::runtime::detail
