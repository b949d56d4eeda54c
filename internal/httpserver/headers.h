// Headers: the header fields of one request or response, in the order they
// came or were set. Names compare without regard to ASCII case. A plain
// value; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar::httpserver {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of the name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(int64_t unix_seconds);
// That form (the one every current client sends); nullopt for anything else.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace velmar::httpserver
