/*
 * Turns bus events into display entries, keeps the newest in a bounded buffer and writes them as
 * JSON. The actor is looked up once, when the entry is built, so a later rename of the agent does
 * not change entries already held. Snapshots copy under a shared lock, so readers do not hold each
 * other up and only Push excludes them.
 */
#include "server/core/activity_ring.h"

#include <mutex>
#include <utility>

#include "agents/agent_store.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"

namespace velmar::server {

ActivityEvent BuildActivityEvent(std::string id, std::string type, std::string tenant_id, std::string actor_id,
                                 std::string payload, int64_t at_unix_nanos, const agents::Store* agent_store) {
  ActivityEvent e;
  e.id = std::move(id);
  e.type = std::move(type);
  e.tenant_id = std::move(tenant_id);
  e.actor_id = std::move(actor_id);
  e.payload = std::move(payload);
  e.at = base::FormatRFC3339(at_unix_nanos, base::Zone::kLocal);
  // A failed lookup leaves name, avatar and role empty, and ActivityEventJson then omits those
  // keys; the entry itself is still returned.
  if (!e.actor_id.empty() && agent_store != nullptr) {
    if (base::Result<agents::Agent> actor = agent_store->Load(e.actor_id); actor.ok()) {
      e.actor_name = actor->name;
      e.actor_avatar = actor->avatar;
      e.actor_role = actor->class_id;
    }
  }
  return e;
}

std::string ActivityEventJson(const ActivityEvent& event) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(event.id);
  w.Key("type").String(event.type);
  w.Key("tenant_id").String(event.tenant_id);
  if (!event.actor_id.empty()) w.Key("actor_id").String(event.actor_id);
  if (!event.actor_name.empty()) w.Key("actor_name").String(event.actor_name);
  if (!event.actor_avatar.empty()) w.Key("actor_avatar").String(event.actor_avatar);
  if (!event.actor_role.empty()) w.Key("actor_role").String(event.actor_role);
  // A payload that is not one JSON value would break the whole reply.
  if (!event.payload.empty()) {
    if (base::Result<std::string> compact = base::CompactJson(event.payload); compact.ok()) {
      w.Key("payload").Raw(*compact);
    }
  }
  w.Key("at").String(event.at);
  w.EndObject();
  return w.Take();
}

void ActivityRing::Push(ActivityEvent event) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // With capacity 0 the loop below would pop from an empty deque, since 0 >= 0 holds, and that is
  // undefined behaviour.
  if (capacity_ == 0) return;
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(std::move(event));
}

std::vector<ActivityEvent> ActivityRing::Snapshot() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return std::vector<ActivityEvent>(entries_.begin(), entries_.end());
}

}  // namespace velmar::server
