// Small pieces shared by the task, lock, meeting and scout stores: Go-style
// white-space trimming of inputs, the JSON field writers of their API
// records, and recognising a unique-index refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "store/database.h"
#include "store/encoding.h"

namespace velmar::store::detail {

// Removes leading and trailing Unicode white space, as Go's strings.TrimSpace.
std::string TrimSpace(std::string_view s);

// A time always present in the record: RFC 3339 in UTC with nanoseconds
// (trailing zeros dropped); 0 is written as Go's zero time.
void AppendTime(base::JsonWriter& w, std::string_view key, int64_t unix_nanos);
// Left out when unset.
void AppendOptionalTime(base::JsonWriter& w, std::string_view key, const std::optional<int64_t>& unix_nanos);
void AppendOptionalText(base::JsonWriter& w, std::string_view key, std::string_view v);
void AppendOptionalInt(base::JsonWriter& w, std::string_view key, int64_t v);
void AppendStringList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list);
void AppendOptionalStringList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list);
// A stored JSON value embedded as a value, compacted without touching its
// keys or numbers; text that is not JSON is written as null so the record
// stays valid.
void AppendRawJson(base::JsonWriter& w, std::string_view key, std::string_view raw);
// Left out when the text is empty.
void AppendOptionalRawJson(base::JsonWriter& w, std::string_view key, std::string_view raw);

// Reads the columns of a row one after another, in the order of the
// statement's select list. NULL reads as "" or 0.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}
  std::string Text() { return row_.Text(i_++); }
  int64_t Int() { return row_.Int64(i_++); }
  std::optional<int64_t> Time() { return TimePtrFromUnixNano(row_.Int64(i_++)); }
  std::vector<std::string> List() { return UnmarshalStringList(row_.TextView(i_++)); }

 private:
  const Row& row_;
  int i_ = 0;
};

// Whether a statement failed on a unique index or key: SQLSTATE 23505, or
// a driver text that says so.
bool IsUniqueConstraintViolation(const base::Error& err);

}  // namespace velmar::store::detail
