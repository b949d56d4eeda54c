// EventBus: the daemon's in-process publish/subscribe bus.
//
// Publishing has two stages. The optional sink sees every event first, in the
// publisher's thread, and returns the event that is fanned out (the daemon's
// sink persists events and may add payload fields). Then the event is offered
// without waiting to every subscription whose filter accepts it; a full or
// closed subscription loses the event and counts the loss. A publisher waits
// only for the sink, never for a subscriber.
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

// One subscriber's bounded queue. The subscriber reads it and calls
// EventBus::Unsubscribe when it stops reading. After the bus closes it, the
// reader still gets what was buffered, then kErrClosed.
class Subscription {
 public:
  // Waits for the next event; kErrClosed once closed and drained, or the
  // context's error.
  base::Result<Event> Receive(const base::Context& ctx);
  // The next buffered event, if any.
  std::optional<Event> TryReceive();
  // Events this subscription did not receive (full or closed queue).
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return queue_.Capacity(); }
  bool Closed() const { return queue_.Closed(); }
  // A wake-up hook, so a reader needs no thread waiting in Receive: called
  // after each event this subscription takes and once when it closes, on
  // the publisher's (or closer's) thread. It must not block or publish.
  // Replaces the previous hook; an empty function removes it.
  void SetNotify(std::function<void()> notify);

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend class EventBus;
  Subscription(uint64_t bus_id, size_t capacity, Filter filter);
  bool Matches(const Event& event) const;
  void Offer(const Event& event);
  void CloseQueue();
  void Notify();

  const uint64_t bus_id_;
  const Filter filter_;
  // The queue's own lock serialises each push with its closing, so a push
  // after the close fails (and is counted) instead of racing it.
  base::BoundedQueue<Event> queue_;
  std::atomic<uint64_t> dropped_{0};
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
  // Removes and closes the subscription; unknown, foreign or already removed
  // subscriptions are ignored.
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // Sink, then a non-blocking offer to each matching subscription. Ignored
  // once the bus is closed.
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
};

}  // namespace velmar::events
