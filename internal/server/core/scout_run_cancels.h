// ScoutRunCancels: the cancel handle of every scout run the run route
// started and that has not finished, so that cancelling the task through the
// API also ends its turn (instead of the turn running on and filing issues
// after the cancel was recorded).
//
// Thread safety: every method takes the one mutex; a cancel function is
// called outside it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace velmar::server {

struct ScoutRunHandle {
  std::string task_id;
  std::string run_id;
  base::CancelFunc cancel;
  // Set before cancel is called: the turn ended because the task was
  // cancelled, whose outcome is recorded already.
  std::atomic<bool> cancelled{false};
};

class ScoutRunCancels {
 public:
  std::shared_ptr<ScoutRunHandle> Add(std::string task_id, std::string run_id, base::CancelFunc cancel);
  void Remove(const std::shared_ptr<ScoutRunHandle>& handle);
  // Cancels every registered run of the task; returns how many.
  size_t CancelTask(const std::string& task_id);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ScoutRunHandle>> runs_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::server
