/*
 * Issues and redeems short-lived codes kept in one vector under mu_. Mint and Redeem both drop
 * expired entries first, by the time the caller passes in, so no timer is needed. Redeem erases
 * its match under the same lock, so of two threads presenting one code only one gets true.
 */
#include "server/core/login_codes.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/crypto.h"
#include "server/core/route_policy.h"

namespace velmar::server {

LoginCodes::Minted LoginCodes::Mint(Clock::time_point now, std::chrono::seconds lifetime) {
  Minted out{base::RandomHex(16), lifetime};
  std::lock_guard<std::mutex> l(mu_);
  DropExpired(now);
  // New codes are appended, so the front is the oldest. Expired ones are already gone, so this
  // pushes out a code that could still be redeemed.
  if (live_.size() >= kMaxLiveCodes) live_.erase(live_.begin());
  live_.push_back({out.code, now + lifetime});
  return out;
}

bool LoginCodes::Redeem(std::string_view code, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  DropExpired(now);
  // Every entry is compared, so the time taken says nothing about which
  // code, or how much of one, matched.
  size_t found = live_.size();
  for (size_t i = 0; i < live_.size(); ++i) {
    if (ConstantTimeStringEqual(code, live_[i].code)) found = i;
  }
  if (found == live_.size()) return false;
  live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(found));
  return true;
}

void LoginCodes::DropExpired(Clock::time_point now) {
  // The expiry instant itself counts as expired.
  std::erase_if(live_, [now](const Entry& e) { return e.expires <= now; });
}

std::chrono::seconds LoginCodes::LifetimeFromEnvironment() {
  const char* v = std::getenv("VELMAR_LOGIN_CODE_TTL_SECONDS");
  if (v == nullptr) return kDefaultLifetime;
  std::string_view text(v);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end test refuses trailing text: "60s" gives the default, not 60.
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400) {
    return kDefaultLifetime;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace velmar::server
