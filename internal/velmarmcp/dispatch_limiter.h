// The dispatch limiter of dispatch_to_agent: a depth limit handed down from
// turn to turn stops chains of coding agents dispatching to each other, a
// cooldown per calling agent stops bursts, and a cap per calling agent and
// local calendar day stops runaway use. The state lives in this process only
// (each run of a coding agent has its own server), keyed by the agent id or
// "external" when there is none.
//
// Thread-safe: Allow may be called from any thread; the maps are guarded by
// one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "velmarmcp/config.h"

namespace velmar::velmarmcp {

class DispatchLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // now: the clock (default the system clock); dates are taken from it in
  // the process's local time zone.
  explicit DispatchLimiter(Clock now = nullptr);

  // No error and the dispatch counted when it may go ahead; otherwise the
  // refusal ("dispatch_to_agent: ..."), with nothing counted.
  base::Error Allow(const Config& config);

 private:
  Clock now_;  // fixed at construction
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> last_ VELMAR_GUARDED_BY(mu_);
  std::map<std::string, std::string> day_ VELMAR_GUARDED_BY(mu_);  // "yyyy-mm-dd"
  std::map<std::string, int64_t> count_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::velmarmcp
