// RoutineStore: prompts an agent receives on a cron schedule (table
// routines), with the enabled flag, the last firing and the next due time.
// The store owns the next-run computation (NextCronTime, cron.h).
//
// Next runs are computed in the daemon's local zone unless the expression
// names one ("TZ=Asia/Seoul 0 9 * * *").
//
// Thread safety: stateless over the shared Store; any thread may call it.
// Update and RecordExecution each hold the routine's row lock from their
// read to their write, so an edit never undoes a recorded firing. Nothing
// claims a due routine: it stays due until RecordExecution moves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "store/cron.h"
#include "store/store.h"

namespace velmar::store {

// Times are Unix nanoseconds.
struct Routine {
  std::string id{};
  std::string workspace_id{};
  std::string agent_id{};
  std::string name{};
  std::string prompt{};
  std::string cron_expr{};
  bool enabled = false;
  std::optional<int64_t> last_run_at{};  // none until the first firing
  int64_t next_run_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The API form: the field names as keys, LastRunAt null until the first firing.
std::string RoutineJson(const Routine& routine);
// A JSON array of RoutineJson; [] when the list is empty.
std::string RoutineListJson(const std::vector<Routine>& routines);

struct RoutineCreateOptions {
  std::string workspace_id{};
  std::string agent_id{};
  std::string name{};
  std::string prompt{};
  std::string cron_expr{};
  bool enabled = false;  // stored as given
};

// Empty texts keep the stored value.
struct RoutineUpdateOptions {
  std::string name{};
  std::string prompt{};
  std::string cron_expr{};  // a changed expression recomputes the next run from now
  std::optional<bool> enabled{};
  std::string agent_id{};
};

class RoutineStore {
 public:
  explicit RoutineStore(Store& s) : s_(s) {}

  Result<Routine> Create(const base::Context& ctx, const RoutineCreateOptions& opts);
  Result<Routine> Get(const base::Context& ctx, const std::string& id);
  Result<Routine> Update(const base::Context& ctx, const std::string& id, const RoutineUpdateOptions& opts);
  // Records a firing at `ran_at` and moves the next run on: from `ran_at`
  // read in `zone` when it is later than the stored next run, else from the
  // stored next run (in the same zone).
  Error RecordExecution(const base::Context& ctx, const std::string& id, int64_t ran_at,
                        base::Zone zone = base::Zone::kLocal);
  // Newest first.
  Result<std::vector<Routine>> List(const base::Context& ctx, const std::string& workspace_id);
  // Enabled routines due at or before `now`, most overdue first.
  Result<std::vector<Routine>> ListDue(const base::Context& ctx, const std::string& workspace_id, int64_t now);
  Error Delete(const base::Context& ctx, const std::string& id);
  // Every routine of the agent, in every workspace; returns how many. An
  // empty agent id is refused rather than taken to mean "routines without agent".
  Result<int64_t> DeleteByAgent(const base::Context& ctx, const std::string& agent_id);

 private:
  Store& s_;
};

inline RoutineStore NewRoutineStore(Store& s) { return RoutineStore(s); }

}  // namespace velmar::store
