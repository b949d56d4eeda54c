/*
 * Stores agent runs as rows of the agent_runs table, follows them from insertion through
 * heartbeats to a final status, and renders a run as JSON. An open run has a NULL completed_at;
 * Finish and RecoverOrphanedActive set it, and MarkRunning relies on it to leave ended runs alone.
 * Get and the two listings wait on the read barrier before they query, while Finish takes its
 * result from its own UPDATE. Rows are read by position, so the column lists and ScanAgentRun have
 * to change together. Queue positions are not stored: both listings compute them as their last
 * step.
 */
#include "store/agent_run_store.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// Spliced into statements as literal text, so it must stay a constant. Cancelling, orphan recovery
// and the stale listing share it, and a status added here widens all three.
constexpr const char* kActiveStatuses = "('queued', 'running', 'streaming')";

// Every column; the stale listing leaves out context_breakdown.
constexpr const char* kAllColumns =
    "id, workspace_id, agent_id, source, status, provider, model, input, output, session_id, process_id, "
    "cancel_requested, error, error_kind, input_tokens, output_tokens, context_breakdown, started_at, "
    "heartbeat_at, completed_at";
// Goes with the second Scan of ScanAgentRun. A new column belongs in both lists and both Scan
// calls, at the same position in each.
constexpr const char* kColumnsWithoutBreakdown =
    "id, workspace_id, agent_id, source, status, provider, model, input, output, session_id, process_id, "
    "cancel_requested, error, error_kind, input_tokens, output_tokens, started_at, heartbeat_at, completed_at";

// The order of the "status" sort; the statement computes the same rank.
constexpr const char* kStatusRankSql =
    "(CASE status WHEN 'queued' THEN 0 WHEN 'running' THEN 1 WHEN 'streaming' THEN 2 WHEN 'failed' THEN 3 "
    "WHEN 'cancelled' THEN 4 WHEN 'completed' THEN 5 ELSE 9 END)";

// Must give the same numbers as kStatusRankSql. List places the cursor row with this function and
// sorts with the SQL, so a difference would make pages skip or repeat runs. An unknown status
// ranks 9 and sorts last.
int StatusRank(std::string_view status) {
  if (status == "queued") return 0;
  if (status == "running") return 1;
  if (status == "streaming") return 2;
  if (status == "failed") return 3;
  if (status == "cancelled") return 4;
  if (status == "completed") return 5;
  return 9;
}

// The flag must match the column list of the query: true for kAllColumns, false for
// kColumnsWithoutBreakdown. With false, context_breakdown keeps its initial value; queue_position
// is not touched in either case.
Result<AgentRun> ScanAgentRun(const Row& row, bool with_breakdown) {
  AgentRun r;
  VELMAR_RETURN_IF_ERROR(with_breakdown
                             ? row.Scan(&r.id, &r.workspace_id, &r.agent_id, &r.source, &r.status, &r.provider,
                                        &r.model, &r.input, &r.output, &r.session_id, &r.process_id,
                                        &r.cancel_requested, &r.error, &r.error_kind, &r.input_tokens, &r.output_tokens,
                                        &r.context_breakdown, &r.started_at, &r.heartbeat_at, &r.completed_at)
                             : row.Scan(&r.id, &r.workspace_id, &r.agent_id, &r.source, &r.status, &r.provider,
                                        &r.model, &r.input, &r.output, &r.session_id, &r.process_id,
                                        &r.cancel_requested, &r.error, &r.error_kind, &r.input_tokens, &r.output_tokens,
                                        &r.started_at, &r.heartbeat_at, &r.completed_at));
  return r;
}

// Leaves the key out for an empty value, so a reader of the JSON cannot tell an empty text from
// one that was never set.
void AppendOptionalText(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

}  // namespace

std::string AgentRunJson(const AgentRun& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("workspace_id").String(r.workspace_id);
  w.Key("agent_id").String(r.agent_id);
  w.Key("source").String(r.source);
  w.Key("status").String(r.status);
  AppendOptionalText(w, "provider", r.provider);
  AppendOptionalText(w, "model", r.model);
  AppendOptionalText(w, "input", r.input);
  AppendOptionalText(w, "output", r.output);
  AppendOptionalText(w, "session_id", r.session_id);
  // Tests whether a value is present, not whether it is zero, so a stored 0 is still written.
  if (r.process_id) w.Key("process_id").Int(*r.process_id);
  w.Key("cancel_requested").Bool(r.cancel_requested);
  AppendOptionalText(w, "error", r.error);
  AppendOptionalText(w, "error_kind", r.error_kind);
  w.Key("input_tokens").Int(r.input_tokens);
  w.Key("output_tokens").Int(r.output_tokens);
  // Written as a JSON string, not as a nested object: a stored {} appears in quotes, and a client
  // has to parse it a second time.
  AppendOptionalText(w, "context_breakdown", r.context_breakdown);
  // Positions start at 1, so 0 means that none was computed.
  if (r.queue_position != 0) w.Key("queue_position").Int(r.queue_position);
  w.Key("started_at").String(base::FormatRFC3339Nano(r.started_at));
  w.Key("heartbeat_at").String(base::FormatRFC3339Nano(r.heartbeat_at));
  if (r.completed_at) w.Key("completed_at").String(base::FormatRFC3339Nano(*r.completed_at));
  w.EndObject();
  return w.Take();
}

// Returns the record as built here, without reading the row back. Columns the INSERT does not
// name, such as output and the token counts, take the table's defaults. The required ids are
// checked before anything is moved out of opts.
Result<AgentRun> AgentRunStore::Start(const Context& ctx, AgentRunStartOptions opts) {
  if (opts.workspace_id.empty()) return RequiredError("agent run", "workspace_id");
  if (opts.agent_id.empty()) return RequiredError("agent run", "agent_id");
  AgentRun r;
  r.id = NewID();
  r.workspace_id = std::move(opts.workspace_id);
  r.agent_id = std::move(opts.agent_id);
  r.source = opts.source.empty() ? "user" : std::move(opts.source);
  // A caller that wants the run to wait passes "queued"; the text is stored as given, without a
  // check against the known statuses.
  r.status = opts.status.empty() ? "running" : std::move(opts.status);
  r.provider = std::move(opts.provider);
  r.model = std::move(opts.model);
  r.input = std::move(opts.input);
  r.session_id = std::move(opts.session_id);
  r.process_id = opts.process_id;
  // One clock reading serves both fields, so a new run's heartbeat equals its start.
  r.started_at = r.heartbeat_at = base::NowUnixNanos();
  VELMAR_TRY_WRAP(s_.Exec(ctx,
                          "INSERT INTO agent_runs (id, workspace_id, agent_id, source, status, provider, model, input, "
                          "session_id, process_id, cancel_requested, error, started_at, heartbeat_at, completed_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, '', ?, ?, NULL)",
                          r.id, r.workspace_id, r.agent_id, r.source, r.status, r.provider, r.model, r.input,
                          r.session_id, r.process_id, r.started_at, r.heartbeat_at),
                  "store: start agent run");
  return r;
}

// The completed_at condition keeps a late call from reopening a run that has already ended. The
// number of rows changed is not looked at, so success does not prove that a run was updated.
Error AgentRunStore::MarkRunning(const Context& ctx, const std::string& id) {
  if (id.empty()) return RequiredError("agent run", "id");
  auto r = s_.Exec(ctx,
                   "UPDATE agent_runs SET status = 'running', heartbeat_at = ? WHERE id = ? AND completed_at IS NULL",
                   base::NowUnixNanos(), id);
  return r.ok() ? Error() : Error::Wrap("store: mark agent run running", r.error());
}

// Sets totals and does not add to them: calls with 100 and then 150 input tokens leave 150. The
// call also counts as a heartbeat, which moves the run away from the stale listing.
Error AgentRunStore::SetUsage(const Context& ctx, const std::string& id, int64_t input_tokens,
                              int64_t output_tokens) {
  if (id.empty()) return RequiredError("agent run", "id");
  auto r = s_.Exec(ctx, "UPDATE agent_runs SET input_tokens = ?, output_tokens = ?, heartbeat_at = ? WHERE id = ?",
                   input_tokens, output_tokens, base::NowUnixNanos(), id);
  return r.ok() ? Error() : Error::Wrap("store: set agent run usage", r.error());
}

// Writes every result field in one statement. The token counts in opts replace those SetUsage
// stored, so the caller has to pass the final totals again.
Result<AgentRun> AgentRunStore::Finish(const Context& ctx, const std::string& id, AgentRunFinishOptions opts) {
  if (id.empty()) return RequiredError("agent run", "id");
  if (opts.status.empty()) opts.status = "completed";
  // Stores an empty object instead of empty text, so the column always holds something a JSON
  // parser accepts when the caller gave nothing.
  if (opts.context_breakdown.empty()) opts.context_breakdown = "{}";
  const int64_t now = base::NowUnixNanos();
  // The run as stored comes back from the update itself: one round trip,
  // and no wait on the read barrier (a turn's end must not wait on it).
  auto row = s_.QueryRow(ctx,
                         std::string("UPDATE agent_runs SET status = ?, error = ?, error_kind = ?, output = ?, "
                                     "input_tokens = ?, output_tokens = ?, context_breakdown = ?, heartbeat_at = ?, "
                                     "completed_at = ? WHERE id = ? RETURNING ") +
                             kAllColumns,
                         opts.status, opts.error, opts.error_kind, opts.output, opts.input_tokens, opts.output_tokens,
                         opts.context_breakdown, now, now, id);
  // An UPDATE that matches no id returns no row. This is tested before the general error so that
  // the caller gets the plain "not found" text.
  if (base::Is(row.error(), kErrNoRows)) return Error::New("store: agent run not found");
  if (!row.ok()) return Error::Wrap("store: finish agent run", row.error());
  return VELMAR_TRY_WRAP(ScanAgentRun(*row, true), "store: get agent run");
}

// Only raises a flag: the status stays as it is, and queued runs are flagged along with running
// ones. The heartbeat is renewed too, so a run that was stale drops out of ListStaleActive until a
// later cutoff passes it.
Result<int64_t> AgentRunStore::RequestCancelActive(const Context& ctx, const std::string& workspace_id,
                                                   const std::string& agent_id) {
  if (workspace_id.empty()) return RequiredError("agent run", "workspace_id");
  if (agent_id.empty()) return RequiredError("agent run", "agent_id");
  return VELMAR_TRY_WRAP(s_.Exec(ctx,
                                 std::string("UPDATE agent_runs SET cancel_requested = 1, heartbeat_at = ? "
                                             "WHERE workspace_id = ? AND agent_id = ? AND status IN ") +
                                     kActiveStatuses,
                                 base::NowUnixNanos(), workspace_id, agent_id),
                         "store: request cancel active agent runs");
}

// Fails the active runs of all agents in the workspace, without looking at heartbeats. It must
// therefore run while none of them is being worked on, since a live run would be marked failed as
// well.
Result<int64_t> AgentRunStore::RecoverOrphanedActive(const Context& ctx, const std::string& workspace_id,
                                                     std::string reason) {
  if (workspace_id.empty()) return RequiredError("agent run", "workspace_id");
  if (reason.empty()) reason = "server restarted while run was active";
  // Heartbeat and completion share this one value. Setting completed_at closes the runs, so
  // MarkRunning no longer changes them.
  const int64_t now = base::NowUnixNanos();
  return VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              std::string("UPDATE agent_runs SET status = 'failed', error = ?, error_kind = 'orphaned', "
                          "heartbeat_at = ?, completed_at = ? WHERE workspace_id = ? AND status IN ") +
                  kActiveStatuses,
              reason, now, now, workspace_id),
      "store: recover orphaned active agent runs");
}

Result<std::vector<AgentRun>> AgentRunStore::ListStaleActive(const Context& ctx, const std::string& workspace_id,
                                                             int64_t cutoff, int limit) {
  read_barrier_->Wait(ctx);
  if (workspace_id.empty()) return RequiredError("agent run", "workspace_id");
  // A cutoff of 0 means none was given and yields an empty list without a query. The workspace
  // check comes first, so a missing id is still an error.
  if (cutoff == 0) return std::vector<AgentRun>{};
  if (limit <= 0) limit = 50;
  // A limit of 0 has become 50 by now, and 500 is cut to 200.
  limit = std::min(limit, 200);
  // The comparison is strict, so a heartbeat exactly at the cutoff is not stale. The runs silent
  // for longest come first, and the id settles ties, so a limited result is the same each time for
  // the same rows.
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx,
               std::string("SELECT ") + kColumnsWithoutBreakdown +
                   " FROM agent_runs WHERE workspace_id = ? AND completed_at IS NULL AND status IN " + kActiveStatuses +
                   " AND heartbeat_at < ? ORDER BY heartbeat_at ASC, started_at ASC, id ASC LIMIT ?",
               workspace_id, cutoff, limit),
      "store: list stale active agent runs");
  std::vector<AgentRun> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto r = VELMAR_TRY_WRAP(ScanAgentRun(row, false), "store: scan stale active agent run");
    out.push_back(std::move(r));
  }
  // Queued runs count as active, so a stale listing can contain some that need a position.
  VELMAR_RETURN_IF_ERROR(AnnotateQueuePositions(ctx, out));
  return out;
}

// Looks the run up by id alone, in whatever workspace it is. No queue position is computed, so
// even a queued run comes back without one.
Result<AgentRun> AgentRunStore::Get(const Context& ctx, const std::string& id) {
  read_barrier_->Wait(ctx);
  auto row = s_.QueryRow(ctx, std::string("SELECT ") + kAllColumns + " FROM agent_runs WHERE id = ?", id);
  if (base::Is(row.error(), kErrNoRows)) return Error::New("store: agent run not found");
  if (!row.ok()) return Error::Wrap("store: get agent run", row.error());
  return VELMAR_TRY_WRAP(ScanAgentRun(*row, true), "store: get agent run");
}

// Builds the statement piece by piece. Each fragment's values must be appended to params in the
// order of its question marks, because the binding is by position.
Result<std::vector<AgentRun>> AgentRunStore::List(const Context& ctx, const AgentRunListOptions& opts) {
  read_barrier_->Wait(ctx);
  if (opts.workspace_id.empty()) return RequiredError("agent run", "workspace_id");
  int limit = opts.limit < 1 ? 50 : std::min(opts.limit, 200);
  enum class Sort { kStartedDesc, kStartedAsc, kStatus };
  // An unknown sort name is not an error; it falls back to newest first.
  Sort sort = opts.sort == "status" ? Sort::kStatus : opts.sort == "started_at_asc" ? Sort::kStartedAsc
                                                                                     : Sort::kStartedDesc;

  // Only fixed fragments enter the statement; every value is a parameter.
  std::string sql = std::string("SELECT ") + kAllColumns + " FROM agent_runs WHERE workspace_id = ?";
  std::vector<Param> params{opts.workspace_id};
  if (!opts.agent_id.empty()) {
    sql += " AND agent_id = ?";
    params.emplace_back(opts.agent_id);
  }
  if (!opts.statuses.empty()) {
    sql += " AND status IN (";
    for (size_t i = 0; i < opts.statuses.size(); ++i) {
      // The comma is put before each mark but the first, so two statuses give "IN (?, ?)".
      sql += i ? ", ?" : "?";
      params.emplace_back(opts.statuses[i]);
    }
    sql += ")";
  }

  // A time takes precedence over before_id. The comparison is strict and has no id to break ties,
  // so runs that started at exactly that time are left out. In ascending order "before" means the
  // runs that come later in time.
  if (opts.before_time != 0) {
    sql += sort == Sort::kStartedAsc ? " AND started_at > ?" : " AND started_at < ?";
    params.emplace_back(opts.before_time);
  } else if (!opts.before_id.empty()) {
    // Fetches the cursor run's place in the order. The workspace condition makes an id from
    // another workspace look unknown, and an unknown id gives an empty page rather than an error.
    auto cursor = s_.QueryRow(ctx, "SELECT started_at, status FROM agent_runs WHERE id = ? AND workspace_id = ?",
                              opts.before_id, opts.workspace_id);
    if (base::Is(cursor.error(), kErrNoRows)) return std::vector<AgentRun>{};
    if (!cursor.ok()) return Error::Wrap("store: agent run cursor", cursor.error());
    const int64_t c = cursor->Int64(0);
    switch (sort) {
      case Sort::kStartedDesc:
        // Continues right after the cursor in (started_at, id) order. With a cursor at time 100
        // and id "b", a run at 99 follows, and so does one at 100 with id "a", but "b" itself does
        // not.
        sql += " AND (started_at < ? OR (started_at = ? AND id < ?))";
        params.insert(params.end(), {Param(c), Param(c), Param(opts.before_id)});
        break;
      case Sort::kStartedAsc:
        sql += " AND (started_at > ? OR (started_at = ? AND id > ?))";
        params.insert(params.end(), {Param(c), Param(c), Param(opts.before_id)});
        break;
      case Sort::kStatus: {
        // Uses the status the cursor run has now. If it changed since the previous page was read,
        // the next page continues from its new place.
        const int r = StatusRank(cursor->TextView(1));
        // For a running cursor (rank 1) at time 100, all streaming runs (rank 2) follow whatever
        // their time, and of the running ones only those older than 100, or equal with a smaller
        // id. This takes five parameters: the rank twice, the time twice, then the id.
        sql += std::string(" AND (") + kStatusRankSql + " > ? OR (" + kStatusRankSql +
               " = ? AND (started_at < ? OR (started_at = ? AND id < ?))))";
        params.insert(params.end(), {Param(r), Param(r), Param(c), Param(c), Param(opts.before_id)});
        break;
      }
    }
  }

  // Each order must agree with the cursor condition of the same sort above, direction and id
  // tie-break included, or paging would lose or repeat runs.
  switch (sort) {
    case Sort::kStartedDesc: sql += " ORDER BY started_at DESC, id DESC"; break;
    case Sort::kStartedAsc: sql += " ORDER BY started_at ASC, id ASC"; break;
    case Sort::kStatus: sql += std::string(" ORDER BY ") + kStatusRankSql + " ASC, started_at DESC, id DESC"; break;
  }
  sql += " LIMIT ?";
  // The limit's mark is the last in the statement, so its value has to be appended last.
  params.emplace_back(limit);

  auto rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, sql, params), "store: list agent runs");
  std::vector<AgentRun> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto r = VELMAR_TRY_WRAP(ScanAgentRun(row, true), "store: scan agent run");
    out.push_back(std::move(r));
  }
  VELMAR_RETURN_IF_ERROR(AnnotateQueuePositions(ctx, out));
  return out;
}

// Numbers the queued runs from the whole queue of their agent, not from the runs passed in: if a
// page holds only the third waiting run, that run gets 3.
Error AgentRunStore::AnnotateQueuePositions(const Context& ctx, std::vector<AgentRun>& runs) {
  std::vector<std::pair<std::string, std::string>> keys;  // (workspace, agent), first-seen order
  for (const AgentRun& r : runs) {
    if (r.status != "queued") continue;
    std::pair<std::string, std::string> key{r.workspace_id, r.agent_id};
    // Keeps one entry per workspace and agent, so several queued runs of one agent cost a single
    // query.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  for (const auto& [workspace_id, agent_id] : keys) {
    auto rows = VELMAR_TRY_WRAP(
        s_.Query(ctx,
                 "SELECT id FROM agent_runs WHERE workspace_id = ? AND agent_id = ? AND status = 'queued' "
                 "AND completed_at IS NULL ORDER BY started_at ASC, id ASC",
                 workspace_id, agent_id),
        "store: list agent run queue positions");
    std::unordered_map<std::string, int> positions;
    int position = 0;
    // The increment comes before the use, so the oldest queued run gets position 1, matching the
    // JSON rule that 0 means none.
    for (const Row& row : rows) positions.emplace(row.Text(0), ++position);
    for (AgentRun& r : runs) {
      if (r.workspace_id != workspace_id || r.agent_id != agent_id) continue;
      // A run that left the queue between the listing and this query is not found here and keeps
      // the position it had.
      if (auto it = positions.find(r.id); it != positions.end()) r.queue_position = it->second;
    }
  }
  return Error();
}

}  // namespace velmar::store
