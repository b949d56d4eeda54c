// EventBatchStore: writes a batch of published events in one statement:
// their event-log entries, their chat-timeline entries and the runs their
// "turn.started" marks running. The daemon's event persister is its one
// caller.
//
// Event-log entries are stamped as EventLog::Append stamps one: under the
// same per-tenant lock, each after the tenant's latest stored entry and
// after the one before it in the batch, so one tenant's entries rise in
// batch order and a consumer reading after its cursor never misses one
// that committed late. The whole batch commits or none of it does.
//
// Thread safety: stateless over the shared Store; any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/chat_event_store.h"
#include "store/event_log.h"
#include "store/store.h"

namespace velmar::store {

// One event of a batch; each of its three parts may be absent.
struct EventBatchEntry {
  // The event-log part (when `logged`): the id is NewEventIDAt(now / 1e6)
  // and `now` the publisher's time, which the stamp never goes below. The
  // id keeps that time even when the stamp is later (another writer
  // stamped ahead, or the clock went back): ids are never ordered by.
  bool logged = false;
  std::string log_id{};
  std::string tenant_id{};
  std::string actor_id{};
  std::string type{};
  std::string payload{};  // empty or one JSON value
  int64_t now = 0;
  // The timeline part (when `timeline`): stored as given (id, created_at and
  // a payload that is JSON, as ChatEventStore::Append would).
  bool timeline = false;
  ChatEvent chat{};
  // A run to mark running when it has not completed (empty: none).
  std::string running_run_id{};
};

class EventBatchStore {
 public:
  explicit EventBatchStore(Store& s) : s_(s) {}

  // Writes the batch; the stored event-log entries of the entries with a
  // log part, in batch order (ids and stamps as stored).
  Result<std::vector<LoggedEvent>> Write(const base::Context& ctx, std::span<const EventBatchEntry> batch);

 private:
  Store& s_;
};

}  // namespace velmar::store
