// Typed reads of a JSON request body for the resource routes: the keys a
// route knows (others refused when it asks), texts, integers, booleans and
// lists, each absent when the key is missing or JSON null. Included by route
// .cpp files only (it brings in the JSON model).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpserver/request.h"

namespace velmar::server {

class JsonBodyFields {
 public:
  // The body as one object (empty body: no fields). With `known` given, a
  // key outside it fails with "json: unknown field \"<key>\"".
  static base::Result<JsonBodyFields> Decode(const httpserver::Request& req,
                                             std::initializer_list<std::string_view> known = {});

  // Present and not null.
  bool Has(std::string_view key) const;
  bool Present(std::string_view key) const { return object_.contains(std::string(key)); }
  bool IsNull(std::string_view key) const;

  // A wrong type fails with "json: field \"<key>\" must be a <type>".
  base::Error Text(std::string_view key, std::optional<std::string>* out) const;
  base::Error Integer(std::string_view key, std::optional<int64_t>* out) const;
  base::Error Number(std::string_view key, std::optional<double>* out) const;
  base::Error Boolean(std::string_view key, std::optional<bool>* out) const;
  base::Error TextList(std::string_view key, std::optional<std::vector<std::string>>* out) const;

  // The same, with absent as "" / 0 / false / empty.
  base::Error Text(std::string_view key, std::string* out) const;
  base::Error Integer(std::string_view key, int64_t* out) const;

 private:
  explicit JsonBodyFields(base::Json object) : object_(std::move(object)) {}
  base::Json object_;
};

}  // namespace velmar::server
