#include "velmarmcp/dispatch_limiter.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmar::velmarmcp {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Pins the local zone for the test (dates are local), then puts it back.
class PinnedZone {
 public:
  explicit PinnedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~PinnedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now;
  DispatchLimiter::Clock Fn() {
    return [this] { return now; };
  }
};

Config Limits(int64_t depth, int64_t cap, std::chrono::nanoseconds cooldown, std::string agent = "ceo") {
  Config c;
  c.agent_id = std::move(agent);
  c.dispatch_depth = depth;
  c.max_dispatch_depth = 1;
  c.dispatch_cooldown = cooldown;
  c.dispatch_daily_cap = cap;
  return c;
}

// 2025-03-01 03:00 in Seoul (UTC+9, no summer time), still 2025-02-28 in UTC.
Clock::time_point SeoulEarlyMorning() { return Clock::from_time_t(1740765600); }

TEST(DispatchLimiter, DepthRefusesWithoutCounting) {
  ManualClock clock{SeoulEarlyMorning()};
  DispatchLimiter limiter(clock.Fn());
  EXPECT_EQ(limiter.Allow(Limits(1, 1, std::chrono::seconds(2))).Message(),
            "dispatch_to_agent: mcp dispatch depth 1 reached max 1");
  // The refused call left no trace: the cap of 1 still has its one dispatch.
  EXPECT_FALSE(limiter.Allow(Limits(0, 1, std::chrono::seconds(2))));
  clock.now += std::chrono::seconds(3);
  EXPECT_EQ(limiter.Allow(Limits(0, 1, std::chrono::seconds(2))).Message(), "dispatch_to_agent: daily cap 1 reached");
}

TEST(DispatchLimiter, CooldownCapAndLocalMidnight) {
  PinnedZone zone("Asia/Seoul");
  ManualClock clock{SeoulEarlyMorning()};
  DispatchLimiter limiter(clock.Fn());
  const Config limits = Limits(0, 20, std::chrono::seconds(2));

  ASSERT_FALSE(limiter.Allow(limits));
  clock.now += milliseconds(500);
  EXPECT_EQ(limiter.Allow(limits).Message(), "dispatch_to_agent: cooldown active for 1.5s");
  clock.now += std::chrono::microseconds(1499500);  // 0.5 ms short of 2 s after the allowed one
  EXPECT_EQ(limiter.Allow(limits).Message(), "dispatch_to_agent: cooldown active for 500µs");
  clock.now += std::chrono::microseconds(500);
  ASSERT_FALSE(limiter.Allow(limits));  // 2 s after: through (the refusals set no time)

  for (int i = 2; i < 20; ++i) {
    clock.now += std::chrono::seconds(2);
    ASSERT_FALSE(limiter.Allow(limits)) << "dispatch " << i + 1;
  }
  clock.now += std::chrono::seconds(2);
  EXPECT_EQ(limiter.Allow(limits).Message(), "dispatch_to_agent: daily cap 20 reached");
  // UTC midnight is no new day in Seoul; local midnight is.
  clock.now = Clock::from_time_t(1740787200);  // 2025-03-01 00:00 UTC, 09:00 in Seoul
  EXPECT_EQ(limiter.Allow(limits).Message(), "dispatch_to_agent: daily cap 20 reached");
  clock.now = Clock::from_time_t(1740841200 - 1);  // 2025-03-01 23:59:59 in Seoul
  EXPECT_EQ(limiter.Allow(limits).Message(), "dispatch_to_agent: daily cap 20 reached");
  clock.now = Clock::from_time_t(1740841200);  // 2025-03-02 00:00 in Seoul, still 2025-03-01 in UTC
  ASSERT_FALSE(limiter.Allow(limits));
  // The count started again at 1: nineteen more go through.
  for (int i = 1; i < 20; ++i) {
    clock.now += std::chrono::seconds(2);
    ASSERT_FALSE(limiter.Allow(limits)) << "dispatch " << i + 1 << " of the new day";
  }
  clock.now += std::chrono::seconds(2);
  EXPECT_TRUE(limiter.Allow(limits));
}

TEST(DispatchLimiter, KeysNegativeCapAndNoCooldown) {
  ManualClock clock{SeoulEarlyMorning()};
  DispatchLimiter limiter(clock.Fn());
  // An empty agent id shares the key "external"; other agents count apart.
  ASSERT_FALSE(limiter.Allow(Limits(0, 20, std::chrono::seconds(2), "")));
  EXPECT_TRUE(limiter.Allow(Limits(0, 20, std::chrono::seconds(2), "")));
  EXPECT_TRUE(limiter.Allow(Limits(0, 20, std::chrono::seconds(2), "external")));
  EXPECT_FALSE(limiter.Allow(Limits(0, 20, std::chrono::seconds(2), "worker")));
  // A negative cap is no cap, a cooldown of 0 or below no cooldown.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(limiter.Allow(Limits(0, -1, std::chrono::nanoseconds(0), "burst")));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(limiter.Allow(Limits(0, -1, -std::chrono::seconds(1), "burst")));
}

TEST(DispatchLimiter, ConcurrencyCountsEachAllowedDispatchOnce) {
  ManualClock clock{SeoulEarlyMorning()};
  DispatchLimiter limiter(clock.Fn());
  const Config limits = Limits(0, 37, std::chrono::nanoseconds(0));
  std::atomic<int> allowed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!limiter.Allow(limits)) allowed.fetch_add(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(allowed.load(), 37);
}

}  // namespace
}  // namespace velmar::velmarmcp
