// Output lines of the coding CLIs, decoded the way the drivers read them.
//
// A line is one JSON object; the drivers name the keys they read and the
// type of each. A known key holding another type makes the whole line
// unreadable (the driver skips it), unknown keys are ignored, null leaves a
// field empty, the last of repeated keys wins and invalid UTF-8 becomes
// U+FFFD. Raw values (messages, tool inputs) come out as compact JSON text
// with their bytes, key order and numbers as written. Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmar::clirunner {

// Compact JSON text of any value; "" when absent or null.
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

// The elements of a JSON array as compact texts; false when raw is not an
// array. "" (absent) and null give no elements.
bool DecodeJsonArray(std::string_view raw, std::vector<std::string>* elements);

// The value of a JSON string literal (raw text with its quotes); false when
// raw is not a string.
bool DecodeJsonString(std::string_view raw, std::string* out);

}  // namespace velmar::clirunner
