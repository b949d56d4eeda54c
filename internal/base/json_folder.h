// The shared parts of the stores that keep one JSON record per file in a
// folder ("<dir>/<id>.json"): which ids are safe file names, reading and
// listing the records, writing through the ".tmp" sibling, and the JSON
// reading rules the records have always been read with. Each store keeps its
// own fields and texts; this holds only what the stores must do alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::base::json_folder {

// The longest id whose record can be written: "<id>.json.tmp" must fit the
// 255 bytes of a file name. A longer id names no record (not found).
inline constexpr size_t kMaxIDBytes = 255 - std::string_view(".json.tmp").size();

// An id names a file of the folder and nothing else: not empty, not "." or
// "..", no slash, backslash or NUL, at most kMaxIDBytes bytes.
bool IsSafeID(std::string_view id);

// "<dir>/<id>.json".
std::string RecordPath(std::string_view dir, std::string_view id);

// The bytes of one record; the error's kind is not_found when the id is
// unsafe or the file does not exist, else "<what>: read <quoted id>: ...".
Result<std::string> ReadRecord(const std::string& dir, std::string_view id, const ErrorKind& not_found,
                               std::string_view what);

// Writes "<file_id>.json.tmp" (0600, synced) and renames it over the record;
// on any failure the old record stays. file_id is the file the record was
// loaded from (or a new id), never an id read from a file's content, so a
// hand-edited id cannot name another record's file. Errors read
// "<what>: write tmp <quoted record id>: ..." or "<what>: rename ...".
Error WriteRecord(const std::string& dir, std::string_view file_id, std::string_view bytes, std::string_view what,
                  std::string_view record_id);

// Removes the record; not_found when the id is unsafe or there is no file.
Error DeleteRecord(const std::string& dir, std::string_view id, const ErrorKind& not_found);

// The ids of the folder's "*.json" entries that are not folders, in name
// order (the extension is the text from the last dot, so ".json" itself
// counts, with an empty id).
Result<std::vector<std::string>> ListIDs(const std::string& dir);

// The record's JSON: invalid UTF-8 read as U+FFFD, a syntax error worded as
// the records have always reported it.
Result<OrderedJson> ParseRecord(std::string_view bytes);

// Keys match without regard to ASCII case.
bool KeyIs(std::string_view key, std::string_view want);

// "string", "bool", "array", "object", "null" or "number".
const char* KindName(const OrderedJson& v);

// The zero instant lies outside the range of Unix nanoseconds, so it is
// recognised by its text: "0001-01-01T00:00:00" and one zone letter, or an
// explicit +00:00 / -00:00 offset.
bool IsZeroInstant(std::string_view text);

}  // namespace velmar::base::json_folder
