/*
 * Builds events stamped with the current time and turns them into JSON, either afresh on each call
 * or cached inside the copy that subscribers share.
 */
#include "events/event.h"

#include "base/format.h"
#include "base/json.h"

namespace velmar::events {

base::Result<std::string> MarshalEvent(const Event& event) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("tenant_id").String(event.tenant_id);
  if (!event.actor_id.empty()) w.Key("actor_id").String(event.actor_id);
  w.Key("type").String(event.type);
  if (!event.payload.empty()) {
    // Whitespace goes but number text stays, so { "a": 2.50 } becomes {"a":2.50}; a payload that
    // fails here ends the whole encoding with an error.
    auto compact = VELMAR_TRY_WRAP(base::CompactJson(event.payload.view()), "events: marshal payload");
    w.Key("payload").Raw(compact);
  }
  w.Key("at").String(base::FormatRFC3339Nano(event.at_unix_nanos, base::Zone::kLocal));
  w.EndObject();
  return w.Take();
}

const std::string* SharedEvent::Json() const {
  std::call_once(json_once_, [this] {
    base::Result<std::string> json = MarshalEvent(event_);
    // A failure also uses up the once flag, so later calls return null without retrying.
    if (json.ok()) json_ = std::move(*json);
  });
  // Points into this object, so it is valid only while the SharedEvent lives.
  return json_ ? &*json_ : nullptr;
}

Event NewEvent(std::string tenant_id, std::string actor_id, std::string type, Payload payload) {
  return Event{std::move(tenant_id), std::move(actor_id), std::move(type), std::move(payload),
               base::NowUnixNanos()};
}

}  // namespace velmar::events
