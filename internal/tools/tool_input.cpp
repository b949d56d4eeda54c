/*
 * Decodes a tool's JSON input into plain variables and tells binary data from text. The
 * InputFields constructor parses the input once, and the chained calls then pick out fields
 * through Find and report wrong types through Mismatch. They share one error: once it is set, Find
 * yields nothing and the remaining calls leave their targets alone. Fields read before the failure
 * keep their new values, so error() has to be checked before any of them is used.
 */
#include "tools/tool_input.h"

#include <array>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace velmar::tools::detail {

namespace {
// The integer, unsigned and floating types all fall to the default and share one name; Mismatch
// adds the value itself.
const char* JsonKind(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object: return "object";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::null: return "null";
    default: return "number";
  }
}
}  // namespace

// On an error or a null input object_ stays as constructed, without members. The error makes Find
// stop early, while null leaves no error and each field simply counts as absent.
InputFields::InputFields(std::string_view input) {
  base::Result<base::Json> parsed = base::ParseJson(input);
  if (!parsed.ok()) {
    error_ = parsed.error();
    return;
  }
  if (parsed->is_null()) return;  // null decodes to an empty record
  if (!parsed->is_object()) {
    error_ = base::Error::New(fmt::format("json: cannot unmarshal {} into an object", JsonKind(*parsed)));
    return;
  }
  object_ = std::move(*parsed);
}

// Folds three situations into nullptr: an earlier error, a missing key and an explicit null.
// Callers can therefore treat nullptr as "leave the target alone". The pointer refers into object_
// and is good while that is unchanged.
const base::Json* InputFields::Find(const char* key) {
  if (error_) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Overwrites error_ without looking at it; the first error survives because callers get here just
// after Find has returned a value. For a number the value is shown: 1 in a string field tool_name
// gives: json: cannot unmarshal number 1 into field "tool_name" of type string.
void InputFields::Mismatch(const char* key, const base::Json& value, const char* want) {
  std::string kind = JsonKind(value);
  if (value.is_number()) kind = "number " + base::Dump(value);
  error_ = base::Error::New(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kind, key, want));
}

InputFields& InputFields::String(const char* key, std::string* out) {
  if (const base::Json* v = Find(key)) {
    if (v->is_string()) {
      *out = v->get<std::string>();
    } else {
      Mismatch(key, *v, "string");
    }
  }
  return *this;
}

InputFields& InputFields::Int(const char* key, int64_t* out) {
  if (const base::Json* v = Find(key)) {
    if (v->is_number_integer()) {
      *out = v->get<int64_t>();
    } else if (v->is_number_unsigned()) {
      Mismatch(key, *v, "int");  // beyond int64
    } else if (v->is_number_float()) {
      // 3.0 and 3e2 are integers written another way; 1.5 is not.
      double d = v->get<double>();
      // The bound lies a little under 2^63 (about 9.223e18), so the cast cannot overflow. 3e2
      // passes and becomes 300; 1e19 is whole too but is refused.
      if (std::nearbyint(d) == d && std::fabs(d) < 9.2e18) {
        *out = static_cast<int64_t>(d);
      } else {
        Mismatch(key, *v, "int");
      }
    } else {
      Mismatch(key, *v, "int");
    }
  }
  return *this;
}

InputFields& InputFields::Double(const char* key, double* out) {
  if (const base::Json* v = Find(key)) {
    if (v->is_number()) {
      *out = v->get<double>();
    } else {
      Mismatch(key, *v, "float64");
    }
  }
  return *this;
}

InputFields& InputFields::OptionalString(const char* key, std::optional<std::string>* out) {
  if (const base::Json* v = Find(key)) {
    if (v->is_string()) {
      *out = v->get<std::string>();
    } else {
      Mismatch(key, *v, "string");
    }
  }
  return *this;
}

InputFields& InputFields::StringMap(const char* key, std::vector<std::pair<std::string, std::string>>* out) {
  if (const base::Json* v = Find(key)) {
    if (!v->is_object()) {
      Mismatch(key, *v, "map[string]string");
      return *this;
    }
    // Collected aside so that a bad value halfway leaves *out as it was. On success the pairs
    // replace the old content and are not merged into it.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A null value becomes an empty text here, whereas Strings refuses a null item.
      if (it->is_null()) {
        pairs.emplace_back(it.key(), std::string());
        continue;
      }
      if (!it->is_string()) {
        Mismatch(key, *it, "string");
        return *this;
      }
      pairs.emplace_back(it.key(), it->get<std::string>());
    }
    *out = std::move(pairs);
  }
  return *this;
}

InputFields& InputFields::Bool(const char* key, bool* out) {
  if (const base::Json* v = Find(key)) {
    if (v->is_boolean()) {
      *out = v->get<bool>();
    } else {
      Mismatch(key, *v, "bool");
    }
  }
  return *this;
}

InputFields& InputFields::OptionalBool(const char* key, std::optional<bool>* out) {
  if (const base::Json* v = Find(key)) {
    if (v->is_boolean()) {
      *out = v->get<bool>();
    } else {
      Mismatch(key, *v, "bool");
    }
  }
  return *this;
}

InputFields& InputFields::Strings(const char* key, std::vector<std::string>* out) {
  if (const base::Json* v = Find(key)) {
    if (!v->is_array()) {
      Mismatch(key, *v, "[]string");
      return *this;
    }
    std::vector<std::string> items;
    for (const base::Json& item : *v) {
      if (!item.is_string()) {
        Mismatch(key, item, "string");
        return *this;
      }
      items.push_back(item.get<std::string>());
    }
    *out = std::move(items);
  }
  return *this;
}

InputFields& InputFields::OptionalStrings(const char* key, std::optional<std::vector<std::string>>* out) {
  if (Find(key) == nullptr) return *this;
  std::vector<std::string> items;
  Strings(key, &items);
  // An error can only come from the Strings call, since Find would have returned nullptr for an
  // earlier one. Without this test a list with a bad item would look like a given empty list.
  if (!error_) *out = std::move(items);
  return *this;
}

// Goes through an optional so that an absent or mistyped value leaves the caller's default in
// *out.
InputFields& InputFields::Number(const char* key, double* out) {
  std::optional<double> value;
  OptionalNumber(key, &value);
  if (value) *out = *value;
  return *this;
}

InputFields& InputFields::OptionalNumber(const char* key, std::optional<double>* out) {
  if (const base::Json* v = Find(key)) {
    if (v->is_number()) {
      *out = v->get<double>();
    } else {
      Mismatch(key, *v, "float64");
    }
  }
  return *this;
}

bool IsBinaryBytes(std::string_view data) {
  std::string_view head = data.substr(0, 8192);
  if (head.empty()) return false;
  if (std::memchr(head.data(), 0, head.size()) != nullptr) return true;
  // Branch-free count (the search tools run this on every file).
  static constexpr auto kControl = [] {
    // Bytes of 128 and above stay 0, so UTF-8 text beyond ASCII does not count as control. Zero
    // needs no entry because memchr has already dealt with it.
    std::array<uint8_t, 256> t{};
    for (int c = 1; c <= 31; ++c) t[static_cast<size_t>(c)] = 1;
    t['\t'] = t['\n'] = t['\r'] = 0;
    t[127] = 1;
    return t;
  }();
  size_t control = 0;
  // The cast matters where char is signed: a byte above 127 would otherwise give a negative index.
  for (char ch : head) control += kControl[static_cast<unsigned char>(ch)];
  // The 30 % test in whole numbers: of 10 bytes, 3 control bytes give 30 > 30 and pass as text, 4
  // give 40 > 30 and count as binary.
  return control * 10 > head.size() * 3;
}

}  // namespace velmar::tools::detail
