/*
 * Turns what model services send back into error text and plain values, and checks outgoing data
 * before a call. A failed reply becomes one line, built from its JSON error envelope or, failing
 * that, from a shortened snippet of the body. The typed accessors rest on Member, which folds
 * absent and null into a null pointer, so they have to judge present values alone and throw when
 * the type is wrong.
 */
#include "provider/model_call.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "base/json_decode.h"

namespace velmar::provider::detail {

namespace {

// A fixed ASCII set, so the result does not depend on the locale and bytes above 127 need no cast,
// as std::isspace would.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string BodySnippet(std::string_view body) {
  while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
  while (!body.empty() && IsSpace(body.back())) body.remove_suffix(1);
  // The limit counts bytes of the trimmed body: 256 bytes pass whole, 257 are cut and marked with
  // "...".
  if (body.size() <= kErrorSnippetLimit) return base::ToValidUTF8(body);
  return base::ToValidUTF8(base::TruncateBytes(body, kErrorSnippetLimit)) + "...";
}

// For "openai", 429 and an envelope with type "rate" and message "slow" the text is "openai: 429
// rate: slow". An empty message, or a type that is not a string, falls through to the snippet
// form.
base::Error ClassifyHTTPError(std::string_view prefix, int status, std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (parsed.ok() && parsed->is_object()) {
    const base::Json* err = Member(*parsed, "error");
    if (err && err->is_object()) {
      const base::Json* type = Member(*err, "type");
      const base::Json* message = Member(*err, "message");
      if (message && message->is_string() && !message->get_ref<const std::string&>().empty() &&
          (!type || type->is_string())) {
        return base::Error::New(fmt::format("{}: {} {}: {}", prefix, status,
                                            base::ToValidUTF8(type ? type->get_ref<const std::string&>() : ""),
                                            base::ToValidUTF8(message->get_ref<const std::string&>())));
      }
    }
  }
  return base::Error::New(fmt::format("{}: http {}: {}", prefix, status, BodySnippet(body)));
}

// The pointer leads into obj and is good as long as obj lives unchanged.
const base::Json* Member(const base::Json& obj, const char* key) {
  // Accepting a non-object lets callers pass nested values without checking their type first.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

const char* PayloadTypeName(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::object: return "an object";
    case base::Json::value_t::array: return "an array";
    case base::Json::value_t::string: return "a string";
    case base::Json::value_t::boolean: return "a boolean";
    // Null would land here too, but Member has already filtered it out.
    default: return "a number";
  }
}

}  // namespace

std::string StringMember(const base::Json& obj, const char* key) {
  const base::Json* v = Member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) throw PayloadTypeError(fmt::format("\"{}\" is {}, not a string", key, PayloadTypeName(*v)));
  return v->get<std::string>();
}

int64_t IntMember(const base::Json& obj, const char* key) {
  const base::Json* v = Member(obj, key);
  if (!v) return 0;
  if (!v->is_number() && !v->is_boolean()) {
    throw PayloadTypeError(fmt::format("\"{}\" is {}, not a number", key, PayloadTypeName(*v)));
  }
  return v->get<int64_t>();
}

base::Error CheckToolSchemas(const std::vector<runtime::ToolSpec>& tools) {
  for (size_t i = 0; i < tools.size(); ++i) {
    const std::string& schema = tools[i].input_schema;
    // Raw schemas are checked one by one, and the first bad tool is named in the error.
    if (schema.empty() || base::IsValidJson(schema)) continue;  // empty is written as null
    return base::Error::Wrap(fmt::format("tool {} input schema", base::Quote(tools[i].name)), base::JsonSyntaxError(schema));
  }
  return base::Error();
}

// CR or LF would end the header line early, and NUL would end a C string. The error names the
// header but leaves out its value, which may be a key.
base::Error CheckHeaderValues(std::string_view prefix,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  for (const auto& [name, value] : headers) {
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return base::Error::New(fmt::format("{}: invalid header field value for {}", prefix, base::Quote(name)));
      }
    }
  }
  return base::Error();
}

}  // namespace velmar::provider::detail
