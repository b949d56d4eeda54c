// JSON text from model services before it is decoded: a stream chunk is read
// the way a decoder that substitutes reads it (one bad byte or lone surrogate
// escape costs that character, not the whole call), and a text that is not
// JSON gets an error in our words with the byte where it went wrong.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace velmar::provider::detail {

// text with every invalid UTF-8 byte replaced by U+FFFD and every \u escape
// of an unpaired surrogate by \ufffd. Returns text itself when nothing needs
// replacing, else a view of scratch.
std::string_view SubstituteInvalidText(std::string_view text, std::string& scratch);

// Why text is not one JSON value: "unexpected end of JSON input" or
// "invalid JSON at byte N: unexpected 'c'" (N counts from 1).
base::Error JsonSyntaxError(std::string_view text);

// Parses text; a text that is not JSON fails with JsonSyntaxError.
base::Result<base::Json> ParseJsonText(std::string_view text);

}  // namespace velmar::provider::detail
