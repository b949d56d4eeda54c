// Push triggers: how the daemon starts a system turn on an agent without a
// user in the loop (a workflow step handed over, a heartbeat, a finished
// issue waking the agent that waits for it). SupervisorPushTrigger guards
// the target with a busy check, a per-agent cooldown and a per-agent daily
// cap (reset at 00:00 UTC), announces every push and refusal as an event,
// runs the turn in the background on the server context and can forward the
// turn's stream events to the bus. Limits are per trigger and in memory only.
//
// PushTasks owns the background work of every trigger built over it: one
// thread per pushed turn (reaped when it ends) and one timer thread for all
// busy retries. Retries waiting when the server context ends are dropped.
// Destroy it after the server context ended and the supervisor closed.
//
// Thread safety: FireTurn may be called from any thread; the admission
// tables are guarded by one mutex, never held while publishing or running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "tools/push_trigger.h"

namespace velmar::events {
class EventBus;
}  // namespace velmar::events

namespace velmar::runtime {
class Supervisor;
}  // namespace velmar::runtime

namespace velmar::server::turns {

class PushTasks {
 public:
  explicit PushTasks(base::Context srv_ctx);
  ~PushTasks();
  PushTasks(const PushTasks&) = delete;
  PushTasks& operator=(const PushTasks&) = delete;

  const base::Context& ServerContext() const { return srv_ctx_; }
  // Runs fn on a thread of its own.
  void Go(std::function<void()> fn);
  // Runs fn on the timer thread after delay, unless the server context ends
  // first. fn should only start work (Go), not do it.
  void After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Waits for every started task and drops pending timers (tests, shutdown).
  void Join();

 private:
  void TimerLoop();
  void Reap();

  const base::Context srv_ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_ VELMAR_GUARDED_BY(mu_);
  bool stopping_ VELMAR_GUARDED_BY(mu_) = false;
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under mu_ when the task returns
  };
  std::vector<Task> tasks_ VELMAR_GUARDED_BY(mu_);
  base::CancelRegistration on_cancel_;
  std::thread timer_;
};

using PushClock = std::function<std::chrono::system_clock::time_point()>;

struct PushTriggerOptions {
  std::shared_ptr<events::EventBus> bus{};  // none: no events
  std::string settings_path{};              // message-trace settings; empty: none
  std::chrono::nanoseconds cooldown = std::chrono::minutes(5);
  int daily_cap = 50;
  bool stream_to_bus = false;
  bool retry_busy = false;
  std::chrono::nanoseconds retry_delay{0};  // not positive: 5 s
  int retry_max = 0;
  PushClock now{};  // none: the system clock
};

// The default variant: 5 minutes cooldown, 50 a day, no busy retries.
PushTriggerOptions DefaultPushOptions(std::shared_ptr<events::EventBus> bus);
// The completion variant laid over options: no cooldown, 24 busy retries
// 5 s apart, stream events forwarded.
PushTriggerOptions CompletionPushOptions(PushTriggerOptions options);

// The 120-byte preview of a push message ("..." after a cut).
std::string PushInputPreview(const std::string& message);

class SupervisorPushTrigger final : public tools::PushTrigger,
                                    public std::enable_shared_from_this<SupervisorPushTrigger> {
 public:
  static std::shared_ptr<SupervisorPushTrigger> New(std::shared_ptr<PushTasks> tasks,
                                                    std::shared_ptr<runtime::Supervisor> sup,
                                                    PushTriggerOptions options);

  void FireTurn(const base::Context& ctx, const std::string& agent_id, const std::string& message) override;
  // The same with an explicit attempt number (busy retries count from 0).
  void Fire(const base::Context& ctx, const std::string& agent_id, const std::string& message, int attempt);

  const PushTriggerOptions& options() const { return options_; }

 private:
  SupervisorPushTrigger(std::shared_ptr<PushTasks> tasks, std::shared_ptr<runtime::Supervisor> sup,
                        PushTriggerOptions options);
  // "" when allowed, else "busy", "cooldown" or "daily_cap".
  std::string Admit(const std::string& agent_id);
  void PublishBlocked(const std::string& agent_id, const std::string& message, const std::string& reason,
                      int attempt) const;
  void RunPushedTurn(const base::Context& caller_ctx, const std::string& agent_id, const std::string& message) const;

  const std::shared_ptr<PushTasks> tasks_;
  // Weak: the supervisor holds the runtimes whose tools hold triggers.
  const std::weak_ptr<runtime::Supervisor> sup_;
  const PushTriggerOptions options_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> last_push_ VELMAR_GUARDED_BY(mu_);
  std::map<std::string, int> daily_count_ VELMAR_GUARDED_BY(mu_);
  std::chrono::system_clock::time_point day_marker_ VELMAR_GUARDED_BY(mu_);
};

// A default trigger with the bus, the settings path and stream forwarding,
// or none without a supervisor, when the settings fail to load or push_mode
// is off (the workflow engine then pulls instead).
std::shared_ptr<SupervisorPushTrigger> PickPushTriggerIfEnabled(std::shared_ptr<PushTasks> tasks,
                                                                std::shared_ptr<runtime::Supervisor> sup,
                                                                std::shared_ptr<events::EventBus> bus,
                                                                const std::string& settings_path);

}  // namespace velmar::server::turns
