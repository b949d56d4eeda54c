#include "events/event_bus.h"

#include <algorithm>

namespace velmar::events {
namespace {

uint64_t NextBusID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

size_t BufferSize(int buffer) {
  return static_cast<size_t>(buffer <= 0 ? kDefaultSubscriberBuffer : buffer);
}

}  // namespace

Subscription::Subscription(uint64_t bus_id, size_t capacity, Filter filter)
    : bus_id_(bus_id), filter_(std::move(filter)), queue_(capacity) {}

base::Result<Event> Subscription::Receive(const base::Context& ctx) { return queue_.Pop(ctx); }

std::optional<Event> Subscription::TryReceive() { return queue_.TryPop(); }

bool Subscription::Matches(const Event& event) const {
  if (!filter_) return true;
  try {
    return filter_(event);
  } catch (...) {
    return false;  // a broken filter only costs its own subscriber the event
  }
}

void Subscription::Offer(const Event& event) {
  bool queued = false;
  try {
    queued = queue_.TryPush(event);
  } catch (...) {
    queued = false;
  }
  if (!queued) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Notify();
}

void Subscription::CloseQueue() {
  queue_.Close();
  Notify();
}

void Subscription::SetNotify(std::function<void()> notify) {
  std::lock_guard<std::mutex> l(notify_mu_);
  notify_ = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
}

void Subscription::Notify() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard<std::mutex> l(notify_mu_);
    fn = notify_;
  }
  if (!fn) return;
  try {
    (*fn)();
  } catch (...) {
    // A broken hook costs its own reader only.
  }
}

EventBus::EventBus() : id_(NextBusID()), routing_(std::make_shared<const Routing>()) {}

EventBus::~EventBus() { Close(); }

std::shared_ptr<const EventBus::Routing> EventBus::Current() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return routing_;
}

void EventBus::SetSink(EventSink sink) {
  std::shared_ptr<const EventSink> next_sink;
  if (sink) next_sink = std::make_shared<const EventSink>(std::move(sink));
  std::unique_lock<std::shared_mutex> l(mu_);
  auto next = std::make_shared<Routing>(*routing_);
  next->sink = std::move(next_sink);
  routing_ = std::move(next);
}

std::shared_ptr<Subscription> EventBus::Subscribe(int buffer, Filter filter) {
  // make_shared cannot reach the private constructor.
  std::shared_ptr<Subscription> sub(new Subscription(id_, BufferSize(buffer), std::move(filter)));
  bool born_closed = false;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (closed_.load(std::memory_order_acquire)) {
      born_closed = true;
    } else {
      auto next = std::make_shared<Routing>(*routing_);
      next->subs.push_back(sub);
      routing_ = std::move(next);
    }
  }
  if (born_closed) sub->CloseQueue();
  return sub;
}

void EventBus::Unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  if (!subscription || subscription->bus_id_ != id_) return;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    const SubscriptionList& subs = routing_->subs;
    auto it = std::find(subs.begin(), subs.end(), subscription);
    if (it == subs.end()) return;
    auto next = std::make_shared<Routing>(*routing_);
    auto pos = next->subs.begin() + (it - subs.begin());
    *pos = std::move(next->subs.back());  // the last entry takes the freed place
    next->subs.pop_back();
    routing_ = std::move(next);
  }
  subscription->CloseQueue();
}

void EventBus::Publish(Event event) {
  if (closed_.load(std::memory_order_acquire)) return;
  // The sink and the subscriber list are taken together: a subscription made
  // while the sink runs misses this event, which publishers cannot tell from
  // subscribing a moment later.
  std::shared_ptr<const Routing> routing = Current();
  if (routing->sink) {
    try {
      event = (*routing->sink)(event);
    } catch (...) {
      // A failing sink must not stop the publish; the event goes on as published.
    }
  }
  for (const auto& sub : routing->subs) {
    if (sub->Matches(event)) sub->Offer(event);
  }
}

base::Error EventBus::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return base::Error();
  std::unique_lock<std::shared_mutex> l(mu_);
  for (const auto& sub : routing_->subs) sub->CloseQueue();
  auto next = std::make_shared<Routing>();
  next->sink = routing_->sink;  // stays installed, but nothing publishes any more
  routing_ = std::move(next);
  return base::Error();
}

}  // namespace velmar::events
