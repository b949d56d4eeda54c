// IssueCompletedConsumer: carries issue.completed events to the workflow
// engine. Live events come from a bus subscription (128 events); because the
// bus drops events for a full subscriber, the consumer also reads the event
// log after its saved cursor "workflow.issue_completed": once at start and
// at every tick (10 s) that finds the subscription's dropped count changed.
// Live events do not move the cursor, so a completion may reach the engine
// more than once; the engine treats a repeated completion as a no-op.
//
// Thread safety: one consumer task does everything (live events, ticks,
// catch-up), so its state needs no lock. Start from one thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "events/event_bus.h"
#include "store/event_log.h"

namespace velmar::server {
class BackgroundTasks;
}  // namespace velmar::server

namespace velmar::server::workflows {

inline constexpr const char* kIssueCompletedConsumerName = "workflow.issue_completed";
inline constexpr int kIssueCompletedBuffer = 128;
inline constexpr int kIssueCompletedBatch = 100;
inline constexpr std::chrono::seconds kIssueCompletedTick{10};

// The engine's OnIssueCompleted (context, workflow id, step id).
using IssueCompletedFunc =
    std::function<base::Error(const base::Context& ctx, const std::string& workflow_id, const std::string& step_id)>;

// One payload: nothing for an empty one or one outside a workflow;
// "payload: ..." when it is not JSON; "auto-unblock <wf>/<step>: ..." when
// the engine fails.
base::Error ProcessIssueCompletedPayload(const base::Context& ctx, std::string_view payload,
                                         const IssueCompletedFunc& on_completed);

class IssueCompletedConsumer {
 public:
  // event_log may be null (no catch-up); errors go to err_out.
  IssueCompletedConsumer(std::FILE* err_out, std::shared_ptr<events::EventBus> bus, store::EventLog* event_log,
                         std::string tenant_id, IssueCompletedFunc on_completed,
                         std::chrono::milliseconds tick = kIssueCompletedTick);
  ~IssueCompletedConsumer();
  IssueCompletedConsumer(const IssueCompletedConsumer&) = delete;
  IssueCompletedConsumer& operator=(const IssueCompletedConsumer&) = delete;

  // The task: a catch-up, then live events and ticks until the context ends
  // or the bus closes.
  void Run(const base::Context& ctx);
  // One live event's payload.
  void HandleLive(std::string_view payload);
  // One tick: a catch-up when the dropped count changed since the last tick.
  void Tick(const base::Context& ctx);
  // One catch-up pass from the saved cursor, in batches.
  void CatchUp(const base::Context& ctx);
  const std::shared_ptr<events::Subscription>& subscription() const { return sub_; }

 private:
  base::Context StoreContext() const;

  std::FILE* const err_out_;
  const std::shared_ptr<events::EventBus> bus_;
  store::EventLog* const event_log_;
  const std::string tenant_id_;
  const IssueCompletedFunc on_completed_;
  const std::chrono::milliseconds tick_;
  std::shared_ptr<events::Subscription> sub_;
  uint64_t last_dropped_ = 0;
};

// Subscribes now and runs the consumer as a background task; nothing
// without a bus, an engine function or a tenant id.
void StartIssueCompletedConsumer(BackgroundTasks& tasks, std::FILE* err_out, std::shared_ptr<events::EventBus> bus,
                                 store::EventLog* event_log, const std::string& tenant_id,
                                 IssueCompletedFunc on_completed);

}  // namespace velmar::server::workflows
