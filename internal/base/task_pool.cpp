/*
 * Runs submitted tasks on threads that are started on demand and end after idling. Submit queues a
 * task under mu_ and either starts a thread or wakes one; Work takes tasks from the front and runs
 * them with the lock released. A thread that idles out cannot join itself, so it leaves its id in
 * ended_ for a later Submit to join. Stop instead takes over all the threads and joins them.
 */
#include "base/task_pool.h"

#include <algorithm>

namespace velmar::base {

TaskPool::TaskPool(TaskPoolOptions options) : options_(options) {}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::ReapLocked(std::vector<std::thread>& out) {
  for (std::thread::id id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  ended_.clear();
}

bool TaskPool::Submit(std::function<void()> task) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return false;
    ReapLocked(reaped);
    tasks_.push_back(std::move(task));
    // Every waiting task that no idle thread will take gets a new thread,
    // up to the cap.
    if (static_cast<int>(tasks_.size()) > idle_ && live_ < std::max(1, options_.max_threads)) {
      ++live_;
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }
  for (std::thread& t : reaped) t.join();  // they have returned from Work
  return true;
}

void TaskPool::Work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (tasks_.empty() && !stopped_) {
      ++idle_;
      bool woke = cv_.wait_for(l, options_.idle_time, [&] { return stopped_ || !tasks_.empty(); });
      --idle_;
      if (!woke && live_ > options_.min_threads) break;
      continue;
    }
    if (stopped_) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    task();
    task = nullptr;  // whatever it captured goes before the lock is taken
    l.lock();
  }
  --live_;
  if (!stopped_) ended_.push_back(std::this_thread::get_id());
  cv_.notify_all();
}

void TaskPool::Stop() {
  std::vector<std::thread> all;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Lets the destructor follow an explicit Stop: the threads are already taken.
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
    dropped.swap(tasks_);
    all.swap(threads_);
    ended_.clear();
    cv_.notify_all();
  }
  dropped.clear();
  for (std::thread& t : all) {
    if (t.joinable()) t.join();
  }
}

int TaskPool::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_;
}

int TaskPool::Busy() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_ - idle_;
}

}  // namespace velmar::base
