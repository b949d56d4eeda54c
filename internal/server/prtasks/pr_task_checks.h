// Change checks of worker PR tasks: before anything is pushed the daemon
// itself looks at what a worker changed in the task's worktree against the
// base branch: the path policy, the size (10 files, 300 lines), git's
// whitespace and conflict-marker check, optionally a throw-away container
// that must see the worktree in isolation, and a committed, clean worktree
// once generated output has been put back. Passing moves the task to
// ready_to_push; a failure to checks_failed with a kind, its first line as
// the error and the captured output.
//
// Failing checks never throw away a worker's work: generated output is the
// only thing they modify. Stateless; any thread may call. Every git command
// runs through the PR-task command runner (30 s, capped output).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/prtasks/pr_task_services.h"
#include "store/worker_pr_task_store.h"

namespace velmar::server::prtasks {

inline constexpr size_t kPRTaskMaxChangedFiles = 10;
inline constexpr int64_t kPRTaskMaxChangedLines = 300;
inline constexpr std::string_view kPRTaskDefaultCheckImage = "alpine:3.20";
inline constexpr std::string_view kPRTaskDefaultCheckNetwork = "none";

// Generated output every task may leave behind; a task cannot change it.
const std::vector<std::string>& DefaultWorkerPRTaskGeneratedPaths();

// "dir/" and "dir/**" cover everything below; a pattern without "/" is a
// shell pattern (or "prefix*") on the last path element; with "/" one on
// the whole path. Blank and "~/" patterns never match.
bool MatchesAnyPRTaskPattern(std::string_view path, const std::vector<std::string>& patterns);
bool IsGeneratedPRTaskPath(std::string_view path);
std::vector<std::string> FilterGeneratedPRTaskPaths(const std::vector<std::string>& paths);

// An output and an error beside it (each step reports both).
struct PRTaskCheckStep {
  std::string output{};
  base::Error error{};
};

// "origin/..." as it is; else origin/<base> when that ref exists; else the
// base ("main" when empty).
std::string PRTaskBaseReference(const base::Context& ctx, const std::string& worktree, std::string_view base_branch);

struct PRTaskChangedFiles {
  std::vector<std::string> files{};  // sorted, generated paths left out
  std::string output{};
  base::Error error{};
};
// Committed against the base, unstaged, staged and untracked files.
PRTaskChangedFiles ChangedFilesForPRTask(const base::Context& ctx, const std::string& worktree,
                                         std::string_view base_branch);

// The violation lines joined by "\n" as the error; forbidden: the task's own
// list, or the default one when it has none.
base::Error ValidatePRTaskPaths(const std::vector<std::string>& changed, const std::vector<std::string>& allowed,
                                const std::vector<std::string>& forbidden);
PRTaskCheckStep ValidatePRTaskChangeSize(const base::Context& ctx, const std::string& worktree,
                                         std::string_view base_branch, const std::vector<std::string>& changed);
// Added plus deleted lines of `git diff --numstat` output; a binary file
// ("-") and generated paths count 0.
int64_t ChangedLineCountFromNumstat(std::string_view numstat);
PRTaskCheckStep RunPRTaskDiffChecks(const base::Context& ctx, const std::string& worktree,
                                    std::string_view base_branch, const std::vector<std::string>& changed);

// One entry of `git status --porcelain=v1 -z`: the two status letters and
// the path as git wrote it (spaces kept; the new name of a rename).
struct PRTaskStatusEntry {
  std::string code{};
  std::string path{};
};
std::vector<PRTaskStatusEntry> ParsePRTaskStatusZ(std::string_view raw);
// The worktree's status entries; the error names the command.
base::Result<std::vector<PRTaskStatusEntry>> PRTaskWorktreeStatus(const base::Context& ctx,
                                                                  const std::string& worktree);

PRTaskCheckStep RestoreGeneratedPRTaskChanges(const base::Context& ctx, const std::string& worktree);
// The blocking status lines (generated output ignored) and an error when
// there are any. Also used before push and at clean-up.
PRTaskCheckStep EnsureWorkerPRTaskWorktreeClean(const base::Context& ctx, const std::string& worktree);

// The operator's own main checkout (never to be visible to a worker):
// VELMAR_MAIN_CHECKOUT, else the resolved repository root.
std::string PRTaskMainCheckout(const PRTaskServices& deps);

// No docker program, or a daemon that does not answer `docker version`
// within 3 s: an error beginning "docker_unavailable: ".
base::Error ValidateWorkerDockerRuntime(const base::Context& ctx);
PRTaskCheckStep RunWorkerPRTaskDockerCheck(const base::Context& ctx, const PRTaskServices& deps, std::string_view image,
                                           std::string_view network, const store::WorkerPRTask& task);

// Records a failure as checks_failed (moving created, assigned and
// revision_requested tasks through running first); never fails: a refused
// update returns the task unchanged. An absent list keeps the stored files.
store::WorkerPRTask UpdateTaskChecksFailed(const base::Context& ctx, const PRTaskServices& deps,
                                           const std::optional<std::vector<std::string>>& changed,
                                           std::string_view kind, std::string_view output,
                                           const store::WorkerPRTask& task);
base::Result<store::WorkerPRTask> AdvanceWorkerPRTaskAfterPassingChecks(const base::Context& ctx,
                                                                        const PRTaskServices& deps,
                                                                        const std::vector<std::string>& changed,
                                                                        std::string_view output,
                                                                        const store::WorkerPRTask& task);

struct PRTaskCheckSettings {
  std::string execution_mode{};  // "", "host" or "docker" (case and blanks ignored)
  std::string docker_image{};
  std::string docker_network{};
};
// The whole pipeline. A failed check is recorded on the task and is not an
// error; errors are a bad mode, an unavailable worktree, a changed-file
// listing that failed and a store failure while passing.
base::Result<store::WorkerPRTask> RunWorkerPRTaskChecksWithOptions(const base::Context& ctx, const PRTaskServices& deps,
                                                                   const PRTaskCheckSettings& settings,
                                                                   const store::WorkerPRTask& task);

}  // namespace velmar::server::prtasks
