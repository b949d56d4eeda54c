/*
 * Helpers that several stores share for trimming input, writing record fields as JSON and
 * classifying errors. Each Append function adds one key with its value to the object the caller
 * has open on the writer; the Optional forms add neither when there is nothing to show, and the
 * list and raw JSON ones otherwise hand over to their plain counterparts.
 */
#include "store/record_helpers.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/utf8.h"
#include "store/database.h"

namespace velmar::store::detail {

std::string TrimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

void AppendTime(base::JsonWriter& w, std::string_view key, int64_t unix_nanos) {
  // Go's zero time lies outside the int64 nanosecond range.
  w.Key(key).String(unix_nanos == 0 ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339Nano(unix_nanos));
}

// Only an unset value is left out. A set 0 is formatted as a real time, whereas AppendTime turns 0
// into Go's zero time.
void AppendOptionalTime(base::JsonWriter& w, std::string_view key, const std::optional<int64_t>& unix_nanos) {
  if (unix_nanos) w.Key(key).String(base::FormatRFC3339Nano(*unix_nanos));
}

void AppendOptionalText(base::JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}

// Zero and "not set" look the same to a reader of the record.
void AppendOptionalInt(base::JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

// An empty list still writes its key, with [] as the value.
void AppendStringList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void AppendOptionalStringList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) AppendStringList(w, key, list);
}

void AppendRawJson(base::JsonWriter& w, std::string_view key, std::string_view raw) {
  // Compacting comes first so that the key is followed by exactly one value, the compacted text or
  // null.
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
  // The error code decides when it is there; the text search below is for drivers that report the
  // refusal only in words.
  if (base::Is(err, kErrUniqueViolation)) return true;
  std::string text = err.Message();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("unique constraint") != std::string::npos || text.find("duplicate key") != std::string::npos ||
         text.find("constraint failed") != std::string::npos;
}

}  // namespace velmar::store::detail
