/*
 * Reads JSON objects by slicing the text instead of building a tree. DecodeJsonLine repairs and
 * validates a line once, then DecodeValidJsonObject walks its members, finds where each value ends
 * and hands the slice to the fields with that key. Raw slices are copied out and can go back in
 * through DecodeRawJsonObject and DecodeRawJsonArray. The walkers check little themselves, so text
 * that has not been validated must not reach them.
 */
#include "clirunner/json_line.h"

#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace velmar::clirunner {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipJsonLineSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsJsonSpace(t[i])) ++i;
  return i;
}

// End (exclusive) of the value that starts at i in text known to be valid
// JSON: strings escape by escape, containers by depth.
size_t SkipValidJsonValue(std::string_view t, size_t i) {
  // One counter serves both bracket kinds, since valid JSON pairs them correctly. From the '[' of
  // "[1,[2]]" it goes 1, 2, 1, 0, and the value ends just past the last bracket.
  int depth = 0;
  bool in_string = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the enclosing container
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || IsJsonSpace(c))) {
      return i;  // the end of a number, true, false or null
    }
  }
  return i;
}

// One member's raw value into its field; false for a value of another type.
bool AssignJsonLineMember(std::string_view raw, const JsonField& field) {
  // Null fits every field type and writes nothing, so the caller's initial value stays.
  if (raw == "null") return true;
  if (auto* s = std::get_if<std::string*>(&field.out)) return DecodeJsonString(raw, *s);
  if (auto* b = std::get_if<bool*>(&field.out)) {
    if (raw != "true" && raw != "false") return false;
    **b = raw == "true";
    return true;
  }
  if (auto* n = std::get_if<int64_t*>(&field.out)) {
    // The first character rules out strings, containers and literals before the parser runs.
    // Numbers such as 1.0 or 1e3 parse as floating point and are refused below.
    if (raw.empty() || (raw[0] != '-' && (raw[0] < '0' || raw[0] > '9'))) return false;
    nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
    if (!v.is_number_integer()) return false;
    // Above INT64_MAX the conversion would not keep the value, so 9223372036854775808 is refused.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    **n = v.get<int64_t>();
    return true;
  }
  std::get<RawJson*>(field.out)->text.assign(raw);
  return true;
}

}  // namespace

bool DecodeValidJsonObject(std::string_view t, std::initializer_list<JsonField> fields) {
  size_t i = SkipJsonLineSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = SkipJsonLineSpace(t, i + 1);
  std::string key;
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = SkipValidJsonValue(t, i);
    if (!DecodeJsonString(t.substr(i, key_end - i), &key)) return false;
    // In {"a" : 1} key_end is 4, the colon is at 5 and the value starts at 7.
    i = SkipJsonLineSpace(t, SkipJsonLineSpace(t, key_end) + 1);  // past the colon
    const size_t value_end = SkipValidJsonValue(t, i);
    const std::string_view value = t.substr(i, value_end - i);
    for (const JsonField& f : fields) {
      if (f.key == key && !AssignJsonLineMember(value, f)) return false;
    }
    i = SkipJsonLineSpace(t, value_end);
    if (i < t.size() && t[i] == ',') i = SkipJsonLineSpace(t, i + 1);
  }
  return true;
}

std::string_view TrimCLILine(std::string_view line) {
  size_t start = 0, end = line.size();
  while (start < end && IsJsonSpace(line[start])) ++start;
  while (end > start && IsJsonSpace(line[end - 1])) --end;
  line = line.substr(start, end - start);
  // Only a line that starts or ends outside ASCII can hold other spaces there.
  if (!line.empty() &&
      (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80)) {
    return base::TrimSpace(line);
  }
  return line;
}

bool DecodeJsonString(std::string_view raw, std::string* out) {
  if (raw.size() < 2 || raw.front() != '"') return false;
  // Most strings carry no escape: their bytes between the quotes are the value.
  if (raw.find('\\') == std::string_view::npos) {
    out->assign(raw.substr(1, raw.size() - 2));
    return true;
  }
  // With exceptions off, a failed parse gives a discarded value, which is not a string and so
  // returns false.
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

bool DecodeJsonLine(std::string_view text, std::initializer_list<JsonField> fields) {
  // Must live as long as clean, which may view the repaired text held here.
  std::string scratch;
  std::string_view clean = base::SubstituteInvalidText(text, scratch);
  if (!base::IsValidJson(clean)) return false;
  return DecodeValidJsonObject(clean, fields);
}

bool DecodeRawJsonObject(const RawJson& raw, std::initializer_list<JsonField> fields) {
  return raw.text.empty() || DecodeValidJsonObject(raw.text, fields);
}

bool DecodeRawJsonArray(const RawJson& raw, std::vector<RawJson>* elements) {
  // Cleared before any check, so a failed call leaves no old elements behind.
  elements->clear();
  const std::string_view t = raw.text;
  if (t.empty()) return true;
  size_t i = SkipJsonLineSpace(t, 0);
  if (i >= t.size() || t[i] != '[') return false;
  i = SkipJsonLineSpace(t, i + 1);
  while (i < t.size() && t[i] != ']') {
    const size_t end = SkipValidJsonValue(t, i);
    elements->push_back(RawJson{std::string(t.substr(i, end - i))});
    i = SkipJsonLineSpace(t, end);
    if (i < t.size() && t[i] == ',') i = SkipJsonLineSpace(t, i + 1);
  }
  return true;
}

std::string CompactRawJson(const RawJson& raw) {
  const std::string_view t = raw.text;
  std::string out;
  out.reserve(t.size());
  // Start of the run not yet copied; each space outside a string flushes the run before it. For
  // "[1, 2]" the space at 3 appends "[1," and sets this to 4, and the final append adds "2]".
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (IsJsonSpace(c)) {
      out.append(t, copied, i - copied);
      copied = i + 1;
    }
  }
  out.append(t, copied, std::string_view::npos);
  return out;
}

}  // namespace velmar::clirunner
