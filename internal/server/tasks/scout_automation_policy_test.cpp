/*
 * Checks scout policies and the keys of a dry run as plain values, with no store or server behind
 * them. A policy is followed through defaults, normalising, validation, JSON and decoding; later
 * tests cover clock texts, the daily window and the fields derived from a request or its task. The
 * default JSON and the messages are compared as whole texts, so a change of wording, key order or
 * check order fails here. The window cases need a system zone database that knows Asia/Seoul.
 */
#include "server/tasks/scout_automation_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "server/tasks/scout_automation_guards.h"
#include "server/tasks/scout_round.h"

namespace velmar::server::tasks {
namespace {

// Unix nanoseconds, the unit the policy functions take. The result is not checked, so the literal
// must be valid RFC 3339.
int64_t At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

TEST(ScoutAutomationPolicy, DefaultsFailClosedAndZeroLimitsReadAsDefaults) {
  // The two budgets are written out as 0: unlike the task and issue limits, a zero budget is not
  // replaced by a default.
  const std::string want_default =
      R"({"enabled":false,"schedule_window":{"timezone":"Asia/Seoul","start":"01:00","end":"06:00"},)"
      R"("daily_task_limit":2,"daily_issue_limit":2,"provider_limits":{"gemini-cli":1,"omlx":1},)"
      R"("daily_cost_budget_usd":0,"daily_token_budget":0,"task_timeout_seconds":600,"topic_cooldown_hours":24,)"
      R"("max_consecutive_empty_runs":3,"kill_switch":true,"source":"default_fail_closed"})";
  EXPECT_EQ(ScoutAutomationPolicyJson(DefaultScoutAutomationPolicy()), want_default);

  ScoutAutomationPolicy zero;
  zero.schedule_window.start = "  ";
  // The first key normalises to "gemini-cli". The second has nothing left after trimming and stays
  // as an empty key, so validation can name the problem instead of the entry vanishing.
  zero.provider_limits = std::map<std::string, int64_t>{{" Gemini CLI! ", 3}, {"   ", 1}};
  ScoutAutomationPolicy n = NormalizeScoutAutomationPolicy(zero);
  EXPECT_EQ(n.schedule_window.timezone, "Asia/Seoul");
  EXPECT_EQ(n.schedule_window.start, "01:00");
  EXPECT_EQ(n.daily_task_limit, 2);
  EXPECT_EQ(n.task_timeout_seconds, 600);
  EXPECT_EQ(n.topic_cooldown_hours, 24);
  EXPECT_EQ(n.max_consecutive_empty_runs, 3);
  EXPECT_EQ(n.source, "request_override");
  EXPECT_FALSE(n.kill_switch);  // a boolean keeps what it was given
  EXPECT_EQ((*n.provider_limits), (std::map<std::string, int64_t>{{"gemini-cli", 3}, {"", 1}}));
  EXPECT_EQ(ValidateScoutAutomationPolicy(n), "provider_limits contains an empty provider");

  // Present but empty limits stay empty and leave the JSON; the stored form
  // then reads as the defaults again.
  zero.provider_limits = std::map<std::string, int64_t>{};
  const std::string stored = ScoutAutomationPolicyJson(NormalizeScoutAutomationPolicy(zero));
  EXPECT_EQ(stored.find("provider_limits"), std::string::npos) << stored;
  auto reloaded = DecodeScoutAutomationPolicy(stored);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().Message();
  // Decoding alone leaves the limits absent; normalising has to run before the dereference,
  // because it puts the two default entries in.
  EXPECT_EQ(NormalizeScoutAutomationPolicy(*reloaded).provider_limits->size(), 2u);
}

TEST(ScoutAutomationPolicy, ValidationOrderAndUpdateSource) {
  struct Case {
    const char* name;
    void (*edit)(ScoutAutomationPolicy&);
    std::string want;
  };
  // These policies go to validation without being normalised. Normalising would turn the blank
  // zone into Asia/Seoul, and the "is required" message could not be reached.
  const std::vector<Case> cases = {
      {"fine", [](ScoutAutomationPolicy&) {}, ""},
      {"blank zone", [](ScoutAutomationPolicy& p) { p.schedule_window.timezone = " "; },
       "schedule_window.timezone is required"},
      {"unknown zone", [](ScoutAutomationPolicy& p) { p.schedule_window.timezone = "Mars/Olympus"; },
       "schedule_window.timezone: unknown time zone Mars/Olympus"},
      {"hour 24", [](ScoutAutomationPolicy& p) { p.schedule_window.start = "24:00"; },
       "schedule_window.start: invalid hour"},
      {"end minute", [](ScoutAutomationPolicy& p) { p.schedule_window.end = "05:60"; },
       "schedule_window.end: invalid minute"},
      {"zone before start", [](ScoutAutomationPolicy& p) {
         // Two fields are wrong at once, and the expected message shows that the zone is checked
         // before the start.
         p.schedule_window.timezone = "Nowhere";
         p.schedule_window.start = "x";
       },
       "schedule_window.timezone: unknown time zone Nowhere"},
      {"task limit", [](ScoutAutomationPolicy& p) { p.daily_task_limit = -1; }, "daily_task_limit must be >= 0"},
      {"cost", [](ScoutAutomationPolicy& p) { p.daily_cost_budget_usd = -0.5; }, "daily_cost_budget_usd must be >= 0"},
      {"timeout", [](ScoutAutomationPolicy& p) { p.task_timeout_seconds = -3; }, "task_timeout_seconds must be >= 1"},
      {"negative provider", [](ScoutAutomationPolicy& p) { (*p.provider_limits)["omlx"] = -1; },
       "provider_limits.omlx must be >= 0"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh default policy, so an earlier edit cannot cause a later message.
    ScoutAutomationPolicy p = DefaultScoutAutomationPolicy();
    c.edit(p);
    EXPECT_EQ(ValidateScoutAutomationPolicy(p), c.want) << c.name;
  }

  ScoutAutomationPolicyUpdate first;
  // An explicit zero ends as the default of 2, because zero limits are filled in after the update
  // is applied.
  first.daily_task_limit = 0;
  first.enabled = true;
  first.start = " 07:05 ";
  ScoutAutomationPolicy updated = ApplyScoutAutomationPolicyUpdate(first, DefaultScoutAutomationPolicy());
  EXPECT_EQ(updated.source, "stored_policy");
  EXPECT_EQ(updated.daily_task_limit, 2);
  EXPECT_TRUE(updated.enabled);
  // The update does not mention the kill switch, so the default's true stays even though enabled
  // is now true. The two flags are independent.
  EXPECT_TRUE(updated.kill_switch);
  EXPECT_EQ(updated.schedule_window.start, "07:05");
  ScoutAutomationPolicyUpdate named;
  named.source = "  ops  ";
  EXPECT_EQ(ApplyScoutAutomationPolicyUpdate(named, updated).source, "ops");
  // The call above took its base by value, so updated still has its own source here and "ops" does
  // not carry over.
  EXPECT_EQ(ApplyScoutAutomationPolicyUpdate({}, updated).source, "stored_policy");
}

TEST(ScoutAutomationPolicy, ClockParsing) {
  struct Case {
    const char* text;
    // Hours times 60 plus minutes: " 7:5 " is 7 * 60 + 5 = 425, and 23:59 is 1439.
    int minutes;  // -1: error
    const char* error;
  };
  // Leading zeros and outer spaces are accepted. Anything but exactly one colon gives the format
  // message, while an empty or bad part is blamed on the hour or the minute. The twenty-digit hour
  // must be refused, not wrap round to a small number.
  const std::vector<Case> cases = {
      {"00:00", 0, ""},         {"23:59", 1439, ""},           {" 7:5 ", 425, ""},
      {"007:0005", 425, ""},    {"24:00", -1, "invalid hour"}, {"12:60", -1, "invalid minute"},
      {"1:2:3", -1, "want HH:MM"}, {"1200", -1, "want HH:MM"},  {":30", -1, "invalid hour"},
      {"12:", -1, "invalid minute"}, {"-1:00", -1, "invalid hour"}, {"12:3a", -1, "invalid minute"},
      {"99999999999999999999:00", -1, "invalid hour"},
  };
  for (const Case& c : cases) {
    base::Result<int> got = ParseClockMinutes(c.text);
    if (c.minutes >= 0) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.minutes) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
}

TEST(ScoutAutomationPolicy, WindowAcrossMidnightInThePolicysZone) {
  struct Case {
    const char* zone;
    const char* start;
    const char* end;
    const char* at;
    bool inside;
    const char* message;
  };
  // The end is exclusive. For 22:00-02:00 the limits are minutes 1320 and 120: 01:59:59 is still
  // minute 119 and inside, 02:00 is minute 120 and outside, and 21:59 is minute 1319, just before
  // the opening.
  const std::vector<Case> cases = {
      {"UTC", "22:00", "02:00", "2026-03-01T23:30:00Z", true, ""},
      {"UTC", "22:00", "02:00", "2026-03-01T01:59:59Z", true, ""},
      {"UTC", "22:00", "02:00", "2026-03-01T02:00:00Z", false, "outside schedule window 22:00-02:00 UTC"},
      {"UTC", "22:00", "02:00", "2026-03-01T21:59:00Z", false, "outside schedule window 22:00-02:00 UTC"},
      {"UTC", "05:00", "05:00", "2026-03-01T12:00:00Z", true, ""},
      {"UTC", "05:00", "05:00", "2026-03-01T05:00:00Z", true, ""},
      // 16:30 UTC is 01:30 the next day in Seoul.
      {"Asia/Seoul", "01:00", "06:00", "2026-03-01T16:30:00Z", true, ""},
      {"Asia/Seoul", "01:00", "06:00", "2026-03-01T01:30:00Z", false,
       "outside schedule window 01:00-06:00 Asia/Seoul"},
      {"Nowhere/Land", "01:00", "06:00", "2026-03-01T01:30:00Z", false,
       "invalid schedule timezone: unknown time zone Nowhere/Land"},
      {"UTC", "1:00:00", "06:00", "2026-03-01T01:30:00Z", false, "invalid schedule start: want HH:MM"},
      {"UTC", "01:00", "6:61", "2026-03-01T01:30:00Z", false, "invalid schedule end: invalid minute"},
  };
  for (const Case& c : cases) {
    ScoutAutomationPolicy p = DefaultScoutAutomationPolicy();
    // Set directly, without normalising or validating, so unusable zones and clock texts reach the
    // schedule check, which must report them itself.
    p.schedule_window = {c.zone, c.start, c.end};
    ScoutScheduleCheck got = ScoutAutomationInSchedule(At(c.at), p);
    EXPECT_EQ(got.inside, c.inside) << c.zone << " " << c.start << "-" << c.end << " at " << c.at;
    EXPECT_EQ(got.message, c.message) << c.at;
  }

  // The local day of 2026-03-01T16:30Z in Seoul starts at its midnight, 15:00Z.
  auto day = ScoutLocalDayBounds(At("2026-03-01T16:30:00Z"), "Asia/Seoul");
  // The instant falls on 2 March in Seoul although its UTC date is 1 March, so the bounds belong
  // to 2 March. Seoul is nine hours ahead, which puts its midnight at 15:00Z.
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(base::FormatRFC3339Nano(day->first), "2026-03-01T15:00:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(day->second), "2026-03-02T15:00:00Z");
}

TEST(ScoutAutomationPolicy, StoredDocumentsDecodeStrictly) {
  struct Case {
    const char* json;
    bool ok;
  };
  // A bare null reads as an empty document, but an array is refused. Numbers are not rounded or
  // taken from texts: 1.5 and "1" both fail for whole-number fields.
  const std::vector<Case> cases = {
      {R"({"enabled":true,"unknown":[1],"schedule_window":{"timezone":"UTC"}})", true},
      {R"(null)", true},
      {R"({"enabled":"yes"})", false},
      {R"({"daily_task_limit":1.5})", false},
      {R"({"provider_limits":{"omlx":"1"}})", false},
      {R"({"schedule_window":"01:00"})", false},
      {R"({"enabled":)", false},
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeScoutAutomationPolicy(c.json).ok(), c.ok) << c.json;
}

TEST(ScoutAutomationFields, KeysAndTopicFromRequestOrTask) {
  EXPECT_EQ(NormalizeAgentTaskKey("  Flaky Tests!  "), "flaky-tests");
  EXPECT_EQ(NormalizeAgentTaskKey("한국어만"), "");
  // Underscores, colons and existing hyphens are kept, even doubled, while the two spaces become
  // one hyphen.
  EXPECT_EQ(NormalizeAgentTaskKey("A__b::c--d  e"), "a__b::c--d-e");
  EXPECT_EQ(NormalizeAgentTaskKey(std::string(200, 'x')).size(), 96u);
  EXPECT_EQ(ScoutTopicLockKey("Flaky Tests!"), "scout:topic:flaky-tests");

  // Without a task or a topic there is nothing to lock, but the runner and the provider still give
  // resource keys.
  ScoutAutomationDryRunRequest bare;
  bare.runner_agent_id = " scout-1 ";
  bare.provider = "Gemini-CLI";
  ScoutAutomationFields f = DeriveScoutAutomationFields(bare, nullptr);
  EXPECT_EQ(f.resource_keys, (std::vector<std::string>{"agent:scout-1", "provider:gemini-cli"}));
  EXPECT_TRUE(f.lock_keys.empty());

  store::AgentTask task;
  task.id = "agt-1";
  task.runner_agent_id = "runner";
  task.mode = "read_only";
  // Only the key with the scout:topic: prefix yields the topic; "other" is passed over but stays
  // among the lock keys.
  task.lock_keys = {"other", "scout:topic:from-lock"};
  task.input_payload = R"({"provider":" omlx ","read_scope":[]})";
  f = DeriveScoutAutomationFields({}, &task);
  EXPECT_EQ(f.topic, "from-lock");
  EXPECT_EQ(f.provider, "omlx");
  EXPECT_EQ(f.lock_keys, task.lock_keys);
  EXPECT_EQ(f.resource_keys, (std::vector<std::string>{"agent:runner", "provider:omlx"}));

  // With no lock keys left, the topic comes from the payload. It is only trimmed, while the lock
  // key built from it is normalised.
  task.lock_keys.clear();
  task.input_payload = R"({"topic":"  Memory Leaks  "})";
  ScoutAutomationDryRunRequest keys;
  // Keys named by the request replace the derived one. They are trimmed before duplicates are
  // dropped, so " a " and "a" count as one.
  keys.lock_keys = {" a ", "", "a", "b"};
  f = DeriveScoutAutomationFields({}, &task);
  EXPECT_EQ(f.topic, "Memory Leaks");
  EXPECT_EQ(f.lock_keys, (std::vector<std::string>{"scout:topic:memory-leaks"}));
  EXPECT_EQ(DeriveScoutAutomationFields(keys, &task).lock_keys, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velmar::server::tasks
