#include "server/turns/event_sink.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "server/server_deps.h"
#include "store/store.h"

namespace velmar::server::turns {

namespace {

struct ChatEventSourceRow {
  std::string_view type;
  std::string_view source;
};
constexpr std::array<ChatEventSourceRow, 6> kChatEventSources = {{
    {"turn.started", "user"},
    {"turn.cancel_requested", "user"},
    {"turn.completed", "supervisor"},
    {"turn.failed", "supervisor"},
    {"executive_meeting.assigned", "system"},
    {"executive_meeting.ready_to_synthesize", "system"},
}};

struct ConsumerCursorRow {
  std::string_view type;
  std::string_view consumer;
};
constexpr std::array<ConsumerCursorRow, 2> kSinkConsumerCursors = {{
    {"agent.escalated", "activity.agent_escalated"},
    {"escalation.dropped", "activity.escalation_dropped"},
}};

std::string_view SinkConsumerFor(std::string_view type) {
  for (const ConsumerCursorRow& row : kSinkConsumerCursors) {
    if (row.type == type) return row.consumer;
  }
  return {};
}

// One write's own limit: the background context (no request may cut a
// record short) bounded so a hung statement cannot hold every publisher.
base::CancellableContext SinkWriteContext(std::chrono::milliseconds limit) {
  return base::WithTimeout(base::Context::Background(), limit);
}

events::Event PersistEvent(const EventSinkOptions& o, events::Event e) {
  std::FILE* out = o.err_out ? o.err_out : stderr;
  if (o.event_log) {
    base::CancellableContext w = SinkWriteContext(o.write_timeout);
    // The daemon's own events (start, watchdog, departments) name no agent:
    // they are kept under the daemon's tenant, not dropped.
    const std::string& tenant = e.tenant_id.empty() ? o.default_tenant_id : e.tenant_id;
    base::Context tctx = store::WithTenantID(w.ctx, tenant);
    base::Result<store::LoggedEvent> logged =
        o.event_log->Append(tctx, e.actor_id, e.type, std::string(e.payload.view()));
    if (!logged.ok()) {
      fmt::print(out, "event_log persist: {}\n", logged.error().Message());
    } else if (std::string_view consumer = SinkConsumerFor(e.type); !consumer.empty()) {
      base::CancellableContext cw = SinkWriteContext(o.write_timeout);
      if (base::Error err = o.event_log->SaveConsumerCursor(store::WithTenantID(cw.ctx, tenant),
                                                            std::string(consumer), &*logged)) {
        fmt::print(out, "event_log cursor {}: {}\n", consumer, err.Message());
      }
    }
  }
  if (o.chat_events) {
    base::CancellableContext w = SinkWriteContext(o.write_timeout);
    base::Result<store::ChatEvent> stored = AppendChatEventFromRuntimeEvent(w.ctx, o.chat_events, o.workspace_id, e);
    if (!stored.ok()) {
      fmt::print(out, "chat_events persist: {}\n", stored.error().Message());
    } else if (!stored->id.empty()) {
      e = AttachChatEventIDToRuntimeEvent(std::move(e), stored->id);
    }
  }
  if (o.agent_runs) {
    base::CancellableContext w = SinkWriteContext(o.write_timeout);
    if (base::Error err = MarkAgentRunStartedFromEvent(w.ctx, o.agent_runs, e)) {
      fmt::print(out, "agent_runs started: {}\n", err.Message());
    }
  }
  return e;
}

}  // namespace

std::string ChatEventSourceFor(std::string_view type) {
  for (const ChatEventSourceRow& row : kChatEventSources) {
    if (row.type == type) return std::string(row.source);
  }
  return "";
}

base::Result<store::ChatEvent> AppendChatEventFromRuntimeEvent(const base::Context& ctx,
                                                               store::ChatEventStore* chat_events,
                                                               const std::string& workspace_id,
                                                               const events::Event& event) {
  if (chat_events == nullptr || workspace_id.empty() || event.tenant_id.empty()) return store::ChatEvent{};
  std::string source = ChatEventSourceFor(event.type);
  if (source.empty()) return store::ChatEvent{};
  store::ChatEventAppendOptions opts;
  opts.workspace_id = workspace_id;
  opts.agent_id = event.tenant_id;
  opts.type = event.type;
  opts.source = std::move(source);
  opts.payload = event.payload.empty() ? std::string("{}") : std::string(event.payload.view());
  return chat_events->Append(ctx, std::move(opts));
}

events::Event AttachChatEventIDToRuntimeEvent(events::Event event, const std::string& chat_event_id) {
  if (chat_event_id.empty()) return event;
  base::Json object = base::Json::object();
  if (!event.payload.empty()) {
    base::Result<base::Json> parsed = base::ParseJson(event.payload.view());
    if (parsed.ok() && parsed->is_object()) object = std::move(*parsed);
  }
  object["event_id"] = chat_event_id;  // nlohmann's object keeps its keys sorted
  event.payload = events::Payload(base::Dump(object));
  return event;
}

base::Error MarkAgentRunStartedFromEvent(const base::Context& ctx, store::AgentRunStore* agent_runs,
                                         const events::Event& event) {
  if (agent_runs == nullptr || event.type != "turn.started" || event.payload.empty()) return {};
  base::Result<base::Json> parsed = base::ParseJson(event.payload.view());
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) {
    return base::Error::New("json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object");
  }
  std::string run_id;
  auto it = parsed->find("run_id");
  if (it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::Error::New("json: cannot unmarshal " + std::string(it->type_name()) +
                              " into field run_id of type string");
    }
    run_id = it->get<std::string>();
  }
  if (run_id.empty()) return {};
  return agent_runs->MarkRunning(ctx, run_id);
}

events::EventSink NewEventPersistenceSink(EventSinkOptions options) {
  return [o = std::move(options)](events::Event e) { return PersistEvent(o, std::move(e)); };
}

events::EventSink NewEventPersistenceSink(const ServerDeps& deps) {
  if (!deps.event_log_store && !deps.chat_event_store) return nullptr;
  EventSinkOptions o;
  o.event_log = deps.event_log_store.get();
  o.chat_events = deps.chat_event_store.get();
  o.agent_runs = deps.agent_run_store.get();
  o.workspace_id = deps.CurrentWorkspaceID();
  o.default_tenant_id = deps.default_tid.empty() ? std::string("default") : deps.default_tid;
  o.err_out = deps.cfg.stderr;
  return NewEventPersistenceSink(std::move(o));
}

}  // namespace velmar::server::turns
