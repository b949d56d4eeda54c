// Publish cost against the floor it cannot beat: pushing the same event into
// the same number of plain ring buffers. Both sides move a batch of events
// in and then out again, so queues never fill and nothing is dropped. Two
// floors: a copy of the event per ring (what the bus did before it shared
// events), and one shared copy whose pointer goes into every ring.
// Then one event to 5,000 subscribers that wake a reader: the publisher's
// own time with stream subscriptions (offered by the bus's fan-out thread)
// beside the same subscribers offered in the publisher's thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "events/event_bus.h"
#include "ratio_main.h"

namespace {

using velmar::events::Event;
using velmar::events::EventBus;
using velmar::events::Payload;

constexpr int kBatch = 256;

Event SampleEvent() {
  return Event{"agent-7", "agent-7", "turn.completed", Payload(R"({"tenant_id":"agent-7","iterations":3})"), 1};
}

// A fixed-size ring without locks: the reference.
template <typename T>
class Ring {
 public:
  explicit Ring(size_t capacity) : slots_(capacity) {}
  bool Push(const T& ev) {
    if (size_ == slots_.size()) return false;
    slots_[(head_ + size_) % slots_.size()] = ev;
    ++size_;
    return true;
  }
  bool Pop(T& out) {
    if (size_ == 0) return false;
    out = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return true;
  }

 private:
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// One iteration publishes a batch and drains every subscription.
void BM_Publish(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  EventBus bus;
  std::vector<std::shared_ptr<velmar::events::Subscription>> subs;
  for (int i = 0; i < subscribers; ++i) subs.push_back(bus.Subscribe(kBatch));
  const Event ev = SampleEvent();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) bus.Publish(ev);
    for (auto& sub : subs) {
      while (auto got = sub->TryReceiveShared()) benchmark::DoNotOptimize(got->event().at_unix_nanos);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(8)->Arg(64);

// Reference: the same batch into the same number of plain rings.
void BM_RingPush(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<Ring<Event>> rings(count, Ring<Event>(kBatch));
  const Event ev = SampleEvent();
  Event out;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Event copy = ev;  // Publish takes the event by value once
      benchmark::DoNotOptimize(copy);
      for (auto& ring : rings) ring.Push(copy);
    }
    for (auto& ring : rings) {
      while (ring.Pop(out)) benchmark::DoNotOptimize(out.at_unix_nanos);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RingPush)->Arg(0)->Arg(1)->Arg(8)->Arg(64);

// Reference: one shared copy of each event, its pointer into every ring.
void BM_SharedRingPush(benchmark::State& state) {
  using Shared = std::shared_ptr<const Event>;
  const int count = static_cast<int>(state.range(0));
  std::vector<Ring<Shared>> rings(count, Ring<Shared>(kBatch));
  const Event ev = SampleEvent();
  Shared out;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Event copy = ev;
      benchmark::DoNotOptimize(copy);
      if (count == 0) continue;
      Shared shared = std::make_shared<const Event>(std::move(copy));
      for (auto& ring : rings) ring.Push(shared);
    }
    for (auto& ring : rings) {
      while (ring.Pop(out)) benchmark::DoNotOptimize(out->at_unix_nanos);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SharedRingPush)->Arg(0)->Arg(1)->Arg(8)->Arg(64);

constexpr int kReaders = 5000;

// The publisher's time for one event to kReaders subscribers, each with a
// wake-up hook; between events (untimed) every subscriber is drained.
void PublishToMany(benchmark::State& state, bool streams) {
  EventBus bus;
  std::atomic<uint64_t> woken{0};
  std::vector<std::shared_ptr<velmar::events::Subscription>> subs;
  for (int i = 0; i < kReaders; ++i) {
    subs.push_back(streams ? bus.SubscribeStream(128) : bus.Subscribe(128));
    subs.back()->SetNotify([&woken] { woken.fetch_add(1, std::memory_order_relaxed); });
  }
  const Event ev = SampleEvent();
  uint64_t want = 0;
  for (auto _ : state) {
    bus.Publish(ev);
    state.PauseTiming();
    want += kReaders;
    while (woken.load(std::memory_order_relaxed) < want) std::this_thread::yield();
    for (auto& sub : subs) {
      while (sub->TryReceiveShared()) {}
    }
    state.ResumeTiming();
  }
}
void BM_PublishTo5000Streams(benchmark::State& state) { PublishToMany(state, true); }
void BM_PublishTo5000InThread(benchmark::State& state) { PublishToMany(state, false); }
BENCHMARK(BM_PublishTo5000Streams)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PublishTo5000InThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

VELMAR_BENCH_MAIN({{"BM_Publish/0", "BM_RingPush/0"},
                   {"BM_Publish/1", "BM_RingPush/1"},
                   {"BM_Publish/8", "BM_RingPush/8"},
                   {"BM_Publish/64", "BM_RingPush/64"},
                   {"BM_Publish/1", "BM_SharedRingPush/1"},
                   {"BM_Publish/8", "BM_SharedRingPush/8"},
                   {"BM_Publish/64", "BM_SharedRingPush/64"},
                   {"BM_PublishTo5000Streams/real_time", "BM_PublishTo5000InThread/real_time"}})
