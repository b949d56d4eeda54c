// BackgroundTasks: the serve mode's background loops and one-off tasks
// (the MCP start-up, the delayed shutdown), each on a thread of its own.
//
// Every task gets the server context, which ends at a shutdown request as
// well as on SIGINT/SIGTERM, and Run joins them all before it closes the
// store, so no loop outlives the stores, the bus or the supervisor it uses.
//
// Threads of finished tasks are joined at the next Start, so one-off tasks
// started per turn do not pile up.
//
// Thread safety: Start may be called from any thread, also from a task;
// once Join has begun, Start does nothing. Join from one thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace velmar::server {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(base::Context ctx) : ctx_(std::move(ctx)) {}
  ~BackgroundTasks() { Join(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs task(ctx) on a new thread.
  void Start(std::string name, std::function<void(const base::Context& ctx)> task);
  // Waits for every task. Tasks end on their own when the context ends.
  void Join();
  const base::Context& Context() const { return ctx_; }

 private:
  const base::Context ctx_;
  std::mutex mu_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> threads_ VELMAR_GUARDED_BY(mu_);
  bool joining_ VELMAR_GUARDED_BY(mu_) = false;
};

}  // namespace velmar::server
