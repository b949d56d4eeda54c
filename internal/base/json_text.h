// JSON text without a document model: validation and compaction of raw
// text, splitting objects and arrays into raw parts, Go's float format and a
// streaming writer for records with a fixed key order. Headers that only
// write records include this one; base/json.h adds the nlohmann document
// model (a heavy header) on top.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace velmar::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Validates text as one JSON value and returns it without insignificant
// white space, numbers and key order exactly as written.
Result<std::string> CompactJson(std::string_view text);
bool IsValidJson(std::string_view text);

// Arrays and objects nested deeper than this are refused before they are
// parsed: walking such a value (dump, compare) recurses once per level and
// would overflow a thread's stack. Real documents stay far below it.
inline constexpr size_t kMaxJsonDepth = 512;
// Whether text nests arrays and objects deeper than kMaxJsonDepth. Strings
// are skipped; the text need not be valid, and the scan ends with the first
// top-level container.
bool JsonTooDeep(std::string_view text);
// The error every parser gives for such text.
Error JsonTooDeepError();

// Appends s as a JSON string literal (Go's encoding without HTML escaping):
// invalid UTF-8 as U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// Splits valid JSON text into its parts without re-serialising anything, so
// raw fragments (tool inputs, payloads) keep their bytes. White space around
// the parts is trimmed. Object keys are decoded; values are raw text.
struct RawMember {
  std::string key;
  std::string_view value;
};
Result<std::vector<RawMember>> RawObjectMembers(std::string_view object_text);
Result<std::vector<std::string_view>> RawArrayElements(std::string_view array_text);

// A float as Go's encoding/json writes it: shortest round-trip digits, plain
// notation for 1e-6 <= |v| < 1e21 ("5" not "5.0"), else "1e-7" / "1e+21".
std::string FormatGoFloat(double v);

// A small streaming writer for records with a fixed key order and raw
// fragments. It does not check structure; callers pair Begin/End.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Splices already valid JSON text verbatim ("null" when empty).
  JsonWriter& Raw(std::string_view json_text);
  JsonWriter& Value(const Json& v);
  JsonWriter& Value(const OrderedJson& v);
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace velmar::base
