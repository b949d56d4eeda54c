/*
 * Runs turns for registered agents, one at a time per agent, on a shared thread pool. RunTurn
 * queues a job and calls Wake, which starts a Work task unless the agent already has one; Work
 * takes jobs until none are left, and RunJob runs each under a concurrency limit and answers
 * through the job's own result queue. Unregister, Replace, Close and the destructor stop a worker
 * by raising quit and waking it, after which EndWorker refuses what is still queued and closes the
 * session. A timer thread has idle runners release memory through the same tasks.
 */
#include "runtime/supervisor.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/bounded_queue.h"
#include "base/format.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "runtime/session.h"
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"

namespace velmar::runtime {

namespace {

// RunTurn looks for this error to tell a job that was refused from a turn that failed.
base::Error ClosedError() { return base::Error::Of(kErrSupervisorClosed); }

base::Error NotRegistered(const std::string& agent_id) {
  return base::Error::Of(kErrAgentNotRegistered, fmt::format("runtime: tenant {} not registered", base::Quote(agent_id)));
}

// Waits until either context ends.
void WaitForEither(const base::Context& a, const base::Context& b) {
  // Declared before the registrations whose callback uses them, so they are destroyed after those.
  std::mutex mu;
  std::condition_variable cv;
  auto wake = [&] {
    // Taking mu before notifying closes the gap between the waiter's check of Done and its sleep;
    // a cancel falling into that gap would otherwise wake nobody.
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  };
  auto reg_a = a.OnCancel(wake);
  auto reg_b = b.OnCancel(wake);
  // Locked only after both registrations: if OnCancel calls back at once for a context that has
  // already ended, wake must still be able to take mu.
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return a.Done() || b.Done(); });
}

}  // namespace

// One RunTurn call on its way to the worker. The caller and the job share the result queue, so the
// worker can still answer after a caller has left because its context ended.
struct SupervisorJob {
  base::Context ctx;
  std::string input;
  std::shared_ptr<base::BoundedQueue<base::Result<TurnSummary>>> result;  // one slot, filled once
};

// A registered agent and the state of its worker. It leaves agents_ when unregistered but stays in
// live_ until EndWorker has run. run_mu guards the task and memory state, active_cancel_mu the
// cancel function of the current turn.
struct Supervisor::Agent {
  // Moves the bus, the reliability wrapper and the model out of opts. A queue size of 0 or less
  // becomes 1.
  Agent(const TenantContext& t, std::shared_ptr<Runner> r, RegisterOptions& opts, std::shared_ptr<base::FifoSlots> pool)
      : tenant(t),
        id(t.id),
        runner(std::move(r)),
        bus(std::move(opts.event_bus)),
        reliability(std::move(opts.reliability)),
        model(std::move(opts.model)),
        limiter(std::move(pool)),
        release_memory_after(opts.release_memory_after),
        jobs(static_cast<size_t>(opts.queue_size <= 0 ? 1 : opts.queue_size)),
        quit(base::WithCancel(base::Context())),
        done(base::WithCancel(base::Context())) {}

  const TenantContext tenant;
  const std::string id;  // tenant.id
  const std::shared_ptr<Runner> runner;
  const std::shared_ptr<events::EventBus> bus;
  const std::shared_ptr<ReliabilityWrapper> reliability;
  const std::string model;
  // Shared with the other agents of the same execution class.
  const std::shared_ptr<base::FifoSlots> limiter;
  // Zero or less turns the release off.
  const std::chrono::milliseconds release_memory_after;
  // Bounded: submitters wait while it is full, until there is room, their context ends or the
  // queue closes.
  base::BoundedQueue<SupervisorJob> jobs;
  const base::CancellableContext quit;  // raised by Unregister
  const base::CancellableContext done;  // raised when the worker has ended

  std::atomic<SupervisorAgentState> state{SupervisorAgentState::kIdle};
  // Set before the quit of a Replace: jobs it refuses go to the successor.
  std::atomic<bool> replaced{false};
  // 0 while no job is being handled.
  std::atomic<int64_t> busy_started_at_ms{0};

  std::mutex active_cancel_mu;
  std::optional<base::CancelFunc> active_cancel VELMAR_GUARDED_BY(active_cancel_mu);  // the job being handled
  bool aborting VELMAR_GUARDED_BY(active_cancel_mu) = false;  // the supervisor is being destroyed

  std::mutex run_mu;
  bool draining VELMAR_GUARDED_BY(run_mu) = false;  // a task works for the worker
  // Set once, by EndWorker; no task is started after that.
  bool ended VELMAR_GUARDED_BY(run_mu) = false;
  // Whether the runner holds its memory (counted in holding_workers_), and
  // which idle spell this is: only the release due for the current one runs.
  bool holding VELMAR_GUARDED_BY(run_mu) = true;
  uint64_t idle_round VELMAR_GUARDED_BY(run_mu) = 0;

  // Stops taking jobs: blocked and later submitters get kErrSupervisorClosed.
  void RaiseQuit() {
    // This only stops new jobs. Those already queued are answered by EndWorker, and an idle agent
    // has no task to call it, so a Wake must follow.
    quit.cancel();
    jobs.Close();
  }
};

namespace {

std::string StartedPayload(const std::string& agent_id, const std::string& run_id, const std::string& input) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("tenant_id").String(agent_id);
  if (!run_id.empty()) w.Key("run_id").String(run_id);
  w.Key("input").String(input);
  w.EndObject();
  return w.Take();
}

// The value and the error are tested separately, so the payload can hold both a summary and an
// error. Iterations is written in either case, as 0 without a summary.
std::string CompletedPayload(const std::string& agent_id, const std::string& run_id, const std::string& input,
                             const base::Result<TurnSummary>& result) {
  try {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("tenant_id").String(agent_id);
    if (!run_id.empty()) w.Key("run_id").String(run_id);
    w.Key("input").String(input);
    const TurnSummary* summary = result.has_value() ? &*result : nullptr;
    if (summary) {
      w.Key("summary");
      WriteJson(w, *summary);
    }
    if (!result.ok()) w.Key("error").String(result.error().Message());
    w.Key("iterations").Int(summary ? summary->iterations : 0);
    if (summary && !summary->stop_reason.empty()) w.Key("stop_reason").String(summary->stop_reason);
    w.EndObject();
    return w.Take();
  } catch (const std::exception& e) {
    // If writing the payload throws, subscribers still get a small object that names the agent and
    // the failure. The doubled braces are how fmt writes single ones.
    return fmt::format("{{\"tenant_id\":{},\"marshal_error\":{}}}", base::Quote(agent_id), base::Quote(e.what()));
  }
}

void Publish(events::EventBus& bus, const std::string& agent_id, const char* type, std::string payload) {
  bus.Publish(events::NewEvent(agent_id, agent_id, type, events::Payload(std::move(payload))));
}

}  // namespace

// Starts the timer thread, which runs until the destructor stops it. Agents share one limiter per
// execution class, and the pool may grow to 65536 threads.
Supervisor::Supervisor()
    : native_limiter_(std::make_shared<base::FifoSlots>(kDefaultNativeConcurrency)),
      cli_limiter_(std::make_shared<base::FifoSlots>(kDefaultCLIConcurrency)),
      // No cap below the number of workers with jobs: a turn that waits for
      // another agent's turn must never wait for a thread as well.
      pool_({.min_threads = 0, .max_threads = 1 << 16, .idle_time = std::chrono::seconds(10)}),
      release_timer_([this](std::stop_token stop) { ReleaseTimerLoop(std::move(stop)); }) {}

// Stops the timer before anything else, so that it hands no more release tasks to workers that are
// being ended.
Supervisor::~Supervisor() {
  closed_.store(true);
  release_timer_.request_stop();
  release_timer_.join();
  std::vector<std::shared_ptr<Agent>> live;
  {
    std::lock_guard<std::mutex> l(workers_mu_);
    // Taken from live_, not agents_, to include unregistered agents whose last turn is still
    // running. It is a copy because EndWorker takes workers_mu_ to shrink the list.
    live = live_;
  }
  // Nothing may outlive the supervisor: stop every worker, cancel what runs,
  // wait for each to end, then join the threads.
  for (const std::shared_ptr<Agent>& agent : live) {
    agent->RaiseQuit();
    std::optional<base::CancelFunc> cancel;
    {
      std::lock_guard<std::mutex> l(agent->active_cancel_mu);
      // RunJob tests this flag under the same mutex when it stores its cancel function. A turn is
      // therefore either found here and cancelled below, or sees the flag and cancels itself.
      agent->aborting = true;
      cancel = agent->active_cancel;
    }
    if (cancel) (*cancel)();
    // An idle agent has no task that would notice the quit, so it gets one.
    Wake(agent);
  }
  {
    std::unique_lock<std::mutex> l(workers_mu_);
    workers_cv_.wait(l, [&] { return live_.empty(); });
  }
  // The last task may still be returning from EndWorker when live_ becomes empty.
  pool_.Stop();
}

base::Error Supervisor::Register(const TenantContext& tenant, std::shared_ptr<Runner> runner, RegisterOptions opts) {
  const std::string& agent_id = tenant.id;
  if (closed_.load()) return ClosedError();
  if (agent_id.empty()) return base::Error::New("runtime: supervisor requires non-empty tenant.ID");
  if (!runner) return base::Error::New("runtime: supervisor requires non-nil Runner");

  std::unique_lock<std::shared_mutex> l(mu_);
  // Checked again under mu_ because Close sets closed_ first and then lists agents_ under mu_. A
  // racing Register is either refused here or has its agent in that list.
  if (closed_.load()) return ClosedError();
  if (agents_.count(agent_id) != 0) {
    return base::Error::New(fmt::format("runtime: tenant {} already registered", base::Quote(agent_id)));
  }
  // Any class other than CLI uses the native limiter.
  auto pool = opts.execution_class == kExecutionClassCLI ? cli_limiter_ : native_limiter_;
  auto agent = std::make_shared<Agent>(tenant, std::move(runner), opts, std::move(pool));
  agents_.emplace(agent_id, agent);
  {
    // Nested inside mu_, so nobody can find the agent, and end it, before it is counted and
    // listed.
    std::lock_guard<std::mutex> w(workers_mu_);
    holding_workers_.fetch_add(1);
    live_.push_back(agent);
  }
  // Released before the free hook runs, so the hook may call methods that lock mu_.
  l.unlock();
  // Round 0 stays current until the first job, so an agent that never gets one releases its memory
  // too.
  ScheduleRelease(agent, 0);
  AgentFree(agent_id);
  return base::Error();
}

// Keeping the hook behind a shared pointer lets AgentFree copy it under the lock and call it
// without. A call already under way may therefore still run the old hook after this returns.
void Supervisor::SetFreeHook(FreeHook hook) {
  std::shared_ptr<const FreeHook> next = hook ? std::make_shared<const FreeHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> l(free_hook_mu_);
  free_hook_ = std::move(next);
}

void Supervisor::SetAllReleasedHook(AllReleasedHook hook) {
  std::shared_ptr<const AllReleasedHook> next = hook ? std::make_shared<const AllReleasedHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> l(free_hook_mu_);
  all_released_hook_ = std::move(next);
}

// fetch_sub gives the count before the subtraction, so 1 means this was the last runner holding
// memory. With two holding, the first release sees 2 and returns, and the second sees 1 and calls
// the hook.
void Supervisor::RunnerReleased() {
  if (holding_workers_.fetch_sub(1) != 1) return;
  std::shared_ptr<const AllReleasedHook> hook;
  {
    std::lock_guard<std::mutex> l(free_hook_mu_);
    hook = all_released_hook_;
  }
  if (hook) (*hook)();
}

// Runs the hook on the calling thread, after a registration and after each job, so a slow hook
// delays that agent's next job.
void Supervisor::AgentFree(const std::string& agent_id) const {
  std::shared_ptr<const FreeHook> hook;
  {
    std::lock_guard<std::mutex> l(free_hook_mu_);
    hook = free_hook_;
  }
  if (hook) (*hook)(agent_id);
}

// The returned pointer keeps the agent alive even if it is unregistered while the caller uses it.
std::shared_ptr<Supervisor::Agent> Supervisor::Find(const std::string& agent_id) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = agents_.find(agent_id);
  return it == agents_.end() ? nullptr : it->second;
}

base::Error Supervisor::Unregister(const base::Context& ctx, const std::string& agent_id) {
  return UnregisterAgent(ctx, agent_id, false);
}

// Takes the agent out of the map first, so new callers cannot find it, then stops the worker and
// waits. A turn already running is not cancelled; the wait lasts until it ends or ctx does.
base::Error Supervisor::UnregisterAgent(const base::Context& ctx, const std::string& agent_id, bool replacing) {
  std::shared_ptr<Agent> agent;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return NotRegistered(agent_id);
    agent = std::move(it->second);
    agents_.erase(it);
  }
  if (replacing) agent->replaced.store(true);
  agent->RaiseQuit();
  Wake(agent);
  WaitForEither(agent->done.ctx, ctx);
  // Tests the worker first, so if both contexts have ended the call still counts as a success.
  if (!agent->done.ctx.Done()) return ctx.Err();  // the worker still ends on its own
  return base::Error();
}

// While the count for an ID is above zero, RunTurn calls that find no agent wait instead of
// failing. A count rather than a flag lets replacements of the same ID overlap.
base::Error Supervisor::Replace(const base::Context& ctx, const std::string& agent_id,
                                const std::function<base::Error()>& register_again) {
  {
    std::lock_guard<std::mutex> l(replacing_mu_);
    ++replacing_[agent_id];
  }
  struct Done {
    Supervisor* self;
    const std::string& id;
    // Lowers the count on each way out, also when register_again throws, and only after
    // register_again has run, so woken callers look for the successor.
    ~Done() {
      std::lock_guard<std::mutex> l(self->replacing_mu_);
      auto it = self->replacing_.find(id);
      if (it != self->replacing_.end() && --it->second <= 0) self->replacing_.erase(it);
      self->replacing_cv_.notify_all();
    }
  } done{this, agent_id};
  (void)UnregisterAgent(ctx, agent_id, true);
  // Runs whatever the unregister returned: an unknown ID is simply registered, and if ctx ended
  // first the old worker may still be finishing its turn.
  return register_again();
}

// True tells the caller to look the agent up again. False means that no replacement is under way,
// ctx has ended or the supervisor has closed.
bool Supervisor::AwaitReplacement(const base::Context& ctx, const std::string& agent_id) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(replacing_mu_);
    replacing_cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(replacing_mu_);
  if (replacing_.count(agent_id) == 0) return false;
  replacing_cv_.wait(l, [&] { return replacing_.count(agent_id) == 0 || ctx.Done() || closed_.load(); });
  return !ctx.Done() && !closed_.load();
}

// Submits the job and waits for its answer, starting over only when a replacement is involved. If
// ctx ends while the job runs, the caller leaves at once, and the turn, whose context derives from
// ctx, is cancelled as well.
base::Result<TurnSummary> Supervisor::RunTurn(const base::Context& ctx, const std::string& agent_id, const std::string& input) {
  for (;;) {
    if (closed_.load()) return ClosedError();
    std::shared_ptr<Agent> agent = Find(agent_id);
    if (!agent) {
      if (AwaitReplacement(ctx, agent_id)) continue;
      if (ctx.Done()) return ctx.Err();
      return NotRegistered(agent_id);
    }

    // A new queue for each attempt, so an answer to a refused job cannot be taken for that of the
    // next.
    auto result = std::make_shared<base::BoundedQueue<base::Result<TurnSummary>>>(1);
    // The job queue is closed once the agent stops, and the worker answers every
    // job that got in before that, so no caller is left waiting.
    base::Result<TurnSummary> answer = [&]() -> base::Result<TurnSummary> {
      if (base::Error err = agent->jobs.Push(ctx, SupervisorJob{ctx, input, result})) {
        return err.Is(base::kErrClosed) ? ClosedError() : err;
      }
      // Must follow the push: either this starts a task, or the running one finds the job in its
      // last look at the queue.
      Wake(agent);
      return VELMAR_TRY(result->Pop(ctx));
    }();
    // A refused job never started: after a replacement it goes to the new worker.
    if (!answer.ok() && answer.error().Is(kErrSupervisorClosed) && agent->replaced.load() && !closed_.load()) {
      continue;
    }
    return answer;
  }
}

// True means that a job was being handled, which includes one still waiting for its limiter slot.
// Jobs in the queue are left alone.
bool Supervisor::CancelTurn(const std::string& agent_id) {
  std::shared_ptr<Agent> agent = Find(agent_id);
  if (!agent) return false;
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard<std::mutex> l(agent->active_cancel_mu);
    cancel = agent->active_cancel;
  }
  if (!cancel) return false;
  (*cancel)();
  return true;
}

base::Error Supervisor::Close(const base::Context& ctx) {
  bool expected = false;
  // Only the first call does the work; a later one returns at once without waiting for it.
  if (!closed_.compare_exchange_strong(expected, true)) return base::Error();
  std::vector<std::string> ids;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // The IDs are copied because Unregister needs mu_ for itself.
    for (const auto& [id, agent] : agents_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    // An agent that someone else has unregistered in the meantime is no reason to stop; only the
    // end of ctx is.
    if (base::Error err = Unregister(ctx, id); err && ctx.Done()) return ctx.Err();
  }

  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(workers_mu_);
    workers_cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(workers_mu_);
  // Agents unregistered earlier may still be finishing a turn, so an empty agents_ is not enough.
  workers_cv_.wait(l, [&] { return live_.empty() || ctx.Done(); });
  if (!live_.empty()) return ctx.Err();
  return base::Error();
}

// Starts a task for the agent unless one is at work or the worker has ended. With release_memory
// the task first has the runner drop its memory, provided it still holds any.
void Supervisor::Wake(const std::shared_ptr<Agent>& agent, bool release_memory) {
  {
    std::lock_guard<std::mutex> l(agent->run_mu);
    // Returning early loses no job: before Work clears draining it looks at the queue and at quit
    // once more under run_mu.
    if (agent->draining || agent->ended) return;
    if (release_memory && !agent->holding) return;
    agent->draining = true;
  }
  if (!pool_.Submit([this, agent, release_memory] { Work(agent, release_memory); })) {
    // Only a supervisor being destroyed refuses: its destructor ends the
    // worker here instead.
    EndWorker(*agent);
  }
}

// The body of an agent's single task. Releasing memory happens here too, so it never overlaps with
// a turn this worker runs.
void Supervisor::Work(const std::shared_ptr<Agent>& agent_ptr, bool release_memory) {
  Agent& agent = *agent_ptr;
  if (release_memory && !agent.quit.ctx.Done()) {
    agent.runner->ReleaseMemory();
    {
      std::lock_guard<std::mutex> l(agent.run_mu);
      agent.holding = false;
    }
    RunnerReleased();
  }
  for (;;) {
    // Tested before each job, so jobs still queued at a stop are refused, not run.
    if (agent.quit.ctx.Done()) {
      // The stop signal won the race with any job still queued: refuse those
      // like the rest.
      EndWorker(agent);
      return;
    }
    std::optional<SupervisorJob> job = agent.jobs.TryPop();
    if (job) {
      bool regained = false;
      {
        std::lock_guard<std::mutex> l(agent.run_mu);
        // The first job after a release counts the runner as holding memory again, and only that
        // one raises the counter.
        if (!agent.holding) regained = agent.holding = true;
        // Makes any release scheduled for the idle spell before this job out of date.
        ++agent.idle_round;
      }
      if (regained) holding_workers_.fetch_add(1);
      RunJob(agent, std::move(*job));
      continue;
    }
    uint64_t round = 0;
    {
      std::lock_guard<std::mutex> l(agent.run_mu);
      // A job handed in after the look above, or a stop, finds this task
      // still working (its Wake returned early): look again.
      if (agent.jobs.Size() > 0 || agent.quit.ctx.Done()) continue;
      agent.draining = false;
      // 0 means there is nothing to schedule: either the memory is already released, or no job has
      // run yet and the entry made by Register still stands.
      round = agent.holding ? agent.idle_round : 0;
    }
    if (round != 0) ScheduleRelease(agent_ptr, round);
    return;
  }
}

void Supervisor::EndWorker(Agent& agent) {
  agent.jobs.Close();
  while (auto left = agent.jobs.TryPop()) left->result->TryPush(ClosedError());
  bool holding = false;
  {
    std::lock_guard<std::mutex> l(agent.run_mu);
    // Past this point the steps must happen once, or the count of holding workers would drop
    // twice.
    if (agent.ended) return;
    agent.ended = true;
    holding = agent.holding;
    agent.holding = false;
  }
  // Lowers the count without RunnerReleased, so the end of an agent does not call the hook.
  if (holding) holding_workers_.fetch_sub(1);
  // The worker owns the runner's session for the agent's registered life.
  if (std::shared_ptr<runtime::Session> session = agent.runner->Session()) (void)session->Close();
  // Raised after the session is closed, so a Replace waiting for it registers the successor with
  // the old session already shut.
  agent.done.cancel();
  std::lock_guard<std::mutex> l(workers_mu_);
  std::erase_if(live_, [&](const std::shared_ptr<Agent>& a) { return a.get() == &agent; });
  // Notified with workers_mu_ held, so a destructor waiting for the empty list cannot go on before
  // this call is over.
  workers_cv_.notify_all();
}

// Adds an entry for one idle spell. Later jobs do not remove it; the timer drops it when due if
// its round no longer matches, say an entry for round 3 when a job has since made it 4.
void Supervisor::ScheduleRelease(const std::shared_ptr<Agent>& agent, uint64_t idle_round) {
  if (agent->release_memory_after.count() <= 0) return;
  const auto at = std::chrono::steady_clock::now() + agent->release_memory_after;
  {
    std::lock_guard<std::mutex> l(release_mu_);
    release_due_.emplace(at, ReleaseDue{at, agent, idle_round});
  }
  release_cv_.notify_all();
}

void Supervisor::ReleaseTimerLoop(std::stop_token stop) {
  std::unique_lock<std::mutex> l(release_mu_);
  while (!stop.stop_requested()) {
    if (release_due_.empty()) {
      release_cv_.wait(l, stop, [&] { return !release_due_.empty(); });
      continue;
    }
    const auto next = release_due_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      // Wakes early only for a stop, or for an entry due before the one being waited for.
      release_cv_.wait_until(l, stop, next, [&] { return release_due_.empty() || release_due_.begin()->first < next; });
      continue;
    }
    ReleaseDue due = std::move(release_due_.begin()->second);
    release_due_.erase(release_due_.begin());
    // The entry does not keep its agent alive; one that has gone is skipped.
    std::shared_ptr<Agent> agent = due.agent.lock();
    if (!agent) continue;
    // Unlocked because a Wake may end up in ScheduleRelease, which takes release_mu_.
    l.unlock();
    bool current = false;
    {
      std::lock_guard<std::mutex> a(agent->run_mu);
      current = agent->idle_round == due.idle_round && agent->holding && !agent->draining && !agent->ended;
    }
    if (current && !closed_.load()) Wake(agent, true);
    l.lock();
  }
}

// Takes one job from busy to idle: waits for a limiter slot, runs the turn, answers the caller,
// then publishes the end.
void Supervisor::RunJob(Agent& agent, SupervisorJob job) {
  agent.state.store(SupervisorAgentState::kBusy);
  agent.busy_started_at_ms.store(base::NowUnixMillis());
  // Derived from the caller's context, so the turn ends with it, while CancelTurn can stop this
  // turn alone.
  base::CancellableContext turn = base::WithCancel(job.ctx);
  {
    std::lock_guard<std::mutex> l(agent.active_cancel_mu);
    agent.active_cancel = turn.cancel;
    if (agent.aborting) turn.cancel();
  }
  auto finish_job = [&] {
    turn.cancel();
    {
      std::lock_guard<std::mutex> l(agent.active_cancel_mu);
      // From here on CancelTurn reports false until the next job starts.
      agent.active_cancel.reset();
    }
    agent.state.store(SupervisorAgentState::kIdle);
    agent.busy_started_at_ms.store(0);
  };
  const std::string run_id = RunIDFromContext(job.ctx);

  // Waiting for a slot already counts as busy and can be cancelled. On failure there is no slot to
  // give back, and subscribers see turn.completed without a turn.started.
  if (base::Error err = agent.limiter->Acquire(turn.ctx)) {
    finish_job();
    FlushStreamFor(job.ctx, agent.id);
    base::Result<TurnSummary> failed(err);
    // Built before the result is moved into the answer.
    std::string payload = agent.bus ? CompletedPayload(agent.id, run_id, job.input, failed) : std::string();
    job.result->TryPush(std::move(failed));
    if (agent.bus) Publish(*agent.bus, agent.id, "turn.completed", std::move(payload));
    AgentFree(agent.id);
    return;
  }

  if (agent.bus) Publish(*agent.bus, agent.id, "turn.started", StartedPayload(agent.id, run_id, job.input));
  Runner& runner = *agent.runner;
  // With a reliability wrapper the runner gets the context and input the wrapper passes on, not
  // necessarily those of the turn.
  base::Result<TurnSummary> result =
      agent.reliability ? agent.reliability->Run(turn.ctx, agent.id, agent.model, job.input,
                                                 [&runner](const base::Context& c, const std::string& in) {
                                                   return runner.RunTurn(c, in);
                                                 })
                        : runner.RunTurn(turn.ctx, job.input);
  // Given back before the flush, the events and the hook, so these do not keep other agents
  // waiting for a slot.
  agent.limiter->Release();
  // Idle is set before the answer goes out, so a caller that has its answer no longer sees this
  // job as busy.
  finish_job();
  // Every live event the turn forwards is out before its end is announced.
  FlushStreamFor(job.ctx, agent.id);

  // The caller gets its answer before subscribers see the event.
  std::string payload = agent.bus ? CompletedPayload(agent.id, run_id, job.input, result) : std::string();
  job.result->TryPush(std::move(result));
  if (agent.bus) Publish(*agent.bus, agent.id, "turn.completed", std::move(payload));
  AgentFree(agent.id);
}

AgentState Supervisor::GetAgentState(const std::string& agent_id) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = agents_.find(agent_id);
  // An unregistered ID gives the unknown state, not an error.
  if (it == agents_.end()) return std::string(ToString(SupervisorAgentState::kUnknown));
  return std::string(ToString(it->second->state.load()));
}

std::map<std::string, AgentState> Supervisor::AgentStates() const {
  std::map<std::string, AgentState> states;
  std::shared_lock<std::shared_mutex> l(mu_);
  for (const auto& [id, agent] : agents_) states.emplace(id, std::string(ToString(agent->state.load())));
  return states;
}

std::map<std::string, AgentStateInfo> Supervisor::AgentStateInfos() const {
  std::map<std::string, AgentStateInfo> infos;
  std::shared_lock<std::shared_mutex> l(mu_);
  for (const auto& [id, agent] : agents_) {
    // State and start time are separate atomics read one after the other, so they need not belong
    // to the same moment.
    infos.emplace(id, AgentStateInfo{std::string(ToString(agent->state.load())), agent->busy_started_at_ms.load()});
  }
  return infos;
}

size_t Supervisor::Len() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return agents_.size();
}

std::vector<Message> Supervisor::SessionMessages(const std::string& agent_id) const {
  std::shared_ptr<Agent> agent = Find(agent_id);
  if (!agent) return {};
  std::shared_ptr<runtime::Session> session = agent->runner->Session();
  // Empty for a runner without a session, just as for an unknown agent.
  return session ? session->Messages() : std::vector<Message>{};
}

std::vector<Message> Supervisor::RunnerMessages(const std::string& agent_id) const {
  std::shared_ptr<Agent> agent = Find(agent_id);
  if (!agent) return {};
  // Asked of the runner itself, outside mu_, so a slow answer does not hold up registrations.
  return agent->runner->Messages();
}

std::string Supervisor::RunnerSessionID(const std::string& agent_id) const {
  std::shared_ptr<Agent> agent = Find(agent_id);
  if (!agent) return "";
  return agent->runner->SessionID();
}

}  // namespace velmar::runtime
