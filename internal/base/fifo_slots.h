// FifoSlots: a counting semaphore that hands slots out first come, first
// served. A waiter whose context ends leaves the line without a slot; a slot
// granted to it just before is kept (Acquire then succeeds). Thread-safe.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmar::base {

class FifoSlots {
 public:
  explicit FifoSlots(int capacity);
  FifoSlots(const FifoSlots&) = delete;
  FifoSlots& operator=(const FifoSlots&) = delete;

  // Waits for a slot in arrival order; fails with the context's error.
  Error Acquire(const Context& ctx);
  // Takes a slot only when one is free and nobody waits.
  bool TryAcquire();
  void Release();

  int Capacity() const { return capacity_; }
  int InUse() const;
  int Waiting() const;

 private:
  struct Waiter {
    bool granted VELMAR_GUARDED_BY(FifoSlots::mu_) = false;
  };
  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_ VELMAR_GUARDED_BY(mu_);
  std::list<Waiter*> waiters_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::base
