// What the organisation tools (dispatch, plan review, meetings) share: their
// JSON answers and payloads, how their events reach the bus or the event
// log, and the time stamp inside meeting and plan-review ids.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/json_text.h"

namespace velmar::events {
class EventBus;
}  // namespace velmar::events

namespace velmar::store {
class EventLog;
}  // namespace velmar::store

namespace velmar::tools {

// A map as the tools write it: compact, keys sorted, "<", ">" and "&"
// inside texts as \u003c, \u003e, \u0026.
std::string ToolJson(const base::Json& map);
// The same escaping over JSON text written in record order.
std::string ToolJsonText(std::string_view json_text);

// An event of tenant_id caused by actor_id. The daemon's bus sink logs every
// published event, so with a bus the event is only published; without one it
// goes straight into the log (when there is one) under tenant_id. Never
// fails the caller: a failed append is dropped.
void PublishOrLogToolEvent(const base::Context& ctx, events::EventBus* bus, store::EventLog* log,
                           const std::string& tenant_id, const std::string& actor_id, const std::string& type,
                           const std::string& payload_json);
// The usual case: the event belongs to the agent that caused it.
inline void PublishToolEvent(const base::Context& ctx, events::EventBus* bus, store::EventLog* log,
                             const std::string& actor_id, const std::string& type, const std::string& payload_json) {
  PublishOrLogToolEvent(ctx, bus, log, actor_id, actor_id, type, payload_json);
}

// "yyyymmddThhmmss.nnnnnnnnn" of a time in UTC: "mtg-" and "pr-" ids.
std::string CompactUTCStamp(int64_t unix_nanos);
// RFC 3339 with nanoseconds in UTC: the times of the tools' payloads.
std::string PayloadTime(int64_t unix_nanos);

}  // namespace velmar::tools
