/*
 * Parses the provider and model document into a Catalog, validates it, and answers look-ups for
 * endpoints, default models, aliases and costs. ParseCatalog decodes member by member, stops at
 * the first error and returns a catalogue only after ValidateCatalog accepts it. The look-ups scan
 * models in document order and take the first match; validation makes ids and aliases unique, so
 * in a parsed catalogue there is no second one. The free functions at the end run the same
 * look-ups on the single shared instance from MustLoadCatalog.
 */
#include "catalog/provider_catalog.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "embedded/velmar_catalog_providers_data.h"

namespace velmar::catalog {
namespace {

using base::Error;
using base::Json;

// Shared by the decoders so that their messages have one form, such as "catalog: decode: price:
// want object, got string".
Error TypeError(std::string_view where, std::string_view want, const Json& got) {
  return Error::New(fmt::format("catalog: decode: {}: want {}, got {}", where, want, got.type_name()));
}

// The member, or nullptr when it is missing or null (both leave the field at
// its zero value, as the document format allows).
const Json* Member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves out untouched when the member is missing or null, so the default set in the struct
// survives; DecodeBool and DecodeNumber keep the same rule.
Error DecodeProviderString(const Json& object, const char* key, std::string& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return Error();
  if (!v->is_string()) return TypeError(key, "string", *v);
  out = v->get<std::string>();
  return Error();
}

Error DecodeBool(const Json& object, const char* key, bool& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return Error();
  if (!v->is_boolean()) return TypeError(key, "boolean", *v);
  out = v->get<bool>();
  return Error();
}

Error DecodeNumber(const Json& object, const char* key, double& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return Error();
  if (!v->is_number()) return TypeError(key, "number", *v);
  out = v->get<double>();
  return Error();
}

// Checks types only. Missing members are no error here, and ValidateCatalog does not look at these
// fields either, so a provider may have an empty label or endpoint.
Error DecodeProvider(const Json& v, Provider& out) {
  if (!v.is_object()) return TypeError("providers", "object", v);
  VELMAR_RETURN_IF_ERROR(DecodeProviderString(v, "label", out.label));
  VELMAR_RETURN_IF_ERROR(DecodeProviderString(v, "key_label", out.key_label));
  VELMAR_RETURN_IF_ERROR(DecodeProviderString(v, "key_placeholder", out.key_placeholder));
  VELMAR_RETURN_IF_ERROR(DecodeProviderString(v, "endpoint", out.endpoint));
  VELMAR_RETURN_IF_ERROR(DecodeBool(v, "endpoint_editable", out.endpoint_editable));
  VELMAR_RETURN_IF_ERROR(DecodeProviderString(v, "console_url", out.console_url));
  return Error();
}

Error DecodeModel(const Json& v, Model& out) {
  if (!v.is_object()) return TypeError("models", "object", v);
  VELMAR_RETURN_IF_ERROR(DecodeProviderString(v, "id", out.id));
  VELMAR_RETURN_IF_ERROR(DecodeProviderString(v, "provider", out.provider));
  VELMAR_RETURN_IF_ERROR(DecodeBool(v, "default", out.is_default));
  if (const Json* aliases = Member(v, "aliases")) {
    if (!aliases->is_array()) return TypeError("aliases", "array", *aliases);
    for (const Json& a : *aliases) {
      if (a.is_null()) {
        // A null alias is kept as an empty string. It takes part in the uniqueness check, so a
        // second empty alias anywhere in the catalogue is refused.
        out.aliases.emplace_back();
        continue;
      }
      if (!a.is_string()) return TypeError("aliases", "string", a);
      out.aliases.push_back(a.get<std::string>());
    }
  }
  if (const Json* price = Member(v, "price")) {
    if (!price->is_object()) return TypeError("price", "object", *price);
    // Numbers left out of a price object stay 0, but the price still counts as present. Only a
    // missing or null "price" leaves the optional empty.
    Price p;
    VELMAR_RETURN_IF_ERROR(DecodeNumber(*price, "input_cache_hit", p.input_cache_hit));
    VELMAR_RETURN_IF_ERROR(DecodeNumber(*price, "input_cache_miss", p.input_cache_miss));
    VELMAR_RETURN_IF_ERROR(DecodeNumber(*price, "output", p.output));
    out.price = p;
  }
  return Error();
}

}  // namespace

std::string Catalog::DefaultEndpoint(std::string_view provider) const {
  // The map's std::less<> comparator lets find take the string_view directly, without building a
  // std::string for the key.
  auto it = providers.find(provider);
  return it == providers.end() ? std::string() : it->second.endpoint;
}

std::string Catalog::DefaultModel(std::string_view provider) const {
  for (const Model& m : models) {
    if (m.provider == provider && m.is_default) return m.id;
  }
  return std::string();
}

// Only alias lists are searched. A model id is not an alias, so it falls through and comes back
// unchanged, as does an unknown name; callers can therefore pass either kind of name.
std::string Catalog::ResolveAlias(std::string_view name) const {
  for (const Model& m : models) {
    for (const std::string& alias : m.aliases) {
      if (alias == name) return m.id;
    }
  }
  return std::string(name);
}

// The pointer leads into the models vector, so it holds only while this Catalog lives and its
// models are not changed.
const Model* Catalog::LookupModel(std::string_view id) const {
  for (const Model& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

double Catalog::CostUSD(std::string_view model, int64_t input_tokens, int64_t output_tokens) const {
  // The string from ResolveAlias is a temporary that lives to the end of this statement, long
  // enough for the look-up, and the returned pointer does not refer to it.
  const Model* m = LookupModel(ResolveAlias(model));
  if (m == nullptr || !m->price) return 0;
  // Prices are per million tokens, hence the division. With 0.5 for uncached input and 2 for
  // output, 200000 input and 100000 output tokens give (100000 + 200000) / 1000000 = 0.3 dollars.
  // Counts become double before the multiplication, so no integer product can overflow.
  return (static_cast<double>(input_tokens) * m->price->input_cache_miss +
          static_cast<double>(output_tokens) * m->price->output) /
         1000000.0;
}

base::Result<Catalog> ParseCatalog(std::string_view document) {
  const Json root = VELMAR_TRY(base::ParseJson(document));
  if (!root.is_object()) return TypeError("catalog", "object", root);

  Catalog catalog;
  if (const Json* v = Member(root, "schema_version")) {
    if (!v->is_number_integer()) return TypeError("schema_version", "integer", *v);
    catalog.schema_version = v->get<int>();
  }
  if (const Json* v = Member(root, "providers")) {
    if (!v->is_object()) return TypeError("providers", "object", *v);
    for (const auto& [id, entry] : v->items()) {
      Provider p;
      // A null provider is still entered under its id with default fields, so models may refer to
      // it.
      if (!entry.is_null()) VELMAR_RETURN_IF_ERROR(DecodeProvider(entry, p));
      catalog.providers[id] = std::move(p);
    }
  }
  if (const Json* v = Member(root, "models")) {
    if (!v->is_array()) return TypeError("models", "array", *v);
    for (const Json& entry : *v) {
      Model m;
      if (!entry.is_null()) VELMAR_RETURN_IF_ERROR(DecodeModel(entry, m));
      // Document order is kept because first-match look-ups and the choice of which validation
      // error is reported depend on it.
      catalog.models.push_back(std::move(m));
    }
  }
  VELMAR_RETURN_IF_ERROR(ValidateCatalog(catalog));
  return catalog;
}

Error ValidateCatalog(const Catalog& catalog) {
  using base::Quote;
  if (catalog.schema_version != 1) {
    return Error::New(fmt::format("catalog: unsupported schema_version {}", catalog.schema_version));
  }
  // Ids and aliases share one map, so a clash between the two kinds is found whichever comes
  // first. If model "a" has alias "b" and a later model has id "b", the later one is reported as a
  // duplicate id also on "a". The views refer to strings in the const catalogue.
  std::unordered_map<std::string_view, std::string_view> owner;     // id or alias -> model id
  std::unordered_map<std::string_view, std::string_view> defaults;  // provider -> model id
  for (const Model& m : catalog.models) {
    if (!catalog.providers.contains(m.provider)) {
      return Error::New(fmt::format("catalog: model {} references unknown provider {}", Quote(m.id), Quote(m.provider)));
    }
    if (auto it = owner.find(m.id); it != owner.end()) {
      return Error::New(fmt::format("catalog: duplicate model id {} (also on {})", Quote(m.id), Quote(it->second)));
    }
    // The id is entered before the model's own aliases, so a model that lists its own id as an
    // alias is refused too.
    owner.emplace(m.id, m.id);
    for (const std::string& alias : m.aliases) {
      if (auto it = owner.find(alias); it != owner.end()) {
        return Error::New(fmt::format("catalog: alias {} on model {} already used by {}", Quote(alias), Quote(m.id),
                                      Quote(it->second)));
      }
      owner.emplace(alias, m.id);
    }
    if (m.is_default) {
      // Only a second default is an error. A provider without one passes, and DefaultModel then
      // returns an empty string for it.
      if (auto it = defaults.find(m.provider); it != defaults.end()) {
        return Error::New(fmt::format("catalog: provider {} has two default models ({} and {})", Quote(m.provider),
                                      Quote(it->second), Quote(m.id)));
      }
      defaults.emplace(m.provider, m.id);
    }
  }
  return Error();
}

std::string_view EmbeddedCatalogDocument() { return embedded::ProvidersCatalogJson; }

// Takes the document as a parameter so that the wrapped error can be produced from any invalid
// text; the "embedded" prefix is added whatever the source.
base::Result<Catalog> detail::LoadCatalogDocument(std::string_view document) {
  auto catalog = ParseCatalog(document);
  if (!catalog.ok()) {
    return Error::WithCause("catalog: embedded catalog.json is invalid: " + catalog.error().Message(), catalog.error());
  }
  return catalog;
}

base::Result<Catalog> LoadEmbeddedCatalog() { return detail::LoadCatalogDocument(embedded::ProvidersCatalogJson); }

const Catalog& MustLoadCatalog() {
  // Built once, on the first call, with other threads waiting for it. An invalid document prints
  // its error and aborts, so code after this line can rely on a validated catalogue.
  static const Catalog loaded = [] {
    auto catalog = LoadEmbeddedCatalog();
    if (!catalog.ok()) {
      std::fprintf(stderr, "%s\n", catalog.error().Message().c_str());
      std::abort();
    }
    return std::move(*catalog);
  }();
  return loaded;
}

// Any of these wrappers may be the call that triggers the load, and so the abort. The strings they
// return are copies, while the pointer from LookupModel leads into the shared catalogue, which is
// never changed after loading.
std::string DefaultEndpoint(std::string_view provider) { return MustLoadCatalog().DefaultEndpoint(provider); }
std::string DefaultModel(std::string_view provider) { return MustLoadCatalog().DefaultModel(provider); }
std::string ResolveAlias(std::string_view name) { return MustLoadCatalog().ResolveAlias(name); }
const Model* LookupModel(std::string_view id) { return MustLoadCatalog().LookupModel(id); }
double CostUSD(std::string_view model, int64_t input_tokens, int64_t output_tokens) {
  return MustLoadCatalog().CostUSD(model, input_tokens, output_tokens);
}

}  // namespace velmar::catalog
