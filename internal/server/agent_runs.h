// The agent-run ledger as the turn routes keep it: a record opened before
// every agent turn and closed after it, the start-up repair of records
// whose daemon died (orphaned) and the watchdog's repair of records whose
// heartbeat stopped (stale), and the start-up back-fill of token counts
// from the chat timeline. The records belong to the run store; every
// function here is a plain function of the container, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtime/turn.h"
#include "server/server_deps.h"
#include "store/agent_run_store.h"
#include "store/chat_event_store.h"

namespace velmar::server {

inline constexpr std::chrono::seconds kFinishAgentRunTimeout{3};
inline constexpr int kAgentRunRepairLimit = 200;
inline constexpr const char* kOrphanedRunError = "server restarted while run was active";

// Opens the record of a turn about to run ("queued" when the agent is busy
// now, else "running"); none without a run store or when the write fails.
std::optional<store::AgentRun> StartAgentRun(const base::Context& ctx, const ServerDeps& deps,
                                             const std::string& agent_id, const std::string& input,
                                             const std::string& source);
// Closes it with the turn's outcome under a limit of its own (a client that
// left does not leave the record open); failures are ignored.
void FinishAgentRun(const ServerDeps& deps, const store::AgentRun* run, const runtime::TurnSummary* summary,
                    const base::Error& err);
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
int64_t RecoverStaleAgentRuns(const base::Context& ctx, const ServerDeps& deps, std::chrono::nanoseconds threshold);

}  // namespace velmar::server
