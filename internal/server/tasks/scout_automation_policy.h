// The scout automation policy of a workspace: whether queued scout tasks
// would be started without a person asking, inside which daily window and
// under which limits. Loading fails closed: any problem gives the default
// policy, which is disabled with the kill switch on. Nothing here starts a
// task; the only write is the policy row (scout_automation_routes.cpp).
//
// Thread safety: plain values and functions; any thread. Time zones come
// from the system zone database (never from TZ, which would race).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmar::server::tasks {

struct TaskServices;

inline constexpr const char* kScoutPolicySourceDefault = "default_fail_closed";

struct ScoutScheduleWindow {
  std::string timezone{};
  std::string start{};  // "HH:MM"
  std::string end{};
};

struct ScoutAutomationPolicy {
  bool enabled = false;
  ScoutScheduleWindow schedule_window{};
  int64_t daily_task_limit = 0;
  int64_t daily_issue_limit = 0;
  // Absent reads as the defaults; present and empty is kept (and left out
  // of the JSON, so the next load shows the defaults again).
  std::optional<std::map<std::string, int64_t>> provider_limits{};
  double daily_cost_budget_usd = 0;
  int64_t daily_token_budget = 0;
  int64_t task_timeout_seconds = 0;
  int64_t topic_cooldown_hours = 0;
  int64_t max_consecutive_empty_runs = 0;
  bool kill_switch = false;
  std::string source{};
};

// Disabled, kill switch on, 01:00-06:00 Asia/Seoul, two tasks and two issues
// a day, one run each for gemini-cli and omlx.
ScoutAutomationPolicy DefaultScoutAutomationPolicy();
// Blank window texts and zero limits take the defaults; provider keys are
// normalised; a blank source becomes "request_override".
ScoutAutomationPolicy NormalizeScoutAutomationPolicy(ScoutAutomationPolicy policy);
// A copy with normalised keys (a key that normalises to nothing is kept
// trimmed).
std::map<std::string, int64_t> CloneProviderLimits(const std::map<std::string, int64_t>& limits);
// The first problem, or an empty text.
std::string ValidateScoutAutomationPolicy(const ScoutAutomationPolicy& policy);

// "H:M" with one or more digits each, at most 23:59; the minutes of the day.
base::Result<int> ParseClockMinutes(std::string_view text);

// Whether the instant lies inside the policy's window, in the policy's zone;
// a window whose start is after its end runs across midnight and one whose
// start equals its end is always open. Outside or unusable: why.
struct ScoutScheduleCheck {
  bool inside = false;
  std::string message{};
};
ScoutScheduleCheck ScoutAutomationInSchedule(int64_t unix_nanos, const ScoutAutomationPolicy& policy);

// The instant's local day in the zone: [local midnight, +24 h), Unix nanos.
base::Result<std::pair<int64_t, int64_t>> ScoutLocalDayBounds(int64_t unix_nanos, std::string_view zone);

// The policy's JSON (keys in the stored order).
std::string ScoutAutomationPolicyJson(const ScoutAutomationPolicy& policy);
// A stored or requested policy document; fields left out keep their zero
// values. Unknown keys are ignored; a wrong type is an error.
base::Result<ScoutAutomationPolicy> DecodeScoutAutomationPolicy(std::string_view json_text);

// The effective policy, the stored row's update time (none when no stored
// policy was loaded) and the status message.
struct LoadedScoutAutomationPolicy {
  ScoutAutomationPolicy policy{};
  std::optional<int64_t> updated_at{};
  std::string message{};
};
LoadedScoutAutomationPolicy LoadScoutAutomationPolicy(const base::Context& ctx, const TaskServices& deps);

// A policy update: every field optional, absent means unchanged.
struct ScoutAutomationPolicyUpdate {
  std::optional<bool> enabled{};
  std::optional<std::string> timezone{};
  std::optional<std::string> start{};
  std::optional<std::string> end{};
  std::optional<int64_t> daily_task_limit{};
  std::optional<int64_t> daily_issue_limit{};
  std::optional<std::map<std::string, int64_t>> provider_limits{};  // replaces the whole map
  std::optional<double> daily_cost_budget_usd{};
  std::optional<int64_t> daily_token_budget{};
  std::optional<int64_t> task_timeout_seconds{};
  std::optional<int64_t> topic_cooldown_hours{};
  std::optional<int64_t> max_consecutive_empty_runs{};
  std::optional<bool> kill_switch{};
  std::optional<std::string> source{};
  std::string updated_by{};
};
ScoutAutomationPolicy ApplyScoutAutomationPolicyUpdate(const ScoutAutomationPolicyUpdate& update,
                                                       ScoutAutomationPolicy base);

// RFC 3339 in UTC, or an empty text for none or the zero time.
std::string FormatOptionalTime(const std::optional<int64_t>& unix_nanos);

}  // namespace velmar::server::tasks
