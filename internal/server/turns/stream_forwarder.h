// The live output of a turn that no client streams (a queued or pushed
// turn): a sink whose events a thread of its own publishes on the event bus
// as workflow.chat.delta, under the agent's id.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "events/event_bus.h"
#include "runtime/stream.h"

namespace velmar::server::turns {

// close closes the sink and waits until every event taken from it is
// published; it may be called more than once and from several threads.
struct ForwardingSink {
  runtime::Sink sink;
  std::function<void()> close;
};

// Without a bus or an agent id the sink forwards nothing and close only
// closes it.
ForwardingSink ForwardStreamToBus(std::shared_ptr<events::EventBus> bus, const std::string& agent_id,
                                  size_t capacity = runtime::kDefaultSinkCapacity);

// ctx with the sink and, for the agent's worker, the flush it runs before
// turn.completed: the turn's end then follows all of its live events.
base::Context WithForwardingSink(const base::Context& ctx, const std::string& agent_id, const ForwardingSink& forward);

}  // namespace velmar::server::turns
