// The arguments of one control tool call, read the two ways the tools need,
// and the escaping of what goes into a daemon URL.
//
// Typed reading never fails: a field that is absent, null or of another type
// reads as empty, false or 0, so a bad argument shows up as the tool's own
// "required" error or as an empty value sent on. Pass-through reading keeps
// the arguments' members as raw JSON (numbers and nested objects exactly as
// the model wrote them) to be sent on as the request body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace velmar::velmarmcp {

class TypedArguments {
 public:
  // raw: the arguments' JSON text (already valid UTF-8), or empty when absent.
  explicit TypedArguments(std::string_view raw);
  ~TypedArguments();
  TypedArguments(const TypedArguments&) = delete;
  TypedArguments& operator=(const TypedArguments&) = delete;

  std::string String(const char* key) const;
  bool Bool(const char* key) const;
  // A JSON integer in the 64-bit range; anything else (5.0, "5") is 0.
  int64_t Int(const char* key) const;
  // nullopt when absent or not a list; an item that is not a string reads "".
  std::optional<std::vector<std::string>> Strings(const char* key) const;

 private:
  const base::Json* Find(const char* key) const;
  std::unique_ptr<base::Json> object_;  // null unless the arguments are an object
};

class PassThroughArguments {
 public:
  explicit PassThroughArguments(std::string_view raw);

  // False when the arguments are absent or not an object: the body is null.
  bool has_map() const { return has_map_; }
  // The value of key when it is a JSON string.
  std::optional<std::string> StringValue(const std::string& key) const;
  // Whether key holds the JSON true.
  bool IsTrue(const std::string& key) const;
  void Erase(const std::string& key) { members_.erase(key); }
  // Sets key to a JSON string; makes the map when there was none.
  void SetString(const std::string& key, std::string_view value);

  // The body: the members with their keys in ascending order, or "null".
  std::string Body() const;

 private:
  bool has_map_ = false;
  std::map<std::string, std::string> members_;  // key -> raw JSON value
};

// One URL path segment: letters, digits and - . _ ~ $ & + : = @ stay, every
// other byte becomes %XX. A segment that is all dots ("." or "..") has them
// escaped too, so that no client or server folds it into the parent path.
std::string EscapePathSegment(std::string_view segment);

// A form query: the entries with a value, in ascending key order, escaped
// with "+" for space and %XX for every byte but letters, digits and - . _ ~.
std::string EncodeQuery(const std::map<std::string, std::string>& query);

}  // namespace velmar::velmarmcp
