/*
 * Runs each task on a thread of its own and joins finished threads when another task is started,
 * so they do not pile up until Join. A task's thread sets its done flag last, and Start reads the
 * flags under the lock.
 */
#include "server/core/background_tasks.h"

namespace velmar::server {

void BackgroundTasks::Start(std::string /*name*/, std::function<void(const base::Context& ctx)> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (joining_) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(it->thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    // Owned by both the thread and its list entry, so the flag outlives whichever goes first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Task{std::thread([ctx = ctx_, task = std::move(task), done] {
                              task(ctx);
                              done->store(true, std::memory_order_release);
                            }),
                            done});
  }
  // Each of these has returned from its task; the join only waits for the exit.
  for (std::thread& t : finished) t.join();
}

void BackgroundTasks::Join() {
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Nothing can be added from here on, so the second round finds the list empty.
      joining_ = true;
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (Task& t : batch) t.thread.join();
  }
}

}  // namespace velmar::server
