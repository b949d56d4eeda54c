// ReadBarrier: lets a table store's reads wait for rows that were handed to
// an asynchronous writer (the daemon's event persister) before the read
// began, so a reader sees what was published before it asked, as it did
// when those rows were written in the publisher's thread.
//
// Thread safety: Set and Wait may be called from any thread at once. The
// wait function must return in bounded time and must not read through a
// store that waits on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace velmar::store {

class ReadBarrier {
 public:
  using WaitFunc = std::function<void(const base::Context&)>;

  // Installs or replaces the wait; an empty function removes it.
  void Set(WaitFunc wait) {
    std::shared_ptr<const WaitFunc> next = wait ? std::make_shared<const WaitFunc>(std::move(wait)) : nullptr;
    std::lock_guard<std::mutex> l(mu_);
    wait_ = std::move(next);
  }
  void Wait(const base::Context& ctx) const {
    std::shared_ptr<const WaitFunc> wait;
    {
      std::lock_guard<std::mutex> l(mu_);
      wait = wait_;
    }
    if (wait) (*wait)(ctx);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const WaitFunc> wait_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::store
