/*
 * Exercises contexts from creation to their end: by cancel, by a given cause, by their own
 * deadline or through a parent. It also covers value lookup, callback registration, the shared
 * deadline timer and saturating deadline arithmetic. Tests that wait rely on the end waking them,
 * so a lost wake-up shows as a hang or as a failed bounded wait.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "testsupport/testsupport.h"

namespace velmar::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  // With no cancel state there is nothing to wake on: WaitFor sleeps the whole time and returns
  // false.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto parent = WithCancel(Context());
  auto child = WithCancel(parent.ctx);
  // Adding a value creates no cancel state; the new context shares the child's and so ends in the
  // same instant with the same error.
  auto grandchild = WithValue(child.ctx, ContextKey<int>{"n"}, 1);
  child.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(kErrCanceled));

  auto other = WithCancel(parent.ctx);
  parent.cancel();
  EXPECT_TRUE(other.ctx.Done());
  EXPECT_TRUE(other.ctx.Err().Is(kErrCanceled));
  child.cancel();  // again: no effect, no crash
}

// Linking to a parent that has already ended runs the callback during construction. The child
// takes the parent's cause, and its own one-hour deadline is never registered with the timer.
TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto parent = WithCancel(Context());
  parent.cancel.CancelCause(Error::New("shutting down"));
  auto child = WithTimeout(parent.ctx, 1h);
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_EQ(child.ctx.Err().Message(), "shutting down");
}

TEST(Context, DeadlineFiresOnTime) {
  auto start = Clock::now();
  auto c = WithTimeout(Context(), 30ms);
  c.ctx.Wait();
  auto late = Clock::now() - start - 30ms;
  EXPECT_TRUE(c.ctx.Err().Is(kErrDeadlineExceeded));
  EXPECT_EQ(c.ctx.Err().Message(), "context deadline exceeded");
  // Cannot be negative: the deadline is computed from a clock reading taken after start, and the
  // timer fires only once the clock has reached it.
  EXPECT_GE(late, 0ms);
  // Only a hang is bounded: a loaded machine may wake the timer thread late.
  EXPECT_LT(late, 5s);
}

TEST(Context, EarlierParentDeadlineWins) {
  auto parent = WithTimeout(Context(), 20ms);
  auto child = WithTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx.Deadline().has_value());
  // The child stores the earlier of the two deadlines, so it reports the parent's rather than its
  // own hour.
  EXPECT_EQ(*child.ctx.Deadline(), *parent.ctx.Deadline());
  child.ctx.Wait();
  EXPECT_TRUE(child.ctx.Err().Is(kErrDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto c = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(c.ctx.Done());
  EXPECT_TRUE(c.ctx.Err().Is(kErrDeadlineExceeded));
}

TEST(Context, ValuesAreTypedAndShadowed) {
  // Lookup compares key addresses, so a key must be the same object when the value is set and when
  // it is read.
  static const ContextKey<std::string> kName{"name"};
  static const ContextKey<int> kDepth{"depth"};
  Context a = WithValue(Context(), kName, std::string("outer"));
  Context b = WithValue(a, kDepth, 3);
  Context c = WithValue(b, kName, std::string("inner"));
  EXPECT_EQ(*c.Value(kName), "inner");
  EXPECT_EQ(*b.Value(kName), "outer");
  EXPECT_EQ(c.ValueOr(kDepth, 0), 3);
  // Lookup walks from a context towards its ancestors, so a value added in a descendant is not
  // visible here.
  EXPECT_EQ(a.Value(kDepth), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesDropsCancellation) {
  static const ContextKey<std::string> kTenant{"tenant"};
  auto c = WithCancel(WithValue(Context(), kTenant, std::string("t1")));
  auto timed = WithTimeout(c.ctx, 1ms);
  // The new node keeps the parent link that lookup follows but has no cancel state, so neither the
  // cancel nor the 1ms deadline reaches it.
  Context detached = WithoutCancel(timed.ctx);
  c.cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value(kTenant), "t1");
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  std::atomic<int> calls{0};
  auto c = WithCancel(Context());
  {
    auto reg = c.ctx.OnCancel([&] { calls++; });
  }  // unregistered before the cancel
  auto reg = c.ctx.OnCancel([&] { calls += 10; });
  c.cancel();
  c.cancel();
  // The first callback would have made this 11, and a second run of the other one 20.
  EXPECT_EQ(calls.load(), 10);
  auto late = c.ctx.OnCancel([&] { calls += 100; });  // already ended: runs at once
  EXPECT_EQ(calls.load(), 110);
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto c = WithCancel(Context());
  std::thread t([&] { c.cancel(); });
  // Works in either order: if the cancel came first, the callback Wait registers runs at once.
  c.ctx.Wait();
  t.join();
  EXPECT_TRUE(c.ctx.Done());
}

TEST(Context, ManyShortTimeoutsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        // Gives 0, 50 and 100 microseconds in turn. Zero ends the context during creation without
        // the timer; the others let the explicit cancel race the timer thread.
        auto c = WithTimeout(Context(), std::chrono::microseconds(50 * (k % 3)));
        if (k % 2 == 0) c.cancel();
        c.ctx.Wait();
        ended++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 200 rounds each; a wait that never returned would hang the joins.
  EXPECT_EQ(ended.load(), 1600);
}

TEST(Context, ConcurrencyOneTimerThreadServesEveryDeadline) {
  // The first deadline may start the process's timer thread; none after it
  // may. An hour, not less: a deadline already past when it is registered
  // ends the context at once without the timer.
  auto warm = WithTimeout(Context(), 1h);
  warm.cancel();
  const size_t before = testsupport::ProcessThreadCount();
  for (int i = 0; i < 1000; ++i) {
    auto c = WithTimeout(Context(), i % 2 == 0 ? 1h : 10us);
    // Waits for half of the short deadlines (i = 1, 5, 9...); the other contexts are dropped,
    // mostly with their timer entry still pending.
    if (i % 4 == 1) c.ctx.Wait();
    auto d = WithDeadline(c.ctx, Clock::now() + 2h);
  }
  EXPECT_EQ(testsupport::ProcessThreadCount(), before);
  // Deadlines still fire after all that.
  auto last = WithTimeout(Context(), 5ms);
  EXPECT_TRUE(last.ctx.WaitFor(10s));
  EXPECT_TRUE(last.ctx.Err().Is(kErrDeadlineExceeded));
}

TEST(Context, HugeTimeoutsSaturateInsteadOfWrapping) {
  // now + a time-out of centuries would wrap into the past and end at once.
  for (Duration timeout : {Duration::max(), Duration(std::numeric_limits<Duration::rep>::max() - 1),
                           Duration::max() - std::chrono::hours(1)}) {
    auto c = WithTimeout(Context(), timeout);
    EXPECT_FALSE(c.ctx.Done());
    EXPECT_FALSE(c.ctx.WaitFor(20ms));
    ASSERT_TRUE(c.ctx.Deadline().has_value());
    // With a 64-bit nanosecond clock the range is about 292 years, so a saturated deadline leaves
    // well over 200.
    EXPECT_GT(*c.ctx.Remaining(), std::chrono::hours(24 * 365 * 200));
    c.cancel();
    EXPECT_TRUE(c.ctx.Err().Is(kErrCanceled));
  }
  const TimePoint now = Clock::now();
  // The overflow is already in the conversion to clock ticks, before now is added; the sign of the
  // duration then picks which end of the clock is returned.
  EXPECT_EQ(DeadlineAfter(now, std::chrono::milliseconds::max()), TimePoint::max());
  EXPECT_EQ(DeadlineAfter(now, std::chrono::seconds(std::numeric_limits<int64_t>::max() / 1000)), TimePoint::max());
  EXPECT_EQ(DeadlineAfter(now, std::chrono::milliseconds::min()), TimePoint::min());
  EXPECT_EQ(DeadlineAfter(now, 1500ms), now + 1500ms);
  EXPECT_EQ(DeadlineAfter(now, -2s), now - 2s);
}

}  // namespace
}  // namespace velmar::base
