#include "tools/org/deferred_reregistration.h"

#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "base/format.h"
#include "runtime/supervisor.h"

namespace velmar::tools {

namespace {

// The standard log line: local date and time, then the text.
void LogDeferredReregisterLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

}  // namespace

DeferredReregistrations::DeferredReregistrations(DeferredReregistrationOptions options)
    : options_(std::move(options)), root_(base::WithCancel(base::Context())) {}

DeferredReregistrations::~DeferredReregistrations() { Stop(); }

bool DeferredReregistrations::Schedule(const std::string& agent_id, ReregisterTarget target) {
  std::lock_guard lock(mu_);
  ReapLocked();
  if (stopped_) return false;
  auto it = waiters_.find(agent_id);
  if (it != waiters_.end()) {
    // Still waiting: it reads the record when it applies, so this request is
    // covered. Applying: it may have read the older record; go round again.
    if (it->second->applying) it->second->again = true;
    return false;
  }
  auto waiter = std::make_unique<Waiter>();
  waiter->target = std::move(target);
  Waiter* raw = waiter.get();
  base::CancellableContext limited = base::WithTimeout(root_.ctx, options_.max_wait);
  waiter->thread = std::jthread([this, agent_id, raw, limited] {
    Run(agent_id, raw, limited.ctx);
    limited.cancel();
  });
  waiters_.emplace(agent_id, std::move(waiter));
  return true;
}

size_t DeferredReregistrations::Pending() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, waiter] : waiters_) n += waiter->done ? 0 : 1;
  return n;
}

void DeferredReregistrations::Stop() {
  std::map<std::string, std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  root_.cancel();
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  // Joined outside the lock: a waiter takes it once more before it ends.
  for (auto& [id, waiter] : waiters) {
    if (waiter->thread.joinable()) waiter->thread.join();
  }
}

void DeferredReregistrations::ReapLocked() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->second->done) {
      // done is set as the waiter's last act under the lock, so the join
      // waits for a thread that is only returning.
      if (it->second->thread.joinable()) it->second->thread.join();
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

void DeferredReregistrations::Run(const std::string& agent_id, Waiter* waiter, base::Context ctx) {
  ReregisterTarget target;
  {
    std::lock_guard lock(mu_);
    target = waiter->target;
  }
  for (;;) {
    base::Error err = ApplyWhenIdle(ctx, agent_id, target, waiter);
    if (err) Log(target.failure_label + " " + base::Quote(agent_id) + target.failure_suffix + ": " + err.Message());
    std::lock_guard lock(mu_);
    waiter->applying = false;
    if (waiter->again && !ctx.Done()) {
      waiter->again = false;
      continue;
    }
    waiter->done = true;
    return;
  }
}

base::Error DeferredReregistrations::ApplyWhenIdle(const base::Context& ctx, const std::string& agent_id,
                                                   const ReregisterTarget& target, Waiter* waiter) {
  if (target.store == nullptr || target.supervisor == nullptr) {
    return base::Error::New("agent store or supervisor unavailable");
  }
  const std::string busy(runtime::ToString(runtime::SupervisorAgentState::kBusy));
  while (target.supervisor->GetAgentState(agent_id) == busy) {
    if (ctx.WaitFor(options_.poll_interval)) return ctx.Err();
  }
  {
    std::lock_guard lock(mu_);
    waiter->applying = true;
  }
  // The record as it is now, so that every change made while waiting counts.
  agents::Agent agent = VELMAR_TRY(target.store->Load(agent_id));
  // Fired while waiting: its worker is gone and must not come back.
  if (agent.archived) return {};
  return target.supervisor->Replace(ctx, agent_id, [&] {
    return agents::RegisterOne(ctx, target.supervisor, target.bus, target.factory, agent, nullptr);
  });
}

void DeferredReregistrations::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
    return;
  }
  LogDeferredReregisterLine(line);
}

}  // namespace velmar::tools
