// Publishing and clean-up of worker PR tasks, done by the daemon's control
// path and never by the worker: the commit of work a worker left
// uncommitted (under a fixed control-path identity), push, pull request
// with `gh` and the steps pushed -> pr_opened -> review_requested, each
// recorded as soon as it succeeds so that a retry resumes where the last
// call stopped; and at the end the terminal pull-request state, removal of
// the worktree and the branches, "cleaned" and the release of the locks.
//
// Network failures of push and pull-request creation are retried and then
// recorded as retryable (the status stays); other failures mark the task
// failed and release its locks. Recording a failure never fails a second
// time: store errors while marking are ignored. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/prtasks/pr_task_checks.h"
#include "server/prtasks/pr_task_services.h"
#include "store/worker_pr_task_store.h"

namespace velmar::server::prtasks {

inline constexpr std::string_view kPRTaskCommitterName = "Velmar Control Path";
inline constexpr std::string_view kPRTaskDefaultCommitterEmail = "control-path@velmar.invalid";

// VELMAR_COMMITTER_EMAIL, else the default above.
std::string PRTaskCommitterEmail();

// Commits the given changed files (generated output left out); the output
// ends in "\ncommit: <short hash>".
PRTaskCheckStep AutoCommitWorkerPRTaskChanges(const base::Context& ctx, const std::vector<std::string>& changed,
                                              const store::WorkerPRTask& task);

// The task as far as it got, and the error that stopped it.
struct PRTaskActionOutcome {
  store::WorkerPRTask task{};
  base::Error error{};
};
// Blank title or body: the task's title and the default body.
PRTaskActionOutcome OpenWorkerPRTaskPR(const base::Context& ctx, const PRTaskServices& deps, std::string_view title,
                                       std::string_view body, bool draft, const store::WorkerPRTask& task);

struct PRTaskPullRequest {
  int64_t number = 0;
  std::string url{};
};
base::Result<PRTaskPullRequest> ViewWorkerPRTaskPR(const base::Context& ctx, const std::string& worktree,
                                                   const std::string& branch);
std::string DefaultWorkerPRTaskPRBody(const store::WorkerPRTask& task);

// A merged or closed pull request moves the task to merged or closed.
base::Result<store::WorkerPRTask> SyncWorkerPRTaskTerminalPRState(const base::Context& ctx, const PRTaskServices& deps,
                                                                  const store::WorkerPRTask& task);

// Removes the worktree (only a linked worktree git lists) and the task
// branch locally and on origin (never the base branch nor the branch the
// main checkout is on), records "cleaned" and releases the locks. A task
// that is not terminal is refused unless force.
PRTaskActionOutcome CleanupWorkerPRTask(const base::Context& ctx, const PRTaskServices& deps,
                                        std::optional<bool> delete_remote_branch, bool force,
                                        const store::WorkerPRTask& task);

// git's answers to deleting a remote branch that is not there.
bool IsMissingRemoteBranchError(const base::Error& err);

// "failed" with the kind and the message's first line, locks released;
// the task as given when the store refuses.
store::WorkerPRTask MarkWorkerPRTaskActionFailed(const base::Context& ctx, const PRTaskServices& deps,
                                                 std::string_view kind, std::string_view message,
                                                 const store::WorkerPRTask& task);
// The given status kept with the kind and error; locks stay held.
store::WorkerPRTask MarkWorkerPRTaskRetryableActionFailed(const base::Context& ctx, const PRTaskServices& deps,
                                                          std::string_view status, std::string_view kind,
                                                          std::string_view message, const store::WorkerPRTask& task);

}  // namespace velmar::server::prtasks
