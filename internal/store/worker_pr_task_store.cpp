/*
 * Keeps worker PR tasks in the worker_pr_tasks table and controls how their status may move. Reads
 * share one column list and one scan function that depends on its order. The three update methods
 * follow the same path: begin a transaction, read the row under a lock, merge the given fields
 * over the stored ones, write, commit, then read the task again for the caller. UpdateStatus alone
 * changes the status of an existing task, and it also sets the stamps, counts revisions and drops
 * outdated errors. In most update fields an empty or unset value means keep what is stored, which
 * is why separate clear flags exist.
 */
#include "store/worker_pr_task_store.h"

#include <algorithm>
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

// Must equal the number of names in the list below, since ScanWorkerPRTask refuses a row of
// another width.
constexpr int kColumnCount = 55;
// ScanWorkerPRTask reads these by position. A new column needs a name here, a read at the same
// place there and a higher kColumnCount; two swapped names would still pass the count check and
// fill the wrong fields.
constexpr const char* kWorkerPrTaskColumns =
    "id, workspace_id, issue_id, title, summary, agent_id, agent_name, branch, worktree_path, base_branch, "
    "status, pr_number, pr_url, merge_commit, allowed_paths_json, forbidden_paths_json, changed_files_json, "
    "last_check_status, last_check_output, error_kind, error, created_at, updated_at, assigned_at, started_at, "
    "checks_recorded_at, pushed_at, pr_opened_at, review_requested_at, merged_at, closed_at, cleaned_at, "
    "cli_session_id, cli_provider, first_started_at, last_resumed_at, fresh_fallback_count, revision_count, "
    "auto_retry_count, completion_summary, completed_at, agent_chat_id, parent_task_id, task_handoff_payload, "
    "write_scope_json, read_scope_json, lock_keys_json, risk_level, scheduler_decision, blocked_by_task_id, "
    "blocked_reason, scheduled_at, lock_acquired_at, lock_released_at, next_scheduler_check_at";

// The tail is appended as it stands, so it must be SQL text with ? for values. The space after the
// table name keeps the two apart.
std::string SelectPRTasks(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kWorkerPrTaskColumns;
  sql += " FROM worker_pr_tasks ";
  sql += rest;
  return sql;
}

Result<WorkerPRTask> ScanWorkerPRTask(const Row& row) {
  // Checked before the first read, so a column list that no longer fits gives an error instead of
  // shifted fields.
  if (row.Columns() != kColumnCount) return Error::New("worker PR task row has " + std::to_string(row.Columns()) + " columns");
  // Each call on the reader takes the next column, which makes the order of the following lines
  // part of the logic. Moving one without moving its name in kWorkerPrTaskColumns puts values into
  // the wrong fields.
  RowReader r(row);
  WorkerPRTask t;
  t.id = r.Text();
  t.workspace_id = r.Text();
  t.issue_id = r.Text();
  t.title = r.Text();
  t.summary = r.Text();
  t.agent_id = r.Text();
  t.agent_name = r.Text();
  t.branch = r.Text();
  t.worktree_path = r.Text();
  t.base_branch = r.Text();
  t.status = r.Text();
  t.pr_number = r.Int();
  t.pr_url = r.Text();
  t.merge_commit = r.Text();
  // The columns ending in _json hold a list as text; this is the way back from the
  // MarshalStringList calls used when writing.
  t.allowed_paths = r.List();
  t.forbidden_paths = r.List();
  t.changed_files = r.List();
  t.last_check_status = r.Text();
  t.last_check_output = r.Text();
  t.error_kind = r.Text();
  t.error = r.Text();
  t.created_at = r.Int();
  t.updated_at = r.Int();
  // Create writes created_at and updated_at for each task, so those are plain integers. The other
  // times may not have happened yet and are read as optionals.
  t.assigned_at = r.Time();
  t.started_at = r.Time();
  t.checks_recorded_at = r.Time();
  t.pushed_at = r.Time();
  t.pr_opened_at = r.Time();
  t.review_requested_at = r.Time();
  t.merged_at = r.Time();
  t.closed_at = r.Time();
  t.cleaned_at = r.Time();
  t.cli_session_id = r.Text();
  t.cli_provider = r.Text();
  t.first_started_at = r.Time();
  t.last_resumed_at = r.Time();
  t.fresh_fallback_count = r.Int();
  t.revision_count = r.Int();
  t.auto_retry_count = r.Int();
  t.completion_summary = r.Text();
  t.completed_at = r.Time();
  t.agent_chat_id = r.Text();
  t.parent_task_id = r.Text();
  t.task_handoff_payload = r.Text();
  t.write_scope = r.List();
  t.read_scope = r.List();
  t.lock_keys = r.List();
  t.risk_level = r.Text();
  t.scheduler_decision = r.Text();
  t.blocked_by_task_id = r.Text();
  t.blocked_reason = r.Text();
  t.scheduled_at = r.Time();
  t.lock_acquired_at = r.Time();
  t.lock_released_at = r.Time();
  // The field lacks the _at that both the column and the JSON key carry.
  t.next_scheduler_check = r.Time();
  return t;
}

// Returns an empty Error when both ids are present. The update methods call it before Begin, so a
// call with a missing id opens no transaction.
Error CheckTaskIDs(const std::string& workspace_id, const std::string& id) {
  if (workspace_id.empty()) return RequiredError("worker PR task", "workspace_id");
  if (id.empty()) return RequiredError("worker PR task", "id");
  return Error();
}

// Get's read, on the pool or, with for_update, under a row lock in a
// transaction.
Result<WorkerPRTask> ReadTask(const Context& ctx, Querier& q, const std::string& workspace_id,
                              const std::string& id, bool for_update) {
  VELMAR_RETURN_IF_ERROR(CheckTaskIDs(workspace_id, id));
  // Both ids are part of the condition, so a task id that belongs to another workspace reads as
  // not found.
  auto row = q.QueryRow(ctx, SelectPRTasks(for_update ? "WHERE workspace_id = ? AND id = ? FOR UPDATE"
                                               : "WHERE workspace_id = ? AND id = ?"),
                        workspace_id, id);
  // Tested ahead of the general failure, so that a missing task gets its own message and is not
  // reported as a failed read.
  if (base::Is(row.error(), kErrNoRows)) return Error::New("store: worker PR task not found");
  if (!row.ok()) return Error::Wrap("store: get worker PR task", row.error());
  return VELMAR_TRY_WRAP(ScanWorkerPRTask(*row), "store: get worker PR task");
}

// Unset becomes 0, the form in which the update statements write a time that has not happened.
int64_t Nanos(const std::optional<int64_t>& t) { return t.value_or(0); }

// Whether an update clears the stored error: it carries no error of its own
// and either reports passing checks or moves the task past its checks.
bool ClearsWorkerPRTaskError(const WorkerPRTaskUpdateOptions& u, WorkerPRTaskStatus next_status) {
  // An error that comes with the update wins, even if the same update reports passed checks or
  // moves the task forward.
  if (!u.error_kind.empty() || !u.error.empty()) return false;
  // Passing checks clear the error whatever the next status is, so a task that stays in kRunning
  // loses its old error too.
  if (u.last_check_status == "passed") return true;
  using enum WorkerPRTaskStatus;
  // kRunning is not in this list: a task sent back to run after failed checks keeps showing its
  // last error until checks pass or it gets further.
  static constexpr WorkerPRTaskStatus kClearing[] = {kReadyToPush,       kPushed, kPROpened, kReviewRequested,
                                                     kRevisionRequested, kMerged, kClosed,   kCleaned};
  return std::find(std::begin(kClearing), std::end(kClearing), next_status) != std::end(kClearing);
}

// The stamp columns, in the order of the statement.
struct Stamps {
  // Zero means not yet reached. The struct is filled by position in WorkerPRTaskTimestampValues,
  // so a new field must be added at the same place in both.
  int64_t assigned_at, started_at, checks_recorded_at, pushed_at, pr_opened_at, review_requested_at, merged_at,
      closed_at, cleaned_at;
};

Stamps WorkerPRTaskTimestampValues(const WorkerPRTask& t) {
  // The values share one type, so the compiler would accept two of them in swapped order.
  return Stamps{Nanos(t.assigned_at), Nanos(t.started_at),  Nanos(t.checks_recorded_at),
                Nanos(t.pushed_at),   Nanos(t.pr_opened_at), Nanos(t.review_requested_at),
                Nanos(t.merged_at),   Nanos(t.closed_at),    Nanos(t.cleaned_at)};
}

// Sets the column of a status on its first entry.
void StampStatusTimestamp(Stamps& s, WorkerPRTaskStatus status, int64_t now) {
  // Stays null for a status without a stamp column.
  int64_t* col = nullptr;
  switch (status) {
    case WorkerPRTaskStatus::kAssigned:
      col = &s.assigned_at;
      break;
    case WorkerPRTaskStatus::kRunning:
      col = &s.started_at;
      break;
    case WorkerPRTaskStatus::kPushed:
      col = &s.pushed_at;
      break;
    case WorkerPRTaskStatus::kPROpened:
      col = &s.pr_opened_at;
      break;
    case WorkerPRTaskStatus::kReviewRequested:
      col = &s.review_requested_at;
      break;
    case WorkerPRTaskStatus::kMerged:
      col = &s.merged_at;
      break;
    case WorkerPRTaskStatus::kClosed:
      col = &s.closed_at;
      break;
    case WorkerPRTaskStatus::kCleaned:
      col = &s.cleaned_at;
      break;
    // Statuses such as kChecksFailed, kReadyToPush, kRevisionRequested, kFailed and kCancelled
    // have no column here, so entering them leaves the stamps as they were.
    default:
      break;
  }
  // A stamp that is already set is kept. A task that returns to kRunning after a revision
  // therefore still shows the time of its first run in started_at.
  if (col && *col == 0) *col = now;
}

// Returns a reference to one of its arguments, so both must outlive the result; the callers pass
// fields of the update and of the task they read. It also means that an empty string cannot erase
// a stored text.
const std::string& NonEmptyOr(const std::string& update, const std::string& current) {
  return update.empty() ? current : update;
}

// Unset keeps the stored list, but a list that is given and empty replaces it. A caller can thus
// empty a list in a way that NonEmptyOr does not allow for text.
Result<std::string> MergedList(const std::optional<std::vector<std::string>>& update,
                               const std::vector<std::string>& current) {
  return MarshalStringList(update ? *update : current);
}

}  // namespace

const std::vector<std::string_view>& WorkerPRTaskStatuses() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string_view> kStatuses(kWorkerPRTaskStatusTexts.begin(),
                                                       kWorkerPRTaskStatusTexts.end());
  return kStatuses;
}

bool ValidWorkerPRTaskStatus(std::string_view status) { return ParseWorkerPRTaskStatus(status).has_value(); }

bool AllowedWorkerPRTaskTransition(WorkerPRTaskStatus from, WorkerPRTaskStatus to) {
  // Staying in place is allowed for any status, which lets an update change other fields without
  // moving the task.
  if (from == to) return true;
  using enum WorkerPRTaskStatus;
  struct Row {
    WorkerPRTaskStatus from;
    std::vector<WorkerPRTaskStatus> to;
  };
  // Each row holds a status and the ones that may follow it. kMerged, kClosed, kFailed and
  // kCancelled lead only to kCleaned, which has no row and so is final. A running task cannot jump
  // to kMerged: it has to pass kPushed and kPROpened first. A requested revision leads back to
  // kRunning and through the same steps again.
  static const Row kTable[] = {
      {kCreated, {kAssigned, kRunning, kCancelled, kFailed}},
      {kAssigned, {kRunning, kCancelled, kFailed}},
      {kRunning, {kChecksFailed, kReadyToPush, kPushed, kCancelled, kFailed}},
      {kChecksFailed, {kRunning, kCancelled, kFailed}},
      {kReadyToPush, {kPushed, kCancelled, kFailed}},
      {kPushed, {kPROpened, kCancelled, kFailed}},
      {kPROpened, {kReviewRequested, kMerged, kClosed, kFailed}},
      {kReviewRequested, {kRevisionRequested, kMerged, kClosed, kFailed}},
      {kRevisionRequested, {kRunning, kCancelled, kClosed, kFailed}},
      {kMerged, {kCleaned}},
      {kClosed, {kCleaned}},
      {kFailed, {kCleaned}},
      {kCancelled, {kCleaned}},
  };
  for (const Row& r : kTable) {
    // The first matching row decides, so a second row for the same status would have no effect.
    if (r.from == from) return std::find(r.to.begin(), r.to.end(), to) != r.to.end();
  }
  // Reached for kCleaned, the status without a row.
  return false;
}

bool AllowedWorkerPRTaskTransition(std::string_view from, std::string_view to) {
  // Compared before parsing, so equal texts pass even when they name no status. Texts that differ
  // must both parse, and then the table decides.
  if (from == to) return true;
  const auto f = ParseWorkerPRTaskStatus(from);
  const auto t = ParseWorkerPRTaskStatus(to);
  return f && t && AllowedWorkerPRTaskTransition(*f, *t);
}

// Keys written through w.Key appear in each result, with an empty string if the field is empty;
// the remaining fields are left to the helpers of detail. The list keys drop the _json ending of
// their columns.
std::string WorkerPRTaskJson(const WorkerPRTask& t) {
  using namespace detail;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(t.id);
  w.Key("workspace_id").String(t.workspace_id);
  AppendOptionalText(w, "issue_id", t.issue_id);
  w.Key("title").String(t.title);
  AppendOptionalText(w, "summary", t.summary);
  AppendOptionalText(w, "agent_id", t.agent_id);
  AppendOptionalText(w, "agent_name", t.agent_name);
  AppendOptionalText(w, "branch", t.branch);
  AppendOptionalText(w, "worktree_path", t.worktree_path);
  w.Key("base_branch").String(t.base_branch);
  w.Key("status").String(t.status);
  AppendOptionalInt(w, "pr_number", t.pr_number);
  AppendOptionalText(w, "pr_url", t.pr_url);
  AppendOptionalText(w, "merge_commit", t.merge_commit);
  AppendOptionalStringList(w, "allowed_paths", t.allowed_paths);
  AppendOptionalStringList(w, "forbidden_paths", t.forbidden_paths);
  AppendOptionalStringList(w, "changed_files", t.changed_files);
  AppendOptionalText(w, "last_check_status", t.last_check_status);
  AppendOptionalText(w, "last_check_output", t.last_check_output);
  AppendOptionalText(w, "error_kind", t.error_kind);
  AppendOptionalText(w, "error", t.error);
  AppendTime(w, "created_at", t.created_at);
  AppendTime(w, "updated_at", t.updated_at);
  AppendOptionalTime(w, "assigned_at", t.assigned_at);
  AppendOptionalTime(w, "started_at", t.started_at);
  AppendOptionalTime(w, "checks_recorded_at", t.checks_recorded_at);
  AppendOptionalTime(w, "pushed_at", t.pushed_at);
  AppendOptionalTime(w, "pr_opened_at", t.pr_opened_at);
  AppendOptionalTime(w, "review_requested_at", t.review_requested_at);
  AppendOptionalTime(w, "merged_at", t.merged_at);
  AppendOptionalTime(w, "closed_at", t.closed_at);
  AppendOptionalTime(w, "cleaned_at", t.cleaned_at);
  AppendOptionalText(w, "cli_session_id", t.cli_session_id);
  AppendOptionalText(w, "cli_provider", t.cli_provider);
  AppendOptionalTime(w, "first_started_at", t.first_started_at);
  AppendOptionalTime(w, "last_resumed_at", t.last_resumed_at);
  AppendOptionalInt(w, "fresh_fallback_count", t.fresh_fallback_count);
  AppendOptionalInt(w, "revision_count", t.revision_count);
  AppendOptionalInt(w, "auto_retry_count", t.auto_retry_count);
  AppendOptionalText(w, "completion_summary", t.completion_summary);
  AppendOptionalTime(w, "completed_at", t.completed_at);
  AppendOptionalText(w, "agent_chat_id", t.agent_chat_id);
  AppendOptionalText(w, "parent_task_id", t.parent_task_id);
  AppendOptionalText(w, "task_handoff_payload", t.task_handoff_payload);
  AppendOptionalStringList(w, "write_scope", t.write_scope);
  AppendOptionalStringList(w, "read_scope", t.read_scope);
  AppendOptionalStringList(w, "lock_keys", t.lock_keys);
  AppendOptionalText(w, "risk_level", t.risk_level);
  AppendOptionalText(w, "scheduler_decision", t.scheduler_decision);
  AppendOptionalText(w, "blocked_by_task_id", t.blocked_by_task_id);
  AppendOptionalText(w, "blocked_reason", t.blocked_reason);
  AppendOptionalTime(w, "scheduled_at", t.scheduled_at);
  AppendOptionalTime(w, "lock_acquired_at", t.lock_acquired_at);
  AppendOptionalTime(w, "lock_released_at", t.lock_released_at);
  AppendOptionalTime(w, "next_scheduler_check_at", t.next_scheduler_check);
  w.EndObject();
  return w.Take();
}

Result<WorkerPRTask> WorkerPRTaskStore::Create(const Context& ctx, const WorkerPRTaskCreateOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("worker PR task", "workspace_id");
  // The trimmed title is both checked and stored, so one made of spaces is refused.
  const std::string title = detail::TrimSpace(o.title);
  if (title.empty()) return RequiredError("worker PR task", "title");
  // An id from the caller is used unchanged; its prefix is not checked.
  const std::string id = o.id.empty() ? NewPrefixedID(kWorkerPRTaskIDPrefix) : o.id;
  const std::string status = o.status.empty() ? std::string(ToString(WorkerPRTaskStatus::kCreated)) : o.status;
  // Any known status may be the starting one, since the transition table is not consulted here. No
  // stamp is set either: a task created in kRunning gets no started_at from this insert.
  if (!ValidWorkerPRTaskStatus(status)) return Error::Of(kErrInvalidInput, "store: invalid worker PR task status " + base::Quote(status));
  const std::string base_branch = o.base_branch.empty() ? "main" : o.base_branch;
  // The lists are encoded before the insert, so one that fails to encode leaves nothing written.
  const std::string allowed = VELMAR_TRY(MarshalStringList(o.allowed_paths));
  const std::string forbidden = VELMAR_TRY(MarshalStringList(o.forbidden_paths));
  const std::string changed = VELMAR_TRY(MarshalStringList(o.changed_files));
  const std::string write_scope = VELMAR_TRY(MarshalStringList(o.write_scope));
  const std::string read_scope = VELMAR_TRY(MarshalStringList(o.read_scope));
  const std::string lock_keys = VELMAR_TRY(MarshalStringList(o.lock_keys));
  // One reading serves both times, so a new task has equal created_at and updated_at.
  const int64_t now = base::NowUnixNanos();
  // Columns, placeholders and arguments must agree in number and order.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "INSERT INTO worker_pr_tasks (id, workspace_id, issue_id, title, summary, agent_id, agent_name, branch, "
              "worktree_path, base_branch, status, allowed_paths_json, forbidden_paths_json, changed_files_json, "
              "agent_chat_id, parent_task_id, task_handoff_payload, write_scope_json, read_scope_json, lock_keys_json, "
              "risk_level, scheduler_decision, blocked_by_task_id, blocked_reason, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              id, o.workspace_id, o.issue_id, title, o.summary, o.agent_id, o.agent_name, o.branch, o.worktree_path,
              base_branch, status, allowed, forbidden, changed, o.agent_chat_id, o.parent_task_id,
              o.task_handoff_payload, write_scope, read_scope, lock_keys, o.risk_level, o.scheduler_decision,
              o.blocked_by_task_id, o.blocked_reason, now, now),
      "store: create worker PR task");
  // The row is read back so that columns the insert does not name carry the values the table gave
  // them.
  return Get(ctx, o.workspace_id, id);
}

Result<WorkerPRTask> WorkerPRTaskStore::Get(const Context& ctx, const std::string& workspace_id,
                                            const std::string& id) {
  // Takes no row lock, so the task may change right after it is read. The update methods call
  // ReadTask themselves to get the locked form.
  return ReadTask(ctx, s_, workspace_id, id, false);
}

Result<std::vector<WorkerPRTask>> WorkerPRTaskStore::List(const Context& ctx, const WorkerPRTaskListOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("worker PR task", "workspace_id");
  // For example, 0 gives 50, 120 stays 120 and 800 becomes 500.
  int limit = o.limit <= 0 ? 50 : std::min(o.limit, 500);
  // The condition and its arguments grow side by side: each piece that adds a placeholder must add
  // its value at the same point, or later values bind to the wrong one.
  std::string where = "WHERE workspace_id = ?";
  std::vector<Param> args{Param(o.workspace_id)};
  if (!o.status.empty()) {
    where += " AND status = ?";
    args.emplace_back(o.status);
  }
  if (!o.scheduler_decision.empty()) {
    where += " AND scheduler_decision = ?";
    args.emplace_back(o.scheduler_decision);
    // UpdateStatus leaves scheduler_decision alone, so a finished task can still carry one.
    // Filtering by decision therefore skips the finished statuses, unless the caller names a
    // status, which then applies as given.
    if (o.status.empty()) {
      where += " AND status NOT IN (?, ?, ?, ?, ?)";
      // One value for each of the five placeholders above; a further status needs a further
      // placeholder.
      for (WorkerPRTaskStatus terminal :
           {WorkerPRTaskStatus::kMerged, WorkerPRTaskStatus::kClosed, WorkerPRTaskStatus::kFailed,
            WorkerPRTaskStatus::kCancelled, WorkerPRTaskStatus::kCleaned}) {
        args.emplace_back(ToString(terminal));
      }
    }
  }
  if (!o.agent_id.empty()) {
    where += " AND agent_id = ?";
    args.emplace_back(o.agent_id);
  }
  if (!o.issue_id.empty()) {
    where += " AND issue_id = ?";
    args.emplace_back(o.issue_id);
  }
  // A query of nothing but spaces counts as no query and adds no condition.
  const std::string query = detail::TrimSpace(o.query);
  if (!query.empty()) {
    // Column and pattern are lowered by the same function, so they agree on
    // every character the database knows how to lower.
    where += " AND (LOWER(id) LIKE LOWER(?) OR LOWER(title) LIKE LOWER(?) OR LOWER(summary) LIKE LOWER(?) "
             "OR LOWER(branch) LIKE LOWER(?) OR LOWER(pr_url) LIKE LOWER(?))";
    // The percent signs on both sides make it match anywhere in the text. The loop binds the
    // pattern once for each of the five columns, so adding a column means raising its count.
    const std::string pattern = "%" + query + "%";
    for (int i = 0; i < 5; ++i) args.emplace_back(pattern);
  }
  // Comes last because the LIMIT placeholder ends the statement.
  args.emplace_back(limit);
  // The id settles ties between tasks with equal times, so they do not change places from one call
  // to the next.
  auto rows = VELMAR_TRY_WRAP(
      s_.QueryParams(ctx, SelectPRTasks(where + " ORDER BY updated_at DESC, created_at DESC, id DESC LIMIT ?"), args),
      "store: list worker PR tasks");
  std::vector<WorkerPRTask> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    // One row that cannot be scanned fails the whole call, whereas TurnStore::List returns the
    // turns it had read so far beside the error.
    auto t = VELMAR_TRY_WRAP(ScanWorkerPRTask(row), "store: scan worker PR task");
    out.push_back(std::move(t));
  }
  return out;
}

Result<WorkerPRTask> WorkerPRTaskStore::UpdateStatus(const Context& ctx, const WorkerPRTaskUpdateOptions& u) {
  VELMAR_RETURN_IF_ERROR(CheckTaskIDs(u.workspace_id, u.id));
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: update worker PR task");
  // The row stays locked until commit, so the transition is checked against
  // the status this update replaces.
  const WorkerPRTask cur = VELMAR_TRY(ReadTask(ctx, *tx, u.workspace_id, u.id, true));
  // An empty status means stay: next then equals the current status, the transition check passes
  // and just the other fields change.
  const std::string next_text = u.status.empty() ? cur.status : u.status;
  const auto parsed_next = ParseWorkerPRTaskStatus(next_text);
  // A text that is no status gets this message; a known status that may not follow the current one
  // gets the transition error below.
  if (!parsed_next) return Error::New("store: invalid worker PR task status " + base::Quote(next_text));
  const WorkerPRTaskStatus next = *parsed_next;
  const auto current = ParseWorkerPRTaskStatus(cur.status);
  // A stored status that does not parse is refused here as well, so both enum values are known to
  // be good from this point on.
  if (!current || !AllowedWorkerPRTaskTransition(*current, next)) {
    return Error::Of(kErrInvalidWorkerPRTaskTransition,
                     std::string(kErrInvalidWorkerPRTaskTransition.text) + ": " + cur.status + " -> " + next_text);
  }
  const std::string changed = VELMAR_TRY(MergedList(u.changed_files, cur.changed_files));
  // A number of 0 or less keeps the stored one, so a PR number can be replaced but not removed.
  const int64_t pr_number = u.pr_number > 0 ? u.pr_number : cur.pr_number;
  // The references point into u and cur, which both live until the method returns.
  const std::string& pr_url = NonEmptyOr(u.pr_url, cur.pr_url);
  const std::string& merge_commit = NonEmptyOr(u.merge_commit, cur.merge_commit);
  const std::string& check_status = NonEmptyOr(u.last_check_status, cur.last_check_status);
  const std::string& check_output = NonEmptyOr(u.last_check_output, cur.last_check_output);
  // Both stay empty when the error is to be cleared, and the statement writes them that way.
  // Otherwise each is merged by itself: an update with a new error text but no kind keeps the
  // stored kind.
  std::string error_kind, error;
  if (!ClearsWorkerPRTaskError(u, next)) {
    error_kind = NonEmptyOr(u.error_kind, cur.error_kind);
    error = NonEmptyOr(u.error, cur.error);
  }

  const int64_t now = base::NowUnixNanos();
  // Starts from the stored stamps because the statement writes each of these columns again; a
  // stamp missing here would be overwritten with 0.
  Stamps st = WorkerPRTaskTimestampValues(cur);
  StampStatusTimestamp(st, next, now);
  // Unlike the other stamps, this one moves with each check report, so it shows the latest and not
  // the first.
  if (!u.last_check_status.empty() || !u.last_check_output.empty()) st.checks_recorded_at = now;
  // A known PR number or URL counts as an opened PR even if the status has not got there. A task
  // in kPushed that is given number 12 receives the stamp now, and the later move to kPROpened
  // leaves it unchanged.
  if ((pr_number > 0 || !pr_url.empty()) && st.pr_opened_at == 0) st.pr_opened_at = now;
  // Counts entries into kRevisionRequested, not updates made while in it. With a count of 1, the
  // move from kReviewRequested makes it 2, and a second update with the same status leaves it at
  // 2.
  const int64_t revision_count =
      cur.revision_count +
      (next == WorkerPRTaskStatus::kRevisionRequested && current != WorkerPRTaskStatus::kRevisionRequested ? 1 : 0);

  VELMAR_TRY_WRAP(
      tx->Exec(
          ctx,
          "UPDATE worker_pr_tasks SET status = ?, pr_number = ?, pr_url = ?, merge_commit = ?, changed_files_json = ?, "
          "last_check_status = ?, last_check_output = ?, error_kind = ?, error = ?, updated_at = ?, assigned_at = ?, "
          "started_at = ?, checks_recorded_at = ?, pushed_at = ?, pr_opened_at = ?, review_requested_at = ?, "
          "merged_at = ?, closed_at = ?, cleaned_at = ?, revision_count = ? WHERE workspace_id = ? AND id = ?",
          ToString(next), pr_number, pr_url, merge_commit, changed, check_status, check_output, error_kind, error, now,
          st.assigned_at, st.started_at, st.checks_recorded_at, st.pushed_at, st.pr_opened_at, st.review_requested_at,
          st.merged_at, st.closed_at, st.cleaned_at, revision_count, u.workspace_id, u.id),
      "store: update worker PR task");
  // Must come before Get, which reads through the store and not through this transaction. As the
  // lock is gone by then, the returned task may already include a later update by someone else.
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: update worker PR task");
  return Get(ctx, u.workspace_id, u.id);
}

Result<WorkerPRTask> WorkerPRTaskStore::UpdateTaskSession(const Context& ctx,
                                                          const WorkerPRTaskSessionUpdateOptions& u) {
  VELMAR_RETURN_IF_ERROR(CheckTaskIDs(u.workspace_id, u.id));
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: update worker PR task session");
  // Locked so that two session updates do not lose a fallback count.
  const WorkerPRTask cur = VELMAR_TRY(ReadTask(ctx, *tx, u.workspace_id, u.id, true));
  // One reading for the three times, so after the first session first_started_at, last_resumed_at
  // and updated_at are equal.
  const int64_t now = base::NowUnixNanos();
  // The session id is written as given, so an empty one clears it, while an empty provider keeps
  // the stored name. first_started_at is set once, last_resumed_at on each call. A fallback count
  // of 2 becomes 3 when the flag is set and stays 2 otherwise.
  VELMAR_TRY_WRAP(
      tx->Exec(
          ctx,
          "UPDATE worker_pr_tasks SET cli_session_id = ?, cli_provider = ?, first_started_at = ?, last_resumed_at = ?, "
          "fresh_fallback_count = ?, updated_at = ? WHERE workspace_id = ? AND id = ?",
          u.cli_session_id, NonEmptyOr(u.cli_provider, cur.cli_provider), cur.first_started_at.value_or(now), now,
          cur.fresh_fallback_count + (u.increment_fresh_fallback ? 1 : 0), now, u.workspace_id, u.id),
      "store: update worker PR task session");
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: update worker PR task session");
  return Get(ctx, u.workspace_id, u.id);
}

Result<WorkerPRTask> WorkerPRTaskStore::UpdateScheduler(const Context& ctx,
                                                        const WorkerPRTaskSchedulerUpdateOptions& u) {
  VELMAR_RETURN_IF_ERROR(CheckTaskIDs(u.workspace_id, u.id));
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: update worker PR task scheduler");
  // Read under a lock because fields missing from the update are written back from this copy;
  // without it, two updates at once could undo each other's changes.
  const WorkerPRTask cur = VELMAR_TRY(ReadTask(ctx, *tx, u.workspace_id, u.id, true));
  const std::string write_scope = VELMAR_TRY(MergedList(u.write_scope, cur.write_scope));
  const std::string read_scope = VELMAR_TRY(MergedList(u.read_scope, cur.read_scope));
  const std::string lock_keys = VELMAR_TRY(MergedList(u.lock_keys, cur.lock_keys));
  const std::string& risk = NonEmptyOr(u.risk_level, cur.risk_level);
  // The clear flag wins over a decision in the same update. It is needed because an empty decision
  // means keep.
  const std::string decision =
      u.clear_scheduler_decision ? std::string() : NonEmptyOr(u.scheduler_decision, cur.scheduler_decision);
  // With clear_blocked both texts are written empty and any new ones in the update are ignored.
  // Without it each is merged on its own, so a new reason alone keeps the stored blocking task.
  std::string blocked_by, blocked_reason;
  if (!u.clear_blocked) {
    blocked_by = NonEmptyOr(u.blocked_by_task_id, cur.blocked_by_task_id);
    blocked_reason = NonEmptyOr(u.blocked_reason, cur.blocked_reason);
  }
  // These three are optionals, so a given 0 differs from no value: 0 is written and resets the
  // time, while an unset one keeps what is stored.
  const int64_t scheduled = u.scheduled_at ? *u.scheduled_at : Nanos(cur.scheduled_at);
  const int64_t acquired = u.lock_acquired_at ? *u.lock_acquired_at : Nanos(cur.lock_acquired_at);
  const int64_t released = u.lock_released_at ? *u.lock_released_at : Nanos(cur.lock_released_at);
  // The clear flag is tested first: with it set, a given time of 500 is still written as 0. Next
  // comes the given time, then the stored one.
  const int64_t next_check = u.clear_next_scheduler_run ? 0
                             : u.next_scheduler_check_at ? *u.next_scheduler_check_at
                                                         : Nanos(cur.next_scheduler_check);
  // Neither the status nor its stamps are in this statement, so scheduler updates need no
  // transition check.
  VELMAR_TRY_WRAP(
      tx->Exec(
          ctx,
          "UPDATE worker_pr_tasks SET write_scope_json = ?, read_scope_json = ?, lock_keys_json = ?, risk_level = ?, "
          "scheduler_decision = ?, blocked_by_task_id = ?, blocked_reason = ?, scheduled_at = ?, lock_acquired_at = ?, "
          "lock_released_at = ?, next_scheduler_check_at = ?, updated_at = ? WHERE workspace_id = ? AND id = ?",
          write_scope, read_scope, lock_keys, risk, decision, blocked_by, blocked_reason, scheduled, acquired, released,
          next_check, base::NowUnixNanos(), u.workspace_id, u.id),
      "store: update worker PR task scheduler");
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: update worker PR task scheduler");
  return Get(ctx, u.workspace_id, u.id);
}

}  // namespace velmar::store
