/*
 * Turns the JSON list of event types into an EventsCatalog and refuses one that breaks its rules.
 * Decoding checks only JSON types and lets missing or null members through as empty values;
 * ValidateEventsCatalog then rejects those that must be filled. ParseEventsCatalog runs both
 * steps, the embedded loader adds context to a failure, and MustLoadEventsCatalog keeps one shared
 * result for the process.
 */
#include "catalog/events_catalog.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "embedded/velmar_catalog_events_data.h"

namespace velmar::catalog {
namespace {

using base::Error;
using base::Json;

// Reads a string member; a missing key or null leaves it empty, any other
// type is a decoding failure.
Error DecodeString(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error::New(fmt::format("events: decode: {}: want string, got {}", key, it->type_name()));
  out = it->get<std::string>();
  return Error();
}

}  // namespace

base::Result<EventsCatalog> ParseEventsCatalog(std::string_view document) {
  const Json root = VELMAR_TRY(base::ParseJson(document));
  if (!root.is_object()) return Error::New(fmt::format("events: decode: want object, got {}", root.type_name()));

  EventsCatalog catalog;
  if (auto it = root.find("schema_version"); it != root.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return Error::New(fmt::format("events: decode: schema_version: want integer, got {}", it->type_name()));
    }
    // Read at 64 bits so that a large number cannot wrap into a supported one: 4294967297 cut to
    // 32 bits would be 1 and pass validation.
    catalog.schema_version = it->get<int64_t>();
  }
  if (auto it = root.find("events"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New(fmt::format("events: decode: events: want array, got {}", it->type_name()));
    for (const Json& item : *it) {
      if (item.is_null()) {
        // A null element still takes a place in the list as an entry with empty fields, and its
        // empty type makes validation fail.
        catalog.events.emplace_back();
        continue;
      }
      if (!item.is_object()) return Error::New(fmt::format("events: decode: events: want object, got {}", item.type_name()));
      EventsCatalogEntry entry;
      VELMAR_RETURN_IF_ERROR(DecodeString(item, "type", entry.type));
      VELMAR_RETURN_IF_ERROR(DecodeString(item, "icon", entry.icon));
      VELMAR_RETURN_IF_ERROR(DecodeString(item, "label", entry.label));
      VELMAR_RETURN_IF_ERROR(DecodeString(item, "color", entry.color));
      catalog.events.push_back(std::move(entry));
    }
  }
  VELMAR_RETURN_IF_ERROR(ValidateEventsCatalog(catalog));
  return catalog;
}

Error ValidateEventsCatalog(const EventsCatalog& catalog) {
  if (catalog.schema_version != 1) {
    return Error::New(fmt::format("events: unsupported schema_version {}", catalog.schema_version));
  }
  // Holds views of the catalogue's own strings, which is sound because the catalogue is const here
  // and outlives the set.
  std::unordered_set<std::string_view> seen;
  for (const EventsCatalogEntry& entry : catalog.events) {
    if (entry.type.empty()) return Error::New("events: empty type in catalog");
    // The type is recorded before the display fields are checked, so a repeated type that also
    // lacks an icon is reported as a duplicate.
    if (!seen.insert(entry.type).second) {
      return Error::New(fmt::format("events: duplicate type {} in catalog", base::Quote(entry.type)));
    }
    if (entry.icon.empty() || entry.label.empty() || entry.color.empty()) {
      return Error::New(fmt::format("events: {} missing icon/label/color", base::Quote(entry.type)));
    }
  }
  return Error();
}

std::string_view EmbeddedEventsCatalogDocument() { return embedded::EventsCatalogJson; }

base::Result<EventsCatalog> LoadEmbeddedEventsCatalog() {
  auto catalog = ParseEventsCatalog(embedded::EventsCatalogJson);
  if (!catalog.ok()) {
    return Error::WithCause("events: embedded catalog.json is invalid: " + catalog.error().Message(), catalog.error());
  }
  return catalog;
}

const EventsCatalog& MustLoadEventsCatalog() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait. A failed load aborts inside the initialiser, so no caller ever receives a
  // half-built catalogue.
  static const EventsCatalog loaded = [] {
    auto catalog = LoadEmbeddedEventsCatalog();
    if (!catalog.ok()) {
      std::fprintf(stderr, "%s\n", catalog.error().Message().c_str());
      std::abort();
    }
    return std::move(*catalog);
  }();
  return loaded;
}

}  // namespace velmar::catalog
