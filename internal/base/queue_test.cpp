/*
 * Checks a bounded blocking queue and a first-come slot counter, both on one thread and under
 * contention. The queue tests cover order, refusal when full or closed, draining after a close,
 * and the ways a blocked call ends: cancel, deadline or close. The slot tests cover grant order,
 * the cap and a cancelled wait. Where another thread must block first, a test polls Waiting() or
 * asserts a result that holds whichever side gets there first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/fifo_slots.h"

namespace velmar::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, TryPushDropsWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
}

// The slots grow and wrap as values come and go: against a plain
// deque, every push is refused exactly when the queue is full and every
// value comes out in order.
TEST(BoundedQueue, KeepsOrderAndCapWhileItsSlotsGrowAndGo) {
  for (size_t capacity : {1, 5, 37, 128}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<std::string> q(capacity);
    std::deque<std::string> model;
    // Seeded by the capacity, so a failing step comes up again on the next run.
    std::mt19937 rng(static_cast<unsigned>(capacity));
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
      // Phases of mostly pushes, then mostly pops, so the queue fills and empties.
      const bool filling = (step / 300) % 2 == 0;
      // A filling phase pushes on 8 of 10 draws, a net gain of about 0.6 values a step while there
      // is room, or 180 over 300 steps. That is more than the largest capacity, 128, so even that
      // queue gets full before the next phase drains it.
      if (std::uniform_int_distribution<int>(0, 9)(rng) < (filling ? 8 : 2)) {
        std::string v = std::to_string(next++);
        const bool room = model.size() < capacity;
        ASSERT_EQ(q.TryPush(v), room) << step;
        if (room) model.push_back(v);
      } else {
        std::optional<std::string> got = q.TryPop();
        ASSERT_EQ(got.has_value(), !model.empty()) << step;
        if (got) {
          ASSERT_EQ(*got, model.front()) << step;
          model.pop_front();
        }
      }
      ASSERT_EQ(q.Size(), model.size());
    }
  }
}

TEST(BoundedQueue, CloseThenDrain) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.Push(Context(), 1).ok());
  ASSERT_TRUE(q.Push(Context(), 2).ok());
  q.Close();
  // The close refuses this push although two of the four slots are free; the two values already in
  // still come out before Pop reports the close.
  EXPECT_TRUE(q.Push(Context(), 3).Is(kErrClosed));
  EXPECT_EQ(*q.Pop(Context()), 1);
  EXPECT_EQ(*q.Pop(Context()), 2);
  EXPECT_TRUE(q.Pop(Context()).error().Is(kErrClosed));
}

TEST(BoundedQueue, CancellationWakesBlockedPush) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto c = WithCancel(Context());
  std::promise<void> entered;
  auto pushed = std::async(std::launch::async, [&] {
    entered.set_value();
    return q.Push(c.ctx, 2);  // no reader: only the cancel can end this
  });
  // This shows only that the thread has started, not that Push is waiting yet. A cancel that comes
  // first must give the same error, and the size of 1 shows that the cancelled value did not get
  // in.
  entered.get_future().wait();
  c.cancel();
  Error err = pushed.get();
  EXPECT_TRUE(err.Is(kErrCanceled));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, CancelRacingTheEndOfAWaitNeverDeadlocks) {
  // The cancel callback takes the queue's lock; a waiter that ended its
  // registration while holding that lock would hang here.
  BoundedQueue<int> q(1);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(q.TryPush(0));
    auto c = WithCancel(Context());
    std::thread canceller([&] { c.cancel(); });
    (void)q.Push(c.ctx, 1);
    canceller.join();
    (void)q.TryPop();
    (void)q.TryPop();
    // The two pops above leave the queue empty whatever Push did. So Pop can end only by its
    // cancel, and the next round's TryPush finds room.
    auto d = WithCancel(Context());
    std::thread canceller2([&] { d.cancel(); });
    (void)q.Pop(d.ctx);
    canceller2.join();
  }
}

TEST(BoundedQueue, DeadlineEndsBlockedPop) {
  BoundedQueue<int> q(1);
  auto c = WithTimeout(Context(), 10ms);
  auto r = q.Pop(c.ctx);
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded));
}

TEST(BoundedQueue, CloseWakesBlockedPush) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  // The loop below gives the push up to 1 ms to block before it closes the queue, then stops once
  // Closed() is true. A push that starts later still gets kErrClosed.
  auto pushed = std::async(std::launch::async, [&] { return q.Push(Context(), 2); });
  while (pushed.wait_for(1ms) != std::future_status::ready && !q.Closed()) q.Close();
  EXPECT_TRUE(pushed.get().Is(kErrClosed));
}

TEST(BoundedQueue, ProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(3);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      for (;;) {
        auto r = q.Pop(Context());
        if (!r.ok()) return;
        sum += *r;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Push(Context(), i).ok());
    });
  }
  for (auto& t : producers) t.join();
  // Close only after the producers are joined, or their remaining pushes would be refused. The
  // consumers drain what is left, and then the failed Pop ends their loops.
  q.Close();
  for (auto& t : consumers) t.join();
  // Each producer adds 1 to 2000, which is 2,001,000, so four give 8,004,000; one lost value makes
  // the sum smaller.
  EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(FifoSlots, CancellationWakesWaiter) {
  FifoSlots slots(1);
  ASSERT_TRUE(slots.Acquire(Context()).ok());
  auto c = WithCancel(Context());
  auto waited = std::async(std::launch::async, [&] { return slots.Acquire(c.ctx); });
  while (slots.Waiting() == 0) std::this_thread::yield();
  c.cancel();
  EXPECT_TRUE(waited.get().Is(kErrCanceled));
  EXPECT_EQ(slots.Waiting(), 0);
  // Gives back the slot taken at the top. InUse() reaches 0 only if the cancelled waiter took
  // none.
  slots.Release();
  EXPECT_EQ(slots.InUse(), 0);
}

TEST(FifoSlots, GrantsInArrivalOrder) {
  FifoSlots slots(1);
  ASSERT_TRUE(slots.Acquire(Context()).ok());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(slots.Acquire(Context()).ok());
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      slots.Release();
    });
    while (slots.Waiting() != i + 1) std::this_thread::yield();  // fix the arrival order
  }
  // Starts the chain: the first waiter gets the slot, notes its number and releases to the next.
  slots.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(slots.InUse(), 0);
}

TEST(FifoSlots, NeverMoreThanCapacity) {
  FifoSlots slots(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 300; ++k) {
        ASSERT_TRUE(slots.Acquire(Context()).ok());
        int now = ++inside;
        int p = peak.load();
        // A failed exchange reloads p, so the loop ends once peak is at least now, whichever
        // thread raised it.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Counted out before the release; the other way round, the next holder could be counted
        // beside this one and peak could read 4 with three slots.
        --inside;
        slots.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(slots.InUse(), 0);
}

}  // namespace
}  // namespace velmar::base
