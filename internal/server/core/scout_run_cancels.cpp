/*
 * Keeps a shared handle for each registered run, so that another thread can cancel all runs of a
 * task. The holder of a handle passes it back to Remove when done; CancelTask leaves the entries
 * in place.
 */
#include "server/core/scout_run_cancels.h"

#include <algorithm>
#include <utility>

namespace velmar::server {

std::shared_ptr<ScoutRunHandle> ScoutRunCancels::Add(std::string task_id, std::string run_id, base::CancelFunc cancel) {
  auto handle = std::make_shared<ScoutRunHandle>();
  handle->task_id = std::move(task_id);
  handle->run_id = std::move(run_id);
  handle->cancel = std::move(cancel);
  std::lock_guard<std::mutex> l(mu_);
  runs_.push_back(handle);
  return handle;
}

void ScoutRunCancels::Remove(const std::shared_ptr<ScoutRunHandle>& handle) {
  std::lock_guard<std::mutex> l(mu_);
  runs_.erase(std::remove(runs_.begin(), runs_.end(), handle), runs_.end());
}

size_t ScoutRunCancels::CancelTask(const std::string& task_id) {
  // These copies keep the handles alive once the lock is released, even if Remove runs meanwhile.
  // A cancel function may therefore call back into this class without deadlock.
  std::vector<std::shared_ptr<ScoutRunHandle>> hit;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::shared_ptr<ScoutRunHandle>& h : runs_) {
      if (h->task_id == task_id) hit.push_back(h);
    }
  }
  for (const std::shared_ptr<ScoutRunHandle>& h : hit) {
    h->cancelled.store(true);
    h->cancel();
  }
  return hit.size();
}

size_t ScoutRunCancels::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return runs_.size();
}

}  // namespace velmar::server
