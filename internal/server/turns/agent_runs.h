// The agent-run ledger as the turn routes keep it: a record opened before
// every agent turn and closed after it, the start-up repair of records
// whose daemon died (orphaned) and the watchdog's repair of records whose
// heartbeat stopped (stale), and the start-up back-fill of token counts
// from the chat timeline. The records belong to the run store; every
// function here is a plain function of the ledger's services
// (AgentRunServices, turn_services.h) or of the stores it names, safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/turn.h"
#include "server/turns/turn_services.h"
#include "store/agent_run_store.h"
#include "store/chat_event_store.h"
#include "store/turn_queue_store.h"

namespace velmar::server::turns {

inline constexpr std::chrono::seconds kFinishAgentRunTimeout{3};
inline constexpr int kAgentRunRepairLimit = 200;
inline constexpr const char* kOrphanedRunError = "server restarted while run was active";
inline constexpr const char* kPutBackRunError = "daemon stopped before the turn finished; the turn is queued again";
inline constexpr const char* kNotStartedRunError = "the agent was not ready to take the turn; the turn is queued again";
inline constexpr const char* kInterruptedQueueItemError = "daemon stopped while the turn was running";

// Runs a store write until it lands: an unreachable database is tried
// again with back-off (100 ms doubling to 2 s) for as long as the daemon
// serves; once it stops, a few more tries, then the last error. Any other
// error is returned at once.
base::Error RetryStoreWrite(const AgentRunServices& deps, const std::function<base::Error()>& write);

// Opens the record of a turn about to run ("queued" when the agent is busy
// now, else "running"); none without a run store or when the write fails.
std::optional<store::AgentRun> StartAgentRun(const base::Context& ctx, const AgentRunServices& deps,
                                             const std::string& agent_id, const std::string& input,
                                             const std::string& source);
// Closes it with the turn's outcome, each try under a limit of its own (a
// client that left does not leave the record open), retried while the
// database is away (RetryStoreWrite); other failures are ignored.
void FinishAgentRun(const AgentRunServices& deps, const store::AgentRun* run, const runtime::TurnSummary* summary,
                    const base::Error& err);
// Closes the run of a turn that goes back to the queue: failed, kind
// "shutdown" (a stop cut it off; the user did not cancel it) or, with
// not_started, kind "not_started" (the agent could not take it).
void FinishPutBackAgentRun(const AgentRunServices& deps, const store::AgentRun* run, bool not_started = false);
// The queue item's status and error for a turn's outcome: completed,
// cancelled (a cancellation) or failed.
std::pair<std::string, std::string> QueueOutcomeFor(const base::Error& err);

// Start-up, before any turn and before the orphaned runs are failed: every
// queue item a dead daemon left "running" is settled. Without a run record
// its turn never started, so it goes back to the queue in its old place;
// with one whose run finished it takes that outcome; otherwise it fails
// (kInterruptedQueueItemError), since its tools may have run. Returns how
// many were put back and how many were closed. Only the items of the
// workspace (their tenant) count: the caller holds that workspace's lock,
// which proves their daemon is gone; another workspace's may be running.
struct QueueRecovery {
  int64_t requeued = 0;
  int64_t closed = 0;
};
QueueRecovery RecoverInterruptedQueueItems(const base::Context& ctx, store::TurnQueueStore* queue,
                                           store::AgentRunStore* runs, const std::string& workspace);
inline std::string AgentRunID(const std::optional<store::AgentRun>& run) { return run ? run->id : std::string(); }

// The status and error kind FinishAgentRun records for a turn's error.
struct AgentRunOutcome {
  std::string status;
  std::string error;
  std::string error_kind;
};
AgentRunOutcome AgentRunOutcomeFor(const base::Error& err);
// The reply text of a turn is LastAssistantText (runtime_factory.h).

// Start-up: every active run of the workspace becomes failed/orphaned, with
// a "turn.failed" chat event each; returns how many.
int64_t RecoverOrphanedAgentRuns(const base::Context& ctx, store::AgentRunStore* runs,
                                 store::ChatEventStore* chat_events, const std::string& workspace_id);
// Start-up: runs without token counts take them from their turn.completed
// chat event; returns how many were updated.
int64_t BackfillAgentRunUsageFromChatEvents(const base::Context& ctx, store::AgentRunStore* runs,
                                            store::ChatEventStore* chat_events, const std::string& workspace_id);
// The watchdog: active runs whose heartbeat is older than the threshold and
// whose agent is not busy become failed/stale_heartbeat; returns how many.
int64_t RecoverStaleAgentRuns(const base::Context& ctx, const AgentRunServices& deps,
                              std::chrono::nanoseconds threshold);

}  // namespace velmar::server::turns
