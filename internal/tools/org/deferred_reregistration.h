// Re-registrations that wait for an agent's turn to end. update_agent on a
// busy agent (or on its own caller) changes the stored record at once but
// must not cut off the turn in progress, so the new runtime is put in place
// only once the agent is idle.
//
// There is at most one waiter per agent. A second request for an agent that
// is still waiting joins the pending waiter; a waiter reads the agent's
// record only when it is about to re-register, and goes round once more when
// a request joined it meanwhile, so the newest record always wins and two
// waiters of one agent never race each other.
//
// Thread safety: every method may be called from any thread. The owner (the
// daemon) keeps one instance for the life of the agent runtimes and destroys
// it, or calls Stop, at shutdown: that cancels the waiters and joins their
// threads. The tools hold a plain pointer to it, never ownership, because a
// waiter may replace the very runtime whose tool scheduled it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agents/registration.h"
#include "base/context.h"
#include "base/thread_annotations.h"

namespace velmar::events {
class EventBus;
}  // namespace velmar::events
namespace velmar::runtime {
class Supervisor;
}  // namespace velmar::runtime

namespace velmar::tools {

// Where a waiter registers the agent again. The store and the supervisor
// must outlive the waiter set.
struct ReregisterTarget {
  agents::Store* store = nullptr;
  runtime::Supervisor* supervisor = nullptr;
  std::shared_ptr<events::EventBus> bus{};
  agents::RuntimeFactory factory{};
  // The failure line: "<failure_label> \"<id>\"<failure_suffix>: <error>".
  std::string failure_label = "update_agent: deferred re-register agent";
  std::string failure_suffix{};
};

struct DeferredReregistrationOptions {
  std::chrono::milliseconds max_wait = std::chrono::minutes(30);  // per waiter
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(250);
  // Where failures are reported, one line each (without the time stamp);
  // empty: standard error with the date and time in front.
  std::function<void(const std::string&)> log{};
};

class DeferredReregistrations {
 public:
  explicit DeferredReregistrations(DeferredReregistrationOptions options = {});
  ~DeferredReregistrations();
  DeferredReregistrations(const DeferredReregistrations&) = delete;
  DeferredReregistrations& operator=(const DeferredReregistrations&) = delete;

  // Re-registers agent_id with its stored record once it is not busy (an
  // agent archived meanwhile is left unregistered).
  // True when a new waiter was started, false when the request joined the
  // agent's pending one (or the set is stopped).
  bool Schedule(const std::string& agent_id, ReregisterTarget target);
  // Agents with a waiter that has not finished.
  size_t Pending() const;
  // Cancels every waiter and joins the threads; later requests are dropped.
  void Stop();

 private:
  struct Waiter {
    ReregisterTarget target;
    bool applying = false;  // past the wait: the record is being read and registered
    bool again = false;     // a request joined while the waiter was applying
    bool done = false;
    std::jthread thread;
  };

  void Run(const std::string& agent_id, Waiter* waiter, base::Context ctx);
  // Re-registers once the agent is idle; the error of that attempt.
  base::Error ApplyWhenIdle(const base::Context& ctx, const std::string& agent_id, const ReregisterTarget& target,
                            Waiter* waiter);
  void Log(const std::string& line) const;
  // Joins the threads of finished waiters.
  void ReapLocked();  // holds mu_

  const DeferredReregistrationOptions options_;
  base::CancellableContext root_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Waiter>> waiters_ VELMAR_GUARDED_BY(mu_);
  bool stopped_ VELMAR_GUARDED_BY(mu_) = false;
};

}  // namespace velmar::tools
