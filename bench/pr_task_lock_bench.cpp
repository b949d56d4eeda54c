// The look for a blocking task lock of the worker PR task gate: 100 derived
// locks of a task against 1,000 active locks of other tasks, none of which
// overlaps (so every pair is examined), beside a plain loop of string
// compares over the same keys in the same run. The store's listing is left
// out: the figure is the overlap walk alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ratio_main.h"
#include "scheduler/write_scope.h"
#include "server/prtasks/pr_task_gate.h"
#include "store/task_lock_store.h"

namespace {

namespace scheduler = velmar::scheduler;
namespace server = velmar::server;
namespace store = velmar::store;

constexpr int kDerived = 100;
constexpr int kActive = 1000;

struct LockSets {
  std::vector<scheduler::DerivedLock> derived;
  std::vector<store::TaskLock> active;
};

// Mostly path locks (files and folders), some semantic ones, as tasks hold
// them; the derived ones live in folders no active lock touches.
const LockSets& Sets() {
  static const LockSets sets = [] {
    LockSets s;
    for (int i = 0; i < kActive; ++i) {
      store::TaskLock l;
      l.task_id = "wpr-" + std::to_string(i);
      if (i % 10 == 0) {
        l.lock_key = "area:held-" + std::to_string(i);
        l.lock_type = "semantic";
      } else if (i % 3 == 0) {
        l.lock_key = "path:held/" + std::to_string(i) + "/**";
        l.lock_type = "path";
      } else {
        l.lock_key = "path:held/" + std::to_string(i % 50) + "/file-" + std::to_string(i) + ".md";
        l.lock_type = "path";
      }
      s.active.push_back(std::move(l));
    }
    for (int i = 0; i < kDerived; ++i) {
      if (i % 10 == 0) {
        s.derived.push_back({"area:wanted-" + std::to_string(i), "semantic"});
      } else {
        s.derived.push_back({"path:wanted/" + std::to_string(i) + "/main.cpp", "path"});
      }
    }
    return s;
  }();
  return sets;
}

void BM_FindBlockingTaskLock(benchmark::State& state) {
  const LockSets& s = Sets();
  for (auto _ : state) {
    auto found = server::prtasks::FirstBlockingTaskLock(s.active, s.derived);
    benchmark::DoNotOptimize(found);
    if (found) state.SkipWithError("a lock overlaps");
  }
}
BENCHMARK(BM_FindBlockingTaskLock);

// The reference: the same pairs, equal keys only.
void BM_PlainKeyCompares(benchmark::State& state) {
  const LockSets& s = Sets();
  for (auto _ : state) {
    const store::TaskLock* found = nullptr;
    for (const store::TaskLock& l : s.active) {
      for (const scheduler::DerivedLock& d : s.derived) {
        if (d.lock_key == l.lock_key) {
          found = &l;
          break;
        }
      }
      if (found) break;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PlainKeyCompares);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_FindBlockingTaskLock", "BM_PlainKeyCompares"}})
