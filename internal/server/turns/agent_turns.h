// Agent turns and the durable per-agent turn queue: POST
// /v1/agents/{id}/turn runs the turn at once when the agent is idle and
// queues it in the database when it is busy; drain passes later run the
// queued turns one after another while the agent is idle, announcing each
// step as an agent.turn_queue.* event and forwarding the live output as
// workflow.chat.delta. Also the cancel, list and cancel-item routes, the
// per-agent turn time limit and the dispatch-depth header.
//
// Drain passes run on background tasks with contexts no request can
// cancel. Several passes of one agent may run at once; the store's claim
// gives each queued item to one pass only, and the supervisor runs the
// agent's turns one after another. A pass starts at start-up, when an
// item is queued to a free agent, and whenever the agent becomes free
// while its queue may hold work; never on a timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "events/event_bus.h"
#include "httpserver/request.h"
#include "runtime/stream.h"
#include "server/core/route_table.h"
#include "server/turns/stream_forwarder.h"
#include "server/turns/turn_services.h"
#include "store/turn_queue_store.h"

namespace velmar::server {
class BackgroundTasks;
}  // namespace velmar::server

namespace velmar::server::turns {

inline constexpr std::chrono::seconds kDefaultAgentTurnTimeout{600};
inline constexpr std::chrono::seconds kMaxAgentTurnTimeout{1800};

// The time limit of an agent's turn from the settings read now.
std::chrono::seconds AgentTurnTimeout(const TurnServices& deps, const std::string& agent_id);
// parent with the agent's time limit and the message-trace settings; the
// caller cancels when the turn is over.
base::CancellableContext WithAgentTurnTimeout(const base::Context& parent, const TurnServices& deps,
                                              const std::string& agent_id);
// X-Velmar-MCP-Depth, trimmed, when it is a whole decimal number >= 0.
std::optional<int64_t> MCPDepthFromRequest(const httpserver::Request& req);
// Last-active time now and, for coding agents, the runner's session id.
void PersistAgentActivity(const TurnServices& deps, const std::string& agent_id);

// claimed: the item is stored as running, for a turn that starts now.
base::Result<store::EnqueueResult> EnqueueAgentTurn(const base::Context& ctx, const TurnServices& deps,
                                                    const std::string& agent_id, const std::string& input,
                                                    const std::string& client_id, bool claimed = false);
// One extra payload member: its key and raw JSON value.
using QueueEventExtra = std::vector<std::pair<std::string, std::string>>;
// The payload of an agent.turn_queue.* event: the item's fields and the
// extras, keys in alphabetical order, unset times as the zero time.
std::string TurnQueueEventPayload(const store::TurnQueueItem& item, const QueueEventExtra& extra);
void PublishTurnQueueEvent(const TurnServices& deps, const std::string& type, const QueueEventExtra& extra,
                           const store::TurnQueueItem& item);

// A sink whose events are published as workflow.chat.delta; close waits
// until every forwarded event is published.
ForwardingSink AttachTurnQueueStreamSink(const TurnServices& deps, const std::string& agent_id);

// One pass over the agent's queue on the calling thread; it claims only
// while the agent's queue is marked as maybe holding work.
void DrainAgentTurnQueue(const TurnServices& deps, const std::string& agent_id);
// Marks the agent's queue and runs a pass on a background task of its own.
void StartDrainPass(const TurnServices& deps, const std::string& agent_id);
// The same only when the queue is marked (an item was queued or put back
// since the last pass saw it empty): what an agent that becomes free asks.
void StartDrainPassIfQueued(const TurnServices& deps, const std::string& agent_id);

// A drain pass for every agent with queued items.
void StartDrainPassesForQueuedAgents(const TurnServices& deps);
// Watches the database on a background task: once a statement found it
// unreachable, probes it every poll, and when it answers again starts a
// drain pass for every agent with queued items; at every poll it starts
// again the passes whose claim failed.
void StartTurnQueueStoreWatcher(const TurnServices& deps, BackgroundTasks& tasks,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(1000));

// Starts a drain pass of an agent whenever it becomes free (registered, or
// one of its turns ended, whatever its source) and its queue may hold
// work, so no queued item waits behind a free agent. Stops when destroyed.
class TurnQueueDrainTrigger {
 public:
  explicit TurnQueueDrainTrigger(const TurnServices& deps);
  ~TurnQueueDrainTrigger();
  TurnQueueDrainTrigger(const TurnQueueDrainTrigger&) = delete;
  TurnQueueDrainTrigger& operator=(const TurnQueueDrainTrigger&) = delete;

 private:
  std::shared_ptr<runtime::Supervisor> sup_;
};

std::span<const RouteRow<TurnServices>> AgentTurnRoutes();

}  // namespace velmar::server::turns
