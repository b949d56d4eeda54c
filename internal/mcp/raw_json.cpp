/*
 * Splits the text of a JSON object or array into its direct members without re-encoding them, so
 * each value keeps its exact bytes. The scan finds where values end but does not validate, so the
 * text must already be valid JSON. Values are views into the caller's text, which must outlive
 * them.
 */
#include "mcp/raw_json.h"

#include "base/json.h"

namespace velmar::mcp::detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End (one past the closing quote) of the string starting at i.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped character, so \" does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at i (valid JSON assumed).
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        // The loop's ++i then lands just past the closing quote; brackets inside strings are not
        // counted.
        i = SkipString(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // One counter serves both kinds of bracket, since valid JSON pairs them: {"a":[1]} goes 1,
        // 2, 1, 0.
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // Literal or number: runs to the next delimiter.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::vector<RawMember>> RawObjectMembers(std::string_view s) {
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::vector<RawMember> out;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}') {
    size_t key_end = SkipString(s, i);
    std::string key;
    if (auto parsed = base::ParseJson(s.substr(i, key_end - i)); parsed.ok() && parsed->is_string()) {
      key = parsed->get<std::string>();
    }
    i = SkipSpace(s, key_end);
    i = SkipSpace(s, i + 1);  // the colon
    size_t value_end = SkipValue(s, i);
    out.push_back({std::move(key), s.substr(i, value_end - i)});
    i = SkipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

std::optional<std::vector<std::string_view>> RawArrayElements(std::string_view s) {
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] != ']') {
    size_t end = SkipValue(s, i);
    out.push_back(s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

std::optional<std::string_view> RawMemberValue(const std::vector<RawMember>& members, std::string_view key) {
  std::optional<std::string_view> found;
  for (const RawMember& m : members) {
    // No early exit: with a repeated key the last value wins, so {"a":1,"a":2} gives 2.
    if (m.key == key) found = m.value;
  }
  return found;
}

}  // namespace velmar::mcp::detail
