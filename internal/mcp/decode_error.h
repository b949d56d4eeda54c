// The error of a JSON value that has the wrong type for the field it fills,
// shared by the configuration and protocol decoders of this package.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::mcp::detail {

// "object", "array", "string", "bool", "null" or "number".
std::string TypeName(const base::Json& j);
// "json: cannot unmarshal <type> into <field> of type <want>".
base::Error TypeError(const base::Json& got, const std::string& field, const char* want);

}  // namespace velmar::mcp::detail
