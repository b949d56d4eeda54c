// JSON rules of the system, over nlohmann::json.
//
// - Dump never throws: invalid UTF-8 becomes U+FFFD.
// - Records with a fixed key order use ordered_json or JsonWriter.
// - Raw fragments (tool inputs, payloads) are kept as validated compact text
//   and spliced verbatim with JsonWriter::Raw, never re-serialised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::base {

// Compact text, invalid UTF-8 replaced.
std::string Dump(const Json& j);
std::string Dump(const OrderedJson& j);
// Indented (indent spaces), invalid UTF-8 replaced.
std::string DumpIndent(const Json& j, int indent);
std::string DumpIndent(const OrderedJson& j, int indent);

// Escapes <, >, & and U+2028/U+2029 in already dumped JSON text as \u003c,
// \u003e, \u0026, \u2028, \u2029 (only where a format asks for it).
std::string EscapeHTMLInJSON(std::string_view json_text);

Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

}  // namespace velmar::base
