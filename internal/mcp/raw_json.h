// Raw JSON fragments of MCP frames: results, input schemas and resources are
// passed on as the server wrote them (key order and number spelling kept),
// so they are cut out of the frame text instead of being re-serialised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::mcp::detail {

struct RawMember {
  std::string key;         // decoded key
  std::string_view value;  // the value's text inside the scanned input
};

// The members of a JSON object in document order. The input must already be
// valid JSON; nullopt when its top-level value is not an object.
std::optional<std::vector<RawMember>> RawObjectMembers(std::string_view json_text);

// The elements of a JSON array (input already valid JSON); nullopt when the
// top-level value is not an array.
std::optional<std::vector<std::string_view>> RawArrayElements(std::string_view json_text);

// The value of the last member named key (JSON decoders keep the last of
// duplicated keys); nullopt when absent.
std::optional<std::string_view> RawMemberValue(const std::vector<RawMember>& members, std::string_view key);

}  // namespace velmar::mcp::detail
