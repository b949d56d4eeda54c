#include "clirunner/json_line.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_decode.h"

namespace velmar::clirunner {

namespace {

// One member's raw value into its field; false for a value of another type.
bool AssignJsonLineMember(std::string_view raw, const JsonField& field) {
  if (raw == "null") return true;
  if (auto* s = std::get_if<std::string*>(&field.out)) return DecodeJsonString(raw, *s);
  if (auto* b = std::get_if<bool*>(&field.out)) {
    if (raw == "true") {
      **b = true;
    } else if (raw == "false") {
      **b = false;
    } else {
      return false;
    }
    return true;
  }
  if (auto* n = std::get_if<int64_t*>(&field.out)) {
    if (raw.empty() || (raw[0] != '-' && (raw[0] < '0' || raw[0] > '9'))) return false;
    nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    **n = v.get<int64_t>();
    return true;
  }
  auto* r = std::get<RawJson*>(field.out);
  base::Result<std::string> compact = base::CompactJson(raw);
  if (!compact.ok()) return false;
  r->text = std::move(*compact);
  return true;
}

}  // namespace

bool DecodeJsonString(std::string_view raw, std::string* out) {
  if (raw.size() < 2 || raw.front() != '"') return false;
  // Most strings carry no escape: their bytes between the quotes are the value.
  if (raw.find('\\') == std::string_view::npos) {
    out->assign(raw.substr(1, raw.size() - 2));
    return true;
  }
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

bool DecodeJsonArray(std::string_view raw, std::vector<std::string>* elements) {
  elements->clear();
  if (raw.empty() || raw == "null") return true;
  base::Result<std::vector<std::string_view>> items = base::RawArrayElements(raw);
  if (!items.ok()) return false;
  for (std::string_view item : *items) elements->emplace_back(item);
  return true;
}

bool DecodeJsonLine(std::string_view text, std::initializer_list<JsonField> fields) {
  std::string scratch;
  std::string_view clean = base::SubstituteInvalidText(text, scratch);
  base::Result<std::vector<base::RawMember>> members = base::RawObjectMembers(clean);
  if (!members.ok()) return false;
  for (const base::RawMember& m : *members) {
    for (const JsonField& f : fields) {
      if (f.key == m.key && !AssignJsonLineMember(m.value, f)) return false;
    }
  }
  return true;
}

}  // namespace velmar::clirunner
