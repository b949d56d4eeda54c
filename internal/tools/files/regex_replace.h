// Finding and replacing RE2 matches the way the agents' regular-expression
// tools promise: leftmost-first, non-overlapping, an empty match right
// after a match is skipped, and replacement templates with $1, ${1}, $name,
// ${name} and $$.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

namespace velmar::tools::detail {

// RE2 options of the tools: UTF-8, leftmost-first, errors not logged.
RE2::Options ToolRegexOptions();

// [start, end) of every match.
std::vector<std::pair<size_t, size_t>> FindAllMatches(const RE2& re, std::string_view text);

// Every match replaced by the expanded template.
std::string ReplaceAllMatches(const RE2& re, std::string_view text, std::string_view tmpl);

}  // namespace velmar::tools::detail
