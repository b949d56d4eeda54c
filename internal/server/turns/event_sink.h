// The serve mode's event sink: every event published on the bus passes
// through it, on the publisher's thread, before any subscriber sees it. It
// writes the event log entry, the chat-event timeline entry of the six
// timeline events (and adds that entry's id to the payload as "event_id"),
// moves the two activity consumer cursors, and marks the agent run of a
// "turn.started" event as running. It never publishes.
//
// Every write has a time limit of its own, so a hung statement costs each
// publisher at most that long: the failure is one line on the error writer
// and the event is delivered anyway. Stateless; any thread, several at once.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "events/event.h"
#include "events/event_bus.h"
#include "store/agent_run_store.h"
#include "store/chat_event_store.h"
#include "store/event_log.h"

namespace velmar::server {
class ServerDeps;
}  // namespace velmar::server

namespace velmar::server::turns {

inline constexpr std::chrono::seconds kEventSinkWriteTimeout{10};

struct EventSinkOptions {
  // Any of the three may be absent.
  store::EventLog* event_log = nullptr;
  store::ChatEventStore* chat_events = nullptr;
  store::AgentRunStore* agent_runs = nullptr;
  std::string workspace_id;
  // The log's tenant of an event without one (the daemon's own events).
  std::string default_tenant_id = "default";
  std::FILE* err_out = nullptr;  // stderr when null
  std::chrono::milliseconds write_timeout = kEventSinkWriteTimeout;
};

events::EventSink NewEventPersistenceSink(EventSinkOptions options);
// The sink over the container's stores and workspace; nothing when neither
// the event log nor the chat-event store exists.
events::EventSink NewEventPersistenceSink(const ServerDeps& deps);

// The timeline source of an event type; "" for types that have no entry.
std::string ChatEventSourceFor(std::string_view type);
// The timeline entry of a timeline event (an empty entry and no error for
// any other event, or without store, workspace or tenant).
base::Result<store::ChatEvent> AppendChatEventFromRuntimeEvent(const base::Context& ctx,
                                                               store::ChatEventStore* chat_events,
                                                               const std::string& workspace_id,
                                                               const events::Event& event);
// The event with "event_id" set in its payload object (a payload that is
// not an object contributes nothing); unchanged for an empty id.
events::Event AttachChatEventIDToRuntimeEvent(events::Event event, const std::string& chat_event_id);
// Marks the run named by a "turn.started" payload's run_id as running.
base::Error MarkAgentRunStartedFromEvent(const base::Context& ctx, store::AgentRunStore* agent_runs,
                                         const events::Event& event);

}  // namespace velmar::server::turns
