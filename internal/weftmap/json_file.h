// JSON files the builder reads back (graph.json, the manifest): read whole,
// refused past kMaxJsonDepth levels of nesting before they are parsed, since
// writing such a document back out would recurse once per level.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::weftmap {

inline constexpr int kMaxJsonDepth = 512;

// Whether text nests arrays and objects deeper than max_depth levels
// (brackets inside strings do not count).
bool JsonNestedDeeperThan(std::string_view text, int max_depth);

// The file parsed, key order kept. Errors name the file: "<file>: JSON
// nested too deeply", "<file>: <why it is not JSON>", or the read error.
base::Result<base::OrderedJson> ReadJsonFile(const std::string& path);

}  // namespace velmar::weftmap
