// Helpers of the provider tests: fixture paths and a sink drained by its own
// thread, as a turn's caller drains it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "runtime/json_forms.h"
#include "testsupport/testsupport.h"

namespace velmar::provider::testing {

inline std::string Testdata(const std::string& name) {
  return velmar::testsupport::SourcePath("internal/provider/testdata/" + name);
}

// Collects every event pushed into sink, as compact JSON, in order.
class SinkDrain {
 public:
  explicit SinkDrain(size_t capacity = runtime::kDefaultSinkCapacity,
                     std::chrono::microseconds per_event_delay = std::chrono::microseconds(0))
      : sink(runtime::NewSink(capacity)), thread_([this, per_event_delay] {
          for (;;) {
            auto ev = sink->Pop(base::Context::Background());
            if (!ev.ok()) return;
            {
              std::lock_guard<std::mutex> l(mu_);
              events_.push_back(runtime::ToJson(*ev));
            }
            cv_.notify_all();
            if (per_event_delay.count() > 0) std::this_thread::sleep_for(per_event_delay);
          }
        }) {}
  ~SinkDrain() { Finish(); }

  // Closes the sink once the call returned and hands back what arrived.
  std::vector<std::string> Finish() {
    sink->Close();
    if (thread_.joinable()) thread_.join();
    return events_;
  }

  // Waits until n events arrived; false after ten seconds.
  bool WaitForEvents(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }

  runtime::Sink sink;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_ VELMAR_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace velmar::provider::testing
