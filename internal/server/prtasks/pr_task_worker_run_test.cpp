/*
 * Runs the worker run end to end against the fixture's git repository, by HTTP and by direct call,
 * and compares its answer with the repository, the stored task, the active locks and the linked
 * agent task. A test first registers a runner as agent "dev", since the requests name that agent:
 * either a scripted worker in the test process or a runner from the factory that starts a fake
 * claude. The scripted worker records what reached it through the turn's context, so a test can
 * look at session, folder and prompt after the run has returned. State passed to the fakes through
 * environment variables belongs to the whole process and is cleared after each test.
 */
#include "server/prtasks/pr_task_worker_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_store.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "clirunner/execution_options.h"
#include "clirunner/fake_cli_test_support.h"
#include "server/prtasks/pr_task_linked_agent_task.h"
#include "server/prtasks/pr_task_repo_test_fixture.h"
#include "server/turns/runtime_factory.h"

namespace velmar::server::prtasks {
namespace {

// A worker agent standing in for a coding CLI: it edits the folder the turn
// runs in and, by scenario, commits, leaves the change uncommitted, refuses
// a resumed session as unknown, or waits until the turn is cancelled.
class ScriptedWorker : public runtime::Runner {
 public:
  // What one turn received, kept by value so that it can be read after the turn and its context
  // have ended.
  struct Seen {
    clirunner::ExecutionContextOptions options;
    std::string prompt;
  };
  // Only "block", "stale" and "leave" are looked for; another name, such as "commit", edits and
  // commits.
  explicit ScriptedWorker(std::string scenario) : scenario_(std::move(scenario)) {}

  // The folder and session arrive inside the context, not as arguments, so they are unpacked
  // first. The turn is recorded before a scenario can fail it, which is why a refused turn counts
  // as well.
  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) override {
    const clirunner::ExecutionContextOptions opts = clirunner::ExecutionOptionsFromContext(ctx);
    int n = 0;
    {
      // The lock covers only the record, not the work below, so seen() does not have to wait for a
      // blocked turn. n counts from 1 and goes into both the file text and the session id: turn 2
      // writes "guide 2" and answers "sess-2".
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back({opts, input});
      n = static_cast<int>(seen_.size());
    }
    if (scenario_ == "block") {
      // Signals before waiting, so that a cancel sent on this signal lands in the middle of the
      // turn. A promise can be fulfilled only once, so a "block" worker serves a single turn.
      started_.set_value();
      (void)ctx.WaitFor(std::chrono::seconds(20));
      return base::Error::New("claude: turn ended: " + ctx.Err().Message());
    }
    // Only a resumed session is refused. The retry comes with an empty id, passes this test and
    // goes on to edit and commit.
    if (scenario_ == "stale" && !opts.task_session_id.empty()) {
      return base::Error::New("claude: No conversation found with session id " + opts.task_session_id);
    }
    // The edit goes to the folder named in the options and not to the process's current one, so it
    // lands in the task's worktree only if the run passed that on.
    const std::string& dir = opts.work_dir;
    testing::PRTaskRepoFixture::WriteFile(dir, "docs/guide.md", "guide " + std::to_string(n) + "\n");
    if (scenario_ != "leave") {
      testing::PRTaskRepoFixture::Git(dir, {"add", "-A"});
      testing::PRTaskRepoFixture::Commit(dir, "Fix the docs");
    }
    runtime::TurnSummary s;
    // The blanks around the provider and session id test trimming: the task in the answer must
    // hold "claude" and "sess-1".
    s.context_breakdown.provider = " claude ";
    s.context_breakdown.extra["task_cli_session_id"] = " sess-" + std::to_string(n) + " ";
    return s;
  }
  // Returns a copy taken under the lock, so the caller can keep it without holding the mutex.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Can be called once per worker, because a promise hands out its future only once.
  std::future<void> Started() { return started_.get_future(); }

 private:
  std::string scenario_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::promise<void> started_;
};

// Extends the repository fixture with fake command line tools, the link between PR tasks and agent
// tasks, and two ways to register agent "dev".
class PRTaskWorkerRunTest : public testing::PRTaskRepoFixture {
 public:
  void SetUp() override {
    PRTaskRepoFixture::SetUp();
    ::setenv("FAKE_GH_COUNT", fakes_.dir().Join("gh.count").c_str(), 1);
    // The store is set before the services are taken from the deps for the sync; LinkedStatus
    // later reads through this same store.
    door_.deps().agent_tasks = std::make_unique<store::AgentTaskStore>(*door_.deps().database);
    InstallLinkedPRAgentTaskSync(PRTaskServicesOf(door_.deps()));
  }
  // A failed lookup is recorded as a test failure and gives an empty status, so the caller's
  // comparison runs without touching a missing value.
  std::string LinkedStatus(const std::string& pr_task_id) {
    auto got = door_.deps().agent_tasks->GetByLinkedPRTaskID(base::Context::Background(),
                                                             door_.deps().CurrentWorkspaceID(), pr_task_id);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() ? got->status : "";
  }
  void TearDown() override {
    // Empty unless CodingWorker built a runner in this test.
    if (coding_clean_up_) coding_clean_up_();
    ::unsetenv("FAKE_GH_COUNT");
    ::unsetenv("FAKE_GH_STATE");
    ::unsetenv("FAKE_EDIT_FILE");
  }
  // The caller gets the registered object itself, so it can read the turns after the run. The
  // tenant's workspace is the main repository, which makes a turn's worktree folder
  // distinguishable from the default.
  std::shared_ptr<ScriptedWorker> Worker(const std::string& scenario) {
    auto worker = std::make_shared<ScriptedWorker>(scenario);
    runtime::TenantContext tenant;
    tenant.id = "dev";
    tenant.workspace = repo_;
    tenant.home_dir = door_.home();
    // Register answers with an error value, which is false on success.
    EXPECT_FALSE(door_.deps().sup->Register(tenant, worker, {}));
    return worker;
  }
  // Agent "dev" as a claude-code agent built by the runtime factory, so its
  // turns run the fake claude (scenario set) through the coding-CLI runner.
  void CodingWorker(const std::string& scenario) {
    fakes_.SetScenario(scenario);
    // The agent's own folder lies apart from the task's worktree, so the test of the CLI's working
    // directory can tell the two apart.
    const std::string agent_ws = parent_ + "/agent-ws";
    ASSERT_FALSE(base::MkdirAll(agent_ws, 0755));
    turns::FactoryOptions o;
    o.ctx = base::Context::Background();
    o.config.workspace = agent_ws;
    o.config.home_dir = door_.home();
    o.config.skip_mcp_bootstrap = true;
    o.config.weftmap_bin = "/bin/true";
    agents::Agent agent;
    agent.id = "dev";
    agent.name = "dev";
    agent.class_id = "developer";
    agent.provider = "claude-code";
    auto built = turns::BuildFactory(std::move(o))(base::Context::Background(), agent);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(built.ok()) << built.error().Message();
    // Stored before Register, so TearDown releases the built runner even if registering fails.
    coding_clean_up_ = built->clean_up;
    runtime::TenantContext tenant;
    tenant.id = "dev";
    tenant.workspace = repo_;
    tenant.home_dir = door_.home();
    ASSERT_FALSE(door_.deps().sup->Register(tenant, built->runner, {}));
  }
  // Goes through the decoder that refuses unknown keys, so a misspelt key in a test body fails
  // here. The test then continues with an empty request.
  WorkerPRTaskRunRequest Request(const std::string& json) {
    auto r = DecodeWorkerPRTaskRunRequest(json);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(WorkerPRTaskRunRequest{});
  }
  std::vector<store::TaskLock> ActiveLocks() {
    return door_.deps()
        .task_locks->ListActiveTaskLocks(base::Context::Background(), door_.deps().CurrentWorkspaceID())
        .value_or(std::vector<store::TaskLock>{});
  }

  clirunner::testing::FakeCLIEnvironment fakes_;
  std::function<void()> coding_clean_up_;
};

// The whole road over HTTP: a new task worked, checked, pushed and opened
// as a pull request, then cleaned up once GitHub reports it merged.
TEST_F(PRTaskWorkerRunTest, RunToReviewThenCleanup) {
  auto worker = Worker("commit");
  door_.Start();
  auto r = door_.Do("POST", "/v1/pr-tasks/actions/run-with-worker", door_.Auth(),
                    R"({"title":"Fix the docs","agent_id":"dev","write_scope":["docs/"],"open_pr":true})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  const base::Json resp = base::ParseJson(r->body).value();
  EXPECT_EQ(resp["worker_status"], "completed");
  EXPECT_EQ(resp["checks_status"], "passed");
  EXPECT_EQ(resp["pr_url"], "https://github.com/acme/app/pull/7");
  EXPECT_EQ(resp["next_step"], "PR opened. Run first-pass review, then ask the user for merge approval.");
  const base::Json& task = resp["task"];
  EXPECT_EQ(task["status"], "review_requested");
  EXPECT_EQ(task["cli_session_id"], "sess-1");
  EXPECT_EQ(task["cli_provider"], "claude");
  const std::string worktree = task["worktree_path"];
  const std::string branch = task["branch"];
  ASSERT_EQ(worker->seen().size(), 1u);
  const ScriptedWorker::Seen seen = worker->seen()[0];
  EXPECT_EQ(seen.options.work_dir, worktree);
  EXPECT_TRUE(seen.options.fresh_session);
  // A first run belongs to a task session that has no id yet: the flag is set while the id is
  // empty. The flag is what tells this apart from a turn without any task session.
  EXPECT_TRUE(seen.options.has_task_session);
  EXPECT_EQ(seen.options.task_session_id, "");
  EXPECT_NE(seen.prompt.find("Task title: Fix the docs\n"), std::string::npos);
  // The locks outlive the run while the pull request is open; cleanup gives them back below.
  EXPECT_FALSE(ActiveLocks().empty());
  EXPECT_EQ(LinkedStatus(task["id"]), "waiting_review");

  const std::string state = fakes_.dir().Join("state.json");
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the cleanup request is sent.
  std::ofstream(state) << R"({"state":"MERGED","mergeCommit":{"oid":"f00d"}})";
  ::setenv("FAKE_GH_STATE", state.c_str(), 1);
  auto cleaned = door_.Do("POST", "/v1/pr-tasks/" + task["id"].get<std::string>() + "/cleanup", door_.Auth(), "");
  ASSERT_TRUE(cleaned.ok());
  ASSERT_EQ(cleaned->status, 200) << cleaned->body;
  const base::Json done = base::ParseJson(cleaned->body).value();
  EXPECT_EQ(done["status"], "cleaned");
  EXPECT_EQ(done["merge_commit"], "f00d");
  // Cleanup has to remove the worktree, the local branch, the remote branch and the locks; each is
  // checked on its own, as one can remain without the others.
  EXPECT_FALSE(std::filesystem::exists(worktree));
  EXPECT_TRUE(Git(repo_, {"branch", "--list", branch}).empty());
  EXPECT_TRUE(Git(repo_, {"ls-remote", "--heads", "origin", branch}).empty());
  EXPECT_TRUE(ActiveLocks().empty());
  EXPECT_EQ(LinkedStatus(task["id"]), "cleaned");
}

// The same road with a real coding CLI run: the fake claude edits and
// commits in the task worktree and answers as claude does.
TEST_F(PRTaskWorkerRunTest, CodingCLIWorkerCommitsToReview) {
  CodingWorker("edit_commit");
  door_.Start();
  auto r = door_.Do("POST", "/v1/pr-tasks/actions/run-with-worker", door_.Auth(),
                    R"({"title":"Fix the docs","agent_id":"dev","write_scope":["docs/"],"open_pr":true})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  const base::Json resp = base::ParseJson(r->body).value();
  EXPECT_EQ(resp["worker_status"], "completed");
  EXPECT_EQ(resp["checks_status"], "passed");
  EXPECT_EQ(resp["pr_url"], "https://github.com/acme/app/pull/7");
  const base::Json& task = resp["task"];
  EXPECT_EQ(task["status"], "review_requested");
  EXPECT_EQ(task["cli_session_id"], clirunner::testing::kFakeClaudeSession);
  EXPECT_EQ(task["cli_provider"], "claude-code");
  const std::string worktree = task["worktree_path"];
  std::vector<clirunner::testing::FakeRun> cli_runs;
  for (const clirunner::testing::FakeRun& x : fakes_.Runs()) {
    // Counts claude alone, so runs recorded for other programs do not disturb the count. Exactly
    // one start also shows that no fresh retry took place.
    if (x.program == "claude") cli_runs.push_back(x);
  }
  ASSERT_EQ(cli_runs.size(), 1u);
  const clirunner::testing::FakeRun& run = cli_runs[0];
  // The worktree path is resolved before comparing, as a temporary folder may be reached through a
  // symbolic link. This throws if the worktree is gone.
  EXPECT_EQ(run.cwd, std::filesystem::canonical(worktree).string());
  EXPECT_NE(run.stdin_text.find("Task title: Fix the docs\n"), std::string::npos) << run.stdin_text;
  // The author shows that the worker made this commit itself; an automatic commit carries "Velmar
  // Control Path" instead.
  EXPECT_EQ(Git(worktree, {"log", "-1", "--format=%an %s"}), "Fake Edit docs/guide.md");
  EXPECT_FALSE(Git(repo_, {"ls-remote", "--heads", "origin", task["branch"].get<std::string>()}).empty());
  EXPECT_EQ(LinkedStatus(task["id"]), "waiting_review");
}

// A coding CLI that leaves its edit uncommitted: the run commits it for the
// worker and checks again.
TEST_F(PRTaskWorkerRunTest, CodingCLIWorkerLeavesChangesAutoCommitted) {
  CodingWorker("edit_leave");
  auto got = RunWorkerPRTaskWithWorker(
      base::Context::Background(), PRTaskServicesOf(door_.deps()),
      Request(R"({"title":"Fix the docs","agent_id":"dev","write_scope":["docs/"],"auto_commit":true})"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->worker_status, "completed");
  EXPECT_EQ(got->task.status, "ready_to_push") << got->task.last_check_output;
  // rfind from position 0 is a prefix test: the stored check output must begin with the automatic
  // commit's section.
  EXPECT_EQ(got->task.last_check_output.rfind("auto_commit:\n", 0), 0u) << got->task.last_check_output;
  EXPECT_EQ(got->task.changed_files, std::vector<std::string>{"docs/guide.md"});
  EXPECT_EQ(Git(got->task.worktree_path, {"log", "-1", "--format=%an"}), "Velmar Control Path");
  EXPECT_EQ(Git(got->task.worktree_path, {"status", "--porcelain"}), "");
  // The linked task waits for review here too, although no pull request was asked for and the PR
  // task is only "ready_to_push".
  EXPECT_EQ(LinkedStatus(got->task.id), "waiting_review");
}

TEST_F(PRTaskWorkerRunTest, StaleSessionGetsOneFreshRetry) {
  auto worker = Worker("stale");
  // Only a task in this status can be taken up again; RefusalsAndLimits shows a "running" one
  // refused.
  store::WorkerPRTask task = NewTask("revision_requested", {"docs/"});
  store::WorkerPRTaskSessionUpdateOptions s;
  s.workspace_id = door_.deps().CurrentWorkspaceID();
  s.id = task.id;
  // Seeds a session so that the first turn tries to resume it, which the "stale" worker refuses.
  s.cli_session_id = "old-session";
  s.cli_provider = "claude";
  ASSERT_TRUE(door_.deps().worker_pr_tasks->UpdateTaskSession(base::Context::Background(), s).ok());
  // Inside the raw string, \n is two characters, a JSON escape; decoding turns it into the line
  // break that the prompt check below relies on.
  auto got = RunWorkerPRTaskWithWorker(
      base::Context::Background(), PRTaskServicesOf(door_.deps()),
      Request(R"({"task_id":")" + task.id + R"(","revision_feedback":"Add a heading\nand a link"})"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::vector<ScriptedWorker::Seen> seen = worker->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].options.task_session_id, "old-session");
  EXPECT_FALSE(seen[0].options.fresh_session);
  EXPECT_EQ(seen[1].options.task_session_id, "");
  // The retry is still a turn of the task's session, only with its id dropped.
  EXPECT_TRUE(seen[1].options.has_task_session);
  // Each line of the feedback is indented by two blanks, so a multi-line text stays under its
  // heading in the prompt.
  EXPECT_NE(seen[0].prompt.find("- Requested revision:\n  Add a heading\n  and a link\n"), std::string::npos)
      << seen[0].prompt;
  EXPECT_EQ(got->task.fresh_fallback_count, 1);
  // The refused turn was number 1, so the session kept is that of turn 2.
  EXPECT_EQ(got->task.cli_session_id, "sess-2");
  EXPECT_EQ(got->task.status, "ready_to_push");
  EXPECT_EQ(got->next_step, "Review the revision diff and update the existing PR after approval.");
}

TEST_F(PRTaskWorkerRunTest, AutoCommitThenRecheck) {
  Worker("leave");
  auto got = RunWorkerPRTaskWithWorker(
      base::Context::Background(), PRTaskServicesOf(door_.deps()),
      Request(R"({"title":"Fix the docs","agent_id":"dev","write_scope":["docs/"],"auto_commit":true})"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->task.status, "ready_to_push") << got->task.last_check_output;
  EXPECT_EQ(got->task.last_check_output.rfind("auto_commit:\n", 0), 0u) << got->task.last_check_output;
  // Without open_pr the run stops before the pull request and leaves that step to the user.
  EXPECT_EQ(got->next_step, "Review changed_files and open a PR manually after approval.");
  EXPECT_EQ(Git(got->task.worktree_path, {"log", "-1", "--format=%an"}), "Velmar Control Path");
}

TEST_F(PRTaskWorkerRunTest, RefusalsAndLimits) {
  Worker("commit");
  store::WorkerPRTask revision = NewTask("revision_requested");
  store::WorkerPRTask running = NewTask("running");
  // A null error marks the row whose message contains an id made at run time; it is compared with
  // want_running instead.
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {R"({"title":"t","agent_id":"dev","execution_mode":"vm"})", "unsupported execution_mode \"vm\""},
      {R"({"agent_id":"dev"})", "title required"},
      {R"({"title":"t"})", "agent_id required"},
      {R"({"task_id":")" + revision.id + R"(","agent_id":"other"})",
       "agent_id \"other\" does not match task agent \"dev\""},
      {R"({"task_id":")" + running.id + R"("})", ""},
  };
  // Index 4 is the "running" row, the last one. Adding or moving rows above it means changing this
  // index.
  cases[4].error = nullptr;
  const std::string want_running = "task " + running.id + " is \"running\", want revision_requested";
  for (const Case& c : cases) {
    auto got = RunWorkerPRTaskWithWorker(base::Context::Background(), PRTaskServicesOf(door_.deps()), Request(c.body));
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().Message(), c.error ? std::string(c.error) : want_running);
  }
  // The refused agent mismatch must leave the task as it was, still open to a proper revision run.
  EXPECT_EQ(Reload(revision).status, "revision_requested");
  // Calls the decoder directly, because Request would report the expected refusal as a test
  // failure.
  EXPECT_EQ(DecodeWorkerPRTaskRunRequest(R"({"title":"t","colour":1})").error().Message(),
            "json: unknown field \"colour\"");
  // 0 gives the default of 600 s, 5000 is cut to 1800 s, and 42 lies within the range and stays as
  // it is.
  EXPECT_EQ(WorkerTurnWait(0), std::chrono::seconds(600));
  EXPECT_EQ(WorkerTurnWait(5000), std::chrono::seconds(1800));
  EXPECT_EQ(WorkerTurnWait(42), std::chrono::seconds(42));
  // Wordings from several CLIs, some with the subprocess prefix in front, so the match cannot
  // depend on where the phrase stands.
  for (const char* stale : {"No conversation found with session id x", "Unknown session", "session not found",
                            "codex-cli subprocess: Error: thread/resume failed: no rollout found for thread id 5e6f",
                            "gemini-cli subprocess: No previous sessions found for this project.",
                            "gemini-cli subprocess: Error resuming session: Invalid session identifier \"9\""}) {
    EXPECT_TRUE(IsStaleCLISessionError(base::Error::New(stale))) << stale;
  }
  // An ordinary failure must not count as stale, or a usable session would be dropped and the turn
  // run twice.
  EXPECT_FALSE(IsStaleCLISessionError(base::Error::New("rate limited")));

  // Docker mode: the container settings of the turn, and no docker at all.
  store::WorkerPRTask task;
  // The capitals show that the container name is lowercased: "wpr-ABC" ends up as "wpr-abc". This
  // task exists only in memory.
  task.id = "wpr-ABC";
  task.worktree_path = "/w/t";
  const clirunner::DockerExecutionConfig d =
      DockerExecutionConfigForTask(task, Request(R"({"docker_image":" img ","docker_env_allowlist":["A"]})"));
  EXPECT_EQ(d.image, "img");
  EXPECT_EQ(d.container_name, "velmar-worker-wpr-abc");
  EXPECT_EQ(d.host_work_dir, "/w/t");
  EXPECT_EQ(d.container_work_dir, "/workspace");
  EXPECT_EQ(d.env_allowlist, std::vector<std::string>{"A"});
  // The variable names the path inside the container, not the host folder /w/t.
  EXPECT_EQ(d.env.at("VELMAR_WORKTREE"), "/workspace");
  // An empty folder as the whole PATH makes docker impossible to find, even on a machine that has
  // it.
  testsupport::TempDir bin;
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", bin.path().c_str(), 1);
  auto no_docker = RunWorkerPRTaskWithWorker(base::Context::Background(), PRTaskServicesOf(door_.deps()),
                                             Request(R"({"title":"t","agent_id":"dev","execution_mode":" Docker "})"));
  ::setenv("PATH", old_path.c_str(), 1);
  // Checked only after PATH is restored. The mode " Docker " was accepted despite its blanks and
  // capital, as the error is about the missing command and not the mode.
  EXPECT_EQ(no_docker.error().Message(), "docker_unavailable: docker command not found");
}

// A request cancelled while the worker runs: the task is failed and its
// locks are given back, although the request's context has ended.
TEST_F(PRTaskWorkerRunTest, CancelledMidTurnConcurrency) {
  auto worker = Worker("block");
  base::CancellableContext request = base::WithCancel(base::Context::Background());
  // Taken before the run starts, so the canceller has a future to wait on from the beginning.
  std::future<void> started = worker->Started();
  // The run occupies this thread until the turn ends, so the cancel must come from another. The
  // wait is bounded: if no turn starts within 20 s the thread ends without cancelling and the join
  // still returns.
  std::thread canceller([&] {
    if (started.wait_for(std::chrono::seconds(20)) == std::future_status::ready) request.cancel();
  });
  auto got = RunWorkerPRTaskWithWorker(request.ctx, PRTaskServicesOf(door_.deps()),
                                       Request(R"({"title":"Fix the docs","agent_id":"dev","write_scope":["docs/"]})"));
  // Joined before the first fatal assertion, since leaving the test with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->worker_status, "failed");
  EXPECT_EQ(got->task.status, "failed");
  EXPECT_EQ(got->task.error_kind, "cancelled");
  // Reads the task back from the store, which shows that the failure was saved and not merely put
  // in the answer.
  EXPECT_EQ(Reload(got->task).status, "failed");
  EXPECT_TRUE(ActiveLocks().empty());
}

}  // namespace
}  // namespace velmar::server::prtasks
