/*
 * Decides whether a dispatch may go ahead by testing depth, cooldown and daily cap in that order,
 * and records its time and count only once it has passed them.
 */
#include "velmarmcp/dispatch_limiter.h"

#include <ctime>

#include <fmt/format.h>

#include "base/format.h"

namespace velmar::velmarmcp {

namespace {

std::string LocalDateOf(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted.
  return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace

DispatchLimiter::DispatchLimiter(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

base::Error DispatchLimiter::Allow(const Config& config) {
  if (config.dispatch_depth >= config.max_dispatch_depth) {
    return base::Error::New(fmt::format("dispatch_to_agent: mcp dispatch depth {} reached max {}",
                                        config.dispatch_depth, config.max_dispatch_depth));
  }
  const auto t = now_();
  const std::string today = LocalDateOf(t);
  const std::string key = config.agent_id.empty() ? "external" : config.agent_id;

  // Held from the cooldown test to the count, so two threads cannot both take the day's last
  // dispatch.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto last = last_.find(key); last != last_.end() && config.dispatch_cooldown.count() > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(t - last->second);
    // Strictly less: with a cooldown of 2 s, 1.5 s elapsed is refused with 500 ms left, exactly 2
    // s passes.
    if (elapsed < config.dispatch_cooldown) {
      return base::Error::New("dispatch_to_agent: cooldown active for " +
                              base::FormatDuration(config.dispatch_cooldown - elapsed));
    }
  }
  // Starts a new day's count lazily, on the key's first call that gets past the cooldown.
  if (auto day = day_.find(key); day == day_.end() || day->second != today) {
    day_[key] = today;
    count_[key] = 0;
  }
  if (config.dispatch_daily_cap > 0 && count_[key] >= config.dispatch_daily_cap) {
    return base::Error::New(fmt::format("dispatch_to_agent: daily cap {} reached", config.dispatch_daily_cap));
  }
  last_[key] = t;
  ++count_[key];
  return {};
}

}  // namespace velmar::velmarmcp
