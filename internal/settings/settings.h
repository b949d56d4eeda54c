// The user's settings file, <home>/.velmar/settings.json: chosen provider
// with key, model and endpoint, the same per provider, database address,
// egress policy mode, feature switches, message-trace settings, task
// reliability policies, turn time limits and a few user-interface values.
//
// Callers Load the file at the moment they need a value; Load keeps the last
// values read from each path and reads the file again once its stamp (inode,
// size, times) changes, so repeated loads cost a stat.
// The file holds API keys and possibly a database password in plain text, so
// it is written owner-only (0600 in a 0700 folder) and nothing here logs or
// prints a value of it. Load and Save may be called from any thread; Saves
// inside one process are serialised, and readers always see a whole file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"

namespace velmar::settings {

struct TaskRetryPolicy {
  int64_t max_retries = 0;
  double cost_ceiling_usd = 0;

  bool operator==(const TaskRetryPolicy&) const = default;
};

struct TaskReliabilityConfig {
  bool enabled = false;
  int64_t stuck_threshold_hours = 0;  // 0 or less means 6
  bool auto_reconcile_enabled = false;
  std::map<std::string, TaskRetryPolicy> policies;  // by issue priority

  bool operator==(const TaskReliabilityConfig&) const = default;
};

struct Settings {
  std::string provider;
  std::string api_key;  // key of the chosen provider (older layout)
  std::string model;
  std::string endpoint;
  std::map<std::string, std::string> keys;       // provider id -> API key
  std::map<std::string, std::string> endpoints;  // provider id -> base address
  std::map<std::string, std::string> models;     // provider id -> model id
  std::string user_name;
  std::string user_avatar;
  std::string appearance_theme;  // "apple" (light) or "bmw" (dark)
  bool developer_diagnostics = false;
  std::string egress_policy_mode;
  std::string database_url;
  bool push_mode = false;
  bool workflow_stream = false;
  bool tool_retry_enabled = false;
  double monthly_cap_usd = 0;
  bool auto_brain_extraction = false;
  bool auto_self_improvement = false;
  bool message_trace_enabled = false;
  bool message_trace_store_raw = false;
  int64_t message_trace_preview_chars = 0;
  std::optional<TaskReliabilityConfig> task_reliability;
  int64_t turn_timeout_seconds = 0;
  int64_t cli_turn_timeout_seconds = 0;

  // The client family of the chosen provider: the OpenAI-compatible ones
  // give "openai", anything else is returned unchanged.
  std::string EffectiveProvider() const;
  // endpoint, else the catalogue endpoint of the provider.
  std::string EffectiveEndpoint() const;
  // model, else the catalogue's default model of the provider.
  std::string EffectiveModel() const;
  std::string EffectiveEgressPolicyMode() const;
  // Per-provider entry, else the single-provider field when p is the chosen
  // provider, else (endpoint and model only) the catalogue value.
  std::string KeyFor(std::string_view p) const;
  std::string EndpointForProvider(std::string_view p) const;
  std::string ModelForProvider(std::string_view p) const;

  bool operator==(const Settings&) const = default;
};

// <home>/.velmar/settings.json
std::string Path(std::string_view home);

// Provider "anthropic" with the catalogue's default model and endpoint,
// theme "apple", egress mode "balanced", everything else empty.
Settings DefaultSettings();

// Always returns a usable record: the file's values after migration, or the
// defaults together with the error (a missing file is not an error). A file
// whose model aliases were migrated is written back; that write's failure is
// ignored.
base::Result<Settings> Load(const std::string& path);

// Writes the record atomically (0600 file, 0700 folders where created).
// Refuses to replace a file that exists but cannot be read as settings, so a
// failed Load's defaults never overwrite what the user had.
base::Error Save(const std::string& path, const Settings& settings);

// The record as the file holds it: two-space indented JSON, the file's
// omission rules, no final line feed.
std::string EncodeText(const Settings& settings);

// Lays a JSON object over the record, as an update of it: members the object
// lacks keep their values, a JSON null leaves a value alone, nested objects
// (models, task_reliability and its policies) merge entry by entry, unknown
// keys are ignored. A value of the wrong type fails and leaves the record
// as it was; no error text carries a value.
base::Error MergeUpdate(Settings& settings, std::string_view object_json);

// Why the daemon could not start with the record's provider values: a
// provider outside the catalogue, a model id with control bytes, an
// endpoint that is not an http or https address (per-provider models and
// endpoints too). With before, only values that differ from it are looked
// at, so a bad stored value does not block an unrelated change. The text
// names the field, never the value.
base::Error CheckStartable(const Settings& settings, const Settings* before = nullptr);
// Puts the defaults in place of every value CheckStartable refuses; one
// line per value replaced.
std::vector<std::string> ResetUnstartable(Settings& settings);

// Rewrites catalogue model aliases in model and models to model ids; true
// when anything changed.
bool MigrateAliases(Settings& settings);

// "openai" for the OpenAI-compatible providers, the name itself otherwise.
std::string EffectiveOpenAIProvider(std::string_view name);
// "dev", "balanced", "review" or "strict" as given; anything else "balanced".
std::string NormalizeEgressPolicyMode(std::string_view mode);

// Hours after which an issue in progress counts as stuck (6 by default).
int64_t EffectiveStuckThreshold(const std::optional<TaskReliabilityConfig>& config);
// The retry policy of a priority ("normal" when empty), falling back to the
// "normal" policy and then to 1 retry with a 0.5 US dollar ceiling.
TaskRetryPolicy ResolvePolicy(const std::optional<TaskReliabilityConfig>& config, std::string_view priority);

}  // namespace velmar::settings
