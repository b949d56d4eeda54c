/*
 * Converts scout automation settings between JSON text and a policy struct, fills gaps in them,
 * checks them, and answers clock questions about their schedule window. Stored text is decoded,
 * then normalised, then validated, and that order matters: fields missing from the JSON reach
 * validation already filled with defaults. Loading reports no error to its caller; when a step
 * fails it answers with the default policy, which is disabled with the kill switch on, and a
 * message saying why. Changes to a policy go through a separate merge, which normalises but does
 * not validate. No state is kept here between calls.
 */
#include "server/tasks/scout_automation_policy.h"

#include <chrono>
#include <exception>

#include <date/tz.h>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "server/tasks/scout_round.h"
#include "server/tasks/task_services.h"
#include "store/database.h"

namespace velmar::server::tasks {

namespace {

// In minutes after local midnight this window is 60 to 360. Normalisation copies these strings
// into blank window fields, so they must stay acceptable to LocateScoutZone and ParseClockMinutes,
// or a policy with a blank field would fail validation.
constexpr const char* kScoutDefaultZone = "Asia/Seoul";
constexpr const char* kScoutDefaultStart = "01:00";
constexpr const char* kScoutDefaultEnd = "06:00";

// "Local", in exactly this spelling, selects the zone of the machine, and a blank name selects
// UTC. A normalised policy has no blank zone, so the UTC case matters only to callers that pass a
// name directly.
base::Result<const date::time_zone*> LocateScoutZone(std::string_view name) {
  const std::string trimmed(base::TrimSpace(name));
  // The date library throws on an unknown name; catching it here lets the callers deal with a
  // plain Result.
  try {
    if (trimmed == "Local") return date::current_zone();
    return date::locate_zone(trimmed.empty() ? std::string("UTC") : trimmed);
  } catch (const std::exception&) {
    return base::Error::New("unknown time zone " + trimmed);
  }
}

// Digits only, any length; the value saturates far above any clock field.
base::Result<int> ParseScoutSmallInt(std::string_view text) {
  if (text.empty()) return base::Error::New("empty");
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Error::New("not numeric");
    // Once the value has six digits, further ones are checked but no longer added: 99999 followed
    // by 9 gives 999999 and stays there. A long run of digits therefore cannot overflow int, and
    // still fails the hour and minute limits.
    if (value < 100000) value = value * 10 + (c - '0');
  }
  return value;
}

base::Error ScoutPolicyFieldType(std::string_view key, std::string_view want) {
  return base::Error::New("json: field " + base::Quote(key) + " must be " + std::string(want));
}

// A null leaves *out untouched, as if the key were absent, so the caller's initial value stands.
// The text and boolean decoders below keep the same rule.
base::Error DecodeScoutPolicyInt(const base::Json& j, std::string_view key, int64_t* out) {
  if (j.is_null()) return {};
  if (!j.is_number_integer()) return ScoutPolicyFieldType(key, "an integer");
  // A number above INT64_MAX does not fit the int64_t read below, so it is refused here rather
  // than converted.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return ScoutPolicyFieldType(key, "an integer in range");
  }
  *out = j.get<int64_t>();
  return {};
}

base::Error DecodeScoutPolicyText(const base::Json& j, std::string_view key, std::string* out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return ScoutPolicyFieldType(key, "a string");
  *out = j.get<std::string>();
  return {};
}

base::Error DecodeScoutPolicyBool(const base::Json& j, std::string_view key, bool* out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return ScoutPolicyFieldType(key, "a boolean");
  *out = j.get<bool>();
  return {};
}

}  // namespace

// Automatic starts are barred twice, by enabled and by kill_switch, because this policy also
// stands in when a stored one cannot be used. The cost and token budgets keep the initial values
// of the struct.
ScoutAutomationPolicy DefaultScoutAutomationPolicy() {
  ScoutAutomationPolicy p;
  p.enabled = false;
  p.schedule_window = {kScoutDefaultZone, kScoutDefaultStart, kScoutDefaultEnd};
  p.daily_task_limit = 2;
  p.daily_issue_limit = 2;
  p.provider_limits = std::map<std::string, int64_t>{{"gemini-cli", 1}, {"omlx", 1}};
  p.task_timeout_seconds = 600;
  p.topic_cooldown_hours = 24;
  p.max_consecutive_empty_runs = 3;
  p.kill_switch = true;
  p.source = kScoutPolicySourceDefault;
  return p;
}

// Rewrites the provider names into their normalised form. When two names become the same key, the
// one later in the map's order overwrites the earlier.
std::map<std::string, int64_t> CloneProviderLimits(const std::map<std::string, int64_t>& limits) {
  std::map<std::string, int64_t> out;
  for (const auto& [key, value] : limits) {
    std::string normalized = NormalizeAgentTaskKey(key);
    // A name that normalises to nothing keeps its trimmed text, so it can still be named in an
    // error. A name of blanks only becomes the empty key, which validation then rejects.
    if (normalized.empty()) normalized = std::string(base::TrimSpace(key));
    out[normalized] = value;
  }
  return out;
}

ScoutAutomationPolicy NormalizeScoutAutomationPolicy(ScoutAutomationPolicy p) {
  const ScoutAutomationPolicy d = DefaultScoutAutomationPolicy();
  if (base::TrimSpace(p.schedule_window.timezone).empty()) p.schedule_window.timezone = d.schedule_window.timezone;
  if (base::TrimSpace(p.schedule_window.start).empty()) p.schedule_window.start = d.schedule_window.start;
  if (base::TrimSpace(p.schedule_window.end).empty()) p.schedule_window.end = d.schedule_window.end;
  // In the fields tested against 0, zero counts as "not set": a daily_task_limit of 0 becomes 2.
  // Negative values pass through unchanged, so that validation can report them.
  if (p.daily_task_limit == 0) p.daily_task_limit = d.daily_task_limit;
  if (p.daily_issue_limit == 0) p.daily_issue_limit = d.daily_issue_limit;
  // Only an absent map takes the default limits; a map that is present but empty stays empty.
  p.provider_limits = p.provider_limits ? CloneProviderLimits(*p.provider_limits) : d.provider_limits;
  if (p.task_timeout_seconds == 0) p.task_timeout_seconds = d.task_timeout_seconds;
  if (p.topic_cooldown_hours == 0) p.topic_cooldown_hours = d.topic_cooldown_hours;
  if (p.max_consecutive_empty_runs == 0) p.max_consecutive_empty_runs = d.max_consecutive_empty_runs;
  if (base::TrimSpace(p.source).empty()) p.source = "request_override";
  return p;
}

// Returns the first problem found, worded with the JSON field name, or an empty string when the
// policy is valid. It changes nothing, so blank fields count as errors unless the policy was
// normalised first.
std::string ValidateScoutAutomationPolicy(const ScoutAutomationPolicy& p) {
  if (base::TrimSpace(p.schedule_window.timezone).empty()) return "schedule_window.timezone is required";
  if (auto zone = LocateScoutZone(p.schedule_window.timezone); !zone.ok()) {
    return "schedule_window.timezone: " + zone.error().Message();
  }
  if (auto start = ParseClockMinutes(p.schedule_window.start); !start.ok()) {
    return "schedule_window.start: " + start.error().Message();
  }
  if (auto end = ParseClockMinutes(p.schedule_window.end); !end.ok()) {
    return "schedule_window.end: " + end.error().Message();
  }
  if (p.daily_task_limit < 0) return "daily_task_limit must be >= 0";
  if (p.daily_issue_limit < 0) return "daily_issue_limit must be >= 0";
  if (p.daily_cost_budget_usd < 0) return "daily_cost_budget_usd must be >= 0";
  if (p.daily_token_budget < 0) return "daily_token_budget must be >= 0";
  // Zero is refused here, unlike for the limits around it. A normalised policy can fail this check
  // only with a negative value, since 0 has already become 600.
  if (p.task_timeout_seconds <= 0) return "task_timeout_seconds must be >= 1";
  if (p.topic_cooldown_hours < 0) return "topic_cooldown_hours must be >= 0";
  if (p.max_consecutive_empty_runs < 0) return "max_consecutive_empty_runs must be >= 0";
  // value_or returns a map by value, which the loop keeps alive until it ends; absent limits
  // simply give nothing to check.
  for (const auto& [key, value] : p.provider_limits.value_or(std::map<std::string, int64_t>{})) {
    if (base::TrimSpace(key).empty()) return "provider_limits contains an empty provider";
    if (value < 0) return "provider_limits." + key + " must be >= 0";
  }
  return {};
}

// Returns minutes after midnight, 0 to 1439: "01:30" gives 1 * 60 + 30 = 90. Leading zeros are
// optional, so "1:5" gives 65, while "24:00" is refused because the hour stops at 23.
base::Result<int> ParseClockMinutes(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || trimmed.find(':', colon + 1) != std::string_view::npos) {
    return base::Error::New("want HH:MM");
  }
  base::Result<int> hour = ParseScoutSmallInt(trimmed.substr(0, colon));
  if (!hour.ok() || *hour > 23) return base::Error::New("invalid hour");
  base::Result<int> minute = ParseScoutSmallInt(trimmed.substr(colon + 1));
  if (!minute.ok() || *minute > 59) return base::Error::New("invalid minute");
  return *hour * 60 + *minute;
}

// A zone or clock text that cannot be read counts as outside the schedule, with the cause as the
// reason, so a broken window never lets a task through.
ScoutScheduleCheck ScoutAutomationInSchedule(int64_t unix_nanos, const ScoutAutomationPolicy& policy) {
  const ScoutScheduleWindow& w = policy.schedule_window;
  base::Result<const date::time_zone*> zone = LocateScoutZone(w.timezone);
  if (!zone.ok()) return {false, "invalid schedule timezone: " + zone.error().Message()};
  base::Result<int> start = ParseClockMinutes(w.start);
  if (!start.ok()) return {false, "invalid schedule start: " + start.error().Message()};
  base::Result<int> end = ParseClockMinutes(w.end);
  if (!end.ok()) return {false, "invalid schedule end: " + end.error().Message()};
  // Equal ends mean the whole day. Without this test the wrap-around branch below would give the
  // same answer, but only by way of two conditions that together cover every minute.
  if (*start == *end) return {true, ""};
  // Floor rounds toward the past, also before 1970: -1 nanosecond becomes second -1, where a plain
  // duration_cast would give 0.
  const auto sys = date::sys_seconds{std::chrono::seconds{date::floor<std::chrono::seconds>(
      std::chrono::nanoseconds{unix_nanos})}};
  const date::local_seconds local = (*zone)->to_local(sys);
  const date::local_days day = date::floor<date::days>(local);
  const int m = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(local - day).count());
  // The start is inside and the end is outside. With 01:00-06:00, minute 60 passes and minute 360
  // does not. A window such as 22:00-06:00 crosses midnight (1320 > 360), so either side is
  // enough: 23:00 (1380) and 05:00 (300) pass, 12:00 (720) does not.
  const bool inside = *start < *end ? (*start <= m && m < *end) : (m >= *start || m < *end);
  if (inside) return {true, ""};
  return {false, "outside schedule window " + w.start + "-" + w.end + " " + w.timezone};
}

// The day is the one the zone's calendar shows at that instant. For instant 0 in Asia/Seoul it is
// 09:00 on 1 January 1970, so the day starts at -32400 seconds.
base::Result<std::pair<int64_t, int64_t>> ScoutLocalDayBounds(int64_t unix_nanos, std::string_view zone_name) {
  const date::time_zone* zone = VELMAR_TRY(LocateScoutZone(zone_name));
  const auto sys = date::floor<std::chrono::seconds>(date::sys_time<std::chrono::nanoseconds>{
      std::chrono::nanoseconds{unix_nanos}});
  const date::local_days day = date::floor<date::days>(zone->to_local(sys));
  // A clock change can make local midnight occur twice or not at all, and to_sys without a choice
  // throws in both cases. With earliest, the first of two midnights is taken, or the moment of the
  // change when midnight is skipped.
  const date::sys_seconds midnight = zone->to_sys(date::local_seconds{day}, date::choose::earliest);
  const int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(midnight.time_since_epoch()).count();
  return std::pair<int64_t, int64_t>{start, start + std::chrono::nanoseconds(std::chrono::hours(24)).count()};
}

// The key names must match those DecodeScoutAutomationPolicy compares against, because it passes
// over a name it does not know without an error.
std::string ScoutAutomationPolicyJson(const ScoutAutomationPolicy& p) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("enabled").Bool(p.enabled);
  w.Key("schedule_window").BeginObject();
  w.Key("timezone").String(p.schedule_window.timezone);
  w.Key("start").String(p.schedule_window.start);
  w.Key("end").String(p.schedule_window.end);
  w.EndObject();
  w.Key("daily_task_limit").Int(p.daily_task_limit);
  w.Key("daily_issue_limit").Int(p.daily_issue_limit);
  if (p.provider_limits && !p.provider_limits->empty()) {
    w.Key("provider_limits").BeginObject();
    for (const auto& [key, value] : *p.provider_limits) w.Key(key).Int(value);
    w.EndObject();
  }
  w.Key("daily_cost_budget_usd").Double(p.daily_cost_budget_usd);
  w.Key("daily_token_budget").Int(p.daily_token_budget);
  w.Key("task_timeout_seconds").Int(p.task_timeout_seconds);
  w.Key("topic_cooldown_hours").Int(p.topic_cooldown_hours);
  w.Key("max_consecutive_empty_runs").Int(p.max_consecutive_empty_runs);
  w.Key("kill_switch").Bool(p.kill_switch);
  w.Key("source").String(p.source);
  w.EndObject();
  return w.Take();
}

// Fields missing from the text keep the struct's initial values; defaults are filled in by
// normalisation, not here. Unknown keys are ignored, and the first field of a wrong type ends the
// decoding, so a half-read policy is never returned.
base::Result<ScoutAutomationPolicy> DecodeScoutAutomationPolicy(std::string_view json_text) {
  base::Json doc = VELMAR_TRY(base::ParseJsonText(json_text));
  ScoutAutomationPolicy p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) return base::Error::New("json: policy must be an object");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const base::Json& v = *it;
    base::Error err;
    if (key == "enabled") {
      err = DecodeScoutPolicyBool(v, key, &p.enabled);
    } else if (key == "kill_switch") {
      err = DecodeScoutPolicyBool(v, key, &p.kill_switch);
    } else if (key == "source") {
      err = DecodeScoutPolicyText(v, key, &p.source);
    } else if (key == "daily_task_limit") {
      err = DecodeScoutPolicyInt(v, key, &p.daily_task_limit);
    } else if (key == "daily_issue_limit") {
      err = DecodeScoutPolicyInt(v, key, &p.daily_issue_limit);
    } else if (key == "daily_token_budget") {
      err = DecodeScoutPolicyInt(v, key, &p.daily_token_budget);
    } else if (key == "task_timeout_seconds") {
      err = DecodeScoutPolicyInt(v, key, &p.task_timeout_seconds);
    } else if (key == "topic_cooldown_hours") {
      err = DecodeScoutPolicyInt(v, key, &p.topic_cooldown_hours);
    } else if (key == "max_consecutive_empty_runs") {
      err = DecodeScoutPolicyInt(v, key, &p.max_consecutive_empty_runs);
    } else if (key == "daily_cost_budget_usd") {
      if (!v.is_null() && !v.is_number()) {
        err = ScoutPolicyFieldType(key, "a number");
      } else if (v.is_number()) {
        p.daily_cost_budget_usd = v.get<double>();
      }
    } else if (key == "schedule_window") {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        err = ScoutPolicyFieldType(key, "an object");
      } else {
        // The loop stops at the first error, so a later good field cannot overwrite err and hide
        // it.
        for (auto w = v.begin(); w != v.end() && !err; ++w) {
          if (w.key() == "timezone") err = DecodeScoutPolicyText(*w, "schedule_window.timezone", &p.schedule_window.timezone);
          if (w.key() == "start") err = DecodeScoutPolicyText(*w, "schedule_window.start", &p.schedule_window.start);
          if (w.key() == "end") err = DecodeScoutPolicyText(*w, "schedule_window.end", &p.schedule_window.end);
        }
      }
    } else if (key == "provider_limits") {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        err = ScoutPolicyFieldType(key, "an object");
      } else {
        std::map<std::string, int64_t> limits;
        for (auto l = v.begin(); l != v.end() && !err; ++l) {
          int64_t value = 0;
          err = DecodeScoutPolicyInt(*l, "provider_limits." + l.key(), &value);
          // value starts at 0 for each provider, so a null limit is stored as 0 and the provider
          // keeps its entry.
          limits[l.key()] = value;
        }
        // Assigned even when the object had no entries, which keeps "no limits given" distinct
        // from "an empty set of limits" for normalisation.
        p.provider_limits = std::move(limits);
      }
    }
    if (err) return err;
  }
  return p;
}

LoadedScoutAutomationPolicy LoadScoutAutomationPolicy(const base::Context& ctx, const TaskServices& deps) {
  LoadedScoutAutomationPolicy out;
  // Set before anything can fail, so each early return below carries the closed policy and needs
  // to add only its message.
  out.policy = DefaultScoutAutomationPolicy();
  if (deps.scout_automation_policies == nullptr) {
    out.message = "Scout automation is fail-closed because the policy store is unavailable.";
    return out;
  }
  base::Result<store::ScoutAutomationPolicyRecord> row =
      deps.scout_automation_policies->Get(ctx, deps.CurrentWorkspaceID());
  if (!row.ok()) {
    // Having no row is the ordinary state of a workspace that never stored a policy, so it gets
    // its own message instead of a load failure.
    if (row.error().Is(store::kErrNoRows)) {
      out.message = "Scout automation is fail-closed by default; use dry-run before enabling any automatic start path.";
    } else {
      out.message = "Scout automation is fail-closed because the stored policy could not be loaded: " +
                    row.error().Message();
    }
    return out;
  }
  base::Result<ScoutAutomationPolicy> decoded = DecodeScoutAutomationPolicy(row->policy_json);
  if (!decoded.ok()) {
    out.message = "Scout automation is fail-closed because the stored policy is invalid JSON: " +
                  decoded.error().Message();
    return out;
  }
  // Validation must see the filled policy: a stored text without a schedule window would otherwise
  // fail on the blank timezone.
  ScoutAutomationPolicy normalized = NormalizeScoutAutomationPolicy(std::move(*decoded));
  if (std::string problem = ValidateScoutAutomationPolicy(normalized); !problem.empty()) {
    out.message = "Scout automation is fail-closed because the stored policy is invalid: " + problem;
    return out;
  }
  out.policy = std::move(normalized);
  out.updated_at = row->updated_at;
  out.message = "Scout automation policy loaded from durable store. This status endpoint does not start workers.";
  return out;
}

// Lays the fields present in the update over the base and leaves the others as they were. A bad
// zone or a negative limit comes through unchanged, so the result needs
// ValidateScoutAutomationPolicy before it is relied on.
ScoutAutomationPolicy ApplyScoutAutomationPolicyUpdate(const ScoutAutomationPolicyUpdate& u,
                                                       ScoutAutomationPolicy base_policy) {
  ScoutAutomationPolicy p = NormalizeScoutAutomationPolicy(std::move(base_policy));
  if (u.enabled) p.enabled = *u.enabled;
  if (u.timezone) p.schedule_window.timezone = std::string(base::TrimSpace(*u.timezone));
  if (u.start) p.schedule_window.start = std::string(base::TrimSpace(*u.start));
  if (u.end) p.schedule_window.end = std::string(base::TrimSpace(*u.end));
  if (u.daily_task_limit) p.daily_task_limit = *u.daily_task_limit;
  if (u.daily_issue_limit) p.daily_issue_limit = *u.daily_issue_limit;
  if (u.provider_limits) p.provider_limits = CloneProviderLimits(*u.provider_limits);
  if (u.daily_cost_budget_usd) p.daily_cost_budget_usd = *u.daily_cost_budget_usd;
  if (u.daily_token_budget) p.daily_token_budget = *u.daily_token_budget;
  if (u.task_timeout_seconds) p.task_timeout_seconds = *u.task_timeout_seconds;
  if (u.topic_cooldown_hours) p.topic_cooldown_hours = *u.topic_cooldown_hours;
  if (u.max_consecutive_empty_runs) p.max_consecutive_empty_runs = *u.max_consecutive_empty_runs;
  if (u.kill_switch) p.kill_switch = *u.kill_switch;
  // A policy that has been changed must not go on calling itself the default. Any other existing
  // source is kept when the update names none.
  if (u.source && !base::TrimSpace(*u.source).empty()) {
    p.source = std::string(base::TrimSpace(*u.source));
  } else if (p.source == kScoutPolicySourceDefault) {
    p.source = "stored_policy";
  }
  // The second pass fills what the update blanked or zeroed: an empty timezone becomes Asia/Seoul
  // again.
  return NormalizeScoutAutomationPolicy(std::move(p));
}

// Zero is treated like an absent time, so an unset stamp gives an empty string and not a date in
// 1970.
std::string FormatOptionalTime(const std::optional<int64_t>& unix_nanos) {
  if (!unix_nanos || *unix_nanos == 0) return {};
  return base::FormatRFC3339Nano(*unix_nanos);
}

}  // namespace velmar::server::tasks
