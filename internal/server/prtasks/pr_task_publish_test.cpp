/*
 * Runs the publishing and clean-up steps against a git repository with a bare origin, while `gh`
 * is a fake steered through environment variables. ReadyTask puts a committed change on the task
 * branch and moves the stored task to ready_to_push. The tests then look at the returned task, the
 * stored row, the origin's branches, the recorded `gh` runs and the bus events. Events and `gh`
 * runs pile up over a test, so one that compares events drains the subscription before the action
 * it watches. The route test at the end drives the same steps over HTTP.
 */
#include "server/prtasks/pr_task_publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "clirunner/fake_cli_test_support.h"
#include "server/prtasks/pr_task_repo_test_fixture.h"

namespace velmar::server::prtasks {
namespace {

TEST(PRTaskPublishTexts, MissingRemoteBranchAndDefaultBody) {
  // The third text also says "not found" but speaks of the repository: matching on those words
  // alone would take an unreachable repository for a branch that is already gone.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"git push origin --delete x: exit status 1: error: unable to delete 'x': remote ref does not exist", true},
      {"fatal: couldn't find remote ref x", true},
      {"remote: Repository not found.\nfatal: repository 'https://example.invalid/a.git/' not found", false},
      {"error: unable to access: Could not resolve host", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMissingRemoteBranchError(base::Error::New(c.text)), c.want) << c.text;
  // An error object that holds no error must not count as a missing branch either.
  EXPECT_FALSE(IsMissingRemoteBranchError(base::Error()));

  store::WorkerPRTask task;
  task.title = "Fix docs";
  task.changed_files = {"docs/a.md", "README.md"};
  task.last_check_status = "passed";
  // The leading newline shows that the body quotes the first line with text in it: "all good" is
  // used and "more" is dropped.
  task.last_check_output = "\nall good\nmore";
  EXPECT_EQ(DefaultWorkerPRTaskPRBody(task),
            "## Summary\n- Worker PR task: Fix docs\n\n## Safety\n- Created from an isolated worktree.\n"
            "- Main checkout was not edited.\n- Changed files:\n  - `docs/a.md`\n  - `README.md`\n\n## Checks\n"
            "- passed: all good\n");
  // A summary takes the place of the whole "Worker PR task: <title>" text and is trimmed first.
  // With no changed files the "Changed files" heading goes too. The check output is still set
  // here, yet an empty check status alone brings in the fallback sentence.
  task.summary = "  Tidy the docs ";
  task.changed_files.clear();
  task.last_check_status.clear();
  EXPECT_EQ(DefaultWorkerPRTaskPRBody(task),
            "## Summary\n- Tidy the docs\n\n## Safety\n- Created from an isolated worktree.\n"
            "- Main checkout was not edited.\n\n## Checks\n- Checks were recorded before opening this PR.\n");
}

// Adds the fake `gh` and an event subscription to the repository fixture. Its helpers read state
// from outside the code under test: the bus, the fake's run log and the bare origin.
class PRTaskPublishTest : public testing::PRTaskRepoFixture {
 public:
  void SetUp() override {
    PRTaskRepoFixture::SetUp();
    // The base SetUp has to run first, since it sets up the stores and the repository. Subscribing
    // before a test makes its task means that no event of the test is missed.
    events_ = door_.deps().bus->Subscribe(512);
    ::setenv("FAKE_GH_COUNT", fakes_.dir().Join("gh.count").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a failure count or a merged state left
    // behind would steer the next test. Names that a test never set are unset as well, which does
    // nothing.
    for (const char* name : {"FAKE_GH_COUNT", "FAKE_GH_CREATE_FAILURES", "FAKE_GH_STATE", "VELMAR_COMMITTER_EMAIL"}) {
      ::unsetenv(name);
    }
  }
  // A committed change on the task branch and the task at ready_to_push.
  store::WorkerPRTask ReadyTask() {
    WriteFile(worktree_, "docs/a.md", "x\n");
    CommitAll("Fix the docs");
    store::WorkerPRTask task = NewTask("running");
    // No check step runs in this fixture, so the results it would record are written by hand. The
    // default pull-request body is built from the changed files and the check result, so both need
    // values.
    store::WorkerPRTaskUpdateOptions o;
    o.workspace_id = door_.deps().CurrentWorkspaceID();
    o.id = task.id;
    o.status = "ready_to_push";
    o.changed_files = std::vector<std::string>{"docs/a.md"};
    o.last_check_status = "passed";
    o.last_check_output = "git diff --check passed";
    return door_.deps().worker_pr_tasks->UpdateStatus(base::Context::Background(), o).value();
  }
  // Empties the subscription and returns the types in order of arrival. A second call gives only
  // what came in between, which is why some tests call it just to discard earlier events.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    while (auto e = events_->TryReceive()) out.push_back(e->type);
    return out;
  }
  // The fake's log covers the whole test and may hold other programs, so only `gh` is kept.
  // Indexes count from the first `gh` run of the test, not from the latest action.
  std::vector<clirunner::testing::FakeRun> GhRuns() {
    std::vector<clirunner::testing::FakeRun> out;
    for (auto& r : fakes_.Runs()) {
      if (r.program == "gh") out.push_back(r);
    }
    return out;
  }
  // Asks the bare origin itself rather than the remote-tracking refs of the working repository,
  // which can be stale. With --verify --quiet a missing ref gives a failing exit, which reads as
  // false.
  bool RemoteHasBranch(const std::string& branch) {
    return RunPRTaskCommand(base::Context::Background(), origin_, "git",
                            {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch})
        .ok();
  }

  clirunner::testing::FakeCLIEnvironment fakes_;
  std::shared_ptr<events::Subscription> events_;
};

TEST_F(PRTaskPublishTest, OpensPullRequestThroughAllSteps) {
  const store::WorkerPRTask task = ReadyTask();
  // Discards the events of the set-up, so the list read at the end holds only what opening the
  // pull request published.
  EventTypes();
  PRTaskActionOutcome out =
      OpenWorkerPRTaskPR(base::Context::Background(), PRTaskServicesOf(door_.deps()), "", "", true, task);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.task.status, "review_requested");
  EXPECT_EQ(out.task.pr_number, 7);
  EXPECT_EQ(out.task.pr_url, "https://github.com/acme/app/pull/7");
  EXPECT_TRUE(RemoteHasBranch(kBranch));
  const std::vector<clirunner::testing::FakeRun> gh = GhRuns();
  ASSERT_EQ(gh.size(), 2u);
  // The blank title and body passed above were replaced by the task's title and the default body.
  // The expected body is built from the task as it was before the call, and --draft comes last
  // because draft was true.
  EXPECT_EQ(gh[0].args, (std::vector<std::string>{"pr", "create", "--base", "main", "--head", kBranch, "--title",
                                                  "Fix the docs", "--body", DefaultWorkerPRTaskPRBody(task),
                                                  "--draft"}));
  EXPECT_EQ(gh[1].args, (std::vector<std::string>{"pr", "view", kBranch, "--json", "number,url"}));
  const std::vector<std::string> events = EventTypes();
  // Only presence is checked, so further events in between do not break the test.
  for (const char* want : {"worker_pr_task.pr_opened", "worker_pr_task.review_requested"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), want), events.end()) << want;
  }
}

// A creation that keeps failing on the network leaves the task pushed; the
// next call only creates the pull request.
TEST_F(PRTaskPublishTest, RetryResumesAfterPush) {
  const store::WorkerPRTask task = ReadyTask();
  ::setenv("FAKE_GH_CREATE_FAILURES", "3", 1);
  // Three failures use up every attempt of one call, so this call ends in the network error and
  // the next one meets a working `gh`.
  PRTaskActionOutcome first =
      OpenWorkerPRTaskPR(base::Context::Background(), PRTaskServicesOf(door_.deps()), "T", "B", false, task);
  ASSERT_TRUE(first.error);
  EXPECT_NE(first.error.Message().find("could not resolve host"), std::string::npos);
  // Read from the store rather than from the returned task, because a later retry depends on what
  // was recorded.
  store::WorkerPRTask stored = Reload(task);
  EXPECT_EQ(stored.status, "pushed");
  EXPECT_EQ(stored.error_kind, "gh_pr_create");
  const std::vector<std::string> events = EventTypes();
  EXPECT_NE(std::find(events.begin(), events.end(), "worker_pr_task.retryable_failure"), events.end());
  // All three runs are creation attempts; the view that follows a successful creation was never
  // reached.
  EXPECT_EQ(GhRuns().size(), 3u);
  // The remote branch moves on: a second push would be refused as
  // non-fast-forward, so success shows the push was skipped.
  Git(repo_, {"push", "-q", "-f", "origin", "main:" + std::string(kBranch)});
  // The stored task is passed on, so its status "pushed" is what makes the call skip the push.
  PRTaskActionOutcome second =
      OpenWorkerPRTaskPR(base::Context::Background(), PRTaskServicesOf(door_.deps()), "T", "B", false, stored);
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_EQ(second.task.status, "review_requested");
  EXPECT_EQ(GhRuns().back().args, (std::vector<std::string>{"pr", "view", kBranch, "--json", "number,url"}));
  // Runs 0 to 2 are the failed creations of the first call, run 3 is the creation that succeeds
  // and run 4 the view. With a draft the last argument would be "--draft" instead of the body.
  EXPECT_EQ(GhRuns()[3].args.back(), "B");  // no --draft
}

// A push that keeps failing on the network: tried three times, the task
// stays ready_to_push with kind git_push; the next call pushes again.
TEST_F(PRTaskPublishTest, PushNetworkFailureIsRetryable) {
  const store::WorkerPRTask task = ReadyTask();
  // Names under .invalid never resolve, so git itself produces the network error. Linked worktrees
  // share the repository's configuration, so this changes origin for the main checkout too until
  // it is set back below.
  Git(worktree_, {"remote", "set-url", "origin", "https://git.example.invalid/app.git"});
  PRTaskActionOutcome first =
      OpenWorkerPRTaskPR(base::Context::Background(), PRTaskServicesOf(door_.deps()), "", "", false, task);
  ASSERT_TRUE(first.error);
  EXPECT_NE(first.error.Message().find("Could not resolve host"), std::string::npos) << first.error.Message();
  EXPECT_EQ(first.task.status, "ready_to_push");
  EXPECT_EQ(first.task.error_kind, "git_push");
  const std::vector<std::string> events = EventTypes();
  EXPECT_NE(std::find(events.begin(), events.end(), "worker_pr_task.retryable_failure"), events.end());
  // A failed push must end the call before `gh` is started, as there is no remote branch to open a
  // pull request from.
  EXPECT_TRUE(GhRuns().empty());
  Git(worktree_, {"remote", "set-url", "origin", origin_});
  // The task returned by the failed call is used as it is: it is still at ready_to_push, a status
  // that opening accepts.
  PRTaskActionOutcome second =
      OpenWorkerPRTaskPR(base::Context::Background(), PRTaskServicesOf(door_.deps()), "", "", false, first.task);
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_TRUE(RemoteHasBranch(kBranch));
  EXPECT_EQ(second.task.status, "review_requested");
}

// Covers two kinds of refusal: a wrong status is only reported, while left-over changes in the
// worktree also turn the task to "failed" with a kind.
TEST_F(PRTaskPublishTest, OpenRefusals) {
  store::WorkerPRTask failed_checks = NewTask("running");
  store::WorkerPRTaskUpdateOptions o;
  o.workspace_id = door_.deps().CurrentWorkspaceID();
  o.id = failed_checks.id;
  o.status = "checks_failed";
  failed_checks = door_.deps().worker_pr_tasks->UpdateStatus(base::Context::Background(), o).value();
  EXPECT_EQ(
      OpenWorkerPRTaskPR(base::Context::Background(), PRTaskServicesOf(door_.deps()), "", "", false, failed_checks)
          .error.Message(),
      "task must be ready_to_push or pushed before opening PR, got checks_failed");

  // As the second task of this test it gets the branch "velmar/dev/task-2", though the worktree
  // stays on "velmar/dev/task". The message and kind checked below show that the left-over file
  // caused the refusal, not the branch name.
  const store::WorkerPRTask ready = ReadyTask();
  WriteFile(worktree_, "docs/b.md", "left over\n");
  PRTaskActionOutcome out =
      OpenWorkerPRTaskPR(base::Context::Background(), PRTaskServicesOf(door_.deps()), "", "", false, ready);
  EXPECT_EQ(out.error.Message(), "worktree has uncommitted changes; worker must commit changes before ready_to_push");
  EXPECT_EQ(out.task.status, "failed");
  EXPECT_EQ(out.task.error_kind, "uncommitted_changes");
  EXPECT_TRUE(GhRuns().empty());
}

TEST_F(PRTaskPublishTest, AutoCommitAsControlPath) {
  store::WorkerPRTask task = NewTask("running");
  WriteFile(worktree_, "docs/a.md", "x\n");
  WriteFile(worktree_, "weftmap-out/g.json", "{}\n");
  // Once generated output is filtered out nothing remains, and that is an error rather than an
  // empty commit.
  PRTaskCheckStep only_generated =
      AutoCommitWorkerPRTaskChanges(base::Context::Background(), {"weftmap-out/g.json"}, task);
  EXPECT_EQ(only_generated.error.Message(), "no changed files available for auto-commit");
  ::setenv("VELMAR_COMMITTER_EMAIL", "bot@example.test", 1);
  // The same generated file next to a real change is dropped without an error, and the commit goes
  // ahead with docs/a.md alone.
  PRTaskCheckStep done =
      AutoCommitWorkerPRTaskChanges(base::Context::Background(), {"docs/a.md", "weftmap-out/g.json"}, task);
  ASSERT_FALSE(done.error) << done.error.Message();
  const std::string hash = Git(worktree_, {"rev-parse", "--short", "HEAD"});
  EXPECT_NE(done.output.find("\ncommit: " + hash), std::string::npos) << done.output;
  // The format prints author, subject and body in one string. The subject is the task's title, the
  // address comes from the variable set above, and the list in the body leaves out the generated
  // file.
  EXPECT_EQ(Git(worktree_, {"log", "-1", "--format=%an <%ae>|%s|%b"}),
            "Velmar Control Path <bot@example.test>|Fix the docs|Committed by Velmar control path after the worker "
            "left allowed changes uncommitted.\n\nChanged files:\n- docs/a.md");
  // The generated file is still untracked, so it was neither staged nor committed. git shows a
  // directory with no tracked files as one entry.
  EXPECT_EQ(Git(worktree_, {"status", "--porcelain"}), "?? weftmap-out/");
}

TEST_F(PRTaskPublishTest, CleanupPaths) {
  const base::Context ctx = base::Context::Background();
  // Not terminal: refused without force.
  store::WorkerPRTask task = ReadyTask();
  task = OpenWorkerPRTaskPR(ctx, PRTaskServicesOf(door_.deps()), "", "", false, task).task;
  store::WorkerPRTaskUpdateOptions o;
  o.workspace_id = door_.deps().CurrentWorkspaceID();
  o.id = task.id;
  ASSERT_EQ(task.status, "review_requested");
  // GitHub reports the pull request merged: merged, then cleaned.
  const std::string state = fakes_.dir().Join("state.json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the fake `gh` reads it.
  std::ofstream(state) << R"({"state":"merged","mergeCommit":{"oid":"abc123"}})";
  ::setenv("FAKE_GH_STATE", state.c_str(), 1);
  // The stored status is still review_requested and force is off. Clean-up gets through only
  // because it first asks for the pull request's state and moves the task to merged.
  PRTaskActionOutcome cleaned = CleanupWorkerPRTask(ctx, PRTaskServicesOf(door_.deps()), std::nullopt, false, task);
  ASSERT_FALSE(cleaned.error) << cleaned.error.Message();
  EXPECT_EQ(cleaned.task.status, "cleaned");
  EXPECT_EQ(cleaned.task.merge_commit, "abc123");
  // One line for each step, in the order they ran. Passing no choice for the remote branch had it
  // deleted as well.
  EXPECT_EQ(cleaned.task.last_check_output, "removed worktree " + worktree_ + "\ndeleted local branch " +
                                                std::string(kBranch) + "\ndeleted remote branch " + kBranch);
  EXPECT_FALSE(std::filesystem::exists(worktree_));
  EXPECT_FALSE(RemoteHasBranch(kBranch));
  EXPECT_TRUE(RemoteHasBranch("main"));
  // Again: unchanged, nothing run.
  const size_t gh_runs = GhRuns().size();
  // A task already cleaned returns early: the unchanged updated_at shows that nothing was written,
  // the unchanged run count that `gh` was not asked.
  PRTaskActionOutcome again =
      CleanupWorkerPRTask(ctx, PRTaskServicesOf(door_.deps()), std::nullopt, false, cleaned.task);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.task.updated_at, cleaned.task.updated_at);
  EXPECT_EQ(GhRuns().size(), gh_runs);
  // Everything already gone.
  EXPECT_EQ(Reload(cleaned.task).status, "cleaned");
}

TEST_F(PRTaskPublishTest, ForcedCleanupAndRefusals) {
  const base::Context ctx = base::Context::Background();
  store::WorkerPRTask task = ReadyTask();
  // Pushed by hand and then recorded as "pushed", which gives a remote branch to delete without
  // any pull request.
  Git(worktree_, {"push", "-q", "origin", kBranch});
  store::WorkerPRTaskUpdateOptions o;
  o.workspace_id = door_.deps().CurrentWorkspaceID();
  o.id = task.id;
  o.status = "pushed";
  task = door_.deps().worker_pr_tasks->UpdateStatus(ctx, o).value();
  EXPECT_EQ(CleanupWorkerPRTask(ctx, PRTaskServicesOf(door_.deps()), std::nullopt, false, task).error.Message(),
            "task must be terminal before cleanup, got pushed");
  EXPECT_TRUE(std::filesystem::exists(worktree_));

  // A task naming the base branch or the main checkout is never cleaned
  // there: main and the repository stay.
  struct Refusal {
    const char* name;
    std::string branch;
    std::string worktree;
    // The error kind expected, which tells the step that refused. The first row names a real
    // linked worktree, so only its branch can be the reason; the second names a harmless branch,
    // so only its worktree can.
    const char* kind;
  } refusals[] = {
      {"base branch", "main", worktree_, "branch_delete"},
      {"main checkout as worktree", "velmar/dev/other", repo_, "worktree_remove"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    store::WorkerPRTaskCreateOptions c;
    c.workspace_id = door_.deps().CurrentWorkspaceID();
    c.title = "odd";
    c.branch = r.branch;
    c.worktree_path = r.worktree;
    c.status = "failed";
    store::WorkerPRTask odd = door_.deps().worker_pr_tasks->Create(ctx, c).value();
    // Force is on, to show that it lifts the status rule but not the protection of the base branch
    // and the main checkout.
    PRTaskActionOutcome out = CleanupWorkerPRTask(ctx, PRTaskServicesOf(door_.deps()), std::nullopt, true, odd);
    EXPECT_TRUE(out.error);
    EXPECT_EQ(out.task.error_kind, r.kind) << out.error.Message();
    EXPECT_TRUE(RemoteHasBranch("main"));
    EXPECT_TRUE(std::filesystem::exists(repo_ + "/README.md"));
    EXPECT_TRUE(Git(repo_, {"rev-parse", "--verify", "--quiet", "refs/heads/main"}).size() > 0);
  }

  // Throws away the events of the refusals above, so that the moves collected below belong to the
  // forced clean-up alone.
  while (events_->TryReceive()) {
  }
  PRTaskActionOutcome forced = CleanupWorkerPRTask(ctx, PRTaskServicesOf(door_.deps()), std::nullopt, true, task);
  ASSERT_FALSE(forced.error) << forced.error.Message();
  EXPECT_EQ(forced.task.status, "cleaned");
  // Cancelled first (the clean record's passing check clears the kind).
  std::vector<std::string> moves;
  while (auto e = events_->TryReceive()) {
    if (e->type != "worker_pr_task.status_changed") continue;
    const base::Json p = base::ParseJson(e->payload.view()).value();
    moves.push_back(p["status"].get<std::string>() + " " + p["error_kind"].get<std::string>());
  }
  // Each entry is the status, a space and the error kind, so "cleaned " ends in a space because
  // its kind is empty.
  EXPECT_EQ(moves, (std::vector<std::string>{"cancelled cleanup_forced", "cleaned "}));
  EXPECT_FALSE(RemoteHasBranch(kBranch));

  // Worktree, local and remote branch already gone.
  store::WorkerPRTaskCreateOptions c;
  c.workspace_id = door_.deps().CurrentWorkspaceID();
  c.title = "gone";
  c.branch = "velmar/dev/gone";
  c.worktree_path = parent_ + "/gone-wt";
  c.status = "failed";
  // "failed" is a terminal status, so no force is needed. Neither the folder nor the branch was
  // ever created.
  store::WorkerPRTask gone = door_.deps().worker_pr_tasks->Create(ctx, c).value();
  PRTaskActionOutcome absent = CleanupWorkerPRTask(ctx, PRTaskServicesOf(door_.deps()), std::nullopt, false, gone);
  ASSERT_FALSE(absent.error) << absent.error.Message();
  // Each missing piece is noted and not treated as a failure, so a clean-up that was interrupted
  // can be run again to its end.
  EXPECT_EQ(absent.task.last_check_output,
            "worktree already absent\nlocal branch already absent\nremote branch already absent");
}

}  // namespace
}  // namespace velmar::server::prtasks

namespace velmar::server::prtasks {
namespace {

using PRTaskPublishRoutesTest = PRTaskPublishTest;

// The alias gives these tests a suite name of their own on the same fixture class.
TEST_F(PRTaskPublishRoutesTest, OpenAndCleanupRoutes) {
  const store::WorkerPRTask task = ReadyTask();
  door_.Start();
  const std::string at = "/v1/pr-tasks/" + task.id;
  struct Case {
    std::string target;
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {at + "/open-pr", "", 400, "EOF"},
      {at + "/open-pr", R"({"titel":"x"})", 400, "unknown field"},
      {"/v1/pr-tasks/nope/open-pr", "{}", 404, "not found"},
      {at + "/cleanup", R"({"force":"yes"})", 400, "must be a boolean"},
      {at + "/cleanup", "", 400, "task must be terminal before cleanup, got ready_to_push"},
      {at + "/open-pr", R"({"draft":true})", 200, "\"status\":\"review_requested\""},
      {at + "/cleanup", R"({"force":true,"delete_remote_branch":false})", 200, "\"status\":\"cleaned\""},
  };
  // The rows share one task and depend on their order. The refusals come first and leave it at
  // ready_to_push, then it is opened and at last cleaned by force. An empty body is an error for
  // open-pr, while cleanup takes it as no options and gets as far as the status rule.
  for (const Case& c : cases) {
    auto r = door_.Do("POST", c.target, door_.Auth(), c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.target << " " << c.body << " " << r->body;
    EXPECT_NE(r->body.find(c.want), std::string::npos) << r->body;
  }
  EXPECT_TRUE(RemoteHasBranch(kBranch));  // kept as asked
}

}  // namespace
}  // namespace velmar::server::prtasks
