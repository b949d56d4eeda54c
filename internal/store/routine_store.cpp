/*
 * Keeps cron-scheduled prompts in the routines table and works out when each is next due. Create
 * sets the first next_run_at, ListDue selects enabled rows whose time has come, and the caller
 * reports each firing through RecordExecution, which moves next_run_at on; until then the row is
 * listed again. Update and RecordExecution both read through LockRoutineRow inside a transaction,
 * so they take turns on one routine. Whole-row reads share kRoutineColumns and ScanRoutine, and
 * both JSON functions share WriteRoutine.
 */
#include "store/routine_store.h"

#include <utility>

#include "base/json.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// ScanRoutine binds these by position, so the two must change together. The INSERT in Create has a
// list of its own.
constexpr const char* kRoutineColumns =
    "id, workspace_id, agent_id, name, prompt, cron_expr, enabled, last_run_at, next_run_at, created_at, "
    "updated_at";

// Returns the bare scan error; the callers add the "store: scan routine" text.
Error ScanRoutine(const Row& row, Routine* out) {
  return row.Scan(&out->id, &out->workspace_id, &out->agent_id, &out->name, &out->prompt, &out->cron_expr,
                  &out->enabled, &out->last_run_at, &out->next_run_at, &out->created_at, &out->updated_at);
}

Result<std::vector<Routine>> ScanRoutines(const Rows& rows) {
  std::vector<Routine> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Routine r;
    // A single unreadable row fails the whole list instead of being skipped.
    VELMAR_RETURN_IF_ERROR_WRAP(ScanRoutine(row, &r), "store: scan routine");
    out.push_back(std::move(r));
  }
  return out;
}

void WriteRoutine(base::JsonWriter& w, const Routine& r) {
  w.BeginObject();
  w.Key("ID").String(r.id);
  w.Key("WorkspaceID").String(r.workspace_id);
  w.Key("AgentID").String(r.agent_id);
  w.Key("Name").String(r.name);
  w.Key("Prompt").String(r.prompt);
  w.Key("CronExpr").String(r.cron_expr);
  w.Key("Enabled").Bool(r.enabled);
  // The key is written either way, so a reader finds LastRunAt in every record and tests it for
  // null.
  if (r.last_run_at) {
    w.Key("LastRunAt").String(base::FormatRFC3339Nano(*r.last_run_at));
  } else {
    w.Key("LastRunAt").Null();
  }
  w.Key("NextRunAt").String(base::FormatRFC3339Nano(r.next_run_at));
  w.Key("CreatedAt").String(base::FormatRFC3339Nano(r.created_at));
  w.Key("UpdatedAt").String(base::FormatRFC3339Nano(r.updated_at));
  w.EndObject();
}

}  // namespace

std::string RoutineJson(const Routine& routine) {
  base::JsonWriter w;
  WriteRoutine(w, routine);
  return w.Take();
}

std::string RoutineListJson(const std::vector<Routine>& routines) {
  if (routines.empty()) return "[]";
  base::JsonWriter w;
  w.BeginArray();
  for (const Routine& r : routines) WriteRoutine(w, r);
  w.EndArray();
  return w.Take();
}

Result<Routine> RoutineStore::Create(const Context& ctx, const RoutineCreateOptions& opts) {
  // Name is reported before workspace_id when both are missing. An empty prompt or agent id is
  // accepted.
  if (opts.name.empty()) return RequiredError("routine", "name");
  if (opts.workspace_id.empty()) return RequiredError("routine", "workspace_id");
  const int64_t now = base::NowUnixNanos();
  Routine r;
  // Computed before the INSERT, so an expression that NextCronTime refuses leaves no row behind.
  // The same now also becomes created_at, so the first run is counted from the recorded creation
  // time.
  r.next_run_at = VELMAR_TRY(NextCronTime(opts.cron_expr, now, base::Zone::kLocal));
  r.id = NewID();
  r.workspace_id = opts.workspace_id;
  r.agent_id = opts.agent_id;
  r.name = opts.name;
  r.prompt = opts.prompt;
  r.cron_expr = opts.cron_expr;
  r.enabled = opts.enabled;
  r.created_at = r.updated_at = now;
  // last_run_at is a literal NULL, matching the unset optional in r; that leaves ten placeholders
  // for eleven columns.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "INSERT INTO routines (id, workspace_id, agent_id, name, prompt, cron_expr, enabled, last_run_at, "
              "next_run_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?)",
              r.id, r.workspace_id, r.agent_id, r.name, r.prompt, r.cron_expr, r.enabled, r.next_run_at, r.created_at,
              r.updated_at),
      "store: create routine");
  return r;
}

Result<Routine> RoutineStore::Get(const Context& ctx, const std::string& id) {
  auto row = s_.QueryRow(ctx, std::string("SELECT ") + kRoutineColumns + " FROM routines WHERE id = ?", id);
  // Has to come before the general check: a missing row is also a failed result, and would
  // otherwise surface as a scan error instead of kErrRoutineNotFound.
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrRoutineNotFound);
  if (!row.ok()) return Error::Wrap("store: scan routine", row.error());
  Routine r;
  VELMAR_RETURN_IF_ERROR_WRAP(ScanRoutine(*row, &r), "store: scan routine");
  return r;
}

namespace {

// The routine, with its row locked until the transaction ends: Update and
// RecordExecution each compute from what they read (the stored expression,
// the stored next run), so neither may write over the other's result.
Result<Routine> LockRoutineRow(const Context& ctx, Tx& tx, const std::string& id) {
  // Goes through tx and not the store, since the row lock lasts only as long as the transaction
  // that took it. The result is the same as Get's, including kErrRoutineNotFound.
  auto row = tx.QueryRow(ctx, std::string("SELECT ") + kRoutineColumns + " FROM routines WHERE id = ? FOR UPDATE", id);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrRoutineNotFound);
  if (!row.ok()) return Error::Wrap("store: scan routine", row.error());
  Routine r;
  VELMAR_RETURN_IF_ERROR_WRAP(ScanRoutine(*row, &r), "store: scan routine");
  return r;
}

}  // namespace

Result<Routine> RoutineStore::Update(const Context& ctx, const std::string& id, const RoutineUpdateOptions& opts) {
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: update routine");
  // From here to Commit an error returns without committing, so the stored routine keeps its old
  // values.
  Routine r = VELMAR_TRY(LockRoutineRow(ctx, *tx, id));
  if (!opts.name.empty()) r.name = opts.name;
  if (!opts.prompt.empty()) r.prompt = opts.prompt;
  if (!opts.agent_id.empty()) r.agent_id = opts.agent_id;
  // An optional, because false is a value a caller may want to set; for the texts above, empty
  // already means "keep".
  if (opts.enabled) r.enabled = *opts.enabled;
  const int64_t now = base::NowUnixNanos();
  // An unchanged expression keeps the stored next run, so a routine enabled
  // again after a pause is due at once.
  if (!opts.cron_expr.empty() && opts.cron_expr != r.cron_expr) {
    // Counted from now, not from the old next run. If "0 9 * * *" becomes "0 18 * * *" at 10:00,
    // the next run is 18:00 the same day; sending "0 9 * * *" again would have left the stored
    // time alone. The new expression is copied into r only after it has been accepted.
    r.next_run_at = VELMAR_TRY(NextCronTime(opts.cron_expr, now, base::Zone::kLocal));
    r.cron_expr = opts.cron_expr;
  }
  // Moves on every update, even when no other field changes.
  r.updated_at = now;
  // The last run is RecordExecution's alone.
  VELMAR_TRY_WRAP(tx->Exec(ctx,
                           "UPDATE routines SET name = ?, prompt = ?, cron_expr = ?, agent_id = ?, enabled = ?, "
                           "next_run_at = ?, updated_at = ? WHERE id = ?",
                           r.name, r.prompt, r.cron_expr, r.agent_id, r.enabled, r.next_run_at, r.updated_at, r.id),
                  "store: update routine");
  // r is returned only once the commit has succeeded, so it holds what was written.
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: update routine");
  return r;
}

Error RoutineStore::RecordExecution(const Context& ctx, const std::string& id, int64_t ran_at, base::Zone zone) {
  auto tx = VELMAR_TRY(s_.Begin(ctx));
  const Routine r = VELMAR_TRY(LockRoutineRow(ctx, *tx, id));
  // The later of the two times is the base. With "0 9 * * *" and a stored next run of Monday
  // 09:00, a firing on Wednesday at 12:00 counts from Wednesday and gives Thursday 09:00, so
  // missed days are not replayed. A firing on Monday at 08:00 counts from the stored 09:00 and
  // gives Tuesday, so the Monday slot does not come due again.
  const bool from_ran_at = ran_at > r.next_run_at;
  auto next = VELMAR_TRY(NextCronTime(r.cron_expr, from_ran_at ? ran_at : r.next_run_at, zone));
  // Writes just the run times and updated_at, leaving name, prompt, expression and the enabled
  // flag to Update. The flag is not consulted, so a firing can be recorded for a routine that was
  // disabled in the meantime.
  VELMAR_TRY(tx->Exec(ctx, "UPDATE routines SET last_run_at = ?, next_run_at = ?, updated_at = ? WHERE id = ?", ran_at,
                      next, base::NowUnixNanos(), id));
  return tx->Commit();
}

Result<std::vector<Routine>> RoutineStore::List(const Context& ctx, const std::string& workspace_id) {
  // Disabled routines are included; only ListDue filters on enabled.
  auto rows = VELMAR_TRY_WRAP(s_.Query(ctx,
                                       std::string("SELECT ") + kRoutineColumns +
                                           " FROM routines WHERE workspace_id = ? ORDER BY created_at DESC",
                                       workspace_id),
                              "store: list routines");
  return ScanRoutines(rows);
}

Result<std::vector<Routine>> RoutineStore::ListDue(const Context& ctx, const std::string& workspace_id,
                                                   int64_t now) {
  // The bound is inclusive: with now = 100, next runs of 90 and 100 are returned in that order and
  // 101 is not. A disabled routine stays out however overdue it is.
  auto rows = VELMAR_TRY_WRAP(s_.Query(ctx,
                                       std::string("SELECT ") + kRoutineColumns +
                                           " FROM routines WHERE workspace_id = ? AND enabled = 1 AND next_run_at <= ? "
                                           "ORDER BY next_run_at ASC",
                                       workspace_id, now),
                              "store: list due routines");
  return ScanRoutines(rows);
}

Error RoutineStore::Delete(const Context& ctx, const std::string& id) {
  auto n = VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM routines WHERE id = ?", id), "store: delete routine");
  // An unknown id, or a second delete of the same one, ends here.
  if (n == 0) return Error::Of(kErrRoutineNotFound);
  return Error();
}

Result<int64_t> RoutineStore::DeleteByAgent(const Context& ctx, const std::string& agent_id) {
  // The DELETE has no workspace condition, so an empty id would remove the agentless routines of
  // every workspace. An agent without routines gives 0 and no error, unlike Delete.
  if (agent_id.empty()) return RequiredError("routine", "agent_id");
  return VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM routines WHERE agent_id = ?", agent_id),
                         "store: delete routines by agent");
}

}  // namespace velmar::store
