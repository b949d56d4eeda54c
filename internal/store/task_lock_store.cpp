/*
 * Keeps task locks as rows of agent_task_locks, where released_at = 0 marks a lock as held and a
 * release only stamps the row. Both acquire calls follow one path: check the ids, normalise the
 * requests, begin a transaction, take the workspace's advisory lock, insert, commit. The variant
 * with a blocker reads the active locks between the advisory lock and the inserts, so its decision
 * and its writes rest on the same state. A return before the commit drops the transaction and with
 * it the inserts made so far. Release and listing are single statements that do not take the
 * advisory lock.
 */
#include "store/task_lock_store.h"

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

namespace {

// Reads by position, so the order of the reads has to match the column list in
// ListActiveTaskLocksIn. A time read with Time() is optional: a stored 0 comes back as no value.
Result<TaskLock> ScanTaskLock(const Row& row) {
  // A column added to the SELECT but not here ends in an error instead of shifting values into the
  // wrong fields.
  if (row.Columns() != 16) return Error::New("task lock row has " + std::to_string(row.Columns()) + " columns");
  detail::RowReader r(row);
  TaskLock l;
  l.id = r.Text();
  l.workspace_id = r.Text();
  l.task_id = r.Text();
  l.lock_key = r.Text();
  l.lock_type = r.Text();
  l.acquired_at = r.Int();
  l.released_at = r.Time();
  l.release_reason = r.Text();
  l.owner_run_id = r.Text();
  l.owner_cli_session_id = r.Text();
  l.acquired_by_actor = r.Text();
  l.released_by_actor = r.Text();
  l.last_heartbeat_at = r.Time();
  l.reconcile_state = r.Text();
  l.reconciled_by = r.Text();
  l.reconciled_at = r.Time();
  return l;
}

// Acquire and release share these checks and refuse an empty id before they touch the database;
// with both empty, workspace_id is the one reported.
Error CheckLockIDs(const std::string& workspace_id, const std::string& task_id) {
  if (workspace_id.empty()) return RequiredError("task lock", "workspace_id");
  if (task_id.empty()) return RequiredError("task lock", "task_id");
  return Error();
}

// By key, then acquisition time, then id.
Result<std::vector<TaskLock>> ListActiveTaskLocksIn(const Context& ctx, Querier& q, const std::string& workspace_id) {
  // The Querier is either the transaction of AcquireTaskLocksUnlessBlocked, which must read under
  // its advisory lock, or the store itself for a plain listing.
  auto rows = VELMAR_TRY_WRAP(
      q.Query(ctx,
              "SELECT id, workspace_id, task_id, lock_key, lock_type, acquired_at, released_at, "
              "release_reason, owner_run_id, owner_cli_session_id, acquired_by_actor, released_by_actor, "
              "last_heartbeat_at, reconcile_state, reconciled_by, reconciled_at FROM agent_task_locks "
              "WHERE workspace_id = ? AND released_at = 0 ORDER BY lock_key ASC, acquired_at ASC, id ASC",
              workspace_id),
      "store: list active task locks");
  std::vector<TaskLock> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(VELMAR_TRY(ScanTaskLock(row)));
  return out;
}

}  // namespace

// The AppendOptional helpers leave out empty texts and unset times, so a fresh lock without a run
// owner shows only its ids, key, type, acquisition time and actor.
std::string TaskLockJson(const TaskLock& l) {
  using namespace detail;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(l.id);
  w.Key("workspace_id").String(l.workspace_id);
  w.Key("task_id").String(l.task_id);
  w.Key("lock_key").String(l.lock_key);
  w.Key("lock_type").String(l.lock_type);
  AppendTime(w, "acquired_at", l.acquired_at);
  AppendOptionalTime(w, "released_at", l.released_at);
  AppendOptionalText(w, "release_reason", l.release_reason);
  AppendOptionalText(w, "owner_run_id", l.owner_run_id);
  AppendOptionalText(w, "owner_cli_session_id", l.owner_cli_session_id);
  AppendOptionalText(w, "acquired_by_actor", l.acquired_by_actor);
  AppendOptionalText(w, "released_by_actor", l.released_by_actor);
  AppendOptionalTime(w, "last_heartbeat_at", l.last_heartbeat_at);
  AppendOptionalText(w, "reconcile_state", l.reconcile_state);
  AppendOptionalText(w, "reconciled_by", l.reconciled_by);
  AppendOptionalTime(w, "reconciled_at", l.reconciled_at);
  w.EndObject();
  return w.Take();
}

namespace {

// The requests as inserted: defaults filled, keys trimmed, repeats dropped,
// in one global key order (acquirers of overlapping sets wait on each
// other's first shared key and never in a cycle).
Result<std::vector<TaskLockCreateOptions>> WantedTaskLocks(const std::string& workspace_id, const std::string& task_id,
                                                           const std::vector<TaskLockCreateOptions>& locks,
                                                           const std::string& actor) {
  // One clock reading for the whole call, so keys requested together without a time of their own
  // share the same acquired_at.
  const int64_t now = base::NowUnixNanos();
  std::vector<TaskLockCreateOptions> wanted;
  std::set<std::string> seen;
  for (TaskLockCreateOptions l : locks) {
    // Defaults go in before the mismatch check below, so an empty workspace or task passes as the
    // call's own.
    if (l.workspace_id.empty()) l.workspace_id = workspace_id;
    if (l.task_id.empty()) l.task_id = task_id;
    if (l.acquired_by_actor.empty()) l.acquired_by_actor = actor;
    if (l.acquired_at == 0) l.acquired_at = now;
    if (l.lock_type.empty()) l.lock_type = "path";
    // Trimmed before both the empty check and the repeat check: "  " is refused as empty, and " b
    // " counts as the same key as "b".
    l.lock_key = detail::TrimSpace(l.lock_key);
    if (l.lock_key.empty()) return RequiredError("task lock", "lock_key");
    // The insert binds the call's workspace and task, not the request's, so a request that names
    // others must fail here. This comes before the repeat check, so it also catches a request
    // whose key was seen already.
    if (l.workspace_id != workspace_id || l.task_id != task_id) {
      return Error::New("store: task lock workspace/task mismatch");
    }
    // The first request for a key decides its type, owners and time.
    if (!seen.insert(l.lock_key).second) continue;
    wanted.push_back(std::move(l));
  }
  // Keys are unique by now, which makes the order total: requests for c, a, b are inserted as a,
  // b, c.
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const TaskLockCreateOptions& a, const TaskLockCreateOptions& b) { return a.lock_key < b.lock_key; });
  return wanted;
}

// Every acquisition of a workspace runs under this advisory transaction
// lock, across daemons on the same database too: a look at the active
// locks and the inserts after it see no other acquisition in between.
Error LockWorkspaceTaskLocks(const Context& ctx, Tx& tx, const std::string& workspace_id) {
  // The lock is held until the transaction commits or rolls back, so no code here has to release
  // it. The table name in the hashed text keeps it apart from the turn queue's advisory locks.
  VELMAR_TRY_WRAP(tx.Query(ctx, "SELECT pg_advisory_xact_lock(hashtext(?))", "agent_task_locks:" + workspace_id),
                  "store: task locks advisory lock");
  return Error();
}

// Expects the list from WantedTaskLocks and a caller that holds the advisory lock and commits
// afterwards. It stops at the first refused insert; the rows before it vanish only because the
// caller then returns without committing.
Error InsertTaskLocksTx(const Context& ctx, Tx& tx, const std::string& workspace_id, const std::string& task_id,
                        const std::vector<TaskLockCreateOptions>& wanted) {
  for (const TaskLockCreateOptions& l : wanted) {
    // An id given in the request is used as it is, so one that exists already is refused by the
    // database and reported as a conflict too.
    const std::string id = l.id.empty() ? NewPrefixedID(kTaskLockIDPrefix) : l.id;
    // The row starts active: released_at = 0 is what listing and release look for.
    auto inserted = tx.Exec(
        ctx,
        "INSERT INTO agent_task_locks (id, workspace_id, task_id, lock_key, lock_type, acquired_at, released_at, "
        "release_reason, owner_run_id, owner_cli_session_id, acquired_by_actor, released_by_actor, "
        "last_heartbeat_at, reconcile_state, reconciled_by, reconciled_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 0, '', ?, ?, ?, '', 0, '', '', 0)",
        id, workspace_id, task_id, l.lock_key, l.lock_type, l.acquired_at, l.owner_run_id, l.owner_cli_session_id,
        l.acquired_by_actor);
    if (!inserted.ok()) {
      // The transaction rolls back as it goes out of scope.
      if (detail::IsUniqueConstraintViolation(inserted.error())) {
        // The message names the key that was refused: with b held, a request for a, b and c fails
        // on b.
        return Error::Of(kErrTaskLockConflict, std::string(kErrTaskLockConflict.text) + ": " + l.lock_key);
      }
      return Error::Wrap("store: insert task lock " + base::Quote(l.lock_key), inserted.error());
    }
  }
  return Error();
}

}  // namespace

// Does not look at the active locks first. A held key shows only as a refused insert, which ends
// the call before the commit.
Error TaskLockStore::AcquireTaskLocks(const Context& ctx, const std::string& workspace_id,
                                      const std::string& task_id, const std::vector<TaskLockCreateOptions>& locks,
                                      const std::string& actor) {
  VELMAR_RETURN_IF_ERROR(CheckLockIDs(workspace_id, task_id));
  // Nothing to lock is a success and opens no transaction.
  if (locks.empty()) return Error();
  // Normalising before Begin lets a bad request fail without waiting for the workspace's lock.
  const std::vector<TaskLockCreateOptions> wanted = VELMAR_TRY(WantedTaskLocks(workspace_id, task_id, locks, actor));
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: acquire task locks begin");
  VELMAR_RETURN_IF_ERROR(LockWorkspaceTaskLocks(ctx, *tx, workspace_id));
  VELMAR_RETURN_IF_ERROR(InsertTaskLocksTx(ctx, *tx, workspace_id, task_id, wanted));
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: acquire task locks commit");
  return Error();
}

// A lock in the result means blocked with nothing written, an empty optional means the keys were
// taken, and an error, such as a conflict from the index, means neither. An empty request list is
// no shortcut here: the blocker still gets its look.
Result<std::optional<TaskLock>> TaskLockStore::AcquireTaskLocksUnlessBlocked(
    const Context& ctx, const std::string& workspace_id, const std::string& task_id,
    const std::vector<TaskLockCreateOptions>& locks, const std::string& actor, const TaskLockBlocker& blocker) {
  VELMAR_RETURN_IF_ERROR(CheckLockIDs(workspace_id, task_id));
  const std::vector<TaskLockCreateOptions> wanted = VELMAR_TRY(WantedTaskLocks(workspace_id, task_id, locks, actor));
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: acquire task locks begin");
  // Has to come before the read: a second acquirer waits here until the first has ended, and so
  // finds the first one's rows when it looks.
  VELMAR_RETURN_IF_ERROR(LockWorkspaceTaskLocks(ctx, *tx, workspace_id));
  std::vector<TaskLock> active = VELMAR_TRY(ListActiveTaskLocksIn(ctx, *tx, workspace_id));
  // The blocker runs while the advisory lock is held, so its time adds to the wait of other
  // acquisitions in the workspace, and it must not acquire locks there itself. Returning here
  // drops the transaction.
  if (std::optional<TaskLock> blocking = blocker(active)) return blocking;
  VELMAR_RETURN_IF_ERROR(InsertTaskLocksTx(ctx, *tx, workspace_id, task_id, wanted));
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: acquire task locks commit");
  return std::optional<TaskLock>();
}

Error TaskLockStore::ReleaseTaskLocks(const Context& ctx, const std::string& workspace_id,
                                      const std::string& task_id, const std::string& actor,
                                      const std::string& reason) {
  VELMAR_RETURN_IF_ERROR(CheckLockIDs(workspace_id, task_id));
  // The released_at = 0 condition keeps the first release's time, actor and reason: a repeated
  // release matches no row and still succeeds.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "UPDATE agent_task_locks SET released_at = ?, release_reason = ?, released_by_actor = ? "
              "WHERE workspace_id = ? AND task_id = ? AND released_at = 0",
              base::NowUnixNanos(), reason.empty() ? std::string("released") : reason, actor, workspace_id, task_id),
      "store: release task locks");
  return Error();
}

// Reads without the advisory lock, so the answer may be out of date when it is used; a decision
// that must hold until the inserts belongs in AcquireTaskLocksUnlessBlocked.
Result<std::vector<TaskLock>> TaskLockStore::ListActiveTaskLocks(const Context& ctx, const std::string& workspace_id) {
  if (workspace_id.empty()) return RequiredError("task lock", "workspace_id");
  return ListActiveTaskLocksIn(ctx, s_, workspace_id);
}

}  // namespace velmar::store
