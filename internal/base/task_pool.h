// TaskPool: threads for blocking tasks (the HTTP server's request handlers,
// the supervisor's agent workers), made when needed and ended when idle.
//
// A task goes to an idle thread, or to a new one while the pool is below its
// cap, so a task that waits a long time (a model turn, an agent calling
// back into the daemon while its own turn waits) never holds up the others.
// At the cap, tasks wait in arrival order. Threads beyond the minimum that
// stay idle for the idle time end.
//
// Thread safety: Submit may be called from any thread. Stop (also run by the
// destructor) refuses new tasks, drops the waiting ones, waits for the
// running ones and joins every thread it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace velmar::base {

struct TaskPoolOptions {
  int min_threads = 4;
  int max_threads = 512;
  std::chrono::milliseconds idle_time{30'000};
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolOptions options = {});
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False after Stop: the task is dropped.
  bool Submit(std::function<void()> task);
  void Stop();

  int Threads() const;
  int Busy() const;

 private:
  void Work();
  void ReapLocked(std::vector<std::thread>& out);

  const TaskPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ VELMAR_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ VELMAR_GUARDED_BY(mu_);
  // Threads that ended on their own, joined by the next Submit or Stop.
  std::vector<std::thread::id> ended_ VELMAR_GUARDED_BY(mu_);
  int live_ VELMAR_GUARDED_BY(mu_) = 0;
  int idle_ VELMAR_GUARDED_BY(mu_) = 0;
  bool stopped_ VELMAR_GUARDED_BY(mu_) = false;
};

}  // namespace velmar::base
