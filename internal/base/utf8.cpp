/*
 * Decodes, encodes, counts, cuts and trims UTF-8 text that may hold invalid bytes. DecodeRune is
 * the base: the forward loops step by the size it returns, which is at least 1 before the end of
 * the string, so they finish. An invalid byte gives kRuneError with size 1, while a real U+FFFD in
 * the text gives the same rune with size 3, so callers must look at both fields. The functions
 * that return a string_view point into the caller's bytes, which must outlive the result.
 */
#include "base/utf8.h"

namespace velmar::base {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of values below 0x80.
  // Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return {kRuneError, 1};
    unsigned char c1 = p[1];
    // Reject overlong forms and surrogates, as Go does.
    if ((c0 == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) || (c0 == 0xED && (c1 < 0x80 || c1 > 0x9F)) ||
        (c0 != 0xE0 && c0 != 0xED && (c1 & 0xC0) != 0x80))
      return {kRuneError, 1};
    // A failure consumes only the lead byte, so the bytes after it are decoded again on their own:
    // the cut sequence E2 82 counts as two invalid bytes.
    if (!cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return {kRuneError, 1};
    unsigned char c1 = p[1];
    // F0 needs a second byte of at least 0x90, as less would be an overlong form of a value below
    // 0x10000; F4 allows at most 0x8F, as more would pass U+10FFFF.
    if ((c0 == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) || (c0 == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) ||
        (c0 != 0xF0 && c0 != 0xF4 && (c1 & 0xC0) != 0x80))
      return {kRuneError, 1};
    if (!cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the branches below see encodable values only; 0xD800
  // comes out as the three bytes EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // A first guess, not a limit: each invalid byte grows to three bytes in the output.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += DecodeRune(s, i).size;
  return count;
}

size_t RuneOffset(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).size;
  return i;
}

std::string TruncateRunes(std::string_view s, size_t n) { return ToValidUTF8(s.substr(0, RuneOffset(s, n))); }

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  for (;;) {
    auto d = DecodeRune(s, i);
    // Stops before the character that would pass the limit. With two characters of 3 bytes and a
    // limit of 4, i reaches 3, then 3 + 3 > 4 ends the loop and 3 bytes are kept.
    if (d.size == 0 || i + d.size > max_bytes) break;
    i += d.size;
  }
  return s.substr(0, i);
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto space_at = [&s](size_t i, size_t* size) {
    DecodedRune d = DecodeRune(s, i);
    *size = d.size;
    return !(d.rune == kRuneError && d.size == 1) && IsSpaceRune(d.rune);
  };
  size_t start = 0;
  for (size_t size = 0; start < s.size() && space_at(start, &size);) start += size;
  // Trailing, from the end: an ASCII byte is a character of its own however
  // the bytes before it decode, so only a run of other bytes is decoded, from
  // just after the ASCII byte before it. Long texts (a summary of a whole
  // conversation) are trimmed without reading them through.
  size_t end = s.size();
  while (end > start) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (last != ' ' && (last < '\t' || last > '\r')) break;
      --end;
      continue;
    }
    size_t from = end - 1;
    while (from > start && static_cast<unsigned char>(s[from - 1]) >= 0x80) --from;
    size_t kept = from;  // where the last character that is not a space ends
    // Decoding cannot run past end: the byte there is ASCII or the string stops, and neither
    // continues a sequence.
    for (size_t i = from, size = 0; i < end; i += size) {
      if (!space_at(i, &size)) kept = i + size;
    }
    if (kept > from) {
      end = kept;
      break;
    }
    // The whole run was white space, so the ASCII bytes before it are looked at next. In "a", C2
    // A0, space, E2 80 8A, tab, the loop drops the tab, the three-byte space, the plain space and
    // C2 A0 in turn, then stops at "a".
    end = from;
  }
  return s.substr(start, end - start);
}

}  // namespace velmar::base
