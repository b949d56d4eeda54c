// ActivityRing: the daemon's live activity feed, the last 200 bus events
// as display entries (who did it, with name, avatar and class), oldest
// first. The post-turn loop pushes one entry per event it receives; start-up
// fills it from the event log; the activity route reads snapshots.
//
// Thread safety: Push and Snapshot may be called from any thread; one
// read/write lock guards the entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents

namespace velmar::server {

inline constexpr size_t kActivityRingCapacity = 200;

struct ActivityEvent {
  std::string id{};
  std::string type{};
  std::string tenant_id{};
  std::string actor_id{};
  std::string actor_name{};
  std::string actor_avatar{};
  std::string actor_role{};
  std::string payload{};  // the event's raw JSON payload, "" when none
  std::string at{};       // RFC 3339 (whole seconds) in the local zone
};

// The entry of one event; the actor's name, avatar and class come from its
// agent record when agent_store holds one.
ActivityEvent BuildActivityEvent(std::string id, std::string type, std::string tenant_id, std::string actor_id,
                                 std::string payload, int64_t at_unix_nanos, const agents::Store* agent_store);

// {"id","type","tenant_id","actor_id"?,"actor_name"?,"actor_avatar"?,
// "actor_role"?,"payload"?,"at"}; the payload spliced as it is when it is
// valid JSON, left out otherwise.
std::string ActivityEventJson(const ActivityEvent& event);

class ActivityRing {
 public:
  explicit ActivityRing(size_t capacity = kActivityRingCapacity) : capacity_(capacity) {}

  // Drops the oldest entry when full, then appends.
  void Push(ActivityEvent event);
  // A copy of the entries, oldest first.
  std::vector<ActivityEvent> Snapshot() const;

 private:
  const size_t capacity_;
  mutable std::shared_mutex mu_;
  std::deque<ActivityEvent> entries_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::server
