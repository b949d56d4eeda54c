// The workflow watchdog: the daemon's slow loop that keeps organisational
// work from stalling silently. Each tick re-drives the approved and running
// workflows, reports issues in progress for too long (step.stuck, and a
// reconcile nudge through the reliability wrapper), reminds idle agents of
// their open issues while push mode is on, closes agent runs whose heartbeat
// stopped, and publishes watchdog.tick with the counts.
//
// The workflow engine, the stale-run recovery and the push trigger are
// reached through the narrow seams of WatchdogOptions, filled by whoever
// builds them at start-up; a missing one counts nothing.
//
// Thread safety: the ticks run one after another on one background task,
// which keeps its own copy of the services; DoWatchdogTick may be called
// from any thread while the container behind the services lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/core/background_tasks.h"
#include "server/org/org_services.h"
#include "store/issue_store.h"

namespace velmar::server::org {

inline constexpr std::chrono::minutes kWatchdogInterval{30};
inline constexpr std::chrono::hours kDefaultStuckThreshold{6};
inline constexpr std::chrono::hours kStaleRunThreshold{6};

// What the watchdog needs of the workflow engine.
class WatchdogWorkflows {
 public:
  virtual ~WatchdogWorkflows() = default;
  // Ids of the workflows in one status, in the store tenant of ctx.
  virtual base::Result<std::vector<std::string>> ListIDs(const base::Context& ctx, const std::string& status) = 0;
  // Opens what is ready; returns how many steps it dispatched.
  virtual base::Result<int64_t> Reconcile(const base::Context& ctx, const std::string& workflow_id) = 0;
};

struct WatchdogOptions {
  std::chrono::milliseconds interval = kWatchdogInterval;             // not positive: 30 minutes
  std::chrono::nanoseconds stuck_threshold = kDefaultStuckThreshold;  // not positive: 6 hours
  std::shared_ptr<WatchdogWorkflows> workflows;
  // Closes the agent runs whose heartbeat is older than the threshold;
  // returns how many. Absent: 0.
  std::function<int64_t(const base::Context& ctx, std::chrono::nanoseconds threshold)> recover_stale_runs;
  // The shared push trigger. Absent: no heartbeats.
  std::function<void(const base::Context& ctx, const std::string& agent_id, const std::string& message)> fire_turn;
  // The registered agents' states; absent: the supervisor's.
  std::function<std::map<std::string, runtime::AgentState>()> agent_states;
};

struct WatchdogTickCounts {
  int64_t reconciled_dispatch_count = 0;
  int64_t stuck_count = 0;
  int64_t heartbeat_pushed = 0;
  int64_t stale_run_count = 0;
  int64_t stuck_threshold_hours = 0;
};

// The threshold start-up passes: task_reliability's stuck_threshold_hours
// (below 1: 6), or 6 hours when the settings have no such record or fail to load.
std::chrono::nanoseconds StuckThresholdFromSettings(const std::string& settings_path);

// Hours between the two times, rounded to the nearest hour.
int64_t RoundedHoursSince(int64_t since_unix_nanos, int64_t now_unix_nanos);

// The turn input of a heartbeat.
std::string HeartbeatMessage(const std::vector<store::Issue>& open, const std::vector<store::Issue>& in_progress);

// One tick: the four passes in order, then watchdog.tick when there is a bus.
WatchdogTickCounts DoWatchdogTick(const base::Context& ctx, const OrgServices& deps, const WatchdogOptions& options);

// Starts the loop in a task on the server context (one tick at once, then one
// per interval); nothing without a workflow seam or an issue store.
void StartWorkflowWatchdog(OrgServices deps, BackgroundTasks& tasks, WatchdogOptions options);

}  // namespace velmar::server::org
