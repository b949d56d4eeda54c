/*
 * Takes a worker PR task from uncommitted changes in its worktree to a pull request, and later
 * removes what it left behind. Opening pushes the branch, creates the pull request with gh and
 * stores each status on the way; clean-up first asks GitHub whether the pull request has ended,
 * then removes the worktree, the local branch and the remote branch in that order. No state is
 * kept between calls: each step hands on the row the store returned, and callers must go on with
 * the returned task, not the one they passed in. Failures are either final, which marks the task
 * failed and releases its locks, or retryable, which stores a status from which the action can be
 * called again.
 */
#include "server/prtasks/pr_task_publish.h"

#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/utf8.h"
#include "server/prtasks/pr_task_command.h"
#include "server/prtasks/pr_task_events.h"
#include "server/prtasks/pr_task_gate.h"
#include "server/prtasks/pr_task_worktree.h"

namespace velmar::server::prtasks {

namespace {

using store::WorkerPRTaskStatus;

std::string PublishTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Changes ASCII letters and leaves all other bytes alone, so the result does not depend on the
// locale and UTF-8 text stays whole.
std::string PublishUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string PublishLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string PublishJoin(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool PublishStatusIs(const store::WorkerPRTask& task, WorkerPRTaskStatus status) {
  return store::ParseWorkerPRTaskStatus(task.status) == status;
}

std::string PublishStatusText(WorkerPRTaskStatus status) { return std::string(ToString(status)); }

// The workspace is taken from the services and not from the task. Callers add further fields, such
// as the error or the PR number, before they store the update.
store::WorkerPRTaskUpdateOptions PublishUpdate(const PRTaskServices& deps, const store::WorkerPRTask& task,
                                               WorkerPRTaskStatus status) {
  store::WorkerPRTaskUpdateOptions o;
  o.workspace_id = deps.CurrentWorkspaceID();
  o.id = task.id;
  o.status = PublishStatusText(status);
  return o;
}

// One status update and its events.
base::Result<store::WorkerPRTask> PublishMove(const base::Context& ctx, const PRTaskServices& deps,
                                              const store::WorkerPRTask& before,
                                              const store::WorkerPRTaskUpdateOptions& o) {
  // When the store refuses the update, the function returns here, so no event announces a status
  // that was not stored.
  store::WorkerPRTask after = VELMAR_TRY(deps.worker_pr_tasks->UpdateStatus(ctx, o));
  PublishWorkerPRTaskStatusEvents(deps, before, after);
  return after;
}

// Commands whose standard output is data (JSON, ref names).
PRTaskCommandOptions PublishData() {
  // Anything the command prints on standard error is kept out of the result, where a notice would
  // spoil the JSON or the ref name.
  PRTaskCommandOptions data;
  data.stdout_only = true;
  return data;
}

// Turns the result into an output and error pair. After a failure the output is empty and the
// error alone tells what happened.
PRTaskCheckStep PublishGit(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  base::Result<std::string> ran = RunPRTaskCommand(ctx, dir, "git", args);
  return {ran.value_or(std::string()), ran.ok() ? base::Error() : ran.error()};
}

// A blank base counts as "main". A prefix such as "origin/" is kept here; clean-up strips it
// before it compares branches.
std::string PublishBaseBranch(const store::WorkerPRTask& task) {
  const std::string base = PublishTrim(task.base_branch);
  return base.empty() ? "main" : base;
}

// "cleaned" is not counted as terminal, so callers that must stop on it test for it separately.
bool PublishTerminal(const store::WorkerPRTask& task) {
  const auto s = store::ParseWorkerPRTaskStatus(task.status);
  return s == WorkerPRTaskStatus::kClosed || s == WorkerPRTaskStatus::kFailed || s == WorkerPRTaskStatus::kMerged ||
         s == WorkerPRTaskStatus::kCancelled;
}

// The linked worktrees git knows of in repo_root (the main one left out).
std::vector<std::string> PublishLinkedWorktrees(const base::Context& ctx, const std::string& repo_root) {
  // An empty list also stands for a failed git call. Clean-up then finds no match for its folder
  // and refuses to remove it.
  std::vector<std::string> out;
  PRTaskCheckStep list = PublishGit(ctx, repo_root, {"worktree", "list", "--porcelain"});
  if (list.error) return out;
  // git lists the main worktree first, so the first "worktree " line is passed over.
  bool first = true;
  for (const std::string& line : SplitLines(list.output)) {
    if (line.rfind("worktree ", 0) != 0) continue;
    if (first) {
      first = false;  // the main worktree
      continue;
    }
    // 9 is the length of "worktree ". The path is normalised as clean-up normalises its own, since
    // the two are compared as plain text.
    out.push_back(std::filesystem::path(line.substr(9)).lexically_normal().string());
  }
  return out;
}

// The full ref the main checkout is on ("" when detached or unknown).
std::string PublishCurrentBranchRef(const base::Context& ctx, const std::string& repo_root) {
  base::Result<std::string> head =
      RunPRTaskCommand(ctx, repo_root, "git", {"symbolic-ref", "--quiet", "HEAD"}, PublishData());
  return head.ok() ? PublishTrim(*head) : std::string();
}

// The full ref of a task branch, for every push, delete and comparison, so
// that no name can stand for another ref.
std::string PublishBranchRef(std::string_view branch) { return "refs/heads/" + std::string(branch); }

// The locks of a terminal task whose clean-up stopped.
store::WorkerPRTask ReleaseStoppedCleanupLocks(const PRTaskServices& deps, std::string_view reason,
                                               const store::WorkerPRTask& task) {
  // A background context is used so that a cancelled request cannot keep the locks held. If
  // nothing was released, the caller gets its own task back.
  ReleasedTaskLocks released = ReleaseWorkerPRTaskLocks(base::Context::Background(), deps, reason, task);
  return released.released ? released.task : task;
}

}  // namespace

// The environment variable wins when it holds more than blanks; unset or blank gives the built-in
// address.
std::string PRTaskCommitterEmail() {
  if (const char* env = std::getenv("VELMAR_COMMITTER_EMAIL"); env != nullptr && !base::TrimSpace(env).empty()) {
    return PublishTrim(env);
  }
  return std::string(kPRTaskDefaultCommitterEmail);
}

// Stages the given files, checks that something was staged and commits it under the control path's
// identity. The task's row is not touched; the caller gets the joined git output and the error, if
// there is one. Generated paths are filtered out first, and a list with nothing else in it is an
// error.
PRTaskCheckStep AutoCommitWorkerPRTaskChanges(const base::Context& ctx, const std::vector<std::string>& changed,
                                              const store::WorkerPRTask& task) {
  const std::string& wt = task.worktree_path;
  if (!IsDir(wt)) return {"", base::Error::New("task worktree_path is not available")};
  const std::vector<std::string> files = FilterGeneratedPRTaskPaths(changed);
  if (files.empty()) return {"", base::Error::New("no changed files available for auto-commit")};
  // The "--" ends the options, so a file name that begins with a dash is taken as a path.
  std::vector<std::string> add = {"add", "--"};
  add.insert(add.end(), files.begin(), files.end());
  PRTaskCheckStep added = PublishGit(ctx, wt, add);
  if (added.error) return added;
  // With -z git separates names by NUL and does not quote unusual ones. The NULs become newlines
  // below for SplitLines: "a.txt\0b.txt\0" turns into two lines.
  base::Result<std::string> staged_ran =
      RunPRTaskCommand(ctx, wt, "git", {"diff", "--cached", "--name-only", "-z"}, PublishData());
  std::string staged_list = staged_ran.value_or(std::string());
  for (char& c : staged_list) {
    if (c == '\0') c = '\n';
  }
  PRTaskCheckStep staged = {staged_list, staged_ran.ok() ? base::Error() : staged_ran.error()};
  std::vector<std::string> outputs = {added.output, staged.output};
  if (staged.error) return {PublishTrim(PublishJoin(outputs, "\n")), staged.error};
  // Adding files that do not differ from HEAD succeeds but stages nothing. This stops before git
  // commit would fail on an empty commit.
  if (SplitLines(staged.output).empty()) {
    return {PublishTrim(PublishJoin(outputs, "\n")), base::Error::New("auto-commit found no staged changes")};
  }
  // git refuses a commit with an empty message, so a blank title gets a fixed subject.
  std::string subject = PublishTrim(task.title);
  if (subject.empty()) subject = "Worker PR task auto-commit";
  std::string body =
      "Committed by Velmar control path after the worker left allowed changes uncommitted.\n\nChanged files:\n";
  for (const std::string& f : files) body += "- " + f + "\n";
  body = PublishTrim(body);
  // The -c options set the name and address for this one command and leave the repository's
  // configuration as it is.
  PRTaskCheckStep commit = PublishGit(ctx, wt,
                                      {"-c", "user.name=" + std::string(kPRTaskCommitterName), "-c",
                                       "user.email=" + PRTaskCommitterEmail(), "commit", "-m", subject, "-m", body});
  outputs.push_back(commit.output);
  std::string output = PublishTrim(PublishJoin(outputs, "\n"));
  if (commit.error) return {output, commit.error};
  // The commit already exists at this point, so a failed hash lookup just leaves the "commit:"
  // line out of the output.
  PRTaskCheckStep hash = PublishGit(ctx, wt, {"rev-parse", "--short", "HEAD"});
  if (!hash.error && !PublishTrim(hash.output).empty()) output += "\ncommit: " + PublishTrim(hash.output);
  return {output, {}};
}

// Final failure: the status is stored first, then the locks are released, then the events go out
// with the row as it is after the release. If the store refuses the change, the caller's task
// comes back with its locks still held and nothing announced.
store::WorkerPRTask MarkWorkerPRTaskActionFailed(const base::Context& ctx, const PRTaskServices& deps,
                                                 std::string_view kind, std::string_view message,
                                                 const store::WorkerPRTask& task) {
  if (!deps.worker_pr_tasks) return task;
  store::WorkerPRTaskUpdateOptions o = PublishUpdate(deps, task, WorkerPRTaskStatus::kFailed);
  o.error_kind = std::string(kind);
  o.error = FirstLine(message);
  base::Result<store::WorkerPRTask> failed = deps.worker_pr_tasks->UpdateStatus(ctx, o);
  if (!failed.ok()) return task;
  store::WorkerPRTask out = *failed;
  ReleasedTaskLocks released = ReleaseWorkerPRTaskLocks(base::Context::Background(), deps, kind, out);
  if (released.released) out = released.task;
  PublishWorkerPRTaskStatusEvents(deps, task, out);
  return out;
}

// Stores the error together with a status chosen by the caller, so the action can be tried again;
// a failed push, for example, keeps "ready_to_push". Unlike the final failure it releases no
// locks. It sends its own event in place of the status events and then syncs the linked agent task
// itself.
store::WorkerPRTask MarkWorkerPRTaskRetryableActionFailed(const base::Context& ctx, const PRTaskServices& deps,
                                                          std::string_view status, std::string_view kind,
                                                          std::string_view message, const store::WorkerPRTask& task) {
  if (!deps.worker_pr_tasks) return task;
  store::WorkerPRTaskUpdateOptions o;
  o.workspace_id = deps.CurrentWorkspaceID();
  o.id = task.id;
  o.status = std::string(status);
  o.error_kind = std::string(kind);
  o.error = FirstLine(message);
  base::Result<store::WorkerPRTask> kept = deps.worker_pr_tasks->UpdateStatus(ctx, o);
  if (!kept.ok()) return task;
  PublishWorkerPRTaskEvent(deps, "worker_pr_task.retryable_failure",
                           {PRTaskEventText("error_kind", kind), PRTaskEventText("status", status)}, *kept);
  SyncLinkedPRAgentTaskForPRTask(ctx, deps, *kept);
  return *kept;
}

// Used when the caller gives no body. A blank summary is replaced by the title, and the file list
// is left out when no changed files are recorded.
std::string DefaultWorkerPRTaskPRBody(const store::WorkerPRTask& task) {
  std::string out = "## Summary\n";
  const std::string summary = PublishTrim(task.summary);
  out += summary.empty() ? "- Worker PR task: " + task.title + "\n" : "- " + summary + "\n";
  out += "\n## Safety\n- Created from an isolated worktree.\n- Main checkout was not edited.\n";
  if (!task.changed_files.empty()) {
    out += "- Changed files:\n";
    for (const std::string& f : task.changed_files) out += "  - `" + f + "`\n";
  }
  out += "\n## Checks\n";
  // Just the first line of the check output goes into the body: status "passed" with output
  // "ok\ndetails" gives "- passed: ok".
  if (!base::TrimSpace(task.last_check_status).empty()) {
    out += "- " + task.last_check_status;
    if (!base::TrimSpace(task.last_check_output).empty()) out += ": " + FirstLine(task.last_check_output);
    out += "\n";
  } else {
    out += "- Checks were recorded before opening this PR.\n";
  }
  return out;
}

// Asks gh for the pull request of the branch, since the number and URL to be stored are read from
// its JSON. A result without a positive number and a non-blank URL is an error that carries the
// raw output.
base::Result<PRTaskPullRequest> ViewWorkerPRTaskPR(const base::Context& ctx, const std::string& worktree,
                                                   const std::string& branch) {
  const std::string output =
      VELMAR_TRY(RunPRTaskCommand(ctx, worktree, "gh", {"pr", "view", branch, "--json", "number,url"}, PublishData()));
  base::Result<base::Json> parsed = base::ParseJson(output);
  if (!parsed.ok() || !parsed->is_object()) {
    const std::string why = parsed.ok() ? "not a JSON object" : parsed.error().Message();
    return base::Error::New("parse gh pr view: " + why + ": " + output);
  }
  PRTaskPullRequest pr;
  const base::Json& j = *parsed;
  if (j.contains("number") && j["number"].is_number_integer()) pr.number = j["number"].get<int64_t>();
  if (j.contains("url") && j["url"].is_string()) pr.url = j["url"].get<std::string>();
  if (pr.number <= 0 || base::TrimSpace(pr.url).empty()) {
    return base::Error::New("gh pr view returned incomplete result: " + output);
  }
  return pr;
}

// Moves the task from "ready_to_push" through "pushed" and "pr_opened" to "review_requested". A
// task already at "pushed" skips the push, which is how a call continues after gh failed. The
// unmet preconditions at the top return the task unchanged; later errors return the last row that
// was stored.
PRTaskActionOutcome OpenWorkerPRTaskPR(const base::Context& ctx, const PRTaskServices& deps, std::string_view title,
                                       std::string_view body, bool draft, const store::WorkerPRTask& task) {
  if (!deps.worker_pr_tasks) return {task, base::Error::New("worker PR task store unavailable")};
  if (!PublishStatusIs(task, WorkerPRTaskStatus::kReadyToPush) && !PublishStatusIs(task, WorkerPRTaskStatus::kPushed)) {
    return {task, base::Error::New("task must be ready_to_push or pushed before opening PR, got " + task.status)};
  }
  if (!IsDir(task.worktree_path)) return {task, base::Error::New("task worktree_path is not available")};
  if (PublishTrim(task.branch).empty()) return {task, base::Error::New("task branch is required")};
  const std::string& wt = task.worktree_path;
  // Uncommitted changes would be missing from the pushed branch, so they end the attempt as a
  // final failure and not a retryable one.
  PRTaskCheckStep clean = EnsureWorkerPRTaskWorktreeClean(ctx, wt);
  if (clean.error) {
    return {MarkWorkerPRTaskActionFailed(ctx, deps, "uncommitted_changes", clean.error.Message(), task), clean.error};
  }
  store::WorkerPRTask current = task;
  // Checked before the name is used in a push or handed to gh, and for a task at "pushed" as well.
  if (base::Error shape = ValidatePRTaskBranchShape(PublishTrim(task.branch))) {
    return {MarkWorkerPRTaskActionFailed(ctx, deps, "git_push", shape.Message(), task), shape};
  }
  if (PublishStatusIs(task, WorkerPRTaskStatus::kReadyToPush)) {
    // Both sides of the refspec are spelled in full: branch "x" gives "refs/heads/x:refs/heads/x",
    // so a tag with the same name cannot be meant on either side.
    const std::string ref = PublishBranchRef(PublishTrim(task.branch));
    base::Result<std::string> pushed =
        RunPRTaskExternalCommand(ctx, wt, "git", {"push", "-u", "origin", "--end-of-options", ref + ":" + ref});
    if (!pushed.ok()) {
      const std::string ready = PublishStatusText(WorkerPRTaskStatus::kReadyToPush);
      return {MarkWorkerPRTaskRetryableActionFailed(ctx, deps, ready, "git_push", pushed.error().Message(), task),
              pushed.error()};
    }
    // If the push worked but this update fails, the stored status is still "ready_to_push". The
    // next call pushes again, which changes nothing when origin already has the commits.
    base::Result<store::WorkerPRTask> moved =
        PublishMove(ctx, deps, current, PublishUpdate(deps, current, WorkerPRTaskStatus::kPushed));
    if (!moved.ok()) return {current, moved.error()};
    current = *moved;
  }
  std::string use_title = PublishTrim(title);
  if (use_title.empty()) use_title = current.title;
  std::string use_body = PublishTrim(body);
  if (use_body.empty()) use_body = DefaultWorkerPRTaskPRBody(current);
  std::vector<std::string> create = {"pr",      "create",  "--base", PublishBaseBranch(current), "--head",
                                     current.branch, "--title", use_title, "--body", use_body};
  if (draft) create.push_back("--draft");
  // Both gh failures below store this status, so the next call does not repeat the push.
  const std::string pushed_status = PublishStatusText(WorkerPRTaskStatus::kPushed);
  base::Result<std::string> created = RunPRTaskExternalCommand(ctx, wt, "gh", create);
  if (!created.ok()) {
    return {MarkWorkerPRTaskRetryableActionFailed(ctx, deps, pushed_status, "gh_pr_create", created.error().Message(),
                                                  current),
            created.error()};
  }
  base::Result<PRTaskPullRequest> pr = ViewWorkerPRTaskPR(ctx, wt, current.branch);
  if (!pr.ok()) {
    return {MarkWorkerPRTaskRetryableActionFailed(ctx, deps, pushed_status, "gh_pr_view", pr.error().Message(),
                                                  current),
            pr.error()};
  }
  // Number and URL are stored in the same update as the status, so a task that this call brings to
  // "pr_opened" has them from the start.
  store::WorkerPRTaskUpdateOptions opened = PublishUpdate(deps, current, WorkerPRTaskStatus::kPROpened);
  opened.pr_number = pr->number;
  opened.pr_url = pr->url;
  base::Result<store::WorkerPRTask> at_opened = PublishMove(ctx, deps, current, opened);
  if (!at_opened.ok()) return {current, at_opened.error()};
  current = *at_opened;
  // A second update, so that "pr_opened" is stored and announced on its own. If it fails, the
  // returned task stays at "pr_opened".
  base::Result<store::WorkerPRTask> at_review =
      PublishMove(ctx, deps, current, PublishUpdate(deps, current, WorkerPRTaskStatus::kReviewRequested));
  if (!at_review.ok()) return {current, at_review.error()};
  return {*at_review, {}};
}

// Brings a pull request that was merged or closed on GitHub into the task's status. Ended tasks,
// tasks without a branch and pull requests in other states come back unchanged; a failed gh call
// or unreadable JSON is an error.
base::Result<store::WorkerPRTask> SyncWorkerPRTaskTerminalPRState(const base::Context& ctx, const PRTaskServices& deps,
                                                                  const store::WorkerPRTask& task) {
  if (PublishTerminal(task) || PublishStatusIs(task, WorkerPRTaskStatus::kCleaned) ||
      PublishTrim(task.branch).empty()) {
    return task;
  }
  std::string dir;
  // gh needs a folder to tell which repository is meant. The worktree is preferred and the
  // repository root serves once it is gone; if neither is found, the recorded path is tried, and a
  // blank one ends the lookup without an error.
  if (IsDir(task.worktree_path)) {
    dir = task.worktree_path;
  } else if (base::Result<std::string> root = ResolvePRTaskRepoRoot("", deps.workspace, deps.static_dir); root.ok()) {
    dir = *root;
  } else {
    dir = task.worktree_path;
  }
  if (dir.empty()) return task;
  const std::string output =
      VELMAR_TRY(RunPRTaskCommand(ctx, dir, "gh", {"pr", "view", task.branch, "--json", "state,mergeCommit"},
                                  PublishData()));
  base::Result<base::Json> parsed = base::ParseJson(output);
  if (!parsed.ok() || !parsed->is_object()) {
    const std::string why = parsed.ok() ? "not a JSON object" : parsed.error().Message();
    return base::Error::New("parse gh pr state: " + why + ": " + output);
  }
  const base::Json& j = *parsed;
  const std::string state = PublishUpper(PublishTrim(j.contains("state") && j["state"].is_string()
                                                         ? j["state"].get<std::string>()
                                                         : std::string()));
  std::string oid;
  // GitHub gives null here for a pull request that has not been merged, so the type is checked
  // before the id is read. Without an id an empty string is stored.
  if (j.contains("mergeCommit") && j["mergeCommit"].is_object() && j["mergeCommit"].contains("oid") &&
      j["mergeCommit"]["oid"].is_string()) {
    oid = j["mergeCommit"]["oid"].get<std::string>();
  }
  if (state != "MERGED" && state != "CLOSED") return task;
  store::WorkerPRTaskUpdateOptions o =
      PublishUpdate(deps, task, state == "MERGED" ? WorkerPRTaskStatus::kMerged : WorkerPRTaskStatus::kClosed);
  o.merge_commit = oid;
  return PublishMove(ctx, deps, task, o);
}

// Recognises by its text the git error for a branch that origin no longer has, so clean-up can
// count the delete as done. Case is ignored; "error: unable to delete 'x': remote ref does not
// exist" matches.
bool IsMissingRemoteBranchError(const base::Error& err) {
  if (!err) return false;
  const std::string text = PublishLower(err.Message());
  return text.find("remote ref does not exist") != std::string::npos ||
         text.find("couldn't find remote ref") != std::string::npos;
}

// Checks everything that could forbid the deletion, then removes the worktree before the branch,
// because git refuses to delete a branch that a worktree has checked out. Pieces already gone
// count as done, so a clean-up that stopped halfway can be called again. A task already cleaned
// returns at once.
PRTaskActionOutcome CleanupWorkerPRTask(const base::Context& ctx, const PRTaskServices& deps,
                                        std::optional<bool> delete_remote_branch, bool force,
                                        const store::WorkerPRTask& task) {
  if (!deps.worker_pr_tasks) return {task, base::Error::New("worker PR task store unavailable")};
  if (PublishStatusIs(task, WorkerPRTaskStatus::kCleaned)) return {task, {}};
  // A failed lookup is ignored and the stored status decides, so clean-up of an ended task does
  // not depend on GitHub being reachable.
  store::WorkerPRTask current = SyncWorkerPRTaskTerminalPRState(ctx, deps, task).value_or(task);
  if (!PublishTerminal(current)) {
    if (!force) return {current, base::Error::New("task must be terminal before cleanup, got " + current.status)};
    const auto s = store::ParseWorkerPRTaskStatus(current.status);
    // A forced clean-up must first give the task an end status: one in review becomes failed,
    // another open one, such as "running", becomes cancelled.
    const bool in_review = s == WorkerPRTaskStatus::kPROpened || s == WorkerPRTaskStatus::kReviewRequested ||
                           s == WorkerPRTaskStatus::kRevisionRequested;
    store::WorkerPRTaskUpdateOptions o =
        PublishUpdate(deps, current, in_review ? WorkerPRTaskStatus::kFailed : WorkerPRTaskStatus::kCancelled);
    o.error_kind = "cleanup_forced";
    o.error = "cleanup_pr_task called with force=true before terminal status";
    base::Result<store::WorkerPRTask> moved = PublishMove(ctx, deps, current, o);
    if (!moved.ok()) return {current, moved.error()};
    current = *moved;
  }
  const bool delete_remote = delete_remote_branch.value_or(true);
  // The configured root is the fallback; the repository the worktree itself belongs to replaces it
  // when it can be found. With no root at all the branch steps are skipped, and an existing
  // worktree folder is refused as not linked.
  std::string repo_root = ResolvePRTaskRepoRoot("", deps.workspace, deps.static_dir).value_or(std::string());
  if (!PublishTrim(current.worktree_path).empty()) {
    if (base::Result<std::string> common = CommonRepoRootForWorktree(ctx, current.worktree_path); common.ok()) {
      repo_root = *common;
    }
  }
  // A failed step marks the task failed, which releases its locks; a task
  // already cancelled, merged or closed cannot become failed, and its locks
  // are released here instead, since nobody works on it any more.
  auto fail = [&](std::string_view kind, const base::Error& err) -> PRTaskActionOutcome {
    // A task that already stands at failed takes the second path, so the newest error kind and
    // message are stored.
    if (PublishTerminal(current) && !PublishStatusIs(current, WorkerPRTaskStatus::kFailed)) {
      return {ReleaseStoppedCleanupLocks(deps, kind, current), err};
    }
    return {MarkWorkerPRTaskActionFailed(ctx, deps, kind, err.Message(), current), err};
  };
  // Before anything is removed: the branch must be the task's own, of the
  // task shape, and never the base branch or the one the main checkout is
  // on, compared as full refs.
  const std::string branch = PublishTrim(current.branch);
  const std::string branch_ref = PublishBranchRef(branch);
  if (!branch.empty() && !repo_root.empty()) {
    std::string base = PublishBaseBranch(current);
    // 7 is the length of "origin/". A base of "origin/main" becomes "main" and then
    // "refs/heads/main"; one already given as a full ref is used as it stands.
    if (base.rfind("origin/", 0) == 0) base = base.substr(7);
    const std::string base_ref = base.rfind("refs/", 0) == 0 ? base : PublishBranchRef(base);
    // A detached HEAD gives an empty string, which cannot equal branch_ref because that begins
    // with "refs/heads/".
    const std::string checked_out = PublishCurrentBranchRef(ctx, repo_root);
    const bool protected_branch = branch_ref == base_ref || branch_ref == checked_out;
    const base::Error shape = ValidatePRTaskBranchShape(branch, PRTaskRemoteNames(ctx, repo_root));
    if (protected_branch || shape) {
      const base::Error err = base::Error::New(
          "refusing to delete branch " + branch + ": " +
          (shape ? shape.Message() : std::string("it is the base branch or the checked-out branch")));
      return fail("branch_delete", err);
    }
  }
  // One line for each step done or found already done; joined together they become the stored
  // check output.
  std::vector<std::string> actions;
  if (!PublishTrim(current.worktree_path).empty()) {
    const std::string wt = std::filesystem::path(current.worktree_path).lexically_normal().string();
    if (IsDir(wt)) {
      if (!force) {
        PRTaskCheckStep clean = EnsureWorkerPRTaskWorktreeClean(ctx, wt);
        if (clean.error) {
          // Uncommitted work stops the clean-up without changing the status, so it can be called
          // again after a commit or with force. The locks of a merged, closed or cancelled task
          // are released here; a failed one is returned as it is.
          const bool held = !PublishStatusIs(current, WorkerPRTaskStatus::kFailed);
          return {held ? ReleaseStoppedCleanupLocks(deps, "cleanup_blocked", current) : current, clean.error};
        }
      }
      // Only a folder git lists as one of this repository's linked worktrees
      // is removed: never the main checkout or an unrelated folder.
      const std::vector<std::string> linked =
          repo_root.empty() ? std::vector<std::string>{} : PublishLinkedWorktrees(ctx, repo_root);
      if (std::find(linked.begin(), linked.end(), wt) == linked.end()) {
        const base::Error err = base::Error::New("worktree_path " + wt + " is not a linked worktree of " +
                                                 (repo_root.empty() ? std::string("the repository") : repo_root));
        return fail("worktree_remove", err);
      }
      // Run from the repository root, not from the folder being removed. Without --force git
      // refuses a worktree with modified or untracked files, which is what a forced clean-up may
      // find.
      PRTaskCheckStep removed =
          PublishGit(ctx, repo_root, {"worktree", "remove", "--force", "--end-of-options", wt});
      if (removed.error) {
        return fail("worktree_remove", removed.error);
      }
      actions.push_back("removed worktree " + wt);
    } else {
      actions.push_back("worktree already absent");
      // git still counts the vanished folder as the branch's worktree and
      // would refuse to delete the branch.
      if (!repo_root.empty()) (void)PublishGit(ctx, repo_root, {"worktree", "prune"});
    }
  }
  if (!branch.empty() && !repo_root.empty()) {
    if (PublishGit(ctx, repo_root, {"rev-parse", "--verify", "--quiet", "--end-of-options", branch_ref}).error) {
      actions.push_back("local branch already absent");
    } else {
      // -D deletes the branch even when its commits are not merged. This command takes the short
      // name: a full ref would be looked up below refs/heads/ once more and not be found.
      PRTaskCheckStep deleted = PublishGit(ctx, repo_root, {"branch", "-D", "--end-of-options", branch});
      if (deleted.error) {
        return fail("branch_delete", deleted.error);
      }
      actions.push_back("deleted local branch " + branch);
    }
    if (delete_remote) {
      PRTaskCheckStep remote =
          PublishGit(ctx, repo_root, {"push", "origin", "--delete", "--end-of-options", branch_ref});
      // By its full ref git sends the delete even for a ref origin lacks;
      // the remote then only warns.
      if (!remote.error && PublishLower(remote.output).find("deleting a non-existent ref") != std::string::npos) {
        actions.push_back("remote branch already absent");
      } else if (!remote.error) {
        actions.push_back("deleted remote branch " + branch);
      } else if (IsMissingRemoteBranchError(remote.error)) {
        actions.push_back("remote branch already absent");
      } else {
        return fail("remote_branch_delete", remote.error);
      }
    }
  }
  // Reached when the task has no worktree path and there was no branch or no repository root to
  // work on.
  if (actions.empty()) actions.push_back("nothing to clean");
  store::WorkerPRTaskUpdateOptions o = PublishUpdate(deps, current, WorkerPRTaskStatus::kCleaned);
  // A check status already recorded is kept, and a blank one becomes "passed"; the check output is
  // replaced by the list of steps in either case.
  o.last_check_status = PublishTrim(current.last_check_status).empty() ? "passed" : current.last_check_status;
  o.last_check_output = PublishJoin(actions, "\n");
  // PublishMove is not used, because the locks are to be released between the update and the
  // events. If the update fails, the removals have already happened; a later call finds the pieces
  // absent and has just the status left to store.
  base::Result<store::WorkerPRTask> cleaned = deps.worker_pr_tasks->UpdateStatus(ctx, o);
  if (!cleaned.ok()) return {current, cleaned.error()};
  store::WorkerPRTask out = *cleaned;
  ReleasedTaskLocks released = ReleaseWorkerPRTaskLocks(base::Context::Background(), deps, "cleaned", out);
  if (released.released) out = released.task;
  PublishWorkerPRTaskStatusEvents(deps, current, out);
  return {out, {}};
}

}  // namespace velmar::server::prtasks
