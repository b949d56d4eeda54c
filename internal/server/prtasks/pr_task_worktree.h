// Repository, branches and worktrees of worker PR tasks. A task never
// touches the main checkout: creating one finds the git repository, reserves
// a fresh branch velmar/<agent>/<task> and a folder beside the repository,
// adds a git worktree there, resets it clean and only then records the task.
//
// Every value from outside (branch, base branch, folders) is checked before
// it reaches git and goes after "--" where git takes positional arguments,
// so a leading "-" can never become an option.
//
// Stateless; any thread may call. Nothing serialises two creations: the
// loser of a race for one branch name fails in `git worktree add`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/worker_pr_task_store.h"

namespace velmar::server::prtasks {

struct PRTaskServices;

// What a client sends to create a task with its worktree (also the creation
// part of a worker run).
struct WorkerPRTaskCreateRequest {
  std::string id{};
  std::string issue_id{};
  std::string title{};
  std::string summary{};
  std::string agent_id{};
  std::string agent_name{};
  std::string repo_root{};
  std::string worktree_root{};
  std::string branch{};
  std::string base_branch{};
  std::vector<std::string> allowed_paths{};
  std::vector<std::string> forbidden_paths{};
  std::vector<std::string> write_scope{};
  std::vector<std::string> read_scope{};
  std::vector<std::string> lock_keys{};
  std::string risk_level{};
};

struct PRTaskBranchReservation {
  std::string branch{};
  std::string worktree_path{};
};

struct CreatedPRTaskWorktree {
  std::string repo_root{};
  store::WorkerPRTask task{};
};

// The forbidden paths of a task that names none, in order.
const std::vector<std::string>& DefaultWorkerPRTaskForbiddenPaths();

// git's ref-name rules (components not starting with "." or ending in
// ".lock", no "..", "@{", controls, space, ~^:?*[\, no empty component, not
// "@", no trailing "." or "/"), and no leading "-". Pure: no repository.
bool ValidPRTaskRefName(std::string_view ref);
// Errors for a client's values: "<field> is not a valid git ref: %q",
// "<field> must be an absolute, clean path: %q". Empty values pass (the
// callers' defaults apply).
base::Error ValidatePRTaskRefField(std::string_view field, std::string_view ref);
base::Error ValidatePRTaskPathField(std::string_view field, std::string_view path);

// A client's task id must be a plain identifier: 1 to 128 ASCII letters,
// digits, "-", "_" and ".", beginning with a letter or digit, without "..".
// Empty passes (the store makes one).
base::Error ValidatePRTaskID(std::string_view id);
// A worktree root may not lie inside the repository's checkout, inside any
// ".git" folder or inside the repository's git folder, symlinks resolved.
base::Error ValidatePRTaskWorktreeRoot(const base::Context& ctx, const std::string& repo_root,
                                       const std::string& worktree_root);

// The top folder of the repository holding dir (`git rev-parse --show-toplevel`).
base::Result<std::string> GitRoot(const std::string& dir);
// The first of: requested, $VELMAR_REPO_ROOT, the daemon's workspace and web
// folders (each skipped when empty), the current folder, that lies in a
// repository.
base::Result<std::string> ResolvePRTaskRepoRoot(const std::string& requested, const std::string& workspace,
                                                const std::string& static_dir);
// The main repository of a worktree; refused when that is bare.
base::Result<std::string> CommonRepoRootForWorktree(const base::Context& ctx, const std::string& worktree);

// Lower-case ASCII letters and digits, other runs as one "-", at most 48
// bytes, "task" when nothing is left.
std::string SlugPart(std::string_view text);
// The branch with "/", "\" and ":" as "-": its worktree folder's name.
std::string SlugForPath(std::string_view branch);
std::string DefaultPRTaskBranch(std::string_view agent_name, std::string_view agent_id, std::string_view title);
// Task branches live under this prefix; a requested name without it gets
// it in front.
inline constexpr std::string_view kPRTaskBranchPrefix = "velmar/";
std::string PRTaskBranchInNamespace(std::string_view requested);
// The one shape of a task branch: kPRTaskBranchPrefix, at least one more
// component, a valid ref name, and no component that git's short-name
// lookup could read as another namespace ("heads", "refs", "remotes",
// "tags", "HEAD") or as one of the remotes. The error names the branch.
base::Error ValidatePRTaskBranchShape(std::string_view branch, const std::vector<std::string>& remotes = {"origin"});
// The remotes of the repository (`git remote`), "origin" always among them.
std::vector<std::string> PRTaskRemoteNames(const base::Context& ctx, const std::string& repo_root);
// The base branch as a full ref: refs/remotes/origin/X for "origin/X";
// else refs/heads/B when it exists, else refs/remotes/origin/B when that
// exists; an error when neither does.
base::Result<std::string> PRTaskBaseFullRef(const base::Context& ctx, const std::string& dir,
                                            std::string_view base_branch);
// A task-shaped name (`git check-ref-format --branch` on it too) that no
// local branch and no origin branch carries.
bool ValidBranchName(const base::Context& ctx, const std::string& repo_root, const std::string& branch);
// base, base-2, base-3, base-4: the first free branch whose folder under
// worktree_root does not exist.
base::Result<PRTaskBranchReservation> ReservePRTaskBranchAndPath(const base::Context& ctx, const std::string& repo_root,
                                                                 const std::string& worktree_root,
                                                                 const std::string& branch_base);
base::Error ResetNewPRTaskWorktree(const base::Context& ctx, const std::string& worktree);

// Creates the branch, the worktree and the task record (status "created").
// A failure after the worktree was added removes it again; the branch stays.
// The caller announces the task and brings its linked agent task up to date.
base::Result<CreatedPRTaskWorktree> CreateWorkerPRTaskWorktree(const base::Context& ctx, const PRTaskServices& deps,
                                                               const WorkerPRTaskCreateRequest& request);

}  // namespace velmar::server::prtasks
