// BoundedQueue and FifoSlots next to the bare primitives they are built on,
// measured in the same run so the ratio means something on a noisy machine.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/bounded_queue.h"
#include "base/fifo_slots.h"

namespace {

using velmar::base::BoundedQueue;
using velmar::base::Context;
using velmar::base::FifoSlots;

constexpr int kItems = 100000;

// Reference: a bare mutex + condition-variable hand-off of the same items.
void BM_BareHandoff(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable not_empty, not_full;
    std::deque<int> q;
    const size_t cap = 64;
    std::thread consumer([&] {
      for (int i = 0; i < kItems; ++i) {
        std::unique_lock<std::mutex> l(mu);
        not_empty.wait(l, [&] { return !q.empty(); });
        q.pop_front();
        l.unlock();
        not_full.notify_one();
      }
    });
    for (int i = 0; i < kItems; ++i) {
      std::unique_lock<std::mutex> l(mu);
      not_full.wait(l, [&] { return q.size() < cap; });
      q.push_back(i);
      l.unlock();
      not_empty.notify_one();
    }
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BareHandoff)->UseRealTime();

void BM_BoundedQueueHandoff(benchmark::State& state) {
  Context ctx;
  for (auto _ : state) {
    BoundedQueue<int> q(64);
    std::thread consumer([&] {
      for (int i = 0; i < kItems; ++i) benchmark::DoNotOptimize(q.Pop(ctx));
    });
    for (int i = 0; i < kItems; ++i) (void)q.Push(ctx, i);
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BoundedQueueHandoff)->UseRealTime();

// Uncontended acquire/release next to a bare mutex lock/unlock pair.
void BM_BareMutexPair(benchmark::State& state) {
  std::mutex mu;
  int free = 4;
  for (auto _ : state) {
    { std::lock_guard<std::mutex> l(mu); --free; }
    { std::lock_guard<std::mutex> l(mu); ++free; }
    benchmark::DoNotOptimize(free);
  }
}
BENCHMARK(BM_BareMutexPair);

void BM_FifoSlotsAcquireRelease(benchmark::State& state) {
  FifoSlots slots(4);
  Context ctx;
  for (auto _ : state) {
    (void)slots.Acquire(ctx);
    slots.Release();
  }
}
BENCHMARK(BM_FifoSlotsAcquireRelease);

}  // namespace

#include "ratio_main.h"

VELMAR_BENCH_MAIN({{"BM_BoundedQueueHandoff/real_time", "BM_BareHandoff/real_time"},
                   {"BM_FifoSlotsAcquireRelease", "BM_BareMutexPair"}})
