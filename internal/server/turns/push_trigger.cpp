/*
 * Starts agent turns in the background for the daemon and limits how often each agent is pushed.
 * FireTurn enters Fire, which asks Admit for a verdict: an admitted push is announced and run on a
 * thread of PushTasks, a refused one is announced as blocked, and a busy agent may be tried again
 * through a timer. PushTasks owns those threads and one timer thread, with mu_ guarding the task
 * list, the timers and the stop flag. Join must run before the process lets go of what the tasks
 * use; the destructor calls it too.
 */
#include "server/turns/push_trigger.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/utf8.h"
#include "events/event.h"
#include "events/event_bus.h"
#include "runtime/json_forms.h"
#include "runtime/stream.h"
#include "runtime/supervisor.h"
#include "runtime/turn_context.h"
#include "server/turns/stream_forwarder.h"
#include "settings/settings.h"

namespace velmar::server::turns {
namespace {

constexpr size_t kPushPreviewBytes = 120;
constexpr size_t kPushStreamQueue = 64;
// Used by CompletionPushOptions, and by Fire when the options give no positive delay.
constexpr auto kDefaultPushRetryDelay = std::chrono::seconds(5);
constexpr std::string_view kDefaultPushSource = "system_push";

// The system clock counts from midnight UTC, so flooring to days gives the UTC day: 90,000 seconds
// after the epoch becomes 86,400.
std::chrono::system_clock::time_point PushStartOfUTCDay(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t);
}

void PublishPushEvent(const std::shared_ptr<events::EventBus>& bus, const std::string& agent_id,
                      std::string type, std::string payload) {
  // Without a bus, pushes still run; they are just not announced.
  if (!bus) return;
  bus->Publish(events::NewEvent(agent_id, "system", std::move(type), events::Payload(std::move(payload))));
}

}  // namespace

// ---- PushTasks ----

PushTasks::PushTasks(base::Context srv_ctx) : srv_ctx_(std::move(srv_ctx)) {
  timer_ = std::thread([this] { TimerLoop(); });
  on_cancel_ = srv_ctx_.OnCancel([this] {
    // The timer loop holds mu_ from its Done check until it waits. Taking mu_ here keeps this
    // wake-up from falling between the two and being lost.
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
}

PushTasks::~PushTasks() { Join(); }

// Sets stopping_ first, so Go and After accept nothing more, then ends the timer thread and waits
// for running tasks. Timers not yet due are dropped. A second call finds nothing left to join.
void PushTasks::Join() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    timers_.clear();
    cv_.notify_all();
  }
  if (timer_.joinable()) timer_.join();
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Joined outside the lock, because a finishing task needs mu_ to mark itself done; holding it
    // here would deadlock.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

// Collects the threads of finished tasks, so a long-running daemon does not pile them up. The done
// flags are plain bools and are touched only under mu_.
void PushTasks::Reap() {
  std::vector<Task> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Task& t : finished) t.thread.join();  // each has returned already
}

void PushTasks::Go(std::function<void()> fn) {
  Reap();
  auto done = std::make_shared<bool>(false);
  // Held while the thread starts, so the task is in the list before it can mark itself done. After
  // Join has begun, fn is silently dropped.
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return;
  tasks_.push_back(Task{std::thread([this, fn = std::move(fn), done] {
                          fn();
                          std::lock_guard<std::mutex> g(mu_);
                          *done = true;
                        }),
                        done});
}

void PushTasks::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_ || srv_ctx_.Done()) return;
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  // The new timer may be due before the one being waited for, so the loop must wake and look
  // again.
  cv_.notify_all();
}

// Sleeps until the earliest timer is due and runs it on this thread. Every wait is followed by a
// fresh look at stopping_, the context and the first timer, so spurious wake-ups do no harm.
void PushTasks::TimerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (srv_ctx_.Done()) {
      timers_.clear();  // pending retries give up without an event
      cv_.wait(l, [&] { return stopping_ || !timers_.empty(); });
      continue;
    }
    if (timers_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = timers_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      cv_.wait_until(l, first->first);
      continue;
    }
    // Moved out before the erase destroys it, and run unlocked, because the callback calls Go,
    // which takes mu_ itself.
    std::function<void()> fn = std::move(first->second);
    timers_.erase(first);
    l.unlock();
    fn();
    l.lock();
  }
}

// ---- options ----

PushTriggerOptions DefaultPushOptions(std::shared_ptr<events::EventBus> bus) {
  PushTriggerOptions o;
  o.bus = std::move(bus);
  return o;
}

// Settings for pushes that should get through: no cooldown, 50 a day, and a busy agent retried up
// to 24 times 5 seconds apart, about two minutes. Other fields, such as the bus and settings path,
// stay as given.
PushTriggerOptions CompletionPushOptions(PushTriggerOptions options) {
  options.cooldown = std::chrono::nanoseconds(0);
  options.daily_cap = 50;
  options.retry_busy = true;
  options.retry_delay = kDefaultPushRetryDelay;
  options.retry_max = 24;
  options.stream_to_bus = true;
  return options;
}

std::string PushInputPreview(const std::string& message) {
  if (message.size() <= kPushPreviewBytes) return message;
  // The cut is by bytes and can split a character: one ASCII letter followed by forty 3-byte
  // characters is 121 bytes, so the last one loses a byte. The prefix is therefore made valid
  // UTF-8 before the dots are added.
  return base::ToValidUTF8(std::string_view(message).substr(0, kPushPreviewBytes)) + "...";
}

// ---- the trigger ----

SupervisorPushTrigger::SupervisorPushTrigger(std::shared_ptr<PushTasks> tasks, std::shared_ptr<runtime::Supervisor> sup,
                                             PushTriggerOptions options)
    : tasks_(std::move(tasks)), sup_(std::move(sup)), options_(std::move(options)) {
  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  day_marker_ = PushStartOfUTCDay(now);
}

// Fire uses shared_from_this and weak_from_this, so the trigger has to be owned by a shared_ptr
// from the start.
std::shared_ptr<SupervisorPushTrigger> SupervisorPushTrigger::New(std::shared_ptr<PushTasks> tasks,
                                                                  std::shared_ptr<runtime::Supervisor> sup,
                                                                  PushTriggerOptions options) {
  return std::shared_ptr<SupervisorPushTrigger>(
      new SupervisorPushTrigger(std::move(tasks), std::move(sup), std::move(options)));
}

// Returns an empty string when the push may go ahead, otherwise the reason it may not. Admission
// books the push at once, counting it and starting the cooldown; a refusal uses up neither.
std::string SupervisorPushTrigger::Admit(const std::string& agent_id) {
  if (auto sup = sup_.lock(); sup && sup->GetAgentState(agent_id) == runtime::ToString(runtime::SupervisorAgentState::kBusy)) {
    return "busy";
  }
  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  std::lock_guard<std::mutex> l(mu_);
  // Counts reset only when the day moves forward, so a clock set back does not hand out a fresh
  // allowance.
  if (const auto today = PushStartOfUTCDay(now); today > day_marker_) {
    daily_count_.clear();
    day_marker_ = today;
  }
  if (auto last = last_push_.find(agent_id); last != last_push_.end() && now - last->second < options_.cooldown) {
    return "cooldown";
  }
  int& count = daily_count_[agent_id];
  if (count < options_.daily_cap) {
    last_push_[agent_id] = now;
    ++count;
    return "";
  }
  return "daily_cap";
}

// attempt is 0 for a first push refused outright; when a retry is planned it is the number of that
// coming retry.
void SupervisorPushTrigger::PublishBlocked(const std::string& agent_id, const std::string& message,
                                           const std::string& reason, int attempt) const {
  base::JsonWriter w;
  w.BeginObject()
      .Key("agent_id").String(agent_id)
      .Key("attempt").Int(attempt)
      .Key("input_preview").String(PushInputPreview(message))
      .Key("reason").String(reason)
      .EndObject();
  PublishPushEvent(options_.bus, agent_id, "agent.push.blocked", w.Take());
}

void SupervisorPushTrigger::FireTurn(const base::Context& ctx, const std::string& agent_id,
                                     const std::string& message) {
  Fire(ctx, agent_id, message, 0);
}

void SupervisorPushTrigger::Fire(const base::Context& ctx, const std::string& agent_id, const std::string& message,
                                 int attempt) {
  // An expired supervisor, no task runner or an empty agent id ends the push without any event.
  if (sup_.expired() || !tasks_ || agent_id.empty()) return;
  const std::string reason = Admit(agent_id);
  if (reason.empty()) {
    std::string source = runtime::SourceFromContext(ctx);
    if (source.empty()) source = std::string(kDefaultPushSource);
    base::JsonWriter w;
    w.BeginObject()
        .Key("agent_id").String(agent_id)
        .Key("input").String(message)
        .Key("input_preview").String(PushInputPreview(message))
        .Key("issue_id").String(runtime::ExpectedIssueFromContext(ctx))
        .Key("source").String(source)
        .EndObject();
    PublishPushEvent(options_.bus, agent_id, "agent.push", w.Take());
    // The task holds a strong reference, so the trigger outlives its callers until the turn is
    // over.
    std::shared_ptr<const SupervisorPushTrigger> self = shared_from_this();
    tasks_->Go([self, ctx, agent_id, message] { self->RunPushedTurn(ctx, agent_id, message); });
    return;
  }
  // Only "busy" is retried, since cooldown and daily cap will not clear shortly. With retry_max
  // 24, attempts 0 to 23 arm the timer, and attempt 24 falls through to the final blocked event.
  if (reason == "busy" && options_.retry_busy && attempt < options_.retry_max) {
    PublishBlocked(agent_id, message, reason, attempt + 1);
    const auto delay = options_.retry_delay > std::chrono::nanoseconds(0) ? options_.retry_delay
                                                                           : std::chrono::nanoseconds(kDefaultPushRetryDelay);
    // Weak, so a waiting retry does not keep the trigger alive; if it is gone by then, the retry
    // does nothing.
    std::weak_ptr<SupervisorPushTrigger> weak = weak_from_this();
    PushTasks* tasks = tasks_.get();  // the timer runs on the tasks' own thread
    tasks_->After(delay, [weak, tasks, ctx, agent_id, message, attempt] {
      // A retry may meet a busy agent again and re-arm the timer: run it as a
      // task so the timer thread never publishes or waits.
      tasks->Go([weak, ctx, agent_id, message, attempt] {
        if (auto self = weak.lock()) self->Fire(ctx, agent_id, message, attempt + 1);
      });
    });
    return;
  }
  PublishBlocked(agent_id, message, reason, attempt);
}

void SupervisorPushTrigger::RunPushedTurn(const base::Context& caller_ctx, const std::string& agent_id,
                                          const std::string& message) const {
  // The caller's cancellation plays no part: the turn belongs to the daemon.
  base::Context turn_ctx = tasks_->ServerContext();
  std::string source = runtime::SourceFromContext(caller_ctx);
  if (source.empty()) source = std::string(kDefaultPushSource);
  turn_ctx = runtime::WithSource(turn_ctx, source);
  if (!options_.settings_path.empty()) {
    // If the settings cannot be loaded, the turn simply runs without message tracing. They are
    // read for each turn, so a changed setting applies from the next push.
    if (base::Result<settings::Settings> s = settings::Load(options_.settings_path);
        s.ok() && s->message_trace_enabled) {
      turn_ctx = runtime::WithMessageTraceConfig(
          turn_ctx, runtime::MessageTraceConfig{.enabled = true,
                                                .store_raw = s->message_trace_store_raw,
                                                .preview_chars = s->message_trace_preview_chars});
    }
  }
  // Besides the source, the expected issue is all that is carried over from the caller's context.
  if (std::string issue = runtime::ExpectedIssueFromContext(caller_ctx); !issue.empty()) {
    turn_ctx = runtime::WithExpectedIssue(turn_ctx, issue);
  }
  std::optional<ForwardingSink> forward;
  if (options_.stream_to_bus && options_.bus) {
    forward = ForwardStreamToBus(options_.bus, agent_id, kPushStreamQueue);
    turn_ctx = WithForwardingSink(turn_ctx, agent_id, *forward);
  }
  // Locked for the whole turn, so the supervisor cannot be destroyed under it. If it went away
  // since Fire checked, the turn becomes an error and is reported below like any other failure.
  std::shared_ptr<runtime::Supervisor> sup = sup_.lock();
  base::Result<runtime::TurnSummary> turn =
      sup ? sup->RunTurn(turn_ctx, agent_id, message) : base::Result<runtime::TurnSummary>(base::Error::New("supervisor closed"));
  // Closed after the turn has returned, on success and on failure alike, since the turn may write
  // to the sink until then.
  if (forward) forward->close();
  if (!turn.ok()) {
    std::fprintf(stdout, "push trigger %s: %s\n", agent_id.c_str(), turn.error().Message().c_str());
    std::fflush(stdout);
  }
}

// Returns null, meaning no push trigger, when there is no supervisor, the settings cannot be
// loaded or push_mode is off. push_mode is read here once, so switching it later does not affect
// an existing trigger.
std::shared_ptr<SupervisorPushTrigger> PickPushTriggerIfEnabled(std::shared_ptr<PushTasks> tasks,
                                                                std::shared_ptr<runtime::Supervisor> sup,
                                                                std::shared_ptr<events::EventBus> bus,
                                                                const std::string& settings_path) {
  if (!sup) return nullptr;
  base::Result<settings::Settings> s = settings::Load(settings_path);
  if (!s.ok() || !s->push_mode) return nullptr;
  PushTriggerOptions o = DefaultPushOptions(std::move(bus));
  o.settings_path = settings_path;
  o.stream_to_bus = true;
  return SupervisorPushTrigger::New(std::move(tasks), std::move(sup), std::move(o));
}

}  // namespace velmar::server::turns
