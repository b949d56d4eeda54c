/*
 * Creates and reads agent tasks and their runs in two database tables, decides which status moves
 * are allowed, and renders both records as JSON. Create trims its input, answers a repeated
 * idempotency key with the stored task, fills defaults, validates, inserts and reads the row back.
 * Reads build their SQL from one shared column list per table and hand the rows to a scan function
 * that takes the columns in that order, so list and scan must change together. Queries are scoped
 * by workspace_id, so an id from another workspace counts as not found.
 */
#include "store/agent_task_store.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"
#include "store/record_helpers.h"

namespace velmar::store {

using base::Context;
using base::Error;
using detail::RowReader;

namespace {

// Accepted task types and modes, matched exactly and with case, so "QA" is refused. The word "qa"
// stands in both lists, but type and mode are checked separately.
constexpr std::string_view kTypes[] = {"pr", "qa", "scout", "meeting", "release", "support", "research", "knowledge"};
constexpr std::string_view kModes[] = {"qa", "write", "review", "read_only"};

// N is deduced from the array, so adding an entry to a list needs no change here.
template <size_t N>
bool OneOf(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Puts the shared column list in front of the caller's WHERE, ORDER BY and LIMIT text.
// ScanAgentTask reads by position, so a query that names its own columns could not be scanned.
// Values belong in placeholders, not in rest.
std::string SelectTasks(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += detail::kAgentTaskColumns;
  sql += " FROM agent_tasks ";
  sql += rest;
  return sql;
}

// The same for runs, paired with ScanAgentTaskRun.
std::string SelectRuns(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += detail::kAgentTaskRunColumns;
  sql += " FROM agent_task_runs ";
  sql += rest;
  return sql;
}

// Expects options that Create has already trimmed and given defaults. Checks run in order and the
// first failure is returned: the required fields come first, then the fixed word lists, then the
// rules that link fields.
Error ValidateAgentTaskCreate(const AgentTaskCreateOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("agent task", "workspace_id");
  if (o.type.empty()) return RequiredError("agent task", "type");
  if (detail::TrimSpace(o.title).empty()) return RequiredError("agent task", "title");
  if (detail::TrimSpace(o.goal).empty()) return RequiredError("agent task", "goal");
  if (detail::TrimSpace(o.reason).empty()) return RequiredError("agent task", "reason");
  if (!OneOf(kTypes, o.type)) return Error::Of(kErrInvalidInput, "store: invalid agent task type " + base::Quote(o.type));
  // An empty mode fails here. Create fills it for type "scout" alone, so a "qa" task without a
  // mode is refused.
  if (!OneOf(kModes, o.mode)) return Error::Of(kErrInvalidInput, "store: invalid agent task mode " + base::Quote(o.mode));
  if (!ParseAgentTaskStatus(o.status)) {
    return Error::Of(kErrInvalidInput, "store: invalid agent task status " + base::Quote(o.status));
  }
  // An empty decision is allowed and means that none was given; otherwise it must be "ready" or
  // "blocked".
  if (!o.scheduler_decision.empty() && o.scheduler_decision != "ready" && o.scheduler_decision != "blocked") {
    return Error::Of(kErrInvalidInput, "store: invalid agent task scheduler decision " + base::Quote(o.scheduler_decision));
  }
  // The test is on the list itself, not on its entries: a write_scope holding one empty string
  // still counts as a write scope and is refused for a read_only task.
  if (o.mode == "read_only" && !o.write_scope.empty()) {
    return Error::Of(kErrInvalidInput, "store: read-only agent task cannot have write scope");
  }
  // Zero passes, and it is also the default; -1 is refused.
  if (o.timeout_seconds < 0) return Error::Of(kErrInvalidInput, "store: agent task timeout_seconds cannot be negative");
  // A default Error means success, which VELMAR_RETURN_IF_ERROR in Create lets through.
  return Error();
}

// The no-row condition passes through as it is; Create tells it apart.
Result<AgentTask> GetByIdempotencyKey(const Context& ctx, Querier& q, const std::string& workspace_id,
                                      const std::string& key) {
  auto row =
      VELMAR_TRY(q.QueryRow(ctx, SelectTasks("WHERE workspace_id = ? AND idempotency_key = ?"), workspace_id, key));
  return detail::ScanAgentTask(row);
}

// Trimmed, non-empty strings.
std::set<std::string> StringSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& s : list) {
    std::string t = detail::TrimSpace(s);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// Trims the list's entries just as StringSet trims the set's, so " repo:a " in a task matches
// "repo:a" in the request. Blank entries on either side never match. The comparison is otherwise
// exact, with no prefix or wildcard matching.
bool StringListsOverlap(const std::vector<std::string>& list, const std::set<std::string>& set) {
  for (const std::string& s : list) {
    const std::string t = detail::TrimSpace(s);
    if (!t.empty() && set.count(t)) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Reads the columns by position: each call on the reader takes the next one, so these lines must
// keep the order of kAgentTaskColumns.
Result<AgentTask> ScanAgentTask(const Row& row) {
  // Catches a column added to or dropped from the list without a change here. Two swapped columns
  // still count 37 and would land in each other's fields, so the order has to be checked by eye.
  if (row.Columns() != 37) return Error::New("agent task row has " + std::to_string(row.Columns()) + " columns");
  RowReader r(row);
  AgentTask t;
  t.id = r.Text();
  t.workspace_id = r.Text();
  t.version = r.Int();
  t.idempotency_key = r.Text();
  t.dedupe_key = r.Text();
  t.type = r.Text();
  t.title = r.Text();
  t.goal = r.Text();
  t.reason = r.Text();
  t.mode = r.Text();
  t.status = r.Text();
  t.scheduler_decision = r.Text();
  t.priority = r.Text();
  t.timeout_seconds = r.Int();
  t.created_by_agent_id = r.Text();
  t.runner_agent_id = r.Text();
  t.parent_task_id = r.Text();
  t.linked_pr_task_id = r.Text();
  // The six lists are stored as JSON text in the *_json columns; Create writes them with
  // MarshalStringList.
  t.lock_keys = r.List();
  t.resource_keys = r.List();
  t.read_scope = r.List();
  t.write_scope = r.List();
  t.allowed_tools = r.List();
  t.forbidden_tools = r.List();
  t.input_payload = r.Text();
  t.result_payload = r.Text();
  t.blocked_by_task_id = r.Text();
  t.blocked_reason = r.Text();
  t.last_run_id = r.Text();
  t.error_kind = r.Text();
  t.error = r.Text();
  t.created_at = r.Int();
  t.updated_at = r.Int();
  // The last four times are optional, because a task may not have reached that point yet;
  // created_at and updated_at above are plain integers.
  t.started_at = r.Time();
  t.completed_at = r.Time();
  t.cancelled_at = r.Time();
  t.cleaned_at = r.Time();
  return t;
}

// Works like ScanAgentTask, with the order of kAgentTaskRunColumns and its 20 columns.
Result<AgentTaskRun> ScanAgentTaskRun(const Row& row) {
  if (row.Columns() != 20) return Error::New("agent task run row has " + std::to_string(row.Columns()) + " columns");
  RowReader r(row);
  AgentTaskRun run;
  run.id = r.Text();
  run.workspace_id = r.Text();
  run.task_id = r.Text();
  run.attempt = r.Int();
  run.runner_agent_id = r.Text();
  run.provider = r.Text();
  run.cli_session_id = r.Text();
  run.agent_run_id = r.Text();
  run.status = r.Text();
  run.trigger = r.Text();
  run.heartbeat_at = r.Time();
  run.input_payload = r.Text();
  run.result_payload = r.Text();
  run.usage = r.Text();
  run.error_kind = r.Text();
  run.error = r.Text();
  run.started_at = r.Time();
  run.completed_at = r.Time();
  run.created_at = r.Int();
  run.updated_at = r.Int();
  return run;
}

// Binds the ids as given, without trimming. With for_update the query takes a row lock, which
// lasts only as long as the surrounding transaction, so q should then be one that runs inside a
// transaction.
Result<AgentTask> ReadAgentTask(const Context& ctx, Querier& q, const std::string& workspace_id,
                                const std::string& id, bool for_update) {
  if (workspace_id.empty()) return RequiredError("agent task", "workspace_id");
  if (id.empty()) return RequiredError("agent task", "id");
  auto row = q.QueryRow(ctx,
                        SelectTasks(for_update ? "WHERE workspace_id = ? AND id = ? FOR UPDATE"
                                               : "WHERE workspace_id = ? AND id = ?"),
                        workspace_id, id);
  // The no-row case is sorted out before the general failure check, so callers can tell a missing
  // task (kErrAgentTaskNotFound) from a failed query, which is wrapped with its context.
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrAgentTaskNotFound);
  if (!row.ok()) return Error::Wrap("store: get agent task", row.error());
  return VELMAR_TRY_WRAP(ScanAgentTask(*row), "store: get agent task");
}

}  // namespace detail

// The vector is built once, on the first call, and lives until the program ends, so callers may
// keep the reference.
const std::vector<std::string_view>& AgentTaskStatuses() {
  static const std::vector<std::string_view> kStatuses(kAgentTaskStatusTexts.begin(), kAgentTaskStatusTexts.end());
  return kStatuses;
}

// Terminal means that the work is over, not that the status is frozen: completed, failed and
// cancelled can still move to cleaned. A task in waiting_review is not terminal, as it can still
// go back for revision.
bool IsTerminalAgentTaskStatus(AgentTaskStatus s) {
  using enum AgentTaskStatus;
  return s == kCompleted || s == kFailed || s == kCancelled || s == kCleaned;
}

bool IsTerminalAgentTaskStatus(std::string_view s) {
  const auto status = ParseAgentTaskStatus(s);
  return status && IsTerminalAgentTaskStatus(*status);
}

// Looks up the row for the current status and searches its targets. For example, queued to
// completed finds the kQueued row, which lists running, failed and cancelled, so the answer is
// false. Revision work goes waiting_review, revision_requested, running, and so passes through
// running again before another review.
bool AllowedAgentTaskTransition(AgentTaskStatus from, AgentTaskStatus to) {
  // Lets a repeated request for the same status through, and is the one way cleaned gets a true
  // answer, as the table has no row for it.
  if (from == to) return true;
  using enum AgentTaskStatus;
  struct Row {
    AgentTaskStatus from;
    std::vector<AgentTaskStatus> to;
  };
  static const Row kTable[] = {
      {kQueued, {kRunning, kFailed, kCancelled}},
      {kRunning, {kWaitingReview, kCompleted, kFailed, kCancelled}},
      {kWaitingReview, {kRevisionRequested, kCompleted, kFailed, kCancelled}},
      {kRevisionRequested, {kRunning, kFailed, kCancelled}},
      {kCompleted, {kCleaned}},
      {kFailed, {kCleaned}},
      {kCancelled, {kCleaned}},
  };
  for (const Row& r : kTable) {
    if (r.from == from) return std::find(r.to.begin(), r.to.end(), to) != r.to.end();
  }
  // Reached for kCleaned, which has no row and so no way out.
  return false;
}

// Equal texts are accepted before parsing, so a stored status this code does not know can still
// stay as it is. For two different texts, both must parse.
bool AllowedAgentTaskTransition(std::string_view from, std::string_view to) {
  if (from == to) return true;
  const auto f = ParseAgentTaskStatus(from);
  const auto t = ParseAgentTaskStatus(to);
  return f && t && AllowedAgentTaskTransition(*f, *t);
}

// Keys written through w.Key are present even when the value is empty, while the AppendOptional
// calls may leave theirs out. Moving a field from one form to the other changes what API clients
// see.
std::string AgentTaskJson(const AgentTask& t) {
  using namespace detail;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(t.id);
  w.Key("workspace_id").String(t.workspace_id);
  w.Key("version").Int(t.version);
  AppendOptionalText(w, "idempotency_key", t.idempotency_key);
  AppendOptionalText(w, "dedupe_key", t.dedupe_key);
  w.Key("type").String(t.type);
  w.Key("title").String(t.title);
  w.Key("goal").String(t.goal);
  w.Key("reason").String(t.reason);
  w.Key("mode").String(t.mode);
  w.Key("status").String(t.status);
  AppendOptionalText(w, "scheduler_decision", t.scheduler_decision);
  w.Key("priority").String(t.priority);
  AppendOptionalInt(w, "timeout_seconds", t.timeout_seconds);
  AppendOptionalText(w, "created_by_agent_id", t.created_by_agent_id);
  AppendOptionalText(w, "runner_agent_id", t.runner_agent_id);
  AppendOptionalText(w, "parent_task_id", t.parent_task_id);
  AppendOptionalText(w, "linked_pr_task_id", t.linked_pr_task_id);
  AppendOptionalStringList(w, "lock_keys", t.lock_keys);
  AppendOptionalStringList(w, "resource_keys", t.resource_keys);
  AppendOptionalStringList(w, "read_scope", t.read_scope);
  AppendOptionalStringList(w, "write_scope", t.write_scope);
  AppendOptionalStringList(w, "allowed_tools", t.allowed_tools);
  AppendOptionalStringList(w, "forbidden_tools", t.forbidden_tools);
  // Payload text goes in as raw JSON rather than as a quoted string, so it must already be valid
  // JSON. Create ensures this for input_payload by rejecting what NormalizeRawJSON does not
  // accept.
  AppendOptionalRawJson(w, "input_payload", t.input_payload);
  AppendOptionalRawJson(w, "result_payload", t.result_payload);
  AppendOptionalText(w, "blocked_by_task_id", t.blocked_by_task_id);
  AppendOptionalText(w, "blocked_reason", t.blocked_reason);
  AppendOptionalText(w, "last_run_id", t.last_run_id);
  AppendOptionalText(w, "error_kind", t.error_kind);
  AppendOptionalText(w, "error", t.error);
  AppendTime(w, "created_at", t.created_at);
  AppendTime(w, "updated_at", t.updated_at);
  AppendOptionalTime(w, "started_at", t.started_at);
  AppendOptionalTime(w, "completed_at", t.completed_at);
  AppendOptionalTime(w, "cancelled_at", t.cancelled_at);
  AppendOptionalTime(w, "cleaned_at", t.cleaned_at);
  w.EndObject();
  return w.Take();
}

// Follows the same rules as AgentTaskJson; usage is a third raw JSON value beside the two
// payloads.
std::string AgentTaskRunJson(const AgentTaskRun& r) {
  using namespace detail;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("workspace_id").String(r.workspace_id);
  w.Key("task_id").String(r.task_id);
  w.Key("attempt").Int(r.attempt);
  AppendOptionalText(w, "runner_agent_id", r.runner_agent_id);
  AppendOptionalText(w, "provider", r.provider);
  AppendOptionalText(w, "cli_session_id", r.cli_session_id);
  AppendOptionalText(w, "agent_run_id", r.agent_run_id);
  w.Key("status").String(r.status);
  AppendOptionalText(w, "trigger", r.trigger);
  AppendOptionalTime(w, "heartbeat_at", r.heartbeat_at);
  AppendOptionalRawJson(w, "input_payload", r.input_payload);
  AppendOptionalRawJson(w, "result_payload", r.result_payload);
  AppendOptionalRawJson(w, "usage", r.usage);
  AppendOptionalText(w, "error_kind", r.error_kind);
  AppendOptionalText(w, "error", r.error);
  AppendOptionalTime(w, "started_at", r.started_at);
  AppendOptionalTime(w, "completed_at", r.completed_at);
  AppendTime(w, "created_at", r.created_at);
  AppendTime(w, "updated_at", r.updated_at);
  w.EndObject();
  return w.Take();
}

// The options are taken by value, so trimming and defaults change a local copy and not the
// caller's. The order of steps matters: trim, look up the key, fill defaults, validate, encode,
// insert.
Result<AgentTask> AgentTaskStore::Create(const Context& ctx, AgentTaskCreateOptions o) {
  // Trimming comes first so that a blank value counts as empty in the tests below and a padded
  // idempotency key matches the stored one. The id, the agent and task references and the lists
  // are left as given.
  for (std::string* f : {&o.workspace_id, &o.type, &o.title, &o.goal, &o.reason, &o.mode, &o.status,
                         &o.scheduler_decision, &o.priority, &o.idempotency_key, &o.dedupe_key}) {
    *f = detail::TrimSpace(*f);
  }
  // Validation checks this too, but the key lookup below needs the workspace earlier.
  if (o.workspace_id.empty()) return RequiredError("agent task", "workspace_id");
  // Runs ahead of validation, so a repeated key returns the stored task even if the other fields
  // now differ or would be refused. An empty key skips the lookup, and such creates are
  // independent of each other.
  if (!o.idempotency_key.empty()) {
    auto existing = GetByIdempotencyKey(ctx, s_, o.workspace_id, o.idempotency_key);
    if (existing.ok()) return existing;
    // No row means that the key is new and creation goes on; another error ends the call.
    if (!base::Is(existing.error(), kErrNoRows)) return existing.error();
  }
  if (o.id.empty()) o.id = NewPrefixedID(kAgentTaskIDPrefix);
  // Defaults must be set before validation, which refuses an empty status and an empty mode. A
  // scout task without a mode becomes read_only and must then have no write_scope.
  if (o.status.empty()) o.status = ToString(AgentTaskStatus::kQueued);
  if (o.priority.empty()) o.priority = "normal";
  if (o.type == "scout" && o.mode.empty()) o.mode = "read_only";
  VELMAR_RETURN_IF_ERROR(ValidateAgentTaskCreate(o));

  // Lists and payload are encoded before the insert, so a value that cannot be encoded ends the
  // call with nothing written.
  const std::string lock_keys = VELMAR_TRY(MarshalStringList(o.lock_keys));
  const std::string resource_keys = VELMAR_TRY(MarshalStringList(o.resource_keys));
  const std::string read_scope = VELMAR_TRY(MarshalStringList(o.read_scope));
  const std::string write_scope = VELMAR_TRY(MarshalStringList(o.write_scope));
  const std::string allowed_tools = VELMAR_TRY(MarshalStringList(o.allowed_tools));
  const std::string forbidden_tools = VELMAR_TRY(MarshalStringList(o.forbidden_tools));
  auto input = VELMAR_TRY_WRAP(NormalizeRawJSON(o.input_payload), "store: invalid agent task input payload");

  // One clock reading serves both created_at and updated_at, so the two are equal on a new task.
  const int64_t now = base::NowUnixNanos();
  // A create that races another with the same idempotency key leaves the
  // first row in place and returns it.
  auto inserted = VELMAR_TRY_WRAP(
      s_.Exec(
          ctx,
          "INSERT INTO agent_tasks (id, workspace_id, type, title, goal, reason, mode, status, scheduler_decision, "
          "version, idempotency_key, dedupe_key, priority, timeout_seconds, created_by_agent_id, runner_agent_id, "
          "parent_task_id, linked_pr_task_id, lock_keys_json, resource_keys_json, read_scope_json, write_scope_json, "
          "allowed_tools_json, forbidden_tools_json, input_payload_json, result_payload_json, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '{}', ?, ?) "
          "ON CONFLICT (workspace_id, idempotency_key) WHERE idempotency_key <> '' DO NOTHING",
          o.id, o.workspace_id, o.type, o.title, o.goal, o.reason, o.mode, o.status, o.scheduler_decision,
          o.idempotency_key, o.dedupe_key, o.priority, o.timeout_seconds, o.created_by_agent_id, o.runner_agent_id,
          o.parent_task_id, o.linked_pr_task_id, lock_keys, resource_keys, read_scope, write_scope, allowed_tools,
          forbidden_tools, input, now, now),
      "store: create agent task");
  // Zero rows means that another create with this key got in after the lookup above. The conflict
  // clause names the idempotency index alone, so a clash on a different unique key comes back as
  // an error from Exec instead.
  if (inserted == 0) {
    // Only the idempotency index can turn the insert into nothing.
    if (o.idempotency_key.empty()) return Error::New("store: create agent task: no row inserted");
    return VELMAR_TRY_WRAP(GetByIdempotencyKey(ctx, s_, o.workspace_id, o.idempotency_key), "store: create agent task");
  }
  // Reads the row back rather than building it from the options, so columns the insert does not
  // name, such as last_run_id, carry their stored values.
  return Get(ctx, o.workspace_id, o.id);
}

Result<AgentTask> AgentTaskStore::Get(const Context& ctx, const std::string& workspace_id, const std::string& id) {
  return detail::ReadAgentTask(ctx, s_, workspace_id, id, false);
}

// Unlike Get, trims both ids first. Several tasks may link to the same PR task; the sort by
// created_at and LIMIT 1 settle which one is returned.
Result<AgentTask> AgentTaskStore::GetByLinkedPRTaskID(const Context& ctx, const std::string& workspace_id,
                                                      const std::string& linked_pr_task_id) {
  const std::string ws = detail::TrimSpace(workspace_id);
  const std::string linked = detail::TrimSpace(linked_pr_task_id);
  if (ws.empty()) return RequiredError("agent task", "workspace_id");
  if (linked.empty()) return RequiredError("agent task", "linked_pr_task_id");
  auto row = s_.QueryRow(ctx, SelectTasks("WHERE workspace_id = ? AND linked_pr_task_id = ? ORDER BY created_at ASC LIMIT 1"),
                         ws, linked);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrAgentTaskNotFound);
  if (!row.ok()) return Error::Wrap("store: get agent task by linked PR task", row.error());
  return VELMAR_TRY_WRAP(detail::ScanAgentTask(*row), "store: get agent task by linked PR task");
}

// Builds the WHERE text and the parameter list side by side. Each placeholder added must have its
// value appended at the same point, or later values bind to the wrong condition. With type "qa"
// and no other filter, the text has three placeholders, bound to the workspace, "qa" and 50.
Result<std::vector<AgentTask>> AgentTaskStore::List(const Context& ctx, const AgentTaskListOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("agent task", "workspace_id");
  std::string where = "WHERE workspace_id = ?";
  std::vector<Param> args{Param(o.workspace_id)};
  const std::pair<const char*, const std::string*> filters[] = {
      {" AND type = ?", &o.type},
      {" AND status = ?", &o.status},
      {" AND scheduler_decision = ?", &o.scheduler_decision},
      {" AND runner_agent_id = ?", &o.runner_agent_id},
      {" AND parent_task_id = ?", &o.parent_task_id},
  };
  for (const auto& [condition, value] : filters) {
    // An empty filter means no restriction, so this call cannot ask for tasks whose field is
    // empty.
    if (value->empty()) continue;
    where += condition;
    args.emplace_back(*value);
  }
  const std::string query = detail::TrimSpace(o.query);
  if (!query.empty()) {
    where += " AND (title LIKE ? OR goal LIKE ? OR reason LIKE ?)";
    const std::string pattern = "%" + query + "%";
    // One value for each of the three LIKE placeholders: the query " login " binds "%login%" three
    // times.
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
  }
  // Appended last because LIMIT is the final placeholder in the statement.
  args.emplace_back(o.limit > 0 ? o.limit : int64_t{50});
  auto rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, SelectTasks(where + " ORDER BY updated_at DESC LIMIT ?"), args),
                              "store: list agent tasks");
  std::vector<AgentTask> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    // One row that fails to scan fails the whole call; no partial list is returned.
    auto t = VELMAR_TRY_WRAP(detail::ScanAgentTask(row), "store: scan agent task");
    out.push_back(std::move(t));
  }
  return out;
}

// Uses the ids as given, with no trimming or empty check; a pair that matches no row gives
// kErrAgentTaskRunNotFound.
Result<AgentTaskRun> AgentTaskStore::GetRun(const Context& ctx, const std::string& workspace_id,
                                            const std::string& run_id) {
  auto row = s_.QueryRow(ctx, SelectRuns("WHERE workspace_id = ? AND id = ?"), workspace_id, run_id);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrAgentTaskRunNotFound);
  if (!row.ok()) return Error::Wrap("store: get agent task run", row.error());
  return VELMAR_TRY_WRAP(detail::ScanAgentTaskRun(*row), "store: get agent task run");
}

Result<std::optional<AgentTaskRun>> AgentTaskStore::ActiveRunForTask(const Context& ctx,
                                                                     const std::string& workspace_id,
                                                                     const std::string& task_id) {
  const std::string ws = detail::TrimSpace(workspace_id);
  const std::string task = detail::TrimSpace(task_id);
  if (ws.empty()) return RequiredError("agent task", "workspace_id");
  if (task.empty()) return RequiredError("agent task", "id");
  auto row = s_.QueryRow(
      ctx, SelectRuns("WHERE workspace_id = ? AND task_id = ? AND status = ? ORDER BY updated_at DESC LIMIT 1"), ws,
      task, ToString(AgentTaskRunStatus::kRunning));
  // Having no running run is a normal answer here, so it is a success with an empty optional,
  // where GetRun reports an error. The task itself is not looked up, so an unknown task id gives
  // the same empty result.
  if (base::Is(row.error(), kErrNoRows)) return std::optional<AgentTaskRun>();
  if (!row.ok()) return Error::Wrap("store: active agent task run for task", row.error());
  auto run = VELMAR_TRY_WRAP(detail::ScanAgentTaskRun(*row), "store: active agent task run for task");
  return std::optional<AgentTaskRun>(std::move(run));
}

// Run rows carry no resource keys, so the running runs of the workspace are loaded first and each
// one is then matched through its task.
Result<std::vector<AgentTaskRun>> AgentTaskStore::ActiveRunsByResource(const Context& ctx,
                                                                       const std::string& workspace_id,
                                                                       const std::vector<std::string>& resource_keys) {
  const std::string ws = detail::TrimSpace(workspace_id);
  if (ws.empty()) return RequiredError("agent task", "workspace_id");
  const std::set<std::string> wanted = StringSet(resource_keys);
  // With no usable key nothing can match, so the answer is empty without a query.
  if (wanted.empty()) return std::vector<AgentTaskRun>{};
  auto rows =
      VELMAR_TRY_WRAP(s_.Query(ctx, SelectRuns("WHERE workspace_id = ? AND status = ? ORDER BY updated_at DESC"), ws,
                               ToString(AgentTaskRunStatus::kRunning)),
                      "store: active agent task runs by resource");
  std::vector<AgentTaskRun> running;
  running.reserve(rows.size());
  for (const Row& row : rows) {
    auto run = VELMAR_TRY_WRAP(detail::ScanAgentTaskRun(row), "store: scan active agent task run");
    running.push_back(std::move(run));
  }
  std::vector<AgentTaskRun> out;
  for (AgentTaskRun& run : running) {
    // Costs one more query per running run, and a task that cannot be read fails the whole call.
    // The reads are separate statements, so a run may have ended by the time its task is checked.
    auto task = VELMAR_TRY_WRAP(Get(ctx, ws, run.task_id), "store: get active run task " + run.task_id);
    // One shared key is enough. Runs are moved out in the order they were read, which keeps the
    // sort by updated_at.
    if (StringListsOverlap(task.resource_keys, wanted)) out.push_back(std::move(run));
  }
  return out;
}

}  // namespace velmar::store
