/*
 * Words the error for a JSON value of the wrong type, naming the type found, the field and the
 * type wanted.
 */
#include "mcp/decode_error.h"

#include "base/json.h"

namespace velmar::mcp::detail {

std::string TypeName(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::object: return "object";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::null: return "null";
    // The library has separate types for signed, unsigned and floating values; they share this
    // name.
    default: return "number";
  }
}

base::Error TypeError(const base::Json& got, const std::string& field, const char* want) {
  return base::Error::New("json: cannot unmarshal " + TypeName(got) + " into " + field + " of type " + want);
}

}  // namespace velmar::mcp::detail
