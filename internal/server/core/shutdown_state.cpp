/*
 * Holds the single pending stop request behind a reader-writer lock. Begin and Clear write it,
 * while Requested and Get return copies, so callers never hold a reference into guarded state.
 */
#include "server/core/shutdown_state.h"

#include <mutex>

#include "base/format.h"

namespace velmar::server {

void ShutdownState::Begin(const std::string& mode) {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (request_.requested) {
    // The upgrade leaves the first request's time in place, and a later "graceful" cannot weaken a
    // pending "force".
    if (mode == kShutdownForce) request_.mode = kShutdownForce;
    return;
  }
  request_.requested = true;
  request_.mode = mode;
  request_.requested_at_unix_nanos = base::NowUnixNanos();
}

void ShutdownState::Clear() {
  std::unique_lock<std::shared_mutex> l(mu_);
  request_ = ShutdownRequest{};
}

bool ShutdownState::Requested() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return request_.requested;
}

ShutdownRequest ShutdownState::Get() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return request_;
}

}  // namespace velmar::server
