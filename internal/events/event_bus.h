// EventBus: the daemon's in-process publish/subscribe bus.
//
// Publishing has two stages. The optional sink sees every event first, in the
// publisher's thread, and returns the event that is fanned out (the daemon's
// sink persists events and may add payload fields). Then one immutable copy
// of the event (SharedEvent) is offered without waiting to every
// subscription whose filter accepts it; a full or closed subscription loses
// the event and counts the loss. A publisher waits only for the sink, never
// for a subscriber.
//
// Two kinds of subscription differ in who offers: Subscribe's (the daemon's
// own few readers) get the event in the publisher's thread, before Publish
// returns; SubscribeStream's (event streams, many and woken through
// SetNotify) get it from the bus's one fan-out thread, so a publisher never
// waits for them. The fan-out thread starts with the first stream and ends
// at Close, after offering what was published before.
//
// Thread safety: every operation of EventBus and Subscription may be called
// from any thread at any time. The sink may run in several publishers'
// threads at once and must be safe for that. Events published one after
// another by one thread reach every subscriber in that order; concurrent
// publishers have no common order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "events/event.h"

namespace velmar::events {

// Sees each event before any subscriber; its result is what subscribers get.
using EventSink = std::function<Event(Event)>;
// Decides whether a subscription wants an event.
using Filter = std::function<bool(const Event&)>;

// Queue capacity for subscribers asking for 0 or fewer slots.
inline constexpr int kDefaultSubscriberBuffer = 16;

class EventBus;
namespace detail {
class FanOut;
}

// One subscriber's bounded queue (its slots grow with what it holds). The
// subscriber reads it and calls EventBus::Unsubscribe when it stops
// reading. After the bus closes it, the reader still gets what was
// buffered, then kErrClosed.
class Subscription {
 public:
  // Waits for the next event; kErrClosed once closed and drained, or the
  // context's error. The event is the reader's own copy.
  base::Result<Event> Receive(const base::Context& ctx);
  // The next buffered event, if any, as the reader's own copy.
  std::optional<Event> TryReceive();
  // The next buffered event as every subscriber shares it; null if none.
  std::shared_ptr<const SharedEvent> TryReceiveShared();
  // Events this subscription did not receive (full or closed queue).
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return queue_.Capacity(); }
  bool Closed() const { return queue_.Closed(); }
  // A wake-up hook, so a reader needs no thread waiting in Receive: called
  // after each event this subscription takes and once when it closes, on
  // the offering thread (the publisher's, the fan-out thread for a stream)
  // or the closer's. It must not block or publish.
  // Replaces the previous hook; an empty function removes it.
  void SetNotify(std::function<void()> notify);

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend class EventBus;
  friend class detail::FanOut;
  Subscription(uint64_t bus_id, size_t capacity, Filter filter, bool stream);
  bool Matches(const Event& event) const;
  void Offer(const std::shared_ptr<const SharedEvent>& event);
  void CloseQueue();
  void Notify();

  const uint64_t bus_id_;
  const Filter filter_;
  const bool stream_;  // fed by the fan-out thread
  // The queue's own lock serialises each push with its closing, so a push
  // after the close fails (and is counted) instead of racing it.
  base::BoundedQueue<std::shared_ptr<const SharedEvent>> queue_;
  std::atomic<uint64_t> dropped_{0};
  // Set once by the bus when the subscription goes, so only the first
  // Unsubscribe counts.
  std::atomic<bool> removed_{false};
  // The fan-out thread's own index of a stream in its list.
  size_t fan_out_slot_ = 0;
  std::atomic<bool> has_notify_{false};  // lets an offer skip the lock below
  std::mutex notify_mu_;
  std::shared_ptr<const std::function<void()>> notify_ VELMAR_GUARDED_BY(notify_mu_);
};

class EventBus {
 public:
  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Installs or replaces the sink; an empty function removes it.
  void SetSink(EventSink sink);
  // A subscription with `buffer` slots (kDefaultSubscriberBuffer when 0 or
  // less) and an optional filter. On a closed bus it is born closed.
  std::shared_ptr<Subscription> Subscribe(int buffer, Filter filter = nullptr);
  // The same for a reader woken through SetNotify that the publisher must
  // not wait for: its events are offered (and its filter run) on the bus's
  // fan-out thread, starting with the events published after this returns.
  std::shared_ptr<Subscription> SubscribeStream(int buffer, Filter filter = nullptr);
  // Removes and closes the subscription; unknown, foreign or already removed
  // subscriptions are ignored.
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // Sink, then a non-blocking offer to each matching subscription; streams
  // get it later from the fan-out thread (a publisher waits only when that
  // thread is a whole batch behind). Ignored once the bus is closed.
  void Publish(Event event);
  // Closes every subscription; the sink is never called again. Always
  // succeeds; a second call does nothing.
  base::Error Close();

 private:
  using SubscriptionList = std::vector<std::shared_ptr<Subscription>>;
  // What a publish needs, replaced as a whole by SetSink, Subscribe,
  // Unsubscribe and Close: a publisher takes it under the shared lock (one
  // reference count) and walks it without any lock.
  struct Routing {
    std::shared_ptr<const EventSink> sink;
    SubscriptionList subs;
  };
  std::shared_ptr<const Routing> Current() const;

  const uint64_t id_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Routing> routing_ VELMAR_GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
  const std::unique_ptr<detail::FanOut> fan_out_;
};

}  // namespace velmar::events
