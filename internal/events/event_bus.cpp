#include "events/event_bus.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace velmar::events {
namespace {

// Events the fan-out thread may be behind before a publisher waits for it.
constexpr size_t kFanOutBacklog = 4096;

uint64_t NextBusID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

size_t BufferSize(int buffer) {
  return static_cast<size_t>(buffer <= 0 ? kDefaultSubscriberBuffer : buffer);
}

}  // namespace

Subscription::Subscription(uint64_t bus_id, size_t capacity, Filter filter, bool stream)
    : bus_id_(bus_id), filter_(std::move(filter)), stream_(stream), queue_(capacity) {}

base::Result<Event> Subscription::Receive(const base::Context& ctx) {
  base::Result<std::shared_ptr<const SharedEvent>> got = queue_.Pop(ctx);
  if (!got.ok()) return got.error();
  return (*got)->event();
}

std::optional<Event> Subscription::TryReceive() {
  std::optional<std::shared_ptr<const SharedEvent>> got = queue_.TryPop();
  if (!got) return std::nullopt;
  return (*got)->event();
}

std::shared_ptr<const SharedEvent> Subscription::TryReceiveShared() {
  std::optional<std::shared_ptr<const SharedEvent>> got = queue_.TryPop();
  return got ? std::move(*got) : nullptr;
}

bool Subscription::Matches(const Event& event) const {
  if (!filter_) return true;
  try {
    return filter_(event);
  } catch (...) {
    return false;  // a broken filter only costs its own subscriber the event
  }
}

void Subscription::Offer(const std::shared_ptr<const SharedEvent>& event) {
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
  if (has_notify_.load(std::memory_order_acquire)) Notify();
}

void Subscription::CloseQueue() {
  queue_.Close();
  Notify();
}

void Subscription::SetNotify(std::function<void()> notify) {
  std::lock_guard<std::mutex> l(notify_mu_);
  notify_ = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
  has_notify_.store(notify_ != nullptr, std::memory_order_release);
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

// The fan-out thread and what reaches it. Publishers, Subscribe and
// Unsubscribe append to one queue of work, so a stream's addition, the
// events and its removal are applied in the order they happened; the
// thread alone owns the list of streams and walks it without a lock. Its
// state is shared with the thread, so a bus that ends on that thread (a
// hook let go of the last holder) leaves it running to its end.
class detail::FanOut {
 public:
  FanOut() : state_(std::make_shared<State>()) {}
  ~FanOut() { Stop(); }

  bool Active() const { return state_->streams.load(std::memory_order_acquire) > 0; }

  // False once stopping: the subscription stays out.
  bool Add(std::shared_ptr<Subscription> sub) {
    std::unique_lock<std::mutex> l(state_->mu);
    if (state_->stopping) return false;
    if (!thread_.joinable()) thread_ = std::thread([state = state_] { state->Run(); });
    state_->streams.fetch_add(1, std::memory_order_acq_rel);
    state_->Enqueue(l, Work{.add = std::move(sub)});
    return true;
  }
  void Remove(std::shared_ptr<Subscription> sub) {
    std::unique_lock<std::mutex> l(state_->mu);
    if (state_->stopping) return;
    state_->streams.fetch_sub(1, std::memory_order_acq_rel);
    state_->Enqueue(l, Work{.remove = std::move(sub)});
  }
  void Push(std::shared_ptr<const SharedEvent> event) {
    std::unique_lock<std::mutex> l(state_->mu);
    State& s = *state_;
    s.room.wait(l, [&] { return s.queued_events < kFanOutBacklog || s.stopping; });
    if (s.stopping) return;
    ++s.queued_events;
    s.Enqueue(l, Work{.event = std::move(event)});
  }
  // Offers what is queued, closes every stream and ends the thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      state_->stopping = true;
    }
    state_->work.notify_all();
    state_->room.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct Work {
    std::shared_ptr<const SharedEvent> event{};
    std::shared_ptr<Subscription> add{};
    std::shared_ptr<Subscription> remove{};
  };
  struct State {
    std::mutex mu;
    std::condition_variable work;  // the thread waits for work
    std::condition_variable room;  // publishers wait for the backlog to shrink
    std::vector<Work> queue VELMAR_GUARDED_BY(mu);
    size_t queued_events VELMAR_GUARDED_BY(mu) = 0;
    bool stopping VELMAR_GUARDED_BY(mu) = false;
    std::atomic<int> streams{0};
    std::vector<std::shared_ptr<Subscription>> list;  // the thread's own

    void Enqueue(std::unique_lock<std::mutex>& l, Work w) {
      const bool idle = queue.empty();  // the thread waits only on an empty queue
      queue.push_back(std::move(w));
      l.unlock();
      if (idle) work.notify_one();
    }
    void Run() {
      std::vector<Work> batch;
      for (;;) {
        {
          std::unique_lock<std::mutex> l(mu);
          work.wait(l, [&] { return !queue.empty() || stopping; });
          if (queue.empty()) break;  // stopping, and everything is offered
          batch.swap(queue);
          queued_events = 0;
        }
        room.notify_all();
        for (Work& w : batch) Apply(w);
        batch.clear();
      }
      for (const auto& sub : list) sub->CloseQueue();
      list.clear();
    }
    void Apply(Work& w) {
      if (w.event) {
        for (const auto& sub : list) {
          if (sub->Matches(w.event->event())) sub->Offer(w.event);
        }
      } else if (w.add) {
        w.add->fan_out_slot_ = list.size();
        list.push_back(std::move(w.add));
      } else if (w.remove) {
        const size_t slot = w.remove->fan_out_slot_;
        if (slot >= list.size() || list[slot] != w.remove) return;
        list[slot] = std::move(list.back());  // the last entry takes the freed place
        list[slot]->fan_out_slot_ = slot;
        list.pop_back();
      }
    }
  };

  const std::shared_ptr<State> state_;
  std::thread thread_;  // started with the first stream
};

EventBus::EventBus()
    : id_(NextBusID()), routing_(std::make_shared<const Routing>()), fan_out_(std::make_unique<detail::FanOut>()) {}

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
  std::shared_ptr<Subscription> sub(new Subscription(id_, BufferSize(buffer), std::move(filter), false));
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

std::shared_ptr<Subscription> EventBus::SubscribeStream(int buffer, Filter filter) {
  std::shared_ptr<Subscription> sub(new Subscription(id_, BufferSize(buffer), std::move(filter), true));
  if (closed_.load(std::memory_order_acquire) || !fan_out_->Add(sub)) {
    sub->removed_.store(true);
    sub->CloseQueue();
  }
  return sub;
}

void EventBus::Unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  if (!subscription || subscription->bus_id_ != id_) return;
  if (subscription->stream_) {
    if (subscription->removed_.exchange(true)) return;
    fan_out_->Remove(subscription);
    subscription->CloseQueue();
    return;
  }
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
  const bool streams = fan_out_->Active();
  if (routing->subs.empty() && !streams) return;
  auto shared = std::make_shared<const SharedEvent>(std::move(event));
  for (const auto& sub : routing->subs) {
    if (sub->Matches(shared->event())) sub->Offer(shared);
  }
  if (streams) fan_out_->Push(std::move(shared));
}

base::Error EventBus::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return base::Error();
  std::unique_lock<std::shared_mutex> l(mu_);
  for (const auto& sub : routing_->subs) sub->CloseQueue();
  auto next = std::make_shared<Routing>();
  next->sink = routing_->sink;  // stays installed, but nothing publishes any more
  routing_ = std::move(next);
  l.unlock();
  fan_out_->Stop();  // what was published before still reaches the streams
  return base::Error();
}

}  // namespace velmar::events
