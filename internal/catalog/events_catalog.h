// The events catalogue: how each event type of the bus is shown (icon, Korean
// label, colour class). The document is built into the program and checked
// once at start; publishing never consults it, so a type may be published
// without an entry. The web user interface carries an identical copy.
//
// The loaded catalogue is immutable after the first successful load and may
// be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::catalog {

struct EventsCatalogEntry {
  std::string type;
  std::string icon;
  std::string label;
  std::string color;
};

struct EventsCatalog {
  int64_t schema_version = 0;
  std::vector<EventsCatalogEntry> events;  // display order
};

// Decodes a catalogue document and validates it.
base::Result<EventsCatalog> ParseEventsCatalog(std::string_view document);
// Schema version 1, every type present and unique, no empty icon/label/color.
base::Error ValidateEventsCatalog(const EventsCatalog& catalog);

// The embedded document as stored.
std::string_view EmbeddedEventsCatalogDocument();
// Parses the embedded document; the error reads
// "events: embedded catalog.json is invalid: <cause>".
base::Result<EventsCatalog> LoadEmbeddedEventsCatalog();
// The process-wide catalogue. The first call loads it; if the embedded
// document is invalid the program stops with the load error, so call it at
// start-up to fail there rather than later.
const EventsCatalog& MustLoadEventsCatalog();

}  // namespace velmar::catalog
