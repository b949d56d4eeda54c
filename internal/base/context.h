// Context: cancellation, deadlines and request-scoped values, after Go's
// context package.
//
// A Context is an immutable, cheaply copied handle; any thread may read it,
// wait on it or derive children from it. Cancelling a parent cancels every
// child; a child's cancel never touches the parent. Err() gives the exact Go
// texts "context canceled" and "context deadline exceeded" (as kinds
// kErrCanceled and kErrDeadlineExceeded) or a cause given to CancelCause.
//
// Blocking code wakes on cancellation through OnCancel(): the callback runs
// once, in the cancelling thread (or at once if already cancelled); the
// returned registration unregisters on destruction and waits for a callback
// that is running in another thread, so captured references stay valid.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ratio>
#include <stop_token>
#include <type_traits>
#include <string>
#include <utility>

#include "base/error.h"

namespace velmar::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// from + d, saturated at the ends of the clock: a time-out of centuries
// (say, from a number a model chose) means "no end", never a deadline that
// wrapped round into the past.
template <typename Rep, typename Period>
TimePoint DeadlineAfter(TimePoint from, std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep>, "integral durations only");
  using Ticks = std::ratio_divide<Period, Duration::period>;
  static_assert(Ticks::den == 1, "durations no finer than the clock");
  Duration::rep ticks = 0, sum = 0;
  if (__builtin_mul_overflow(d.count(), Ticks::num, &ticks) ||
      __builtin_add_overflow(from.time_since_epoch().count(), ticks, &sum)) {
    return d.count() < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(Duration(sum));
}

// A typed key for Context values. Define keys as `inline const ContextKey<T>`;
// identity, not the name, selects the value.
template <typename T>
struct ContextKey {
  const char* name;
};

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;

 private:
  friend class Context;
  std::shared_ptr<detail::CancelState> state_;  // keeps the source alive
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // Whether the context has been cancelled (or its deadline passed).
  bool Done() const;
  // No error while live; then the reason it ended.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Remaining time until the deadline, if there is one (may be negative).
  std::optional<Duration> Remaining() const;

  // Runs fn once when the context ends (at once if it already has). A context
  // that can never end never calls fn.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Waits until the context ends or the duration passes; true when it ended.
  bool WaitFor(Duration d) const;
  // Waits until the context ends.
  void Wait() const;

  // A stop token that is requested when the context ends (never for the
  // background context).
  std::stop_token StopToken() const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  template <typename T>
  T ValueOr(const ContextKey<T>& key, T fallback) const {
    const T* v = Value(key);
    return v ? *v : std::move(fallback);
  }

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  const std::any* FindValue(const void* key) const;
  std::shared_ptr<const detail::ContextNode> node_;
};

// Cancels the context it came with. Copyable; calling it more than once, or
// after the context ended otherwise, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a given cause; Err() then reports that cause.
  void CancelCause(const Error& cause) const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

struct CancellableContext {
  Context ctx;
  CancelFunc cancel;
};

CancellableContext WithCancel(const Context& parent);
CancellableContext WithDeadline(const Context& parent, TimePoint deadline);
// The deadline is now + timeout, saturated (DeadlineAfter); one at
// TimePoint::max() never fires.
CancellableContext WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

namespace detail {
Context WithAnyValue(const Context& parent, const void* key, std::any value);
}

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::WithAnyValue(parent, &key, std::any(std::move(value)));
}

}  // namespace velmar::base
