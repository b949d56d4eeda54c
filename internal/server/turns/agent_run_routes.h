// The read routes over an agent's past and present: the run ledger (merged
// with the records of the older turn table), the chat timeline, the turn
// history, the current session, and the route that restarts the session.
// Plain functions of the turn services (TurnServices); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_store.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/conversation.h"
#include "server/core/route_table.h"
#include "server/turns/turn_services.h"
#include "store/agent_run_store.h"
#include "store/turn_store.h"

namespace velmar::server::turns {

inline constexpr int64_t kLegacyTurnMatchWindowNanos = 300'000'000'000;

struct ParsedRunStatuses {
  std::vector<std::string> statuses;  // empty: every status
  bool invalid = false;
};
// "" or "active": the three active statuses; "all": no filter; otherwise a
// comma-separated list of statuses.
ParsedRunStatuses ParseAgentRunStatuses(std::string_view text);
// "started_at_desc" (also for ""), "started_at_asc" or "status"; nullopt
// for anything else.
std::optional<std::string> ParseAgentRunSort(std::string_view text);
// The Unix-nanosecond time of "legacy:<nanos>:<turn id>".
std::optional<int64_t> ParseLegacyRunCursor(std::string_view text);
// The listing form of a turn of the older table.
store::AgentRun LegacyTurnAsAgentRun(const store::Turn& turn);
// Whether a stored run not yet taken stands for the legacy record (same
// workspace, agent and input; completed within 300 s of the turn, or still
// open and started at most 300 s after it); the nearest such run is marked in taken (one
// flag per run) and takes the turn's output when it has none.
bool LegacyTurnBackedByAgentRun(std::vector<store::AgentRun>& runs, std::vector<bool>& taken,
                                const store::AgentRun& legacy);
int AgentRunStatusRank(std::string_view status);
bool AgentRunLess(std::string_view sort, const store::AgentRun& a, const store::AgentRun& b);
// The run listing of one agent: runs of the store merged with legacy turns.
base::Result<std::vector<store::AgentRun>> ListAgentRunRecords(const base::Context& ctx, const TurnServices& deps,
                                                               const std::string& agent_id,
                                                               const std::vector<std::string>& statuses,
                                                               const std::string& cursor, const std::string& sort,
                                                               int limit);
// The history's "before": RFC 3339 (fraction optional) or Unix nanoseconds
// above 0; nullopt when it is neither.
std::optional<int64_t> ParseHistoryBefore(std::string_view text);
// A session limit from 1 to 200, else 30.
int ParseSessionLimit(std::string_view text);

// Sources of the messages the session route adds for a turn that ended
// without being committed to the session: its outcome, after the user's
// message. The outcome's text is the run's error text.
inline constexpr std::string_view kTurnFailedSource = "turn_failed";
inline constexpr std::string_view kTurnCancelledSource = "turn_cancelled";

// Whether a closed run stands for a turn the conversation must show as cut
// off: failed or cancelled, and not put back into the queue to run again.
bool RunIsInterruptedTurn(const store::AgentRun& run);
// The session's messages with the interrupted turns among runs (any order)
// placed by time: each as the user's message (its start time) followed by
// its outcome (its completion time). A run whose input the messages already
// hold as a user message from its start on is left out. Nothing is stored:
// the model's history stays what the session file holds.
std::vector<runtime::Message> MergeInterruptedTurns(std::vector<runtime::Message> messages,
                                                    const std::vector<store::AgentRun>& runs);

// The API form of an agent record.
std::string AgentToResponse(const agents::Agent& agent);

std::span<const RouteRow<TurnServices>> AgentRunRoutes();

}  // namespace velmar::server::turns
