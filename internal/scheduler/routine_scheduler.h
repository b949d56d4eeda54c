// The routine scheduler: wakes at a fixed interval, lists the routines of one
// workspace that are due and fires each as a turn of its agent, then records
// the run so the store moves the routine's next run time on.
//
// Each fire runs on a thread of its own with a context of its own (10
// minutes), so ending the scheduler does not cut a turn short at once. A
// routine whose fire is still running is skipped at later ticks, so a turn
// longer than the interval is not queued again; a run that used its whole
// limit is recorded with a fresh short context, so it still moves on.
//
// Thread safety: Run from one thread; the With* setters before Run. Run
// returns only after every fire it started has ended (fires still running
// after the stop grace are cancelled first), so no fire outlives the store
// or the runner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "runtime/turn.h"
#include "store/routine_store.h"

namespace velmar::runtime {
class Supervisor;
}

namespace velmar::scheduler {

// Runs one turn of an agent; the supervisor answers it.
class TurnRunner {
 public:
  virtual ~TurnRunner() = default;
  virtual base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& agent_id,
                                                     const std::string& input) = 0;
};

// The supervisor as a TurnRunner.
std::shared_ptr<TurnRunner> SupervisorTurnRunner(std::shared_ptr<runtime::Supervisor> sup);

inline constexpr std::chrono::seconds kDefaultRoutineInterval{60};
inline constexpr std::chrono::seconds kRoutineFireLimit{600};
// How long a record of a run that hit its limit may take.
inline constexpr std::chrono::seconds kRoutineRecordLimit{10};
// How long Run waits for running fires after its context ended before it
// cancels them.
inline constexpr std::chrono::seconds kRoutineStopGrace{5};

// The input of a routine without a prompt.
std::string EmptyRoutinePrompt(const std::string& routine_name, int64_t run_at_unix_nanos);

class Scheduler {
 public:
  Scheduler(store::RoutineStore& routines, std::shared_ptr<TurnRunner> runner, std::string workspace_id);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Warning lines go here (standard error by default).
  Scheduler& WithStderr(std::FILE* out);
  // Test seams: the tick interval and a fire's limit.
  Scheduler& WithInterval(std::chrono::milliseconds interval);
  Scheduler& WithFireLimit(std::chrono::milliseconds limit);

  // Ticks at once, then every interval until ctx ends; then waits for the
  // fires it started.
  void Run(const base::Context& ctx);

  // One tick: fires every due routine that is not running yet. Returns the
  // number fired.
  int Tick();
  // Waits up to the stop grace for the running fires, cancels those still
  // running and joins them all.
  void Stop();

 private:
  struct Fire;
  void FireRoutine(const store::Routine& routine, const base::Context& fire_ctx);
  void ReapFinished();

  store::RoutineStore& routines_;
  std::shared_ptr<TurnRunner> runner_;
  const std::string workspace_id_;
  std::chrono::milliseconds interval_ = kDefaultRoutineInterval;
  std::chrono::milliseconds fire_limit_ = kRoutineFireLimit;
  std::FILE* err_out_ = stderr;

  std::mutex mu_;
  std::condition_variable fire_done_;
  std::set<std::string> in_flight_ VELMAR_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Fire>> fires_ VELMAR_GUARDED_BY(mu_);
};

// New as the serve mode builds it: the 60 s interval, standard error.
std::unique_ptr<Scheduler> New(store::RoutineStore& routines, std::shared_ptr<TurnRunner> runner,
                               std::string workspace_id);

}  // namespace velmar::scheduler
