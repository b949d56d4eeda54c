// BoundedQueue<T>: a multi-producer multi-consumer queue of at most
// `capacity` values.
//
// Push waits for room or for the caller's context to end, so a producer whose
// consumer went away is released by cancellation instead of hanging. TryPush
// never waits (for subscribers that drop what does not fit). After Close no
// push succeeds; pops drain what is left and then report kErrClosed.
// Its slots are allocated as it fills, doubling up to the capacity, and then
// kept: a large capacity costs nothing until it is used.
// All operations are thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmar::base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. Fails with the context's error or kErrClosed.
  Error Push(const Context& ctx, T value) {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (closed_) return Error::Of(kErrClosed);
      if (count_ < capacity_) return PushLocked(l, std::move(value));
    }
    // The registration is declared before the lock so that it is destroyed
    // after the lock is released: its destructor waits for a running
    // callback, and the callback takes the lock.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      not_full_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return closed_ || count_ < capacity_ || ctx.Done(); });
    if (closed_) return Error::Of(kErrClosed);
    if (count_ >= capacity_) return ctx.Err();
    return PushLocked(l, std::move(value));
  }

  // Adds the value only if there is room and the queue is open.
  bool TryPush(T value) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_ || count_ >= capacity_) return false;
    PushLocked(l, std::move(value));
    return true;
  }

  // Waits for a value. Fails with kErrClosed once closed and drained, or with
  // the context's error.
  Result<T> Pop(const Context& ctx) {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (count_ > 0) return PopLocked(l);
      if (closed_) return Error::Of(kErrClosed);
    }
    // Declared before the lock, as in Push.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return closed_ || count_ > 0 || ctx.Done(); });
    if (count_ > 0) return PopLocked(l);
    if (closed_) return Error::Of(kErrClosed);
    return ctx.Err();
  }

  std::optional<T> TryPop() {
    std::unique_lock<std::mutex> l(mu_);
    if (count_ == 0) return std::nullopt;
    return PopLocked(l);
  }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  size_t Capacity() const { return capacity_; }

 private:
  // A ring that doubles when full, up to the capacity. It is never shrunk:
  // releasing it on every drain costs an allocation per burst.
  static constexpr size_t kFirstSlots = 4;

  Error PushLocked(std::unique_lock<std::mutex>& l, T value) {
    if (count_ == ring_.size()) Grow();
    ring_[(head_ + count_) % ring_.size()].emplace(std::move(value));
    ++count_;
    l.unlock();
    not_empty_.notify_one();
    return Error();
  }
  T PopLocked(std::unique_lock<std::mutex>& l) {
    T v = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    l.unlock();
    not_full_.notify_one();
    return v;
  }
  void Grow() {  // mu_ held
    std::vector<std::optional<T>> next(std::min(capacity_, std::max(kFirstSlots, ring_.size() * 2)));
    for (size_t i = 0; i < count_; ++i) next[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_.swap(next);
    head_ = 0;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<std::optional<T>> ring_ VELMAR_GUARDED_BY(mu_);
  size_t head_ VELMAR_GUARDED_BY(mu_) = 0;
  size_t count_ VELMAR_GUARDED_BY(mu_) = 0;
  bool closed_ VELMAR_GUARDED_BY(mu_) = false;
};

}  // namespace velmar::base
