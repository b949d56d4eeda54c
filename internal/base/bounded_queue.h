// BoundedQueue<T>: a fixed-capacity multi-producer multi-consumer queue.
//
// Push waits for room or for the caller's context to end, so a producer whose
// consumer went away is released by cancellation instead of hanging. TryPush
// never waits (for subscribers that drop what does not fit). After Close no
// push succeeds; pops drain what is left and then report kErrClosed.
// All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace velmar::base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. Fails with the context's error or kErrClosed.
  Error Push(const Context& ctx, T value) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return Error::Of(kErrClosed);
    if (items_.size() < capacity_) return PushLocked(l, std::move(value));
    l.unlock();
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      not_full_.notify_all();
    });
    l.lock();
    not_full_.wait(l, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_) return Error::Of(kErrClosed);
    if (items_.size() >= capacity_) return ctx.Err();
    return PushLocked(l, std::move(value));
  }

  // Adds the value only if there is room and the queue is open.
  bool TryPush(T value) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(l, std::move(value));
    return true;
  }

  // Waits for a value. Fails with kErrClosed once closed and drained, or with
  // the context's error.
  Result<T> Pop(const Context& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    if (!items_.empty()) return PopLocked(l);
    if (closed_) return Error::Of(kErrClosed);
    l.unlock();
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      not_empty_.notify_all();
    });
    l.lock();
    not_empty_.wait(l, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    if (!items_.empty()) return PopLocked(l);
    if (closed_) return Error::Of(kErrClosed);
    return ctx.Err();
  }

  std::optional<T> TryPop() {
    std::unique_lock<std::mutex> l(mu_);
    if (items_.empty()) return std::nullopt;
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
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  Error PushLocked(std::unique_lock<std::mutex>& l, T value) {
    items_.push_back(std::move(value));
    l.unlock();
    not_empty_.notify_one();
    return Error();
  }
  T PopLocked(std::unique_lock<std::mutex>& l) {
    T v = std::move(items_.front());
    items_.pop_front();
    l.unlock();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velmar::base
