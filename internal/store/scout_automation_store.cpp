/*
 * Moves scout automation decisions and policies between their structs and two tables, through the
 * shared Store. A decision enters by Create, which trims and checks the input, fills defaults,
 * inserts one row and reads it back through Get. Get and List select the same columns and decode
 * them with the same scanner, so a decision has one shape whichever way it is fetched. Policies
 * skip the read-back: Upsert replaces the workspace's row in one statement and returns the record
 * it wrote.
 */
#include "store/scout_automation_store.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"
#include "store/record_helpers.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// The order is shared by the INSERT, both SELECTs and the scanner. A new column also needs a scan
// target at the same position, a fifteenth placeholder and a matching argument in Create.
constexpr const char* kDecisionColumns =
    "id, workspace_id, task_id, topic, provider, runner_agent_id, decision, reasons_json, guards_json, "
    "metrics_json, policy_json, source, checked_at, created_at";

Result<ScoutAutomationDecision> ScanScoutAutomationDecision(const Row& row) {
  ScoutAutomationDecision d;
  // Targets are matched to columns by position, so the eighth, reasons_json, lands in reasons.
  // Swapping two text targets would still compile and silently mix up the fields.
  VELMAR_RETURN_IF_ERROR(row.Scan(&d.id, &d.workspace_id, &d.task_id, &d.topic, &d.provider, &d.runner_agent_id, &d.decision,
                        &d.reasons, &d.guards, &d.metrics, &d.policy, &d.source, &d.checked_at, &d.created_at));
  return d;
}

// Empty text takes the fallback; other text must be JSON and is kept as
// written.
Result<std::string> NormalizeDecisionJSON(const std::string& raw, const char* fallback) {
  // Only a zero-length text counts as empty; a single space goes on to the JSON check. The
  // fallback itself is not checked, so it has to be valid JSON already.
  if (raw.empty()) return std::string(fallback);
  if (!base::IsValidJson(raw)) return Error::New("invalid JSON");
  return raw;
}

}  // namespace

// The match is exact and case-sensitive: "started" passes, "Started" and " started" do not. Create
// therefore trims before it asks.
bool ValidScoutAutomationDecision(std::string_view d) {
  static constexpr std::string_view kDecisions[] = {"started", "skipped", "blocked", "failed", "completed", "would_run"};
  return std::find(std::begin(kDecisions), std::end(kDecisions), d) != std::end(kDecisions);
}

std::string ScoutAutomationDecisionJson(const ScoutAutomationDecision& d) {
  using namespace detail;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(d.id);
  w.Key("workspace_id").String(d.workspace_id);
  AppendOptionalText(w, "task_id", d.task_id);
  AppendOptionalText(w, "topic", d.topic);
  AppendOptionalText(w, "provider", d.provider);
  AppendOptionalText(w, "runner_agent_id", d.runner_agent_id);
  w.Key("decision").String(d.decision);
  // These four hold JSON text and go in as values, not as quoted strings. Stored spacing is not
  // preserved here: {"n": 1.0} comes out as {"n":1.0}.
  AppendOptionalRawJson(w, "reasons", d.reasons);
  AppendOptionalRawJson(w, "guards", d.guards);
  AppendOptionalRawJson(w, "metrics", d.metrics);
  AppendOptionalRawJson(w, "policy", d.policy);
  AppendOptionalText(w, "source", d.source);
  // Both times are Unix nanoseconds, so 1234 is written as 1970-01-01T00:00:00.000001234Z.
  AppendTime(w, "checked_at", d.checked_at);
  AppendTime(w, "created_at", d.created_at);
  w.EndObject();
  return w.Take();
}

Result<ScoutAutomationDecision> ScoutAutomationDecisionStore::Create(const Context& ctx,
                                                                     ScoutAutomationDecisionCreateOptions o) {
  // Trimming comes first so that a blank workspace or decision fails the emptiness checks below.
  // The id and the four JSON texts are left as given.
  for (std::string* f : {&o.workspace_id, &o.task_id, &o.topic, &o.provider, &o.runner_agent_id, &o.decision,
                         &o.source}) {
    *f = detail::TrimSpace(*f);
  }
  if (o.workspace_id.empty()) return RequiredError("scout automation decision", "workspace_id");
  if (o.decision.empty()) return Error::Of(kErrInvalidInput, "store: scout automation decision required");
  if (!ValidScoutAutomationDecision(o.decision)) {
    return Error::Of(kErrInvalidInput, "store: invalid scout automation decision " + base::Quote(o.decision));
  }
  if (o.id.empty()) o.id = NewPrefixedID(kScoutAutomationDecisionIDPrefix);
  if (o.source.empty()) o.source = "dry_run";
  // One clock reading serves both times, so a defaulted checked_at equals created_at exactly. The
  // caller cannot choose created_at.
  const int64_t now = base::NowUnixNanos();
  if (o.checked_at == 0) o.checked_at = now;
  // Each entry points into the options, so the loop writes the normalized text back where the
  // INSERT picks it up. The fallback fixes only the default's shape: an array given for metrics is
  // accepted.
  struct Field {
    std::string* value;
    const char* fallback;
    const char* name;
  } fields[] = {{&o.reasons, "[]", "reasons"}, {&o.guards, "[]", "guards"},
                {&o.metrics, "{}", "metrics"}, {&o.policy, "{}", "policy"}};
  // The first invalid text ends the call before anything is inserted, and its name goes into the
  // error, as in "store: invalid scout automation decision reasons: invalid JSON".
  for (const Field& f : fields) {
    auto normalized = VELMAR_TRY_WRAP(NormalizeDecisionJSON(*f.value, f.fallback),
                                      std::string("store: invalid scout automation decision ") + f.name);
    *f.value = std::move(normalized);
  }
  VELMAR_TRY_WRAP(s_.Exec(ctx,
                          std::string("INSERT INTO scout_automation_decisions (") + kDecisionColumns +
                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          o.id, o.workspace_id, o.task_id, o.topic, o.provider, o.runner_agent_id, o.decision,
                          o.reasons, o.guards, o.metrics, o.policy, o.source, o.checked_at, now),
                  "store: create scout automation decision");
  // The read is a separate statement after the insert, so an error from it does not undo the new
  // row.
  return Get(ctx, o.workspace_id, o.id);
}

Result<ScoutAutomationDecision> ScoutAutomationDecisionStore::Get(const Context& ctx, const std::string& workspace_id,
                                                                  const std::string& id) {
  // The trim only detects blank arguments; the query binds them untouched, so " /ws " does not
  // find a row stored under "/ws".
  if (detail::TrimSpace(workspace_id).empty()) return RequiredError("scout automation decision", "workspace_id");
  if (detail::TrimSpace(id).empty()) return RequiredError("scout automation decision", "id");
  auto row = s_.QueryRow(ctx,
                         std::string("SELECT ") + kDecisionColumns +
                             " FROM scout_automation_decisions WHERE workspace_id = ? AND id = ?",
                         workspace_id, id);
  // Tested before the general failure, which would otherwise report a missing row as a database
  // error. An id that belongs to another workspace also ends here.
  if (base::Is(row.error(), kErrNoRows)) return Error::New("store: scout automation decision not found");
  if (!row.ok()) return Error::Wrap("store: get scout automation decision", row.error());
  return VELMAR_TRY_WRAP(ScanScoutAutomationDecision(*row), "store: get scout automation decision");
}

Result<std::vector<ScoutAutomationDecision>> ScoutAutomationDecisionStore::List(
    const Context& ctx, const ScoutAutomationDecisionListOptions& o) {
  const std::string ws = detail::TrimSpace(o.workspace_id);
  if (ws.empty()) return RequiredError("scout automation decision", "workspace_id");
  const int limit = o.limit <= 0 ? 50 : std::min(o.limit, 500);
  std::string sql = std::string("SELECT ") + kDecisionColumns + " FROM scout_automation_decisions WHERE workspace_id = ?";
  std::vector<Param> args{Param(ws)};
  // Only these fixed conditions join the SQL text, while the values travel as parameters. With
  // just decision "blocked" set, the query gains " AND decision = ?" and the arguments become
  // "/ws", "blocked" and the limit.
  const std::pair<const char*, std::string> filters[] = {
      {" AND task_id = ?", detail::TrimSpace(o.task_id)},
      {" AND decision = ?", detail::TrimSpace(o.decision)},
      {" AND source = ?", detail::TrimSpace(o.source)},
  };
  for (const auto& [condition, value] : filters) {
    // A blank filter means no restriction, so rows whose task_id is empty cannot be asked for on
    // their own.
    if (value.empty()) continue;
    sql += condition;
    args.emplace_back(value);
  }
  // The limit's placeholder comes last, so its argument must be appended after the filters. Rows
  // with equal created_at have no fixed order among themselves.
  sql += " ORDER BY created_at DESC LIMIT ?";
  args.emplace_back(limit);
  auto rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, sql, args), "store: list scout automation decisions");
  std::vector<ScoutAutomationDecision> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    // One row that cannot be decoded fails the whole listing; no partial result is returned.
    auto d = VELMAR_TRY_WRAP(ScanScoutAutomationDecision(row), "store: scan scout automation decision");
    out.push_back(std::move(d));
  }
  return out;
}

Result<ScoutAutomationPolicyRecord> ScoutAutomationPolicyStore::Get(const Context& ctx,
                                                                    const std::string& workspace_id) {
  // Unlike the decision store, nothing is trimmed here: the workspace must match the stored text
  // exactly.
  if (workspace_id.empty()) return RequiredError("scout automation policy", "workspace_id");
  auto row = s_.QueryRow(ctx,
                         "SELECT workspace_id, policy_json, updated_at, updated_by FROM scout_automation_policies "
                         "WHERE workspace_id = ?",
                         workspace_id);
  // "No policy stored yet" is the bare no-row condition, not a store error.
  if (base::Is(row.error(), kErrNoRows)) return row.error();
  if (!row.ok()) return Error::Wrap("store: get scout automation policy", row.error());
  ScoutAutomationPolicyRecord rec;
  VELMAR_RETURN_IF_ERROR_WRAP(row->Scan(&rec.workspace_id, &rec.policy_json, &rec.updated_at, &rec.updated_by),
                              "store: get scout automation policy");
  return rec;
}

Result<ScoutAutomationPolicyRecord> ScoutAutomationPolicyStore::Upsert(const Context& ctx,
                                                                       ScoutAutomationPolicyRecord rec) {
  if (rec.workspace_id.empty()) return RequiredError("scout automation policy", "workspace_id");
  if (rec.policy_json.empty()) return RequiredError("scout automation policy", "policy_json");
  // Replaces whatever time the caller put in the record, so the stored and the returned time
  // agree.
  rec.updated_at = base::NowUnixNanos();
  // ON CONFLICT needs a unique constraint on workspace_id. Insert and replace are one statement,
  // so concurrent writers still leave a single row, without a read beforehand.
  VELMAR_TRY_WRAP(s_.Exec(ctx,
                          "INSERT INTO scout_automation_policies (workspace_id, policy_json, updated_at, updated_by) "
                          "VALUES (?, ?, ?, ?) ON CONFLICT (workspace_id) DO UPDATE SET "
                          "policy_json = EXCLUDED.policy_json, updated_at = EXCLUDED.updated_at, "
                          "updated_by = EXCLUDED.updated_by",
                          rec.workspace_id, rec.policy_json, rec.updated_at, rec.updated_by),
                  "store: upsert scout automation policy");
  return rec;
}

}  // namespace velmar::store
