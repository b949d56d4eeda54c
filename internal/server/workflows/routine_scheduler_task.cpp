/*
 * Runs the routine scheduler as a background task and wraps each of its turns in a run ledger
 * record. The scheduler calls the runner, which opens the record, runs the turn through the
 * supervisor under the record's id and then closes the record with the outcome.
 */
#include "server/workflows/routine_scheduler_task.h"

#include <memory>
#include <optional>
#include <string>

#include "runtime/turn_context.h"
#include "scheduler/routine_scheduler.h"
#include "server/turns/agent_runs.h"

namespace velmar::server::workflows {

namespace {

// A routine's turn runs with a record in the run ledger (source "routine"),
// so a turn cut off by a crash shows as failed after the restart.
class RoutineLedgerRunner final : public scheduler::TurnRunner {
 public:
  explicit RoutineLedgerRunner(const turns::AgentRunServices& runs) : runs_(runs) {}
  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& agent_id,
                                             const std::string& input) override {
    std::optional<store::AgentRun> run = turns::StartAgentRun(ctx, runs_, agent_id, input, "routine");
    base::Context turn_ctx = ctx;
    // Without a ledger record the turn still runs, only without a run id in its context.
    if (run) turn_ctx = runtime::WithRunID(turn_ctx, run->id);
    base::Result<runtime::TurnSummary> result = runs_.sup->RunTurn(turn_ctx, agent_id, input);
    // Called after success and failure alike, so an opened record is closed whenever the turn
    // returns; a null run tells it that none was opened.
    turns::FinishAgentRun(runs_, run ? &*run : nullptr, result.has_value() ? &*result : nullptr,
                          result.ok() ? base::Error() : result.error());
    return result;
  }

 private:
  // Held by value, so the runner does not depend on the deps reference passed to
  // StartRoutineScheduler.
  const turns::AgentRunServices runs_;
};

}  // namespace

void StartRoutineScheduler(const WorkflowServices& deps, BackgroundTasks& tasks, std::FILE* err_out) {
  if (deps.routine_store == nullptr || deps.sup == nullptr) return;
  store::RoutineStore* routines = deps.routine_store.get();
  std::shared_ptr<scheduler::TurnRunner> runner = std::make_shared<RoutineLedgerRunner>(deps.agent_runs);
  // Read once before the task starts; the scheduler keeps this workspace for its whole life.
  std::string workspace = deps.CurrentWorkspaceID();
  // Everything is captured by value because the task runs on after this function has returned;
  // deps itself is not captured.
  tasks.Start("routine scheduler", [routines, runner, workspace, err_out](const base::Context& ctx) {
    std::unique_ptr<scheduler::Scheduler> sched = scheduler::New(*routines, runner, workspace);
    sched->WithStderr(err_out);
    sched->Run(ctx);
  });
}

}  // namespace velmar::server::workflows
