// The execution of a started scout run: one read-only turn of the task's
// runner agent, bounded by the task's time-out and the daemon's server
// context, with a run heartbeat, and the recording of its outcome (summary,
// the verified scout issues it created, usage, or the failure) followed by
// the task's transition events.
//
// A run started by the run route runs on a background task of its own and
// shares nothing with the request but copies of the task, the run and the
// services. Its cancel handle sits in TaskServices::scout_runs until it
// ends: cancelling the task through the API ends the turn, and the run then
// records nothing more.
// The outcome is written on a context that is never cancelled, so a
// shutdown cannot lose it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "runtime/turn.h"
#include "server/tasks/task_services.h"
#include "store/agent_task_store.h"

namespace velmar::server::tasks {

inline constexpr std::chrono::seconds kScoutDefaultTurnTimeout{900};
inline constexpr std::chrono::seconds kScoutMinTurnTimeout{60};
inline constexpr std::chrono::seconds kScoutMaxTurnTimeout{1800};
inline constexpr std::chrono::seconds kAgentTaskRunHeartbeatInterval{30};
inline constexpr std::chrono::seconds kScoutCreatedIssueTolerance{2};

// The task's time-out (900 s when 0 or less) held between 60 s and 1800 s.
std::chrono::seconds ScoutTurnTimeout(int64_t timeout_seconds);

// Marks the run alive every interval until Stop or the end of ctx. Without
// a store it does nothing. Stop is called at most once (the destructor
// calls it too) and joins the heartbeat thread.
class AgentTaskRunHeartbeat {
 public:
  AgentTaskRunHeartbeat(const base::Context& ctx, store::AgentTaskStore* tasks, std::string workspace_id,
                        std::string run_id, std::chrono::milliseconds interval = kAgentTaskRunHeartbeatInterval);
  ~AgentTaskRunHeartbeat() { Stop(); }
  AgentTaskRunHeartbeat(const AgentTaskRunHeartbeat&) = delete;
  AgentTaskRunHeartbeat& operator=(const AgentTaskRunHeartbeat&) = delete;
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The trimmed, non-blank texts of the assistant messages' text blocks,
// joined by one blank line.
std::string ScoutSummaryText(const runtime::TurnSummary* summary);

// The ids the summary names (word-bounded UUIDs, lower-cased, each once, in
// order) whose issue is a scout issue of this run: same workspace, the
// scout marker, the run's source, created within 2 s of the run's start and
// no later than 2 s after now_unix_nanos.
std::vector<std::string> ScoutCreatedIssueIDs(const base::Context& ctx, store::IssueStore* issues,
                                              const store::AgentTask& task, const store::AgentTaskRun& run,
                                              const std::string& summary_text, int64_t now_unix_nanos);

struct ScoutRunPayloadTexts {
  std::string result;  // JSON object, keys sorted
  std::string usage;   // {"input_tokens":..,"output_tokens":..}
};
ScoutRunPayloadTexts ScoutRunPayloads(const base::Context& ctx, const TaskServices& deps, const store::AgentTask& task,
                                      const store::AgentTaskRun& run, const runtime::TurnSummary* summary);

// The text provider of an input payload object, trimmed; "" otherwise.
std::string ScoutProviderFromPayload(const std::string& raw);

struct ScoutExecutionOptions {
  std::chrono::milliseconds heartbeat_interval = kAgentTaskRunHeartbeatInterval;
};

// Runs one started scout run to its end on the calling thread.
void ExecuteScoutAgentTask(const TaskServices& deps, const std::string& workspace_id, const std::string& prompt,
                           const store::AgentTask& task, const store::AgentTaskRun& run,
                           const ScoutExecutionOptions& options = {});

// The run route's start: registers the run's cancel handle, then runs
// ExecuteScoutAgentTask on a background task (on this thread when the
// services hold no background tasks).
void StartScoutAgentTask(const TaskServices& deps, const std::string& workspace_id, const std::string& prompt,
                         const store::AgentTask& task, const store::AgentTaskRun& run,
                         const ScoutExecutionOptions& options = {});

}  // namespace velmar::server::tasks
