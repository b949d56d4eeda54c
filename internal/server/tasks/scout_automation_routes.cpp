/*
 * Serves the HTTP side of scout automation: showing and changing the policy, trying it out in dry
 * runs and listing recorded decisions. A body is parsed into a JSON object, read field by field
 * with strict types, and passed to the policy or guard functions, whose result goes back as JSON
 * text. The table at the end binds each handler to its access scope, body limit and required
 * stores. Handlers use a store pointer unchecked only where the table lists that store, so the two
 * must change together.
 */
#include "server/tasks/scout_automation_routes.h"

#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "server/core/http_replies.h"
#include "server/tasks/scout_automation_guards.h"
#include "server/tasks/scout_automation_policy.h"

namespace velmar::server::tasks {

namespace {

// 1 MiB, set on the three routes that read a body.
constexpr size_t kScoutAutomationBodyLimit = 1 << 20;
// Syntax errors and wrong field types share this text, so the reply does not tell them apart.
constexpr const char* kScoutInvalidJSON = "invalid JSON";

// Strict typed reads of a decoded body: a wrong type makes the whole body
// invalid, as a typed decoder would refuse it.
struct ScoutBodyReader {
  // Borrowed, not copied: the parsed body must outlive the reader and any pointer Find returns.
  const base::Json& object;
  // Goes false on the first bad field and is never set back. Later reads still run, so callers
  // test it once after the last read and must drop the outputs if it is false.
  bool ok = true;

  // A missing key and an explicit null look the same. In a policy update, {"enabled":null}
  // therefore leaves the flag unchanged.
  const base::Json* Find(const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // The target may be a plain or an optional string. It is not touched when the key is missing, so
  // its initial value serves as the default.
  template <typename T>
  void Text(const char* key, T* out) {
    if (const base::Json* v = Find(key)) {
      if (!v->is_string()) {
        ok = false;
        return;
      }
      *out = v->get<std::string>();
    }
  }
  template <typename T>
  void Integer(const char* key, T* out) {
    if (const base::Json* v = Find(key)) {
      // Unsigned numbers also count as integers, so the upper bound needs its own test:
      // 9223372036854775808 would otherwise be converted to a negative value. Fractions such as
      // 1.5 fail the first test.
      if (!v->is_number_integer() ||
          (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        ok = false;
        return;
      }
      *out = v->get<int64_t>();
    }
  }
  template <typename T>
  void Boolean(const char* key, T* out) {
    if (const base::Json* v = Find(key)) {
      if (!v->is_boolean()) {
        ok = false;
        return;
      }
      *out = v->get<bool>();
    }
  }
  // Whole numbers are accepted too, so a budget of 5 reads as 5.0.
  void Number(const char* key, std::optional<double>* out) {
    if (const base::Json* v = Find(key)) {
      if (!v->is_number()) {
        ok = false;
        return;
      }
      *out = v->get<double>();
    }
  }
  void TextList(const char* key, std::vector<std::string>* out) {
    if (const base::Json* v = Find(key)) {
      if (!v->is_array()) {
        ok = false;
        return;
      }
      // Entries are appended as they are checked, so a bad one leaves a partial list behind; ok
      // being false tells the caller to discard it.
      for (const base::Json& e : *v) {
        if (!e.is_string()) {
          ok = false;
          return;
        }
        out->push_back(e.get<std::string>());
      }
    }
  }
  void Limits(const char* key, std::optional<std::map<std::string, int64_t>>* out) {
    if (const base::Json* v = Find(key)) {
      if (!v->is_object()) {
        ok = false;
        return;
      }
      // Filled aside and moved out only when every entry is good. An empty object gives a present
      // but empty map, which is not the same as absent. A null entry is refused, unlike a null
      // field.
      std::map<std::string, int64_t> limits;
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX})) {
          ok = false;
          return;
        }
        limits[it.key()] = it->get<int64_t>();
      }
      *out = std::move(limits);
    }
  }
};

// The body as an object; an empty body counts as invalid unless allowed.
std::optional<base::Json> ScoutAutomationBody(const httpserver::Request& req, bool empty_allowed) {
  // Whitespace alone counts as empty. The test comes before decoding so that routes which need
  // fields can refuse a blank body.
  if (base::TrimSpace(req.Body()).empty() && !empty_allowed) return std::nullopt;
  base::Result<base::Json> body = DecodeJSONObjectBody(req);
  if (!body.ok()) return std::nullopt;
  return std::move(*body);
}

// Checks types only. Ranges are judged after the update has been merged, by
// ValidateScoutAutomationPolicy.
std::optional<ScoutAutomationPolicyUpdate> DecodeScoutPolicyUpdate(const base::Json& body) {
  ScoutBodyReader r{body};
  ScoutAutomationPolicyUpdate u;
  r.Boolean("enabled", &u.enabled);
  if (const base::Json* window = r.Find("schedule_window")) {
    if (!window->is_object()) return std::nullopt;
    // The nested reader has its own ok flag, which r does not see, so it has to be tested
    // separately. Each window field is optional: sending only "start" keeps the stored zone and
    // end.
    ScoutBodyReader w{*window};
    w.Text("timezone", &u.timezone);
    w.Text("start", &u.start);
    w.Text("end", &u.end);
    if (!w.ok) return std::nullopt;
  }
  r.Integer("daily_task_limit", &u.daily_task_limit);
  r.Integer("daily_issue_limit", &u.daily_issue_limit);
  r.Limits("provider_limits", &u.provider_limits);
  r.Number("daily_cost_budget_usd", &u.daily_cost_budget_usd);
  r.Integer("daily_token_budget", &u.daily_token_budget);
  r.Integer("task_timeout_seconds", &u.task_timeout_seconds);
  r.Integer("topic_cooldown_hours", &u.topic_cooldown_hours);
  r.Integer("max_consecutive_empty_runs", &u.max_consecutive_empty_runs);
  r.Boolean("kill_switch", &u.kill_switch);
  r.Text("source", &u.source);
  r.Text("updated_by", &u.updated_by);
  if (!r.ok) return std::nullopt;
  return u;
}

std::optional<ScoutAutomationDryRunRequest> DecodeScoutDryRunRequest(const base::Json& body) {
  ScoutBodyReader r{body};
  ScoutAutomationDryRunRequest q;
  r.Text("task_id", &q.task_id);
  r.Text("topic", &q.topic);
  r.Text("provider", &q.provider);
  r.Text("runner_agent_id", &q.runner_agent_id);
  r.Text("mode", &q.mode);
  r.TextList("lock_keys", &q.lock_keys);
  r.TextList("resource_keys", &q.resource_keys);
  r.TextList("write_scope", &q.write_scope);
  r.Text("now", &q.now);
  r.Boolean("record", &q.record);
  r.Text("source", &q.source);
  if (!r.ok) return std::nullopt;
  if (const base::Json* policy = r.Find("policy")) {
    // The decoder takes text, so the parsed value is written out again and meets the same rules as
    // a stored document. This is a whole policy, not an update: fields left out are zero, not
    // unchanged.
    base::Result<ScoutAutomationPolicy> decoded = DecodeScoutAutomationPolicy(base::Dump(*policy));
    if (!decoded.ok()) return std::nullopt;
    q.policy = std::move(*decoded);
  }
  return q;
}

std::string ScoutStatusJson(const ScoutAutomationPolicy& policy, const std::optional<int64_t>& updated_at,
                            const std::string& message) {
  base::JsonWriter w;
  w.BeginObject();
  // Inserted raw because it is already JSON; String would turn it into a quoted text.
  w.Key("policy").Raw(ScoutAutomationPolicyJson(policy));
  w.Key("checked_at").String(base::FormatRFC3339Nano(base::NowUnixNanos()));
  // The key is left out altogether when no stored policy was loaded or its time is the zero time.
  if (std::string updated = FormatOptionalTime(updated_at); !updated.empty()) w.Key("updated_at").String(updated);
  w.Key("message").String(message);
  w.EndObject();
  return w.Take();
}

// The list limit: 50 when absent, empty or 0; a whole number otherwise.
std::optional<int> ScoutDecisionListLimit(const std::string& raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return 50;
  // std::from_chars does not accept a leading plus. "+5" reads as 5, and a lone "+" leaves an
  // empty text that is refused below.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing characters such as "10x", and a number too large for 64 bits is
  // reported through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  if (value == 0) return 50;
  // Capped before narrowing: 3000000000 becomes 2147483647 instead of wrapping.
  return static_cast<int>(std::min<int64_t>(value, std::numeric_limits<int>::max()));
}

void HandleScoutAutomationStatus(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  // Loading has no error result. On a problem it returns the disabled default, and the message in
  // the reply explains the status.
  LoadedScoutAutomationPolicy loaded = LoadScoutAutomationPolicy(req.Context(), deps);
  WriteJSONText(rw, ScoutStatusJson(loaded.policy, loaded.updated_at, loaded.message));
}

void HandlePutScoutAutomationPolicy(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<base::Json> body = ScoutAutomationBody(req, false);
  std::optional<ScoutAutomationPolicyUpdate> update;
  // A body that cannot be parsed and one with a wrong type both leave update empty, so one check
  // covers both.
  if (body) update = DecodeScoutPolicyUpdate(*body);
  if (!update) return WriteError(rw, 400, kScoutInvalidJSON);
  LoadedScoutAutomationPolicy loaded = LoadScoutAutomationPolicy(req.Context(), deps);
  // Merged onto the effective policy. When that is the default, a request that only sets enabled
  // to true still ends with the kill switch on.
  ScoutAutomationPolicy policy = ApplyScoutAutomationPolicyUpdate(*update, loaded.policy);
  // Runs on the merged result, where zero limits have already become defaults. Negative ones
  // survive the merge and are refused here, so nothing is written for them.
  if (std::string problem = ValidateScoutAutomationPolicy(policy); !problem.empty()) {
    return WriteError(rw, 400, "invalid Scout automation policy: " + problem);
  }
  store::ScoutAutomationPolicyRecord record;
  record.workspace_id = deps.CurrentWorkspaceID();
  // The complete merged policy is stored, not just the changed fields.
  record.policy_json = ScoutAutomationPolicyJson(policy);
  record.updated_by = std::string(base::TrimSpace(update->updated_by));
  base::Result<store::ScoutAutomationPolicyRecord> saved =
      deps.scout_automation_policies->Upsert(req.Context(), std::move(record));
  if (!saved.ok()) return WriteStoreError(rw, saved.error(), kStoreTextOnly);
  // The update time comes from the saved row, while the policy shown is the merged one that was
  // sent to the store.
  WriteJSONText(rw, ScoutStatusJson(policy, saved->updated_at,
                                    "Scout automation policy saved. No automatic runner is started by this "
                                    "endpoint."));
}

void HandleScoutAutomationDryRun(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<base::Json> body = ScoutAutomationBody(req, false);
  std::optional<ScoutAutomationDryRunRequest> request;
  if (body) request = DecodeScoutDryRunRequest(*body);
  if (!request) return WriteError(rw, 400, kScoutInvalidJSON);
  base::Result<ScoutAutomationDryRunResponse> response = EvaluateScoutAutomationDryRun(req.Context(), deps, *request);
  if (!response.ok()) return WriteError(rw, 400, response.error().Message());
  if (request->record) {
    // Checked here and not in the route table, because a dry run that is not recorded works
    // without this store. The evaluation comes first, so a request it refuses gets 400 even when
    // the store is missing.
    if (deps.scout_automation_decisions == nullptr) {
      return WriteError(rw, 503, "scout automation decision store unavailable");
    }
    base::Result<store::ScoutAutomationDecision> row =
        RecordScoutAutomationDecision(req.Context(), deps, request->source, *response);
    if (!row.ok()) return WriteStoreError(rw, row.error(), kStoreTextOnly);
    // Set before the reply is built, so the client can find the recorded row.
    response->decision_id = row->id;
  }
  WriteJSONText(rw, ScoutAutomationDryRunResponseJson(*response));
}

void HandleScoutAutomationScheduledDryRun(TaskServices& deps, httpserver::Request& req,
                                          httpserver::ResponseWriter& rw) {
  // An empty body is allowed because every field has a default.
  std::optional<base::Json> body = ScoutAutomationBody(req, true);
  if (!body) return WriteError(rw, 400, kScoutInvalidJSON);
  ScoutBodyReader r{*body};
  int64_t limit = 0;
  // Optional so that absent, which means 3600 seconds, differs from an explicit 0.
  std::optional<int64_t> min_interval;
  bool force = false;
  std::string now_text;
  r.Integer("limit", &limit);
  r.Integer("min_record_interval_seconds", &min_interval);
  r.Boolean("force", &force);
  r.Text("now", &now_text);
  if (!r.ok) return WriteError(rw, 400, kScoutInvalidJSON);
  // Stays 0 when the request names no time or only blanks.
  int64_t now = 0;
  if (std::string_view trimmed = base::TrimSpace(now_text); !trimmed.empty()) {
    base::Result<int64_t> parsed = base::ParseRFC3339(trimmed);
    if (!parsed.ok()) return WriteError(rw, 400, "invalid now: " + parsed.error().Message());
    now = *parsed;
  }
  if (min_interval && *min_interval < 0) {
    return WriteError(rw, 400, "min_record_interval_seconds must be >= 0");
  }
  // Seconds beyond about 292 years would overflow the nanoseconds.
  const int64_t seconds = std::min<int64_t>(min_interval.value_or(3600), int64_t{9'000'000'000});
  // The cap of 9,000,000,000 seconds is 9e18 nanoseconds, just under the signed 64-bit maximum of
  // about 9.22e18. Force gives a zero interval whatever was asked, though a negative value has
  // already been refused.
  std::chrono::nanoseconds interval =
      force ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(std::chrono::seconds(seconds));
  // Clamped while still 64 bits wide, so the cast to int cannot change the value: 5000 becomes
  // 1000, every negative becomes -1, and 0 passes through.
  const int pass_limit = static_cast<int>(std::clamp<int64_t>(limit, -1, 1000));
  base::Result<ScoutAutomationScheduledDryRunResponse> pass =
      RunScoutAutomationScheduledDryRun(req.Context(), deps, "scheduled_dry_run", pass_limit, interval, now);
  // Answers 500 where the single dry run answers 400, since the request's own fields have been
  // checked by now.
  if (!pass.ok()) return WriteError(rw, 500, pass.error().Message());
  WriteJSONText(rw, ScoutAutomationScheduledDryRunResponseJson(*pass));
}

void HandleScoutAutomationDecisions(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<int> limit = ScoutDecisionListLimit(req.QueryValue("limit"));
  if (!limit) return WriteError(rw, 400, "invalid limit");
  store::ScoutAutomationDecisionListOptions opts;
  opts.workspace_id = deps.CurrentWorkspaceID();
  // The three text filters go to the store as given; only the limit is parsed here.
  opts.task_id = req.QueryValue("task_id");
  opts.decision = req.QueryValue("decision");
  opts.source = req.QueryValue("source");
  opts.limit = *limit;
  base::Result<std::vector<store::ScoutAutomationDecision>> rows =
      deps.scout_automation_decisions->List(req.Context(), opts);
  if (!rows.ok()) return WriteStoreError(rw, rows.error(), kStoreTextOnly);
  // Joined by hand because each row is already JSON text. No rows gives "[]".
  std::string body = "[";
  for (size_t i = 0; i < rows->size(); ++i) {
    if (i > 0) body += ',';
    body += store::ScoutAutomationDecisionJson((*rows)[i]);
  }
  body += ']';
  WriteJSONText(rw, body);
}

}  // namespace

std::span<const RouteRow<TaskServices>> ScoutAutomationRoutes() {
  // Static storage keeps the returned span valid after the call. The status route lists no store
  // because loading falls back to the default policy. Both dry-run routes need the control scope,
  // as they can write decision rows.
  static constexpr RouteRow<TaskServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/agent-tasks/scout-automation/status",
       .scope = AuthScope::kObserve,
       .serve = HandleScoutAutomationStatus},

      {.method = "PUT",
       .pattern = "/v1/agent-tasks/scout-automation/policy",
       .scope = AuthScope::kControl,
       .needs = Needs(kScoutPolicyStore, "scout automation policy store unavailable"),
       .serve = HandlePutScoutAutomationPolicy,
       .max_body_bytes = kScoutAutomationBodyLimit},

      {.method = "POST",
       .pattern = "/v1/agent-tasks/scout-automation/dry-run",
       .scope = AuthScope::kControl,
       .needs = Needs(kAgentTaskStore, "agent task store unavailable"),
       .serve = HandleScoutAutomationDryRun,
       .max_body_bytes = kScoutAutomationBodyLimit},

      {.method = "POST",
       .pattern = "/v1/agent-tasks/scout-automation/scheduled-dry-run",
       .scope = AuthScope::kControl,
       .needs = {{{kAgentTaskStore, "agent task store unavailable"},
                  {kScoutDecisionStore, "scout automation decision store unavailable"}}},
       .serve = HandleScoutAutomationScheduledDryRun,
       .max_body_bytes = kScoutAutomationBodyLimit},

      {.method = "GET",
       .pattern = "/v1/agent-tasks/scout-automation/decisions",
       .scope = AuthScope::kObserve,
       .needs = Needs(kScoutDecisionStore, "scout automation decision store unavailable"),
       .serve = HandleScoutAutomationDecisions},
  };
  return kRows;
}

}  // namespace velmar::server::tasks
