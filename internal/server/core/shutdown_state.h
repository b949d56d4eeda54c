// ShutdownState: the daemon's pending stop request (graceful or force),
// asked for by the shutdown route or a signal and read by the turn loops,
// which stop taking work once it is set.
//
// Thread safety: any thread; one lock.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "base/thread_annotations.h"

namespace velmar::server {

inline constexpr const char* kShutdownGraceful = "graceful";
inline constexpr const char* kShutdownForce = "force";

struct ShutdownRequest {
  bool requested = false;
  std::string mode;  // "graceful" or "force"
  int64_t requested_at_unix_nanos = 0;
};

class ShutdownState {
 public:
  // A pending request only changes when mode is "force".
  void Begin(const std::string& mode);
  void Clear();
  bool Requested() const;
  ShutdownRequest Get() const;

 private:
  mutable std::shared_mutex mu_;
  ShutdownRequest request_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::server
