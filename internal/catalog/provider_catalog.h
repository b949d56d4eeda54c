// The provider and model catalogue: the model services the system can talk
// to, their models, the default model per provider, model aliases and prices.
// The document is built into the program and parsed once; the web user
// interface carries the same document for its pickers, which is why the
// display fields are kept although the daemon reads only ids, endpoints,
// default flags, aliases and prices.
//
// The loaded catalogue is immutable after the first successful load and may
// be read from any thread without locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::catalog {

// US dollars per million tokens.
struct Price {
  double input_cache_hit = 0;   // input served from the provider's prompt cache
  double input_cache_miss = 0;  // uncached input
  double output = 0;
};

struct Provider {
  std::string label;
  std::string key_label;
  std::string key_placeholder;
  std::string endpoint;  // empty for providers with a built-in endpoint
  bool endpoint_editable = false;
  std::string console_url;  // empty when the vendor has no usage console
};

struct Model {
  std::string id;
  std::string provider;
  bool is_default = false;
  std::vector<std::string> aliases;
  std::optional<Price> price;
};

struct Catalog {
  int schema_version = 0;
  std::map<std::string, Provider, std::less<>> providers;
  std::vector<Model> models;  // document order

  // The provider's endpoint; empty when the provider is unknown.
  std::string DefaultEndpoint(std::string_view provider) const;
  // The first model of the provider marked default; empty when none.
  std::string DefaultModel(std::string_view provider) const;
  // The first model listing name among its aliases, else name unchanged.
  std::string ResolveAlias(std::string_view name) const;
  // The first model with this id, or nullptr.
  const Model* LookupModel(std::string_view id) const;
  // US dollars of one call: aliases resolved, uncached input and output
  // prices only; 0 for unknown or unpriced models.
  double CostUSD(std::string_view model, int64_t input_tokens, int64_t output_tokens) const;
};

// Decodes a catalogue document and validates it.
base::Result<Catalog> ParseCatalog(std::string_view document);
// Schema version 1; every model on a known provider; ids and aliases unique
// across the catalogue; at most one default per provider.
base::Error ValidateCatalog(const Catalog& catalog);

// The embedded document as stored.
std::string_view EmbeddedCatalogDocument();
// Parses the embedded document; the error reads
// "catalog: embedded catalog.json is invalid: <cause>".
base::Result<Catalog> LoadEmbeddedCatalog();
// The process-wide catalogue. The first call loads it; if the embedded
// document is invalid the program stops with the load error, so call it at
// start-up to fail there rather than later.
const Catalog& MustLoadCatalog();

// Look-ups on the process-wide catalogue.
std::string DefaultEndpoint(std::string_view provider);
std::string DefaultModel(std::string_view provider);
std::string ResolveAlias(std::string_view name);
const Model* LookupModel(std::string_view id);
double CostUSD(std::string_view model, int64_t input_tokens, int64_t output_tokens);

namespace detail {
// LoadEmbeddedCatalog over any document (for tests of the start-up failure).
base::Result<Catalog> LoadCatalogDocument(std::string_view document);
}  // namespace detail

}  // namespace velmar::catalog
