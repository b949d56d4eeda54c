// TurnQueueStore: the durable per-agent queue of turn requests that arrived
// while the agent was busy (table agent_turn_queue).
//
// Items of one agent are claimed in claim order: priority descending, then
// created_at ascending, then id ascending. Only queued items count toward the
// per-agent cap and have a 1-based position. A non-empty client id makes
// Enqueue idempotent for good: a later Enqueue with the same client id
// returns the stored item, whatever its status.
//
// Thread safety: stateless over the shared Store; any thread may call it.
// Enqueue serialises per agent on an advisory transaction lock, so racing
// enqueues never pass the cap and a retried client id never fails on the
// unique index; DequeueNext claims with FOR UPDATE SKIP LOCKED, so racing
// drain passes never take the same item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

// The most items an agent may have in status "queued" at once.
inline constexpr int kDefaultTurnQueueMax = 50;

// Times are Unix nanoseconds; 0 is unset (the zero time in JSON).
struct TurnQueueItem {
  std::string id{};
  std::string tenant_id{};
  std::string agent_id{};
  std::string client_id{};
  std::string source{};
  std::string source_id{};
  std::string submitted_by{};
  std::string input{};
  std::string metadata{};  // JSON text, kept as text
  int64_t priority = 0;
  std::string status{};  // queued, running, completed, cancelled, failed
  std::string run_id{};
  std::string error{};
  int position = 0;  // not stored; filled for queued items where said
  int64_t created_at = 0;
  int64_t started_at = 0;
  int64_t finished_at = 0;
  int64_t cancelled_at = 0;
  int64_t last_heartbeat_at = 0;
};

// The API form: keys in field order, empty optional texts and a 0 position
// left out, every time present (unset ones as 0001-01-01T00:00:00Z).
std::string TurnQueueItemJson(const TurnQueueItem& item);

struct TurnQueueEnqueueOptions {
  std::string tenant_id{};
  std::string agent_id{};
  std::string client_id{};
  std::string source{};        // "user_chat" when empty
  std::string source_id{};
  std::string submitted_by{};
  std::string input{};
  std::string metadata{};      // "{}" when empty
  int64_t priority = 0;
  int max_queued = 0;        // 0 or less: kDefaultTurnQueueMax
  // Stored as already claimed ("running"): a turn that starts at once but
  // must still be found by its client id and recovered after a crash.
  bool claimed = false;
};

struct EnqueueResult {
  TurnQueueItem item{};
  bool created = false;
};

struct DequeueResult {
  TurnQueueItem item{};
  bool found = false;
};

class TurnQueueStore {
 public:
  explicit TurnQueueStore(Store& s) : s_(s) {}

  // Items in that status across all agents and tenants.
  Result<int64_t> CountAllByStatus(const base::Context& ctx, const std::string& status);
  // Adds a request, or returns the existing one for a repeated client id
  // (created false). A full queue gives kErrTurnQueueFull.
  Result<EnqueueResult> Enqueue(const base::Context& ctx, TurnQueueEnqueueOptions opts);
  // The agent's running and queued items, running first, then in claim
  // order; queued ones carry their position.
  Result<std::vector<TurnQueueItem>> ListAgent(const base::Context& ctx, const std::string& agent_id);
  // Cancels a queued item; a running one gives kErrTurnQueueAlreadyProcessing,
  // a finished one comes back unchanged.
  Result<TurnQueueItem> Cancel(const base::Context& ctx, const std::string& agent_id,
                               const std::string& id);
  // Claims the agent's next queued item for the given run (found false when
  // none is queued). Rows locked by another claim are skipped, not awaited.
  Result<DequeueResult> DequeueNext(const base::Context& ctx, const std::string& agent_id,
                                    const std::string& run_id);
  // Sets the outcome ("completed" when status is empty) whatever the status.
  Result<TurnQueueItem> Finish(const base::Context& ctx, const std::string& agent_id,
                               const std::string& id, const std::string& status,
                               const std::string& error_text);
  Result<TurnQueueItem> SetRunID(const base::Context& ctx, const std::string& agent_id,
                                 const std::string& id, const std::string& run_id);
  // Puts a running item back as queued (start time and run id cleared); its
  // creation time, and so its place in the queue, stays. Gives the item as
  // it is now; kErrTurnQueueNotFound when the agent has no such item.
  Result<TurnQueueItem> Requeue(const base::Context& ctx, const std::string& agent_id, const std::string& id);
  // Every item in status "running", of all agents, oldest claim first.
  Result<std::vector<TurnQueueItem>> ListAllRunning(const base::Context& ctx);
  // The agents that have at least one item in status "queued".
  Result<std::vector<std::string>> AgentsWithQueued(const base::Context& ctx);
  // kErrTurnQueueNotFound when the agent has no such item.
  Result<TurnQueueItem> Get(const base::Context& ctx, const std::string& agent_id,
                            const std::string& id);
  // The item's 1-based position in its agent's queue; 0 when not queued.
  Result<int> Position(const base::Context& ctx, const TurnQueueItem& item);
  // Cancels queued items older than 24 hours and fails running items started
  // more than 10 minutes before now (0: the current time). Returns the items
  // it changed, as changed.
  Result<std::vector<TurnQueueItem>> Sweep(const base::Context& ctx, const std::string& agent_id,
                                           int64_t now);

 private:
  Store& s_;
};

inline TurnQueueStore NewTurnQueueStore(Store& s) { return TurnQueueStore(s); }

}  // namespace velmar::store
