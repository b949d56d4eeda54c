/*
 * Feeds completed issues to a callback from two sources, a live bus subscription and a stored
 * event log. Run drains the log once, then waits for live events with a deadline; when the
 * deadline passes, Tick compares drop counts and may call CatchUp again. Both sources go through
 * ProcessIssueCompletedPayload, but only CatchUp moves the saved cursor. The subscription is made
 * in the constructor, before Run starts.
 */
#include "server/workflows/issue_completed_consumer.h"

#include <fmt/format.h>

#include "base/json.h"
#include "server/core/background_tasks.h"
#include "store/store.h"

namespace velmar::server::workflows {

base::Error ProcessIssueCompletedPayload(const base::Context& ctx, std::string_view payload,
                                         const IssueCompletedFunc& on_completed) {
  if (payload.empty()) return {};
  base::Result<base::Json> parsed = base::ParseJson(payload);
  if (!parsed.ok()) return base::Error::Wrap("payload", parsed.error());
  std::string workflow_id;
  std::string step_id;
  // Members that are missing or not strings leave the ids empty; the type check comes first so
  // that the conversion is never tried on another type.
  if (parsed->is_object()) {
    if (auto it = parsed->find("workflow_id"); it != parsed->end() && it->is_string()) workflow_id = *it;
    if (auto it = parsed->find("step_id"); it != parsed->end() && it->is_string()) step_id = *it;
  }
  // Counts as success, so CatchUp moves its cursor past issues that belong to no workflow. A
  // missing step id does not stop the call.
  if (workflow_id.empty()) return {};
  if (base::Error err = on_completed(ctx, workflow_id, step_id)) {
    return base::Error::Wrap(fmt::format("auto-unblock {}/{}", workflow_id, step_id), err);
  }
  return {};
}

IssueCompletedConsumer::IssueCompletedConsumer(std::FILE* err_out, std::shared_ptr<events::EventBus> bus,
                                               store::EventLog* event_log, std::string tenant_id,
                                               IssueCompletedFunc on_completed, std::chrono::milliseconds tick)
    : err_out_(err_out),
      bus_(std::move(bus)),
      event_log_(event_log),
      tenant_id_(std::move(tenant_id)),
      on_completed_(std::move(on_completed)),
      tick_(tick) {
  // The filter keeps other event types from using up the 128 places of the buffer.
  sub_ = bus_->Subscribe(kIssueCompletedBuffer,
                         [](const events::Event& event) { return event.type == "issue.completed"; });
}

IssueCompletedConsumer::~IssueCompletedConsumer() { bus_->Unsubscribe(sub_); }

// Built on the background context, not on Run's, so ending the task does not cancel a store call
// or a callback under way.
base::Context IssueCompletedConsumer::StoreContext() const {
  return store::WithTenantID(base::Context::Background(), tenant_id_);
}

void IssueCompletedConsumer::HandleLive(std::string_view payload) {
  // A failure is only printed; the loop in Run goes on with the next event.
  if (base::Error err = ProcessIssueCompletedPayload(StoreContext(), payload, on_completed_)) {
    fmt::print(err_out_, "issue.completed: {}\n", err.Message());
  }
}

void IssueCompletedConsumer::Tick(const base::Context& ctx) {
  // Read before the catch-up: events dropped during the pass raise the count above this value, and
  // the next tick sees the difference.
  const uint64_t dropped = sub_->Dropped();
  if (event_log_ == nullptr || dropped == last_dropped_) return;
  CatchUp(ctx);
  last_dropped_ = dropped;
}

void IssueCompletedConsumer::CatchUp(const base::Context& ctx) {
  if (event_log_ == nullptr) return;
  const base::Context store_ctx = StoreContext();
  base::Result<store::ConsumerCursor> saved = event_log_->GetConsumerCursor(store_ctx, kIssueCompletedConsumerName);
  if (!saved.ok()) {
    fmt::print(err_out_, "issue.completed catch-up cursor: {}\n", saved.error().Message());
    return;
  }
  store::EventCursor cursor = saved->found ? saved->cursor : store::EventCursor{};
  // The stop request is checked between batches, so a batch already fetched, up to 100 events, is
  // worked through first unless an error ends it.
  while (!ctx.Done()) {
    base::Result<std::vector<store::LoggedEvent>> batch =
        event_log_->AfterCursor(store_ctx, cursor, "issue.completed", kIssueCompletedBatch);
    if (!batch.ok()) {
      fmt::print(err_out_, "issue.completed catch-up query: {}\n", batch.error().Message());
      return;
    }
    if (batch->empty()) return;
    for (const store::LoggedEvent& event : *batch) {
      // A failure holds the cursor before this event, so the next pass tries it again.
      if (base::Error err = ProcessIssueCompletedPayload(store_ctx, event.payload, on_completed_)) {
        fmt::print(err_out_, "issue.completed catch-up {}: {}\n", event.id, err.Message());
        return;
      }
      // Saved after each event, not each batch: if the 40th of 100 fails, the cursor rests on the
      // 39th and those 39 are not read again.
      if (base::Error err = event_log_->SaveConsumerCursor(store_ctx, kIssueCompletedConsumerName, &event)) {
        fmt::print(err_out_, "issue.completed catch-up save cursor: {}\n", err.Message());
        return;
      }
      // Moves the local cursor too, or the next query would return the same batch.
      cursor = store::EventCursor{event.id, event.created_at};
    }
  }
}

void IssueCompletedConsumer::Run(const base::Context& ctx) {
  // Events arriving during this pass wait in the subscription, so one may be handled from both
  // sources.
  if (event_log_ != nullptr) CatchUp(ctx);
  auto next_tick = std::chrono::steady_clock::now() + tick_;
  while (true) {
    if (ctx.Done()) return;
    // The deadline is a fixed point in time, so live events do not push the tick back: after an
    // event at 4 s, the next wait has 6 s left.
    base::CancellableContext wait = base::WithDeadline(ctx, next_tick);
    base::Result<events::Event> event = sub_->Receive(wait.ctx);
    if (event.ok()) {
      HandleLive(event->payload.view());
      continue;
    }
    // Receive also fails when the deadline passes; only a closed bus or an ended context stops the
    // task.
    if (event.error().Is(base::kErrClosed) || ctx.Done()) return;
    // The wait reached the tick.
    Tick(ctx);
    // Counted from the end of the tick, so a long catch-up is still followed by a full interval.
    next_tick = std::chrono::steady_clock::now() + tick_;
  }
}

void StartIssueCompletedConsumer(BackgroundTasks& tasks, std::FILE* err_out, std::shared_ptr<events::EventBus> bus,
                                 store::EventLog* event_log, const std::string& tenant_id,
                                 IssueCompletedFunc on_completed) {
  // An empty function would throw when called, and the constructor uses the bus at once, so both
  // are checked first.
  if (!bus || !on_completed || tenant_id.empty()) return;
  // Subscribed before the task starts, so no completion published from now on is missed.
  auto consumer =
      std::make_shared<IssueCompletedConsumer>(err_out, std::move(bus), event_log, tenant_id, std::move(on_completed));
  // The lambda holds a shared pointer, which keeps the consumer and its subscription alive as long
  // as the task's function exists.
  tasks.Start("issue-completed consumer", [consumer](const base::Context& ctx) { consumer->Run(ctx); });
}

}  // namespace velmar::server::workflows
