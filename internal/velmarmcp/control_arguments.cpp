/*
 * Turns the raw argument text of a tool call into typed values or into a request body, and escapes
 * text for URLs. TypedArguments parses the whole text into one JSON value and reads fields from
 * it, while PassThroughArguments keeps each member's own text so that numbers are never converted.
 * The two escapers share the percent encoding but keep different characters, because a path
 * segment and a form query follow different rules.
 */
#include "velmarmcp/control_arguments.h"

#include <limits>

#include "base/json.h"

namespace velmar::velmarmcp {

namespace {

bool IsAsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void AppendPercentByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    // The cast matters for bytes above 0x7F: as a signed char they would be negative, and the
    // shift in AppendPercentByte would index outside kHex. "é" is the bytes C3 A9 and becomes
    // %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercentByte(out, c);
    }
  }
}

}  // namespace

TypedArguments::TypedArguments(std::string_view raw) {
  if (raw.empty()) return;
  base::Result<base::Json> parsed = base::ParseJson(raw);
  // Text that does not parse or is not an object leaves object_ null, and Find then answers
  // nullptr for every key.
  if (parsed.ok() && parsed->is_object()) object_ = std::make_unique<base::Json>(std::move(*parsed));
}

TypedArguments::~TypedArguments() = default;

const base::Json* TypedArguments::Find(const char* key) const {
  if (!object_) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::string TypedArguments::String(const char* key) const {
  const base::Json* v = Find(key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool TypedArguments::Bool(const char* key) const {
  const base::Json* v = Find(key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

int64_t TypedArguments::Int(const char* key) const {
  const base::Json* v = Find(key);
  if (v == nullptr) return 0;
  // Checked before the signed case so that a value above the int64_t maximum reads 0; a plain cast
  // would turn 18446744073709551615 into -1.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  return v->is_number_integer() ? v->get<int64_t>() : 0;
}

std::optional<std::vector<std::string>> TypedArguments::Strings(const char* key) const {
  const base::Json* v = Find(key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  // A wrong item becomes "" instead of being dropped, so positions hold: ["a",1,"c"] gives "a",
  // "", "c".
  for (const base::Json& item : *v) out.push_back(item.is_string() ? item.get<std::string>() : std::string());
  return out;
}

PassThroughArguments::PassThroughArguments(std::string_view raw) {
  if (raw.empty()) return;
  base::Result<std::vector<base::RawMember>> members = base::RawObjectMembers(raw);
  if (!members.ok()) return;
  // Set even for an object without members, so "{}" is sent on as {} and not as null.
  has_map_ = true;
  for (base::RawMember& m : *members) {
    // The last of repeated keys wins, as in any JSON decoder.
    members_[std::move(m.key)] = VELMAR_MUST(base::CompactJson(m.value)).value();
  }
}

std::optional<std::string> PassThroughArguments::StringValue(const std::string& key) const {
  auto it = members_.find(key);
  // The first character of the stored text tells its type, so other values are turned away without
  // parsing.
  if (it == members_.end() || it->second.empty() || it->second.front() != '"') return std::nullopt;
  base::Result<base::Json> parsed = base::ParseJson(it->second);
  if (!parsed.ok() || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

bool PassThroughArguments::IsTrue(const std::string& key) const {
  auto it = members_.find(key);
  // Compares text, which works because the constructor stored the value compacted; the string
  // "true" keeps its quotes and does not match.
  return it != members_.end() && it->second == "true";
}

void PassThroughArguments::SetString(const std::string& key, std::string_view value) {
  has_map_ = true;
  std::string text;
  base::AppendJsonString(text, value);
  members_[key] = std::move(text);
}

std::string PassThroughArguments::Body() const {
  // Erase leaves has_map_ alone, so a map emptied by it still gives {}.
  if (!has_map_) return "null";
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : members_) w.Key(key).Raw(value);
  w.EndObject();
  return w.Take();
}

std::string EscapePathSegment(std::string_view segment) {
  // ".." becomes %2E%2E, while the dots of "...x" stay because another character follows.
  const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = IsAsciiAlnum(c) || c == '-' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' ||
                      c == ':' || c == '=' || c == '@' || (c == '.' && !only_dots);
    if (kept) {
      out.push_back(ch);
    } else {
      AppendPercentByte(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    // Skipped before the separator is added, so an empty value leaves no stray "&".
    if (value.empty()) continue;
    if (!out.empty()) out.push_back('&');
    AppendQueryEscaped(out, key);
    out.push_back('=');
    AppendQueryEscaped(out, value);
  }
  return out;
}

}  // namespace velmar::velmarmcp
