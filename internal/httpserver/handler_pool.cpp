/*
 * Runs submitted tasks on a pool of threads that grows when work stalls and shrinks when it is
 * idle. Submit queues a task and wakes or adds a thread, Work takes tasks oldest first, and Watch
 * adds a thread when none has been started for the stall time. The queue, the counters and the
 * thread lists are shared under mu_, which is released while a task runs.
 */
#include "httpserver/handler_pool.h"

#include <algorithm>

namespace velmar::httpserver {

HandlerPool::HandlerPool(HandlerPoolOptions options) : options_(options) {}

HandlerPool::~HandlerPool() { Stop(); }

// A thread cannot join itself, so Work leaves its id in ended_ and the next Submit collects the
// handle here.
void HandlerPool::ReapLocked(std::vector<std::thread>& out) {
  for (std::thread::id id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  ended_.clear();
}

void HandlerPool::AddThreadLocked() {
  ++live_;
  threads_.emplace_back([this] { Work(); });
}

bool HandlerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return false;
    ReapLocked(reaped);
    // Restarts the stall clock, or the quiet time before this task would count as a stall.
    if (tasks_.empty()) moved_at_ = std::chrono::steady_clock::now();
    tasks_.push_back(std::move(task));
    if (static_cast<int>(tasks_.size()) <= idle_) {
      cv_.notify_one();
    } else if (live_ < std::max(1, std::min(options_.min_threads, options_.max_threads))) {
      AddThreadLocked();
    } else {
      cv_.notify_one();  // an idle thread takes one of them
      if (live_ < options_.max_threads) {
        if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
        watch_cv_.notify_one();
      }
    }
  }
  for (std::thread& t : reaped) t.join();  // they have returned from Work
  return true;
}

void HandlerPool::Watch() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopped_) {
    // The wait has no predicate; the loop checks everything again after each wake-up, so a
    // spurious one does no harm.
    if (tasks_.empty() || static_cast<int>(tasks_.size()) <= idle_ || live_ >= options_.max_threads) {
      watch_cv_.wait(l);
      continue;
    }
    const auto due = moved_at_ + options_.stall_time;
    if (std::chrono::steady_clock::now() < due) {
      watch_cv_.wait_until(l, due);
      continue;
    }
    // Nothing started for the stall time: every thread is held.
    AddThreadLocked();
    // Limits growth to one thread per stall time.
    moved_at_ = std::chrono::steady_clock::now();
  }
}

void HandlerPool::Work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (tasks_.empty() && !stopped_) {
      ++idle_;
      bool woke = cv_.wait_for(l, options_.idle_time, [&] { return stopped_ || !tasks_.empty(); });
      --idle_;
      // Only threads above the minimum end after an idle timeout.
      if (!woke && live_ > options_.min_threads) break;
      continue;
    }
    if (stopped_) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    moved_at_ = std::chrono::steady_clock::now();
    l.unlock();
    task();
    task = nullptr;  // whatever it captured goes before the lock is taken
    l.lock();
  }
  --live_;
  // After a stop the handles belong to Stop, which joins them itself.
  if (!stopped_) ended_.push_back(std::this_thread::get_id());
  cv_.notify_all();
}

// Lets running tasks finish and drops the waiting ones. Must not be called from a task, since it
// joins the pool's threads.
void HandlerPool::Stop() {
  std::vector<std::thread> all;
  std::deque<std::function<void()>> dropped;
  std::thread watcher;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ && threads_.empty() && !watcher_.joinable()) return;
    stopped_ = true;
    dropped.swap(tasks_);
    // Handles are taken under the lock but joined after it, because Work needs mu_ to finish.
    all.swap(threads_);
    watcher.swap(watcher_);
    ended_.clear();
    cv_.notify_all();
    watch_cv_.notify_all();
  }
  if (watcher.joinable()) watcher.join();
  dropped.clear();
  for (std::thread& t : all) {
    if (t.joinable()) t.join();
  }
}

int HandlerPool::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_;
}

int HandlerPool::Busy() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_ - idle_;
}

}  // namespace velmar::httpserver
