// Publish cost against the floor it cannot beat: pushing the same event into
// the same number of plain ring buffers. Both sides move a batch of events
// in and then out again, so queues never fill and nothing is dropped.
#include <benchmark/benchmark.h>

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

// A fixed-size ring of events without locks: the reference.
class Ring {
 public:
  explicit Ring(size_t capacity) : slots_(capacity) {}
  bool Push(const Event& ev) {
    if (size_ == slots_.size()) return false;
    slots_[(head_ + size_) % slots_.size()] = ev;
    ++size_;
    return true;
  }
  bool Pop(Event& out) {
    if (size_ == 0) return false;
    out = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return true;
  }

 private:
  std::vector<Event> slots_;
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
      while (auto got = sub->TryReceive()) benchmark::DoNotOptimize(got->at_unix_nanos);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(8)->Arg(64);

// Reference: the same batch into the same number of plain rings.
void BM_RingPush(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<Ring> rings(count, Ring(kBatch));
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

}  // namespace

VELMAR_BENCH_MAIN({{"BM_Publish/0", "BM_RingPush/0"},
                   {"BM_Publish/1", "BM_RingPush/1"},
                   {"BM_Publish/8", "BM_RingPush/8"},
                   {"BM_Publish/64", "BM_RingPush/64"}})
