/*
 * Serves the settings with credentials masked and accepts partial updates to them. A reply shows
 * secrets as summaries and addresses with masked parts; an update may send those same forms back,
 * and they are read as "keep the stored value". An update is merged into the loaded settings,
 * checked, saved, and only then applied to the running server and its agents. A separate check
 * decides which endpoints may be asked for local models, and the route table also binds the MCP
 * routes.
 */
#include "server/admin/settings_routes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "httpserver/request.h"
#include "server/admin/mcp_reload.h"
#include "server/core/http_replies.h"

namespace velmar::server::admin {

namespace {

// RedactURL writes this mask and KeepsAddress recognises it, with the password form spelled out
// there as ":xxxxx@". Change both together, or a masked address sent back would be stored as a
// real one.
constexpr std::string_view kMaskedValue = "xxxxx";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Query parameters whose values are credentials in database and API
// addresses.
bool IsSecretQueryKey(std::string_view key) {
  // The whole name has to match, in any letter case: "API_KEY" is masked, "keyword" is not.
  static const char* const kKeys[] = {"password", "sslpassword", "api_key", "token", "key", "secret"};
  const std::string lower = LowerASCII(key);
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return lower == k; });
}

// Values of four characters or fewer report only that they are set, since the last four would be
// the entire secret. "abcdefgh" gives configured true and last4 "efgh".
base::OrderedJson SecretSummary(const std::string& value) {
  base::OrderedJson j = base::OrderedJson::object();
  j["configured"] = !value.empty();
  if (value.size() > 4) j["last4"] = value.substr(value.size() - 4);
  return j;
}

// The settings file writes whole numbers of a float field as "5"; so do
// the routes.
void IntegralFloatsAsIntegers(base::OrderedJson& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& child : v) IntegralFloatsAsIntegers(child);
    return;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 5.0 becomes 5 and 2.5 stays as it is. The bound keeps the cast well within int64_t, and
    // infinities and NaN are left alone.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) v = static_cast<int64_t>(d);
  }
}

const char* JsonKindName(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_null()) return "null";
  return "number";
}

// Accepts the sentinel string or an object with configured true, the shape SecretSummary produces,
// so a client can send back what it was given without knowing the secret.
bool KeepsSecret(const base::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>() == kSecretUnchanged;
  if (!v.is_object()) return false;
  auto configured = v.find("configured");
  return configured != v.end() && configured->is_boolean() && configured->get<bool>();
}

bool KeepsAddress(const base::Json& v) {
  if (KeepsSecret(v)) return true;
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // A masked query value ("?password=xxxxx") keeps the stored address the
  // same way a masked user password does.
  return s == "<redacted:url>" || s.find(":xxxxx@") != std::string::npos ||
         s.find("=" + std::string(kMaskedValue)) != std::string::npos;
}

// keys / endpoints of an update: the whole map is replaced; entries that
// keep the stored value take it (or are dropped when there is none).
base::Error DecodeProviderMap(const base::Json& value, const std::string& field,
                              const std::map<std::string, std::string>& stored, bool addresses,
                              std::map<std::string, std::string>& out) {
  // Each entry is either a marker to keep the stored value or a new string. An error can leave out
  // partly filled, so the caller must discard it, as DecodeSettingsUpdate does by returning
  // without its copy.
  if (!value.is_object()) {
    return base::Error::New(fmt::format("json: cannot unmarshal {} into settings field {} of type object",
                                        JsonKindName(value), field));
  }
  // out starts as a copy of the stored map, so without this an entry missing from the update would
  // survive. With a and b stored, an update that only keeps a leaves just a. The lookups below
  // still work because stored refers to a different object.
  out.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (addresses ? KeepsAddress(*it) : KeepsSecret(*it)) {
      auto old = stored.find(it.key());
      if (old != stored.end()) out[it.key()] = old->second;
      continue;
    }
    if (!it->is_string()) {
      return base::Error::New(fmt::format("json: cannot unmarshal {} into settings field {}.{} of type string",
                                          JsonKindName(*it), field, it.key()));
    }
    out[it.key()] = it->get<std::string>();
  }
  return base::Error();
}

std::FILE* ErrOut(const AdminServices& deps) { return deps.cfg.stderr ? deps.cfg.stderr : stderr; }

}  // namespace

namespace detail {

// A rough test for text that RedactURL cannot take apart. The words match in any letter case,
// "sk-" only as written.
bool LooksSecretish(std::string_view text) {
  const std::string lower = LowerASCII(text);
  return lower.find("secret") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("password") != std::string::npos || text.find("sk-") != std::string_view::npos;
}

std::string RedactURL(std::string_view raw) {
  if (raw.empty()) return "";
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(raw.data(), raw.size()));
  // Without a scheme or host there are no separate parts to mask, so the text is hidden whole or
  // returned whole. "host=db password=abc" does not parse because of its space and is hidden
  // because it contains "password".
  if (!parsed || (!parsed->has_scheme() && parsed->encoded_host().empty())) {
    return LooksSecretish(raw) ? "<redacted:url>" : std::string(raw);
  }
  // The parse result is only a view of raw, so changes need an owning copy.
  boost::urls::url u(*parsed);
  bool changed = false;
  if (u.has_password()) {
    u.set_password(kMaskedValue);
    changed = true;
  }
  auto params = u.params();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const boost::urls::param p = *it;
    if (p.has_value && IsSecretQueryKey(p.key) && p.value != kMaskedValue) {
      // Replacing a value can move the URL's buffer and invalidate iterators, so the loop goes on
      // from the one that set returns.
      it = params.set(it, kMaskedValue);
      changed = true;
    }
  }
  // Returns the caller's own text when nothing was masked, so an address without secrets comes
  // back byte for byte.
  if (!changed) return std::string(raw);
  return std::string(u.buffer());
}

// Starts from the full encoded settings, secrets included, and overwrites the sensitive fields one
// at a time. Whatever is not overwritten goes out as encoded, so a new credential field needs its
// own line here. If the encoded text does not parse, the reply holds only the fields set below.
std::string RedactedSettingsJson(const settings::Settings& s) {
  base::Result<base::OrderedJson> parsed = base::ParseOrderedJson(settings::EncodeText(s));
  base::OrderedJson j = parsed.ok() ? std::move(*parsed) : base::OrderedJson::object();
  // Written even when no key is set, so a client sees configured false instead of a missing field.
  j["api_key"] = SecretSummary(s.api_key);
  if (!s.keys.empty()) {
    base::OrderedJson keys = base::OrderedJson::object();
    for (const auto& [provider, key] : s.keys) keys[provider] = SecretSummary(key);
    j["keys"] = std::move(keys);
  }
  if (s.endpoint.empty()) {
    j.erase("endpoint");
  } else {
    j["endpoint"] = RedactURL(s.endpoint);
  }
  if (!s.endpoints.empty()) {
    base::OrderedJson endpoints = base::OrderedJson::object();
    for (const auto& [provider, endpoint] : s.endpoints) endpoints[provider] = RedactURL(endpoint);
    j["endpoints"] = std::move(endpoints);
  }
  if (!s.database_url.empty()) j["database_url"] = RedactURL(s.database_url);
  IntegralFloatsAsIntegers(j);
  return base::Dump(j);
}

// Works on a copy of current, so a rejected update changes nothing. The fields that can carry keep
// markers are dealt with first and taken out of the update; what remains goes through the general
// merge.
base::Result<settings::Settings> DecodeSettingsUpdate(const settings::Settings& current, std::string_view body) {
  base::Json update = VELMAR_TRY(base::ParseJson(body));
  if (!update.is_object()) {
    return base::Error::New(fmt::format("json: cannot unmarshal {} into settings of type object", JsonKindName(update)));
  }
  settings::Settings next = current;
  if (auto keys = update.find("keys"); keys != update.end()) {
    // A null leaves the stored map as it is, while an empty object clears it. The field is erased
    // either way so that MergeUpdate does not process it a second time.
    if (!keys->is_null()) VELMAR_RETURN_IF_ERROR(DecodeProviderMap(*keys, "keys", current.keys, false, next.keys));
    update.erase(keys);
  }
  if (auto endpoints = update.find("endpoints"); endpoints != update.end()) {
    if (!endpoints->is_null()) {
      VELMAR_RETURN_IF_ERROR(DecodeProviderMap(*endpoints, "endpoints", current.endpoints, true, next.endpoints));
    }
    update.erase(endpoints);
  }
  // Dropping the field is enough to keep the value, because next already holds it from current.
  if (auto key = update.find("api_key"); key != update.end() && KeepsSecret(*key)) update.erase(key);
  for (const char* field : {"endpoint", "database_url"}) {
    if (auto v = update.find(field); v != update.end() && KeepsAddress(*v)) update.erase(v);
  }
  VELMAR_RETURN_IF_ERROR(settings::MergeUpdate(next, base::Dump(update)));
  return next;
}

// An endpoint passes in one of two ways: it equals a configured one, or it is an http or https
// address on the loopback interface. The configured ones are tried first, so they may point to any
// host.
bool LocalModelsEndpointAllowed(std::string_view endpoint, const settings::Settings& s) {
  auto trimmed = [](std::string_view e) {
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    return e;
  };
  const std::string_view want = trimmed(endpoint);
  if (!s.endpoint.empty() && trimmed(s.endpoint) == want) return true;
  for (const auto& [provider, configured] : s.endpoints) {
    if (!configured.empty() && trimmed(configured) == want) return true;
  }
  auto parsed = boost::urls::parse_uri(boost::core::string_view(endpoint.data(), endpoint.size()));
  if (!parsed) return false;
  const std::string scheme = LowerASCII(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  if (scheme != "http" && scheme != "https") return false;
  if (parsed->has_userinfo()) return false;
  // Boost.URL 1.81 reads "127.0.0.1.example" as 127.0.0.1 and a path.
  if (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') return false;
  // The encoded host keeps the brackets of an IPv6 address, hence "[::1]". Longer spellings of the
  // same address do not match and are refused further down.
  const std::string host = LowerASCII(std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size()));
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form only: no other spelling reaches a resolver.
  if (parsed->host_type() != boost::urls::host_type::ipv4) return false;
  const boost::urls::ipv4_address ip = parsed->host_ipv4_address();
  return ip.to_string() == host && ip.to_bytes()[0] == 127;
}

}  // namespace detail

// The file is read on each request, so a saved change shows up at once. The handler holds deps by
// reference, so deps must outlive it.
httpserver::Handler HandleGetSettings(AdminServices& deps) {
  return [&deps](httpserver::Request&, httpserver::ResponseWriter& rw) {
    base::Result<settings::Settings> s = settings::Load(deps.settings_path);
    if (!s.ok()) {
      WriteError(rw, 500, "failed to load settings: " + s.error().Message());
      return;
    }
    WriteJSONText(rw, detail::RedactedSettingsJson(*s));
  };
}

// The order matters: nothing is written until the merged settings have decoded and passed the
// start check, and nothing running is touched until the file is saved. A rejected update gives
// 400, a failed save 500.
httpserver::Handler HandlePutSettings(AdminServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    // A file that fails to load leaves the defaults as the starting point;
    // Save still refuses to replace a file it cannot read.
    base::Result<settings::Settings> loaded = settings::Load(deps.settings_path);
    const settings::Settings current = loaded.has_value() ? *loaded : settings::DefaultSettings();
    base::Result<base::Json> body = DecodeJSONObjectBody(req);
    if (!body.ok()) {
      WriteError(rw, 400, "bad request: " + body.error().Message());
      return;
    }
    base::Result<settings::Settings> merged = detail::DecodeSettingsUpdate(current, base::Dump(*body));
    if (!merged.ok()) {
      WriteError(rw, 400, "bad request: " + merged.error().Message());
      return;
    }
    // A value the next start could not use would keep the daemon down.
    if (base::Error err = settings::CheckStartable(*merged, &current)) {
      WriteError(rw, 400, "bad request: " + err.Message());
      return;
    }
    if (base::Error err = settings::Save(deps.settings_path, *merged)) {
      WriteError(rw, 500, "failed to save settings: " + err.Message());
      return;
    }
    // Both appliers are optional and skipped when unset. They get the merged settings before the
    // active agents are registered again below.
    if (deps.settings_appliers.rebuild_factory) deps.settings_appliers.rebuild_factory(*merged);
    if (deps.settings_appliers.swap_dispatcher) deps.settings_appliers.swap_dispatcher(*merged);
    std::vector<std::string> failures;
    // The settings are already on disk by now, so an agent that fails to register again does not
    // fail the request. Failures are gathered into one line of error output, such as [a1: reason
    // a2: reason], and the client still gets the new settings.
    for (const ReregisterFailure& f : ReregisterActiveAgents(deps, req.Context())) {
      failures.push_back(f.agent_id + ": " + f.error.Message());
    }
    if (!failures.empty()) {
      fmt::print(ErrOut(deps), "server: settings apply errors: [{}]\n", fmt::join(failures, " "));
    }
    WriteJSONText(rw, detail::RedactedSettingsJson(*merged));
  };
}

// These rows use make, which receives deps once and returns the handler, unlike rows with serve,
// whose function takes deps on each call. Rows that accept a body cap it at 1 << 20 = 1,048,576
// bytes. The table is static because the returned span points into it.
std::span<const RouteRow<AdminServices>> SettingsRoutes() {
  constexpr size_t kAdminBodyLimit = 1 << 20;
  static constexpr RouteRow<AdminServices> kRows[] = {
      {.method = "GET", .pattern = "/v1/settings", .scope = AuthScope::kAdmin, .make = HandleGetSettings},
      {.method = "PUT",
       .pattern = "/v1/settings",
       .scope = AuthScope::kAdmin,
       .make = HandlePutSettings,
       .max_body_bytes = kAdminBodyLimit},
      {.method = "GET", .pattern = "/v1/mcp", .scope = AuthScope::kAdmin, .make = HandleListMCP},
      {.method = "GET", .pattern = "/v1/mcp/presets", .scope = AuthScope::kAdmin, .make = HandleListMCPPresets},
      {.method = "POST",
       .pattern = "/v1/mcp/servers",
       .scope = AuthScope::kAdmin,
       .make = HandleAddMCPServer,
       .max_body_bytes = kAdminBodyLimit},
      {.method = "DELETE",
       .pattern = "/v1/mcp/servers/{name}",
       .scope = AuthScope::kAdmin,
       .make = HandleDeleteMCPServer},
      {.method = "PUT",
       .pattern = "/v1/mcp/servers/{name}/env",
       .scope = AuthScope::kAdmin,
       .make = HandlePutMCPServerEnv,
       .max_body_bytes = kAdminBodyLimit},
      {.method = "GET", .pattern = "/v1/local-models", .scope = AuthScope::kObserve, .make = HandleLocalModels},
  };
  return kRows;
}

}  // namespace velmar::server::admin
