/*
 * Reads, migrates, caches and writes the JSON settings file, and works out which provider values
 * apply. Load compares the file's stamp with the cache and otherwise reads, decodes and migrates
 * the text, which can lead to a Save when a model alias was replaced. Decode and MergeUpdate share
 * the table in Fields, while Encode lists the keys itself, so a new setting must be added in both
 * places. Save holds SaveMutex and then briefly takes CacheMutex through ForgetCached; code
 * holding CacheMutex must therefore not call Save.
 */
#include "settings/settings.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "catalog/provider_catalog.h"

namespace velmar::settings {
namespace {

using base::Error;
using base::OrderedJson;

// ---- Decoding ----------------------------------------------------------
// Keys match without regard to case, unknown keys are ignored, null leaves
// a field as it is, and a value of the wrong type fails the whole file.

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so "API_Key" equals "api_key", while bytes outside ASCII must match
  // exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The signed, unsigned and floating-point kinds all reach the default and are reported as
// "number".
const char* KindOf(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::null: return "null";
    default: return "number";
  }
}

// The value itself never enters the text: it may be a key or a password.
Error Mismatch(const std::string& field, std::string_view want, const OrderedJson& got) {
  return Error::New(fmt::format("json: cannot unmarshal {} into settings field {} of type {}", KindOf(got), field, want));
}

Error DecodeString(const OrderedJson& v, const std::string& field, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return Mismatch(field, "string", v);
  out = v.get<std::string>();
  return Error();
}

Error DecodeBool(const OrderedJson& v, const std::string& field, bool& out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return Mismatch(field, "bool", v);
  out = v.get<bool>();
  return Error();
}

Error DecodeInt(const OrderedJson& v, const std::string& field, int64_t& out) {
  if (v.is_null()) return Error();
  // The parser stores a non-negative integer such as 5 as unsigned, so this is the usual branch.
  // The range check comes before the cast: 9223372036854775808 is one above the int64_t maximum
  // and would otherwise turn negative.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Mismatch(field, "integer", v);
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Error();
  }
  // A number written with a fraction or exponent is stored as floating point, so 5.0 is refused
  // here although it has a whole value.
  if (!v.is_number_integer()) return Mismatch(field, "integer", v);
  out = v.get<int64_t>();
  return Error();
}

Error DecodeFloat(const OrderedJson& v, const std::string& field, double& out) {
  if (v.is_null()) return Error();
  if (!v.is_number()) return Mismatch(field, "number", v);
  out = v.get<double>();
  return Error();
}

// Unlike the scalar decoders, null empties the map. An object is merged in: entries it does not
// name stay, and a null entry becomes an empty string. A failure part way leaves the earlier
// entries written, so callers decode into a record they discard on error.
Error DecodeStringMap(const OrderedJson& v, const std::string& field, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return Error();
  }
  if (!v.is_object()) return Mismatch(field, "object", v);
  for (const auto& [key, value] : v.items()) {
    std::string text;
    VELMAR_RETURN_IF_ERROR(DecodeString(value, field + "." + key, text));
    out[key] = std::move(text);
  }
  return Error();
}

// Calls fn(lower-case known key, value) for every member of an object whose
// key matches one of the known keys without regard to case.
template <typename Fn>
Error ForEachKnown(const OrderedJson& object, std::initializer_list<std::string_view> known, Fn&& fn) {
  // The callback gets the known spelling, not the file's, so it can compare with ==. If an object
  // holds both "Enabled" and "enabled", both match and the later one wins.
  for (const auto& [key, value] : object.items()) {
    for (std::string_view k : known) {
      if (EqualFoldASCII(key, k)) {
        VELMAR_RETURN_IF_ERROR(fn(k, value));
        break;
      }
    }
  }
  return Error();
}

// Only the numbers present are written; a policy that names just "max_retries" keeps the cost
// ceiling already in out.
Error DecodePolicy(const OrderedJson& v, const std::string& field, TaskRetryPolicy& out) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return Mismatch(field, "object", v);
  return ForEachKnown(v, {"max_retries", "cost_ceiling_usd"}, [&](std::string_view k, const OrderedJson& value) {
    std::string sub = field + "." + std::string(k);
    if (k == "max_retries") return DecodeInt(value, sub, out.max_retries);
    return DecodeFloat(value, sub, out.cost_ceiling_usd);
  });
}

Error DecodeReliability(const OrderedJson& v, std::optional<TaskReliabilityConfig>& out) {
  const std::string field = "task_reliability";
  if (v.is_null()) {
    out.reset();
    return Error();
  }
  if (!v.is_object()) return Mismatch(field, "object", v);
  // An existing configuration is kept and changed in place, so an update of {"enabled": true} does
  // not lose the thresholds and policies set before.
  if (!out) out.emplace();
  TaskReliabilityConfig& c = *out;
  return ForEachKnown(v, {"enabled", "stuck_threshold_hours", "auto_reconcile_enabled", "policies"},
                      [&](std::string_view k, const OrderedJson& value) -> Error {
                        std::string sub = field + "." + std::string(k);
                        if (k == "enabled") return DecodeBool(value, sub, c.enabled);
                        if (k == "stuck_threshold_hours") return DecodeInt(value, sub, c.stuck_threshold_hours);
                        if (k == "auto_reconcile_enabled") return DecodeBool(value, sub, c.auto_reconcile_enabled);
                        // Only "policies" gets this far, since the three other known keys have
                        // returned above. Null empties the whole table.
                        if (value.is_null()) {
                          c.policies.clear();
                          return Error();
                        }
                        if (!value.is_object()) return Mismatch(sub, "object", value);
                        for (const auto& [priority, policy] : value.items()) {
                          // The subscript creates a missing priority with its default numbers
                          // before DecodePolicy runs, so an unknown priority name is accepted and
                          // even a null policy leaves an entry behind.
                          VELMAR_RETURN_IF_ERROR(DecodePolicy(policy, sub + "." + priority, c.policies[priority]));
                        }
                        return Error();
                      });
}

// One row per key of the file, in the order the file is written.
struct Field {
  // The key doubles as the field name in error texts: callers pass it as the third argument of
  // decode.
  std::string_view key;
  std::function<Error(Settings&, const OrderedJson&, const std::string&)> decode;
};

// Each of these helpers binds a member pointer into a decoder, so a table row can write its field
// in whichever record it is handed, the new one of Decode or the copy of MergeUpdate.
template <typename T>
auto StringField(std::string T::*member) {
  return [member](T& s, const OrderedJson& v, const std::string& f) { return DecodeString(v, f, s.*member); };
}
auto BoolField(bool Settings::*member) {
  return [member](Settings& s, const OrderedJson& v, const std::string& f) { return DecodeBool(v, f, s.*member); };
}
auto IntField(int64_t Settings::*member) {
  return [member](Settings& s, const OrderedJson& v, const std::string& f) { return DecodeInt(v, f, s.*member); };
}
auto MapField(std::map<std::string, std::string> Settings::*member) {
  return [member](Settings& s, const OrderedJson& v, const std::string& f) { return DecodeStringMap(v, f, s.*member); };
}

const std::vector<Field>& Fields() {
  // Built once on first use, which the language makes thread-safe, and only read afterwards.
  static const std::vector<Field> fields = {
      {"provider", StringField(&Settings::provider)},
      {"api_key", StringField(&Settings::api_key)},
      {"model", StringField(&Settings::model)},
      {"endpoint", StringField(&Settings::endpoint)},
      {"keys", MapField(&Settings::keys)},
      {"endpoints", MapField(&Settings::endpoints)},
      {"models", MapField(&Settings::models)},
      {"user_name", StringField(&Settings::user_name)},
      {"user_avatar", StringField(&Settings::user_avatar)},
      {"appearance_theme", StringField(&Settings::appearance_theme)},
      {"developer_diagnostics", BoolField(&Settings::developer_diagnostics)},
      {"egress_policy_mode", StringField(&Settings::egress_policy_mode)},
      {"database_url", StringField(&Settings::database_url)},
      {"push_mode", BoolField(&Settings::push_mode)},
      {"workflow_stream", BoolField(&Settings::workflow_stream)},
      {"tool_retry_enabled", BoolField(&Settings::tool_retry_enabled)},
      {"monthly_cap_usd",
       [](Settings& s, const OrderedJson& v, const std::string& f) { return DecodeFloat(v, f, s.monthly_cap_usd); }},
      {"auto_brain_extraction", BoolField(&Settings::auto_brain_extraction)},
      {"auto_self_improvement", BoolField(&Settings::auto_self_improvement)},
      {"message_trace_enabled", BoolField(&Settings::message_trace_enabled)},
      {"message_trace_store_raw", BoolField(&Settings::message_trace_store_raw)},
      {"message_trace_preview_chars", IntField(&Settings::message_trace_preview_chars)},
      {"task_reliability",
       [](Settings& s, const OrderedJson& v, const std::string&) { return DecodeReliability(v, s.task_reliability); }},
      {"turn_timeout_seconds", IntField(&Settings::turn_timeout_seconds)},
      {"cli_turn_timeout_seconds", IntField(&Settings::cli_turn_timeout_seconds)},
  };
  return fields;
}

// Decodes into an empty record: keys the file lacks stay empty, false or 0.
base::Result<Settings> Decode(std::string_view text) {
  OrderedJson root;
  // The depth check runs before the parser, so overly nested text is turned away before a tree is
  // built from it.
  if (base::JsonTooDeep(text)) return base::JsonTooDeepError();
  try {
    root = OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes what it last read, which may be a secret.
    return Error::New(fmt::format("json: invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    return Error::New("json: invalid JSON");
  }
  Settings s;
  // A file holding just null gives the empty record, not DefaultSettings, so its provider stays
  // empty after migration too.
  if (root.is_null()) return s;
  if (!root.is_object()) return Mismatch("(file)", "object", root);
  for (const auto& [key, value] : root.items()) {
    // The first matching row decodes the value, and the first error ends the whole decode, so no
    // partly filled record is returned.
    for (const Field& field : Fields()) {
      if (EqualFoldASCII(key, field.key)) {
        VELMAR_RETURN_IF_ERROR(field.decode(s, value, std::string(field.key)));
        break;
      }
    }
  }
  return s;
}

// ---- Encoding ----------------------------------------------------------
// Two-space indent, ": " after keys, numbers as Go writes them ("5", not
// "5.0"), no line feed after the closing brace.

void WriteIndented(std::string& out, const OrderedJson& v, int depth) {
  // Starts a line indented by two spaces per level: a member of the root object is written at
  // depth 1 and gets two spaces, and the closing brace returns to its object's own depth.
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        base::AppendJsonString(out, key);
        out += ": ";
        WriteIndented(out, value, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case OrderedJson::value_t::string:
      base::AppendJsonString(out, v.get_ref<const std::string&>());
      return;
    // A float of 5 is written as "5" and comes back as an integer; that still loads because
    // DecodeFloat accepts every kind of number.
    case OrderedJson::value_t::number_float:
      out += base::FormatGoFloat(v.get<double>());
      return;
    default:  // integers, booleans, null (no arrays in this file)
      out += base::Dump(v);
      return;
  }
}

OrderedJson StringMap(const std::map<std::string, std::string>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;  // std::map: sorted by key
  return o;
}

// The order of the assignments is the order in the file, since OrderedJson keeps insertion order.
// The first four keys are written even when empty; the later ones are left out when empty, false
// or 0, which loses nothing because Decode gives an absent key the same value.
std::string Encode(const Settings& s) {
  OrderedJson o = OrderedJson::object();
  o["provider"] = s.provider;
  o["api_key"] = s.api_key;
  o["model"] = s.model;
  o["endpoint"] = s.endpoint;
  if (!s.keys.empty()) o["keys"] = StringMap(s.keys);
  if (!s.endpoints.empty()) o["endpoints"] = StringMap(s.endpoints);
  if (!s.models.empty()) o["models"] = StringMap(s.models);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) o[key] = true;
  };
  auto integer = [&](const char* key, int64_t v) {
    if (v != 0) o[key] = v;
  };
  text("user_name", s.user_name);
  text("user_avatar", s.user_avatar);
  text("appearance_theme", s.appearance_theme);
  flag("developer_diagnostics", s.developer_diagnostics);
  text("egress_policy_mode", s.egress_policy_mode);
  text("database_url", s.database_url);
  flag("push_mode", s.push_mode);
  flag("workflow_stream", s.workflow_stream);
  flag("tool_retry_enabled", s.tool_retry_enabled);
  if (s.monthly_cap_usd != 0) o["monthly_cap_usd"] = s.monthly_cap_usd;
  flag("auto_brain_extraction", s.auto_brain_extraction);
  flag("auto_self_improvement", s.auto_self_improvement);
  flag("message_trace_enabled", s.message_trace_enabled);
  flag("message_trace_store_raw", s.message_trace_store_raw);
  integer("message_trace_preview_chars", s.message_trace_preview_chars);
  // Once present, the block is written with its false and 0 values too: an absent block and a
  // disabled one are different states, and dropping it would turn the second into the first.
  if (s.task_reliability) {
    const TaskReliabilityConfig& c = *s.task_reliability;
    OrderedJson r = OrderedJson::object();
    r["enabled"] = c.enabled;
    r["stuck_threshold_hours"] = c.stuck_threshold_hours;
    r["auto_reconcile_enabled"] = c.auto_reconcile_enabled;
    if (!c.policies.empty()) {
      OrderedJson policies = OrderedJson::object();
      for (const auto& [priority, p] : c.policies) {
        OrderedJson entry = OrderedJson::object();
        entry["max_retries"] = p.max_retries;
        entry["cost_ceiling_usd"] = p.cost_ceiling_usd;
        policies[priority] = std::move(entry);
      }
      r["policies"] = std::move(policies);
    }
    o["task_reliability"] = std::move(r);
  }
  integer("turn_timeout_seconds", s.turn_timeout_seconds);
  integer("cli_turn_timeout_seconds", s.cli_turn_timeout_seconds);

  std::string out;
  WriteIndented(out, o, 0);
  return out;
}

// ---- Migration ---------------------------------------------------------

// Fills the per-provider maps from the older single-provider fields and
// repairs an unknown theme; the single-provider fields stay as they are.
void MigrateLegacy(Settings& s) {
  // The comparison is exact, so an empty theme or one in other letter case also becomes "apple".
  if (s.appearance_theme != "apple" && s.appearance_theme != "bmw") s.appearance_theme = "apple";
  // Without a provider name there is no map key to file the single values under.
  if (s.provider.empty()) return;
  auto fill = [&](std::map<std::string, std::string>& m, const std::string& value) {
    if (value.empty()) return;
    auto it = m.find(s.provider);
    // A non-empty map entry wins over the older field. With provider "grok", model "m" and no
    // "grok" entry in models, models["grok"] becomes "m"; an entry "n" would stay "n".
    if (it == m.end() || it->second.empty()) m[s.provider] = value;
  };
  fill(s.keys, s.api_key);
  fill(s.endpoints, s.endpoint);
  fill(s.models, s.model);
}

// Serialises the writers of this process: a settings update and the alias
// write-back of a concurrent Load must not interleave their checks and
// renames. Temp files are unique in any case (WriteFileAtomic).
std::mutex& SaveMutex() {
  static std::mutex m;
  return m;
}

// These providers are presented as "openai" by the functions below; the match is exact and
// case-sensitive.
bool IsOpenAICompatible(std::string_view p) {
  return p == "grok" || p == "local" || p == "gemini" || p == "deepseek";
}

}  // namespace

// For the home directory "/home/u" this gives "/home/u/.velmar/settings.json". The normalising is
// purely textual: it neither touches the disk nor resolves links.
std::string Path(std::string_view home) {
  return (std::filesystem::path(home) / ".velmar" / "settings.json").lexically_normal().string();
}

// What Load returns when there is no file, and also beside an error when the file cannot be read.
// No key is set, and the per-provider maps are not filled here.
Settings DefaultSettings() {
  Settings s;
  s.provider = "anthropic";
  s.model = catalog::DefaultModel("anthropic");
  s.endpoint = catalog::DefaultEndpoint("anthropic");
  s.appearance_theme = "apple";
  s.egress_policy_mode = "balanced";
  return s;
}

namespace {

// The last settings read from each path, with the stamp of the file they came
// from. Turns read the settings many times; the file rarely changes.
struct CachedSettings {
  base::FileStamp stamp;
  // The time in nanoseconds just before the file was read; StampSettled weighs it against the
  // stamp.
  int64_t stamped_at = 0;
  Settings settings;
};

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

// The reference points at shared state, so it may be used only while CacheMutex is held.
std::map<std::string, CachedSettings>& Cache() {
  static std::map<std::string, CachedSettings> cache;
  return cache;
}

base::Result<Settings> LoadFromFile(const std::string& path);

// Takes CacheMutex itself, and std::mutex is not recursive, so a caller must not already hold it.
void ForgetCached(const std::string& path) {
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache().erase(path);
}

}  // namespace

// A failed result still carries the defaults as its value, so a caller must look at the error to
// tell them from real settings. If the stamp cannot be taken for another reason than a missing
// file, the file is read anyway but not cached.
base::Result<Settings> Load(const std::string& path) {
  base::Result<base::FileStamp> before = base::StatFileStamp(path);
  // A missing file is not an error and is not created; any entry cached while it existed is
  // dropped.
  if (!before.ok() && before.error().Is(base::kErrNotExist)) {
    ForgetCached(path);
    return DefaultSettings();
  }
  if (before.ok()) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = Cache().find(path);
    // An equal stamp alone is not enough: until StampSettled accepts it, the file is read again.
    // The settings are returned as a copy, so callers cannot alter the cached record.
    if (it != Cache().end() && it->second.stamp == *before && base::StampSettled(it->second.stamp, it->second.stamped_at)) {
      return it->second.settings;
    }
  }
  // Taken before the read, so that the time kept with the entry is not later than the moment its
  // text was read.
  const int64_t read_at = base::NowUnixNanos();
  // No lock is held here, because the read may write aliases back through Save, which takes
  // CacheMutex in ForgetCached and would deadlock.
  base::Result<Settings> loaded = LoadFromFile(path);
  if (loaded.ok() && before.ok()) {
    // Kept only when the file stood still while it was read.
    if (base::Result<base::FileStamp> after = base::StatFileStamp(path); after.ok() && *after == *before) {
      // When the read itself wrote aliases back, the file has been replaced and its stamp normally
      // differs, so it is a later Load that fills the cache.
      std::lock_guard<std::mutex> lock(CacheMutex());
      Cache()[path] = CachedSettings{*after, read_at, *loaded};
    }
  } else {
    ForgetCached(path);
  }
  return loaded;
}

namespace {

base::Result<Settings> LoadFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // Load has already looked for the file, but it can vanish between that check and this read.
    if (text.error().Is(base::kErrNotExist)) return DefaultSettings();
    return base::Result<Settings>(DefaultSettings(), text.error());
  }
  auto decoded = Decode(*text);
  if (!decoded.ok()) return base::Result<Settings>(DefaultSettings(), decoded.error());
  Settings s = std::move(*decoded);
  MigrateLegacy(s);
  // Only a replaced alias causes a write. What MigrateLegacy filled in is saved along with it, but
  // otherwise stays in memory and is worked out again at the next read from disk.
  if (MigrateAliases(s) && !path.empty()) {
    (void)Save(path, s);  // the migrated values are returned either way
  }
  return s;
}

}  // namespace

Error Save(const std::string& path, const Settings& settings) {
  // Held from the check of the existing file to the end of the write, so another writer of this
  // process cannot change the file in between.
  std::lock_guard<std::mutex> lock(SaveMutex());
  // Never replace a file that a Load could not read: its caller got the
  // defaults, and writing them back would lose what the user had.
  if (auto existing = base::ReadFile(path); existing.ok()) {
    // The text is decoded only to see whether it can be; its values are not merged, and the file
    // is replaced by the given settings in full.
    if (auto decoded = Decode(*existing); !decoded.ok()) {
      return Error::WithCause(
          fmt::format("settings: refusing to overwrite {}: it cannot be read as settings: {}", path,
                      decoded.error().Message()),
          decoded.error());
    }
  } else if (!existing.error().Is(base::kErrNotExist)) {
    return Error::WithCause(
        fmt::format("settings: refusing to overwrite {}: it cannot be read: {}", path, existing.error().Message()),
        existing.error());
  }
  // A bare file name such as "settings.json" has an empty parent, and then there is no directory
  // to make.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) VELMAR_RETURN_IF_ERROR(base::MkdirAll(dir, base::kPrivateDirMode));
  // The text contains provider keys and the database address in the clear, hence the private modes
  // for directory and file.
  Error err = base::WriteFileAtomic(path, Encode(settings), base::kPrivateFileMode);
  // Dropped after the write and whether or not it succeeded, so the next Load goes back to the
  // disk.
  ForgetCached(path);
  return err;
}

// Gives the same text that Save writes, without touching the disk.
std::string EncodeText(const Settings& settings) { return Encode(settings); }

namespace {

// Nulls anywhere inside objects mean "leave alone" in an update.
void DropNullMembers(OrderedJson& v) {
  // Arrays are not entered, so a null inside one stays.
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_null()) {
      // The erase returns the iterator to the following member, which is why only the other branch
      // advances it.
      it = v.erase(it);
    } else {
      DropNullMembers(*it);
      ++it;
    }
  }
}

}  // namespace

// Applies a partial update, all or nothing: an error leaves settings as they were. For example,
// {"model": null, "keys": {"a": "x"}} leaves the model alone and sets one key beside the others. A
// text value is cleared by sending "", and a map entry can be emptied that way but not removed.
Error MergeUpdate(Settings& settings, std::string_view object_json) {
  OrderedJson root;
  if (base::JsonTooDeep(object_json)) return base::JsonTooDeepError();
  try {
    root = OrderedJson::parse(object_json.begin(), object_json.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Error::New(fmt::format("json: invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    return Error::New("json: invalid JSON");
  }
  if (root.is_null()) return Error();
  if (!root.is_object()) return Mismatch("(update)", "object", root);
  // This must come before the decoding, since there a null would empty a map or remove the whole
  // task_reliability block.
  DropNullMembers(root);
  // Decoding goes into this copy, which replaces the original only after every member has been
  // accepted.
  Settings merged = settings;
  for (const auto& [key, value] : root.items()) {
    for (const Field& field : Fields()) {
      if (EqualFoldASCII(key, field.key)) {
        VELMAR_RETURN_IF_ERROR(field.decode(merged, value, std::string(field.key)));
        break;
      }
    }
  }
  settings = std::move(merged);
  return Error();
}

// Replaces model aliases by the catalogue's ids, in the single model and in each provider's. The
// result tells LoadFromFile whether the file needs rewriting.
bool MigrateAliases(Settings& s) {
  bool changed = false;
  auto resolve = [&](std::string& model) {
    // Empty means "use the provider's default" and must stay empty rather than be looked up.
    if (model.empty()) return;
    std::string id = catalog::ResolveAlias(model);
    if (id != model) {
      model = std::move(id);
      changed = true;
    }
  };
  resolve(s.model);
  for (auto& [provider, model] : s.models) resolve(model);
  return changed;
}

namespace {

bool KnownProvider(std::string_view p) { return catalog::MustLoadCatalog().providers.contains(p); }

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 text as
    // negative and so count them as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool HttpAddress(std::string_view address) {
  auto starts = [&](std::string_view scheme) {
    if (address.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) return false;
    }
    return true;
  };
  return (starts("http://") || starts("https://")) && !HasControlByte(address);
}

// Each provider value that is set, with its field name and its check.
struct StartableValue {
  std::string field;
  // Points into the Settings handed to StartableValues, so that record must outlive this one and
  // its map entries must not be erased meanwhile.
  std::string* value;
  const std::string* before;  // null: not compared
  // Refers to a string literal, so it stays valid when the list is copied or returned.
  std::string_view fault;     // "" when the value is fine
};

std::vector<StartableValue> StartableValues(Settings& s, const Settings* before) {
  std::vector<StartableValue> out;
  auto add = [&](std::string field, std::string* value, const std::string* was, bool ok, std::string_view fault) {
    // Empty values are skipped because they stand for the default, and values equal to the earlier
    // ones because they are not being changed.
    if (value->empty() || (was != nullptr && *was == *value)) return;
    out.push_back({std::move(field), value, was, ok ? std::string_view() : fault});
  };
  add("provider", &s.provider, before ? &before->provider : nullptr, KnownProvider(s.provider),
      "not a provider of the catalogue");
  add("model", &s.model, before ? &before->model : nullptr, !HasControlByte(s.model), "control character in a model id");
  add("endpoint", &s.endpoint, before ? &before->endpoint : nullptr, HttpAddress(s.endpoint),
      "not an http or https address");
  for (auto& [p, m] : s.models) {
    // Stays null for an entry the earlier settings lacked, so a newly added model is checked even
    // though there is nothing to compare it with.
    const std::string* was = nullptr;
    if (before) {
      auto it = before->models.find(p);
      if (it != before->models.end()) was = &it->second;
    }
    if (before && !was && m.empty()) continue;
    add("models." + p, &m, was, !HasControlByte(m), "control character in a model id");
  }
  for (auto& [p, e] : s.endpoints) {
    const std::string* was = nullptr;
    if (before) {
      auto it = before->endpoints.find(p);
      if (it != before->endpoints.end()) was = &it->second;
    }
    add("endpoints." + p, &e, was, HttpAddress(e), "not an http or https address");
  }
  return out;
}

}  // namespace

// Reports the first fault in the order provider, model, endpoint, models, endpoints. When before
// is given, only changed values count, so a bad endpoint already stored does not block an update
// of the user name.
Error CheckStartable(const Settings& settings, const Settings* before) {
  // StartableValues hands out writable pointers, so the const settings are copied first.
  Settings copy = settings;
  for (const StartableValue& v : StartableValues(copy, before)) {
    if (!v.fault.empty()) return Error::New(v.field + ": " + std::string(v.fault));
  }
  return Error();
}

// Repairs settings in place and returns one line per refused value, naming the field and the fault
// but not the value itself. Nothing is saved here.
std::vector<std::string> ResetUnstartable(Settings& settings) {
  std::vector<std::string> lines;
  bool provider_reset = false;
  for (const StartableValue& v : StartableValues(settings, nullptr)) {
    if (v.fault.empty()) continue;
    lines.push_back(v.field + ": " + std::string(v.fault) + "; using the default");
    if (v.field == "provider") provider_reset = true;
    // Emptying the text keeps the map entry, so the pointers still to be visited stay valid; the
    // lookups below treat an empty entry as missing.
    v.value->clear();
  }
  if (provider_reset) {
    // The model and endpoint chosen for a provider that cannot run would
    // be sent to the default one.
    const Settings defaults = DefaultSettings();
    // The loop left the provider empty, so it is set here, after all values have been seen. A key
    // held in the keys map under the refused name may stay, because KeyFor looks a provider up by
    // its own name.
    settings.provider = defaults.provider;
    settings.api_key.clear();  // the refused provider's, never sent to another
    settings.model = defaults.model;
    settings.endpoint = defaults.endpoint;
  }
  return lines;
}

// "grok" gives "openai", while "anthropic" and unknown names are returned unchanged.
std::string Settings::EffectiveProvider() const { return IsOpenAICompatible(provider) ? "openai" : provider; }

std::string EffectiveOpenAIProvider(std::string_view name) {
  return name == "openai" || IsOpenAICompatible(name) ? "openai" : std::string(name);
}

std::string Settings::EffectiveEndpoint() const {
  // The catalogue is asked with the stored name, not the effective one, so "grok" gets the default
  // of "grok" rather than that of "openai".
  return !endpoint.empty() ? endpoint : catalog::DefaultEndpoint(provider);
}

std::string Settings::EffectiveModel() const { return !model.empty() ? model : catalog::DefaultModel(provider); }

std::string Settings::EffectiveEgressPolicyMode() const { return NormalizeEgressPolicyMode(egress_policy_mode); }

namespace {
// Returns null for an empty entry as well as a missing one, so callers fall through to their next
// source. The pointer is valid only while the map entry lives.
const std::string* Entry(const std::map<std::string, std::string>& m, std::string_view p) {
  auto it = m.find(std::string(p));
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}
}  // namespace

// The provider's own entry comes first. The single api_key is used only for the selected provider,
// so that it is not handed out for another; an empty result means no key is set.
std::string Settings::KeyFor(std::string_view p) const {
  if (const std::string* v = Entry(keys, p)) return *v;
  if (p == provider && !api_key.empty()) return api_key;
  return std::string();
}

// Same order as KeyFor, but ending in the catalogue's default. With provider "grok" and endpoint
// "e", asking for "gemini" skips "e" unless the map has an entry for "gemini".
std::string Settings::EndpointForProvider(std::string_view p) const {
  if (const std::string* v = Entry(endpoints, p)) return *v;
  if (p == provider && !endpoint.empty()) return endpoint;
  return catalog::DefaultEndpoint(p);
}

std::string Settings::ModelForProvider(std::string_view p) const {
  if (const std::string* v = Entry(models, p)) return *v;
  if (p == provider && !model.empty()) return model;
  return catalog::DefaultModel(p);
}

// The match is case-sensitive, so "Strict" and an empty mode both become "balanced".
std::string NormalizeEgressPolicyMode(std::string_view mode) {
  if (mode == "dev" || mode == "balanced" || mode == "review" || mode == "strict") return std::string(mode);
  return "balanced";
}

int64_t EffectiveStuckThreshold(const std::optional<TaskReliabilityConfig>& config) {
  // Zero and negative hours count as unset and give 6. The enabled flag is not looked at, so
  // callers must check it themselves.
  if (config && config->stuck_threshold_hours > 0) return config->stuck_threshold_hours;
  return 6;
}

// Tries the priority itself, then "normal", then one retry with a ceiling of 0.5 USD. If only
// "normal" is configured with 2 retries, "high" gets those 2. An entry that is found is returned
// whole, its zeros included.
TaskRetryPolicy ResolvePolicy(const std::optional<TaskReliabilityConfig>& config, std::string_view priority) {
  const TaskRetryPolicy fallback{1, 0.5};
  if (!config || config->policies.empty()) return fallback;
  const auto& policies = config->policies;
  // An empty priority is looked up as "normal".
  if (auto it = policies.find(priority.empty() ? std::string("normal") : std::string(priority)); it != policies.end()) {
    return it->second;
  }
  if (auto it = policies.find("normal"); it != policies.end()) return it->second;
  return fallback;
}

}  // namespace velmar::settings
