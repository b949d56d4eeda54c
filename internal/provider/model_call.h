// Pieces shared by the HTTP model providers: the error text of a non-200
// reply and the JSON accessors of streamed payloads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "runtime/tool.h"

namespace velmar::provider::detail {

// Bytes of a non-200 body that are read before it is classified.
inline constexpr size_t kErrorBodyLimit = 16384;
// Bytes of a body that is not an error envelope shown in the error text.
inline constexpr size_t kErrorSnippetLimit = 256;

// "<prefix>: <status> <type>: <message>" when the body is the service's error
// envelope ({"error": {"type", "message"}}) with a message, otherwise
// "<prefix>: http <status>: <snippet>" with the trimmed body cut to 256 bytes
// (on a character boundary) and "..." when it was longer.
base::Error ClassifyHTTPError(std::string_view prefix, int status, std::string_view body);

// The trimmed body, cut as above; invalid UTF-8 becomes U+FFFD.
std::string BodySnippet(std::string_view body);

// A payload member of the wrong type; the stream readers turn it into
// their parse error.
struct PayloadTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Members of a parsed payload: absent or null reads as empty / 0, a value of
// another type throws PayloadTypeError ("\"text\" is a number, not a string").
const base::Json* Member(const base::Json& obj, const char* key);
std::string StringMember(const base::Json& obj, const char* key);
int64_t IntMember(const base::Json& obj, const char* key);

// Tool schemas are spliced into the body as they are; one that is not JSON
// would make the whole body invalid, so it fails the call before sending.
base::Error CheckToolSchemas(const std::vector<runtime::ToolSpec>& tools);

// Header values must not smuggle in further lines.
base::Error CheckHeaderValues(std::string_view prefix,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> headers);

}  // namespace velmar::provider::detail
