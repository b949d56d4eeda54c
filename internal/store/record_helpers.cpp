#include "store/record_helpers.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/utf8.h"
#include "store/database.h"

namespace velmar::store::detail {

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const base::DecodedRune d = base::DecodeRune(s, begin);
    // An invalid byte decodes as U+FFFD of size 1, which is not space.
    if (d.size == 0 || !IsSpaceRune(d.rune) || (d.rune == base::kRuneError && d.size == 1)) break;
    begin += d.size;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const base::DecodedRune d = base::DecodeRune(s, start);
    if (start + d.size != end || !IsSpaceRune(d.rune)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

void AppendTime(base::JsonWriter& w, std::string_view key, int64_t unix_nanos) {
  // Go's zero time lies outside the int64 nanosecond range.
  w.Key(key).String(unix_nanos == 0 ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339Nano(unix_nanos));
}

void AppendOptionalTime(base::JsonWriter& w, std::string_view key, const std::optional<int64_t>& unix_nanos) {
  if (unix_nanos) w.Key(key).String(base::FormatRFC3339Nano(*unix_nanos));
}

void AppendOptionalText(base::JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}

void AppendOptionalInt(base::JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

void AppendStringList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void AppendOptionalStringList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) AppendStringList(w, key, list);
}

void AppendRawJson(base::JsonWriter& w, std::string_view key, std::string_view raw) {
  base::Result<std::string> compact = base::CompactJson(raw);
  w.Key(key);
  if (compact.ok()) {
    w.Raw(*compact);
  } else {
    w.Null();
  }
}

void AppendOptionalRawJson(base::JsonWriter& w, std::string_view key, std::string_view raw) {
  if (!raw.empty()) AppendRawJson(w, key, raw);
}

bool IsUniqueConstraintViolation(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, kErrUniqueViolation)) return true;
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("unique constraint") != std::string::npos || text.find("duplicate key") != std::string::npos ||
         text.find("constraint failed") != std::string::npos;
}

}  // namespace velmar::store::detail
