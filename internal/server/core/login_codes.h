// LoginCodes: the single-use codes that a printed login link carries in
// place of the daemon token. A code is 32 random hex characters, lives in
// memory only (a restart forgets every code), expires after its lifetime
// unused, and is traded for the token at most once. At most kMaxLiveCodes
// are kept; minting beyond that drops the oldest. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace velmar::server {

class LoginCodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxLiveCodes = 16;
  static constexpr std::chrono::seconds kDefaultLifetime{600};

  struct Minted {
    std::string code;
    std::chrono::seconds lifetime{0};
  };

  // A fresh code valid for lifetime from now.
  Minted Mint(Clock::time_point now, std::chrono::seconds lifetime);
  // True exactly once for a live code: the code is gone afterwards. Every
  // live code is compared in constant time, whatever matches.
  bool Redeem(std::string_view code, Clock::time_point now);

  // The lifetime of a new code: VELMAR_LOGIN_CODE_TTL_SECONDS when it is a
  // whole number from 1 to 86400, else kDefaultLifetime.
  static std::chrono::seconds LifetimeFromEnvironment();

 private:
  struct Entry {
    std::string code;
    Clock::time_point expires;
  };
  // Called with mu_ held.
  void DropExpired(Clock::time_point now);

  std::mutex mu_;
  std::vector<Entry> live_ VELMAR_GUARDED_BY(mu_);  // oldest first
};

}  // namespace velmar::server
