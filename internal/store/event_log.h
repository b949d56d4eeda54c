// EventLog: the durable, tenant-scoped record of published events (table
// event_log), with saved consumer cursors (event_consumers) and one-time
// escalation claims (issue_escalations).
//
// Every operation but RecentAcrossAll takes the tenant from the request
// context (WithTenantID). Reads order by created_at and break ties by id,
// so a page boundary between events of the same instant neither skips nor
// repeats one. Event ids are the 26-character ids of NewEventID; they do
// not sort in time order and are never ordered by alone.
//
// Thread safety: stateless over the shared Store; any thread may call it.
// Appends of one tenant take turns (a transaction-scoped advisory lock,
// also taken by EventBatchStore's batches), so their times rise in commit
// order and a consumer reading after its cursor never misses an event that
// committed late. Of racing ClaimEscalation
// calls for one key exactly one wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/read_barrier.h"
#include "store/store.h"

namespace velmar::store {

struct LoggedEvent {
  std::string id{};
  std::string tenant_id{};
  std::string actor_id{};
  std::string type{};
  std::string payload{};     // JSON text
  int64_t created_at = 0;  // Unix nanoseconds (shown in the local zone)
};

// A position in the log: just after the event with this time and id.
struct EventCursor {
  std::string event_id{};
  int64_t created_at = 0;
};

struct ConsumerCursor {
  EventCursor cursor{};
  bool found = false;
};

class EventLog {
 public:
  explicit EventLog(Store& s) : s_(s) {}

  // Stores the event under the context's tenant, stamped now, or 1 ns after
  // the tenant's latest event when that is not earlier. A non-empty payload
  // must be one JSON value: readers splice it into their JSON as it is.
  Result<LoggedEvent> Append(const base::Context& ctx, const std::string& actor_id, const std::string& type,
                             std::string payload);
  // The tenant's events at or after the time, oldest first (limit 100 when 0 or less).
  Result<std::vector<LoggedEvent>> Since(const base::Context& ctx, int64_t since, int limit);
  // The tenant's events of the type after the cursor, oldest first.
  Result<std::vector<LoggedEvent>> AfterCursor(const base::Context& ctx, const EventCursor& cursor,
                                               const std::string& type, int limit);
  Result<ConsumerCursor> GetConsumerCursor(const base::Context& ctx, const std::string& consumer);
  // Moves the consumer's cursor to the event (also backwards); event may be null.
  Error SaveConsumerCursor(const base::Context& ctx, const std::string& consumer, const LoggedEvent* event);
  // True for the one call that first claims (tenant, issue, signal, reason).
  Result<bool> ClaimEscalation(const base::Context& ctx, const std::string& issue_id, const std::string& signal,
                               const std::string& reason);
  // The newest events of every tenant; needs no tenant (limit 200 when 0 or less).
  Result<std::vector<LoggedEvent>> RecentAcrossAll(const base::Context& ctx, int limit);
  // Reads wait on it first (the daemon's event persister installs its
  // flush); copies of this store share it.
  ReadBarrier& read_barrier() const { return *read_barrier_; }

 private:
  Store& s_;
  std::shared_ptr<ReadBarrier> read_barrier_ = std::make_shared<ReadBarrier>();
};

inline EventLog NewEventLog(Store& s) { return EventLog(s); }

}  // namespace velmar::store
