/*
 * Moves stream events from a sink to the event bus on a dedicated thread, wrapping each one in a
 * JSON object beside the agent id. Closing the sink ends the thread's loop once it is drained. The
 * returned close function owns the thread's holder, so dropping its last copy also closes and
 * joins.
 */
#include "server/turns/stream_forwarder.h"

#include <mutex>
#include <thread>

#include "base/json_text.h"
#include "events/event.h"
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"

namespace velmar::server::turns {

namespace {

// The forwarding thread and the once-only close around it.
struct StreamForwarder {
  runtime::Sink sink;
  std::mutex mu;
  std::thread thread;

  ~StreamForwarder() { Close(); }
  void Close() {
    sink->Close();
    // Locked after the sink is closed: a second caller waits here until the first has joined, then
    // finds nothing to join.
    std::lock_guard<std::mutex> l(mu);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

ForwardingSink ForwardStreamToBus(std::shared_ptr<events::EventBus> bus, const std::string& agent_id,
                                  size_t capacity) {
  runtime::Sink sink = runtime::NewSink(capacity);
  if (!bus || agent_id.empty()) return {sink, [sink] { sink->Close(); }};
  auto forwarder = std::make_shared<StreamForwarder>();
  forwarder->sink = sink;
  // Captures the sink, not the forwarder, which the thread would otherwise keep alive.
  forwarder->thread = std::thread([bus = std::move(bus), sink, agent_id] {
    for (;;) {
      base::Result<runtime::StreamEvent> ev = sink->Pop(base::Context::Background());
      if (!ev.ok()) return;  // closed and drained
      base::JsonWriter w;
      w.BeginObject().Key("agent_id").String(agent_id).Key("event");
      runtime::WriteJson(w, *ev);
      w.EndObject();
      bus->Publish(events::NewEvent(agent_id, "system", "workflow.chat.delta", events::Payload(w.Take())));
    }
  });
  return {sink, [forwarder] { forwarder->Close(); }};
}

base::Context WithForwardingSink(const base::Context& ctx, const std::string& agent_id, const ForwardingSink& forward) {
  return runtime::WithStreamFlush(runtime::WithSink(ctx, forward.sink), agent_id, forward.close);
}

}  // namespace velmar::server::turns
