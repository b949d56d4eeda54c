/*
 * Runs due routines of one workspace on background threads. Each tick joins the threads that
 * ended, asks the store what is due, claims each routine id in in_flight_ and starts a thread that
 * records the run and then hands the prompt to the runner. That thread ends by releasing the id
 * and marking its fire done under mu_, which guards both in_flight_ and fires_. Stop joins
 * whatever is left, and both Run and the destructor end with it.
 */
#include "scheduler/routine_scheduler.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "runtime/supervisor.h"

namespace velmar::scheduler {

namespace {

class SupervisorRunnerAdapter final : public TurnRunner {
 public:
  explicit SupervisorRunnerAdapter(std::shared_ptr<runtime::Supervisor> sup) : sup_(std::move(sup)) {}
  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& agent_id,
                                             const std::string& input) override {
    return sup_->RunTurn(ctx, agent_id, input);
  }

 private:
  std::shared_ptr<runtime::Supervisor> sup_;
};

}  // namespace

// One fire in flight: its thread, the cancel of its context, whether it ended.
struct Scheduler::Fire {
  std::string routine_id;
  base::CancellableContext ctx;
  std::thread thread;
  // Read and written under the scheduler's mu_; once true, the thread has no work left and a join
  // returns quickly.
  bool done = false;
};

std::shared_ptr<TurnRunner> SupervisorTurnRunner(std::shared_ptr<runtime::Supervisor> sup) {
  return std::make_shared<SupervisorRunnerAdapter>(std::move(sup));
}

std::string EmptyRoutinePrompt(const std::string& routine_name, int64_t run_at_unix_nanos) {
  return fmt::format("루틴 '{}' 실행 시각: {}", routine_name,
                     base::FormatRFC3339(run_at_unix_nanos, base::Zone::kLocal));
}

Scheduler::Scheduler(store::RoutineStore& routines, std::shared_ptr<TurnRunner> runner, std::string workspace_id)
    : routines_(routines), runner_(std::move(runner)), workspace_id_(std::move(workspace_id)) {}

// Destroying a std::thread that is still joinable terminates the process, so the fires are joined
// before the members go.
Scheduler::~Scheduler() { Stop(); }

Scheduler& Scheduler::WithStderr(std::FILE* out) {
  err_out_ = out != nullptr ? out : stderr;
  return *this;
}

Scheduler& Scheduler::WithInterval(std::chrono::milliseconds interval) {
  // Zero or a negative value keeps the current interval, so the loop in Run cannot spin without a
  // pause.
  if (interval.count() > 0) interval_ = interval;
  return *this;
}

Scheduler& Scheduler::WithFireLimit(std::chrono::milliseconds limit) {
  if (limit.count() > 0) fire_limit_ = limit;
  return *this;
}

void Scheduler::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    Tick();
    // The pause counts from the end of a tick: with 60 s and a listing that takes 2 s, ticks start
    // about 62 s apart.
    if (ctx.WaitFor(interval_)) break;
  }
  Stop();
}

int Scheduler::Tick() {
  ReapFinished();
  const int64_t now = base::NowUnixNanos();
  // The listing runs on a context of its own: a tick is short, and one that
  // began just before the stop may finish.
  base::CancellableContext list_ctx = base::WithTimeout(base::Context::Background(), kRoutineRecordLimit);
  base::Result<std::vector<store::Routine>> due = routines_.ListDue(list_ctx.ctx, workspace_id_, now);
  if (!due.ok()) {
    fmt::print(err_out_, "scheduler: list due: {}\n", due.error().Message());
    std::fflush(err_out_);
    return 0;
  }
  int fired = 0;
  std::lock_guard<std::mutex> l(mu_);
  for (store::Routine& routine : *due) {
    // The insert both tests and claims the id, so an id listed twice in one tick also fires once.
    if (!in_flight_.insert(routine.id).second) continue;  // its last fire is still running
    auto fire = std::make_unique<Fire>();
    fire->routine_id = routine.id;
    fire->ctx = base::WithTimeout(base::Context::Background(), fire_limit_);
    Fire* raw = fire.get();
    // The raw pointer stays valid because moving the unique_ptr into fires_ leaves the Fire where
    // it is, and a Fire is destroyed only after its join. mu_ is held here, so even an instant
    // turn cannot mark itself done before its entry is in fires_.
    fire->thread = std::thread([this, raw, r = std::move(routine)] {
      FireRoutine(r, raw->ctx.ctx);
      std::lock_guard<std::mutex> done_lock(mu_);
      in_flight_.erase(raw->routine_id);
      raw->done = true;
      fire_done_.notify_all();
    });
    fires_.push_back(std::move(fire));
    ++fired;
  }
  // Counts threads started, so a fire whose record then fails is included.
  return fired;
}

void Scheduler::FireRoutine(const store::Routine& routine, const base::Context& fire_ctx) {
  const int64_t run_at = base::NowUnixNanos();
  // The due time is taken before the turn starts: a daemon killed during
  // the turn must not fire it again at the next start. A due time that
  // cannot be recorded does not fire now; the next tick tries again.
  base::Error recorded;
  {
    base::CancellableContext record_ctx = base::WithTimeout(base::Context::Background(), kRoutineRecordLimit);
    recorded = routines_.RecordExecution(record_ctx.ctx, routine.id, run_at);
  }
  if (recorded) {
    fmt::print(err_out_, "scheduler: routine {}: record: {}\n", routine.id, recorded.Message());
    std::fflush(err_out_);
    return;
  }
  std::string input = routine.prompt;
  if (input.empty()) input = EmptyRoutinePrompt(routine.name, run_at);
  // A failed turn is only logged; its run is already recorded, so it waits for the next due time.
  if (base::Result<runtime::TurnSummary> turn = runner_->RunTurn(fire_ctx, routine.agent_id, input); !turn.ok()) {
    fmt::print(err_out_, "scheduler: routine {} ({}): run: {}\n", routine.name, routine.id, turn.error().Message());
    std::fflush(err_out_);
  }
}

void Scheduler::ReapFinished() {
  std::vector<std::unique_ptr<Fire>> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = fires_.begin(); it != fires_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = fires_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after mu_ is released, so running fires can still finish meanwhile.
  for (auto& fire : finished) fire->thread.join();
}

void Scheduler::Stop() {
  {
    std::unique_lock<std::mutex> l(mu_);
    fire_done_.wait_for(l, kRoutineStopGrace, [this] {
      for (const auto& fire : fires_) {
        if (!fire->done) return false;
      }
      return true;
    });
    // A fire with 2 s left ends by itself within the 5 s grace; one with 60 s left is cancelled
    // here.
    for (const auto& fire : fires_) {
      if (!fire->done) fire->ctx.cancel();
    }
  }
  std::vector<std::unique_ptr<Fire>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    all.swap(fires_);
  }
  // Must run without mu_: a cancelled fire needs it to mark itself done, and holding it would
  // deadlock. The join has no time limit, so it lasts until the runner reacts to the cancel. A
  // repeated Stop finds fires_ empty and returns at once.
  for (auto& fire : all) fire->thread.join();
}

std::unique_ptr<Scheduler> New(store::RoutineStore& routines, std::shared_ptr<TurnRunner> runner,
                               std::string workspace_id) {
  return std::make_unique<Scheduler>(routines, std::move(runner), std::move(workspace_id));
}

}  // namespace velmar::scheduler
