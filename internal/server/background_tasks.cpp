/*
 * Starts each task on a thread of its own and keeps the threads until Join, which turns new tasks
 * away and waits without the lock, so a task calling Start cannot block it.
 */
#include "server/background_tasks.h"

namespace velmar::server {

void BackgroundTasks::Start(std::string /*name*/, std::function<void(const base::Context& ctx)> task) {
  std::lock_guard<std::mutex> l(mu_);
  if (joining_) return;
  threads_.emplace_back([ctx = ctx_, task = std::move(task)] { task(ctx); });
}

void BackgroundTasks::Join() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> l(mu_);
      joining_ = true;
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (std::thread& t : batch) t.join();
  }
}

}  // namespace velmar::server
