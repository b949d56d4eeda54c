/*
 * Keeps a count of free slots and a queue of waiters under one mutex. Release passes its slot
 * straight to the oldest waiter and leaves the count alone; the count rises only when nobody
 * queues. Newcomers take from the count only while the queue is empty, which keeps arrival order.
 */
#include "base/fifo_slots.h"

#include <algorithm>

namespace velmar::base {

FifoSlots::FifoSlots(int capacity) : capacity_(std::max(capacity, 1)), free_(capacity_) {}

Error FifoSlots::Acquire(const Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      return Error();
    }
  }
  if (ctx.Done()) return ctx.Err();
  Waiter me;
  auto reg = ctx.OnCancel([this] {
    // Without this lock, a cancellation could land between the waiter's check and its sleep, and
    // the wake-up would be lost.
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    return Error();
  }
  auto it = waiters_.insert(waiters_.end(), &me);
  cv_.wait(l, [&] { return me.granted || ctx.Done(); });
  // A grant wins over a cancelled context: Release has already removed this entry, so erasing it
  // again would use a dead iterator.
  if (me.granted) return Error();
  waiters_.erase(it);
  return ctx.Err();
}

bool FifoSlots::TryAcquire() {
  std::lock_guard<std::mutex> l(mu_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    return true;
  }
  return false;
}

void FifoSlots::Release() {
  std::lock_guard<std::mutex> l(mu_);
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // handed over directly: nobody can jump the line
    cv_.notify_all();
    return;
  }
  if (free_ < capacity_) ++free_;
}

int FifoSlots::InUse() const {
  std::lock_guard<std::mutex> l(mu_);
  return capacity_ - free_;
}

int FifoSlots::Waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace velmar::base
