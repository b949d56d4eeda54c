/*
 * Starts the background task that runs the current workspace's routines, taking their turns
 * through the supervisor.
 */
#include "server/routine_scheduler_task.h"

#include <memory>
#include <string>

#include "scheduler/routine_scheduler.h"

namespace velmar::server {

void StartRoutineScheduler(ServerDeps& deps, BackgroundTasks& tasks, std::FILE* err_out) {
  if (deps.routine_store == nullptr || deps.sup == nullptr) return;
  // The task borrows this raw pointer while deps keeps ownership, so the task must be joined
  // before the container is destroyed.
  store::RoutineStore* routines = deps.routine_store.get();
  std::shared_ptr<scheduler::TurnRunner> runner = scheduler::SupervisorTurnRunner(deps.sup);
  std::string workspace = deps.CurrentWorkspaceID();
  tasks.Start("routine scheduler", [routines, runner, workspace, err_out](const base::Context& ctx) {
    std::unique_ptr<scheduler::Scheduler> sched = scheduler::New(*routines, runner, workspace);
    sched->WithStderr(err_out);
    sched->Run(ctx);
  });
}

}  // namespace velmar::server
