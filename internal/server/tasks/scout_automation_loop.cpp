// The scout automation ledger loop: a scheduled dry run at start-up and
// then every interval, on the server context. It records decisions only.
#include <fmt/format.h>

#include "base/format.h"
#include "server/tasks/scout_automation_guards.h"
#include "server/tasks/scout_automation_routes.h"

namespace velmar::server::tasks {

namespace {

// The timeout covers this pass only, so a slow pass uses up its own pass_limit and the next one
// starts with a fresh allowance.
void RunScoutAutomationLedgerPass(const base::Context& ctx, const TaskServices& deps, std::FILE* err_out,
                                  std::chrono::nanoseconds pass_limit) {
  base::CancellableContext limited = base::WithTimeout(ctx, pass_limit);
  base::Result<ScoutAutomationScheduledDryRunResponse> pass = RunScoutAutomationScheduledDryRun(
      limited.ctx, deps, "scheduled_dry_run", 25, std::chrono::hours(1), base::NowUnixNanos());
  limited.cancel();
  // A null stream only silences the report; by this point the pass has run and its decisions are
  // recorded.
  if (err_out == nullptr) return;
  if (!pass.ok()) {
    fmt::print(err_out, "scout automation scheduled dry-run: {}\n", pass.error().Message());
  } else if (pass->recorded_count > 0 || pass->skipped_recent_count > 0) {
    fmt::print(err_out, "scout automation scheduled dry-run: candidates={} recorded={} skipped_recent={}\n",
               pass->candidate_count, pass->recorded_count, pass->skipped_recent_count);
  } else {
    // A pass that neither recorded nor skipped a task prints nothing, so an idle server does not
    // add a line every interval.
    return;
  }
  std::fflush(err_out);
}

}  // namespace

void StartScoutAutomationScheduledDryRunLedger(const TaskServices& deps, BackgroundTasks& tasks, std::FILE* err_out,
                                               ScoutAutomationLedgerOptions options) {
  if (deps.agent_tasks == nullptr || deps.scout_automation_decisions == nullptr) return;
  // deps is captured by copy because the task outlives this call's reference. err_out is copied as
  // a bare pointer, so the stream must stay open as long as the task runs.
  tasks.Start("scout automation ledger", [deps, err_out, options](const base::Context& ctx) {
    while (!ctx.Done()) {
      // The wait starts after the pass returns, so passes of this loop never overlap.
      RunScoutAutomationLedgerPass(ctx, deps, err_out, options.pass_limit);
      // WaitFor returns early once the server context ends.
      if (ctx.WaitFor(std::chrono::duration_cast<base::Duration>(options.interval))) break;
    }
  });
}

}  // namespace velmar::server::tasks
