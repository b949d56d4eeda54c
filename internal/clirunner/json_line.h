// Output lines of the coding CLIs, decoded the way the drivers read them.
//
// A line is one JSON object; the drivers name the keys they read and the
// type of each. A known key holding another type makes the whole line
// unreadable (the driver skips it), unknown keys are ignored, null leaves a
// field empty, the last of repeated keys wins and invalid UTF-8 becomes
// U+FFFD. A line is validated once; the raw values it yields (messages,
// events, tool inputs) keep their bytes, key order and numbers as written
// and are decoded further without validating them again. Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmar::clirunner {

// A JSON value taken from a validated line, as written; "" when absent or
// null. Only the decoders below make one.
struct RawJson {
  std::string text;
};

struct JsonField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, RawJson*> out;
};

// Fills the fields from text; false when text is not a JSON object or a
// known key holds a value of another type (the fields may then be partly set).
bool DecodeJsonLine(std::string_view text, std::initializer_list<JsonField> fields);
// The same for a raw object value ("" decodes as an object without keys),
// or for text already known to be valid JSON.
bool DecodeRawJsonObject(const RawJson& raw, std::initializer_list<JsonField> fields);
bool DecodeValidJsonObject(std::string_view valid_json, std::initializer_list<JsonField> fields);
// The elements of a raw array; false when it is not one. "" gives none.
bool DecodeRawJsonArray(const RawJson& raw, std::vector<RawJson>* elements);
// Compact text of a raw value: white space outside strings removed.
std::string CompactRawJson(const RawJson& raw);

// The value of a JSON string literal (raw text with its quotes); false when
// raw is not a string.
bool DecodeJsonString(std::string_view raw, std::string* out);

// A line without the white space around it (JSON lines: ASCII white space;
// other spaces as strings.TrimSpace knows them).
std::string_view TrimCLILine(std::string_view line);

}  // namespace velmar::clirunner
