// TaskLockStore: the locks scheduled tasks hold on keys of a workspace
// (table agent_task_locks).
//
// A lock is active until released; the partial unique index on
// (workspace_id, lock_key) over active rows makes two active locks on one key
// impossible. A task's locks are acquired all at once or not at all: one
// transaction inserts them in ascending key order (so two acquirers never
// wait on each other in a cycle), and the first insert the index refuses
// rolls the whole set back with kErrTaskLockConflict naming the key.
// Acquisitions of one workspace take turns on an advisory transaction lock,
// so a look at the active locks before the inserts stays true until commit.
//
// Thread safety: stateless over the shared Store; any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

struct TaskLock {
  std::string id{};
  std::string workspace_id{};
  std::string task_id{};
  std::string lock_key{};
  std::string lock_type{};
  int64_t acquired_at = 0;
  std::optional<int64_t> released_at{};
  std::string release_reason{};
  std::string owner_run_id{};
  std::string owner_cli_session_id{};
  std::string acquired_by_actor{};
  std::string released_by_actor{};
  std::optional<int64_t> last_heartbeat_at{};
  std::string reconcile_state{};
  std::string reconciled_by{};
  std::optional<int64_t> reconciled_at{};
};

std::string TaskLockJson(const TaskLock& lock);

// One requested lock. Empty fields take the call's workspace, task and
// actor, the current time and type "path".
struct TaskLockCreateOptions {
  std::string id{};  // "tlk-<uuid>" when empty
  std::string workspace_id{};
  std::string task_id{};
  std::string lock_key{};
  std::string lock_type{};
  std::string owner_run_id{};
  std::string owner_cli_session_id{};
  std::string acquired_by_actor{};
  int64_t acquired_at = 0;
};

class TaskLockStore {
 public:
  explicit TaskLockStore(Store& s) : s_(s) {}

  // All requested keys or none; a key held by anyone (the task itself
  // included) fails with kErrTaskLockConflict.
  Error AcquireTaskLocks(const base::Context& ctx, const std::string& workspace_id, const std::string& task_id,
                         const std::vector<TaskLockCreateOptions>& locks, const std::string& actor);
  // The gate's look and acquisition as one step: in one transaction under
  // the workspace's advisory lock (held by every acquisition, by any daemon
  // on the database) the active locks are read and handed to blocker; when
  // it names none, all requested keys are taken. The blocking lock, or none
  // when the keys were taken. Other workspaces never wait for it.
  using TaskLockBlocker = std::function<std::optional<TaskLock>(const std::vector<TaskLock>& active)>;
  Result<std::optional<TaskLock>> AcquireTaskLocksUnlessBlocked(const base::Context& ctx,
                                                                const std::string& workspace_id,
                                                                const std::string& task_id,
                                                                const std::vector<TaskLockCreateOptions>& locks,
                                                                const std::string& actor, const TaskLockBlocker& blocker);
  // Releases every active lock of the task ("released" when reason is empty).
  Error ReleaseTaskLocks(const base::Context& ctx, const std::string& workspace_id, const std::string& task_id,
                         const std::string& actor, const std::string& reason);
  // By key, then acquisition time, then id.
  Result<std::vector<TaskLock>> ListActiveTaskLocks(const base::Context& ctx, const std::string& workspace_id);

 private:
  Store& s_;
};

inline TaskLockStore NewTaskLockStore(Store& s) { return TaskLockStore(s); }

}  // namespace velmar::store
