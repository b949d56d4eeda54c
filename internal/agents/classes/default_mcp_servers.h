// The MCP servers a persona class may use, derived from its department and
// from words in its id (persona files name none). Built-in classes list
// theirs in their table instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::classes {

// The department's servers, then those of each keyword rule whose keyword
// occurs in the lower-cased id, first-seen order, no repeats; nothing (no
// list at all) when none applies.
std::optional<std::vector<std::string>> DefaultAllowedMCPServers(std::string_view department,
                                                                 std::string_view class_id);

}  // namespace velmar::classes
