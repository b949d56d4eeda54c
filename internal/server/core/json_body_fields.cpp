/*
 * Turns a request body into one JSON object and hands out its fields by key and type. Decode comes
 * first and can refuse keys the route does not name; the getters then look a key up and report a
 * wrong type as an error. A missing key and a JSON null both succeed without a value, so a route
 * that must tell them apart asks IsNull or Present. The overloads with a plain output run the
 * optional ones and fill in a default for absence.
 */
#include "server/core/json_body_fields.h"

#include <cmath>
#include <limits>

#include "base/format.h"

#include "server/core/http_replies.h"

namespace velmar::server {

namespace {

base::Error BodyFieldTypeError(std::string_view key, std::string_view type) {
  return base::Error::New("json: field \"" + std::string(key) + "\" must be " + std::string(type));
}

}  // namespace

base::Result<JsonBodyFields> JsonBodyFields::Decode(const httpserver::Request& req,
                                                    std::initializer_list<std::string_view> known) {
  base::Json object = VELMAR_TRY(DecodeJSONObjectBody(req));
  // An empty list switches the check off, so it cannot be used to say that no field is allowed.
  if (known.size() > 0) {
    for (const auto& [key, value] : object.items()) {
      bool found = false;
      for (std::string_view k : known) found = found || k == key;
      if (!found) return base::Error::New("json: unknown field " + base::Quote(key));
    }
  }
  return JsonBodyFields(std::move(object));
}

bool JsonBodyFields::Has(std::string_view key) const {
  auto it = object_.find(std::string(key));
  return it != object_.end() && !it->is_null();
}

bool JsonBodyFields::IsNull(std::string_view key) const {
  auto it = object_.find(std::string(key));
  return it != object_.end() && it->is_null();
}

base::Error JsonBodyFields::Text(std::string_view key, std::optional<std::string>* out) const {
  out->reset();
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return {};
  if (!it->is_string()) return BodyFieldTypeError(key, "a string");
  *out = it->get<std::string>();
  return {};
}

base::Error JsonBodyFields::Integer(std::string_view key, std::optional<int64_t>* out) const {
  out->reset();
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // An unsigned value above the int64_t maximum, such as 9223372036854775808, has no int64_t
    // equal, so it is refused before the narrowing read below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return BodyFieldTypeError(key, "an integer in range");
    }
    *out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Whole floats count as integers: 3.0 gives 3 and 1e3 gives 1000, while 2.5 falls through to
    // the type error. The bound lies just under 2^63 (about 9.223e18), because casting a double
    // outside the range of int64_t is undefined.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.2e18) {
      *out = static_cast<int64_t>(v);
      return {};
    }
  }
  return BodyFieldTypeError(key, "an integer");
}

base::Error JsonBodyFields::Number(std::string_view key, std::optional<double>* out) const {
  out->reset();
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return {};
  if (!it->is_number()) return BodyFieldTypeError(key, "a number");
  *out = it->get<double>();
  return {};
}

base::Error JsonBodyFields::Boolean(std::string_view key, std::optional<bool>* out) const {
  out->reset();
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return {};
  if (!it->is_boolean()) return BodyFieldTypeError(key, "a boolean");
  *out = it->get<bool>();
  return {};
}

base::Error JsonBodyFields::TextList(std::string_view key, std::optional<std::vector<std::string>>* out) const {
  out->reset();
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return {};
  if (!it->is_array()) return BodyFieldTypeError(key, "a list of strings");
  // Filled apart from out, so a bad element in the middle, as in ["a", 1], leaves out empty
  // instead of holding half a list.
  std::vector<std::string> list;
  for (const base::Json& v : *it) {
    if (!v.is_string()) return BodyFieldTypeError(key, "a list of strings");
    list.push_back(v.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

base::Error JsonBodyFields::Text(std::string_view key, std::string* out) const {
  std::optional<std::string> v;
  // A type error returns before the assignment, so the caller's string then keeps what it held.
  VELMAR_RETURN_IF_ERROR(Text(key, &v));
  *out = v.value_or("");
  return {};
}

base::Error JsonBodyFields::Integer(std::string_view key, int64_t* out) const {
  // A sent 0 and an absent key look the same here; a caller that must know takes the optional
  // overload.
  std::optional<int64_t> v;
  VELMAR_RETURN_IF_ERROR(Integer(key, &v));
  *out = v.value_or(0);
  return {};
}

}  // namespace velmar::server
