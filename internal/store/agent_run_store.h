// AgentRunStore: the ledger of agent runs (table agent_runs), one row per
// turn the daemon accepted, from acceptance until it ends.
//
// Active statuses are "queued", "running" and "streaming"; the others are
// "completed", "failed" and "cancelled". Listings page by a cursor (a time,
// or the id of the last run seen) in one of three sorts and fill in each
// queued run's 1-based place among its agent's queued runs.
//
// Thread safety: stateless over the shared Store; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/read_barrier.h"
#include "store/store.h"

namespace velmar::store {

// Times are Unix nanoseconds (UTC in JSON).
struct AgentRun {
  std::string id{};
  std::string workspace_id{};
  std::string agent_id{};
  std::string source{};
  std::string status{};
  std::string provider{};
  std::string model{};
  std::string input{};
  std::string output{};
  std::string session_id{};
  std::optional<int64_t> process_id{};
  bool cancel_requested = false;
  std::string error{};
  std::string error_kind{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::string context_breakdown{};  // JSON object text
  int queue_position = 0;         // filled by the listings only
  int64_t started_at = 0;
  int64_t heartbeat_at = 0;
  std::optional<int64_t> completed_at{};
};

// The API form: keys in field order, empty optional fields left out, the
// context breakdown as a JSON string holding its text.
std::string AgentRunJson(const AgentRun& run);

struct AgentRunStartOptions {
  std::string workspace_id{};
  std::string agent_id{};
  std::string source{};  // "user" when empty
  std::string status{};  // "running" when empty
  std::string provider{};
  std::string model{};
  std::string input{};
  std::string session_id{};
  std::optional<int64_t> process_id{};
};

struct AgentRunFinishOptions {
  std::string status{};  // "completed" when empty
  std::string error{};
  std::string error_kind{};
  std::string output{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::string context_breakdown{};  // "{}" when empty
};

struct AgentRunListOptions {
  std::string workspace_id{};
  std::string agent_id{};               // all agents when empty
  std::vector<std::string> statuses{};  // all statuses when empty
  std::string before_id{};              // cursor: the last run of the previous page
  int64_t before_time = 0;            // cursor by time, wins over before_id; 0 unset
  std::string sort{};                   // "started_at_desc" (default), "started_at_asc", "status"
  int limit = 0;                      // 50 when below 1, at most 200
};

class AgentRunStore {
 public:
  explicit AgentRunStore(Store& s) : s_(s) {}

  Result<AgentRun> Start(const base::Context& ctx, AgentRunStartOptions opts);
  // Marks a run that has not completed as running; others are left alone.
  Error MarkRunning(const base::Context& ctx, const std::string& id);
  Error SetUsage(const base::Context& ctx, const std::string& id, int64_t input_tokens,
                 int64_t output_tokens);
  // Writes the outcome whatever the status and returns the run as stored.
  Result<AgentRun> Finish(const base::Context& ctx, const std::string& id, AgentRunFinishOptions opts);
  // Flags the agent's active runs for cancellation; returns how many.
  Result<int64_t> RequestCancelActive(const base::Context& ctx, const std::string& workspace_id,
                                      const std::string& agent_id);
  // Fails every active run of the workspace (kind "orphaned"); returns how many.
  Result<int64_t> RecoverOrphanedActive(const base::Context& ctx, const std::string& workspace_id,
                                        std::string reason);
  // Active runs whose heartbeat is strictly before the cut-off, oldest first.
  Result<std::vector<AgentRun>> ListStaleActive(const base::Context& ctx, const std::string& workspace_id,
                                                int64_t cutoff, int limit);
  // Any workspace; "store: agent run not found" when absent.
  Result<AgentRun> Get(const base::Context& ctx, const std::string& id);
  Result<std::vector<AgentRun>> List(const base::Context& ctx, const AgentRunListOptions& opts);
  // Reads wait on it first (the daemon's event persister installs its
  // flush); copies of this store share it.
  ReadBarrier& read_barrier() const { return *read_barrier_; }

 private:
  Error AnnotateQueuePositions(const base::Context& ctx, std::vector<AgentRun>& runs);
  Store& s_;
  std::shared_ptr<ReadBarrier> read_barrier_ = std::make_shared<ReadBarrier>();
};

inline AgentRunStore NewAgentRunStore(Store& s) { return AgentRunStore(s); }

}  // namespace velmar::store
