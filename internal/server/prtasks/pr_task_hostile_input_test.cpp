// Worker PR tasks driven the way a client drives them, over HTTP against the
// daemon's front door, with real git (a bare origin holding main, release
// and a tag), the fake claude through the coding-CLI runner and the fake gh:
// hostile branch names, a branch named like a remote-tracking one, a CLI
// that leaves a detached grandchild, worktree roots inside the checkout,
// and an agent task started twice.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_store.h"
#include "base/files.h"
#include "base/json.h"
#include "clirunner/fake_cli_test_support.h"
#include "server/prtasks/pr_task_linked_agent_task.h"
#include "server/prtasks/pr_task_repo_test_fixture.h"
#include "server/turns/runtime_factory.h"

namespace velmar::server::prtasks {
namespace {

using namespace std::chrono_literals;

bool HostileTestProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

class PRTaskHostileInputTest : public testing::PRTaskRepoFixture {
 public:
  void SetUp() override {
    PRTaskRepoFixture::SetUp();
    ::setenv("FAKE_GH_COUNT", fakes_.dir().Join("gh.count").c_str(), 1);
    door_.deps().agent_tasks = std::make_unique<store::AgentTaskStore>(*door_.deps().database);
    InstallLinkedPRAgentTaskSync(PRTaskServicesOf(door_.deps()));
    // origin: main, release (one commit ahead) and the tag v1.
    Git(repo_, {"checkout", "-q", "-b", "release"});
    WriteFile(repo_, "RELEASE.md", "1.0\n");
    Git(repo_, {"add", "RELEASE.md"});
    Commit(repo_, "release notes");
    Git(repo_, {"push", "-q", "origin", "release"});
    Git(repo_, {"checkout", "-q", "main"});
    Git(repo_, {"tag", "v1", "main"});
    Git(repo_, {"push", "-q", "origin", "refs/tags/v1"});
    Git(repo_, {"fetch", "-q", "origin"});
    // The fixture's own task worktree is not used here.
    Git(repo_, {"worktree", "remove", "--force", worktree_});
    Git(repo_, {"branch", "-D", kBranch});
    origin_before_ = OriginRefs();
    ASSERT_EQ(origin_before_.size(), 3u);
  }
  void TearDown() override {
    if (coding_clean_up_) coding_clean_up_();
    ::unsetenv("FAKE_GH_COUNT");
    ::unsetenv("FAKE_GH_STATE");
  }

  // ref -> object id of every ref origin has.
  std::map<std::string, std::string> OriginRefs() {
    std::map<std::string, std::string> refs;
    for (const std::string& line : SplitLines(Git(repo_, {"ls-remote", origin_}))) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) refs[line.substr(tab + 1)] = line.substr(0, tab);
    }
    return refs;
  }
  // origin still has every ref it had, at the same commit.
  void ExpectOriginKept() {
    const std::map<std::string, std::string> now = OriginRefs();
    for (const auto& [ref, id] : origin_before_) {
      auto it = now.find(ref);
      ASSERT_NE(it, now.end()) << ref << " is gone from origin";
      EXPECT_EQ(it->second, id) << ref << " moved on origin";
    }
    for (const char* local : {"refs/heads/main", "refs/heads/release"}) {
      EXPECT_FALSE(Git(repo_, {"rev-parse", "--verify", "--quiet", local}).empty()) << local;
    }
  }

  // Agent "dev" as a claude-code agent built by the runtime factory, so its
  // turns run the fake claude through the coding-CLI runner.
  void CodingWorker(const std::string& scenario) {
    fakes_.SetScenario(scenario);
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
    ASSERT_TRUE(built.ok()) << built.error().Message();
    coding_clean_up_ = built->clean_up;
    runtime::TenantContext tenant;
    tenant.id = "dev";
    tenant.workspace = repo_;
    tenant.home_dir = door_.home();
    ASSERT_FALSE(door_.deps().sup->Register(tenant, built->runner, {}));
  }

  testsupport::HttpTestResponse Call(std::string_view method, const std::string& target, const std::string& body) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  base::Json CallJson(std::string_view method, const std::string& target, const std::string& body, int want) {
    testsupport::HttpTestResponse r = Call(method, target, body);
    EXPECT_EQ(r.status, want) << method << " " << target << " " << body << ": " << r.body;
    return base::ParseJson(r.body).value_or(base::Json());
  }

  clirunner::testing::FakeCLIEnvironment fakes_;
  std::function<void()> coding_clean_up_;
  std::map<std::string, std::string> origin_before_;
};

// Every branch name a client may send either is refused before anything is
// made or becomes a branch of the task namespace; create, push, pull
// request and clean-up never reach another ref of origin.
TEST_F(PRTaskHostileInputTest, HostileBranchNamesNeverReachOtherRefs) {
  CodingWorker("edit_commit");
  door_.Start();
  const std::string merged = fakes_.dir().Join("merged.json");
  std::ofstream(merged) << R"({"state":"MERGED","mergeCommit":{"oid":"f00d"}})";
  struct Case {
    std::string branch;
    std::string kept_as;  // the task's branch; empty: refused with 400
  };
  const std::vector<Case> cases = {
      {"heads/release", ""},
      {"refs/heads/release", ""},
      {"remotes/origin/release", ""},
      {"origin/release", ""},
      {"tags/v1", ""},
      {"heads/main", ""},
      {"velmar/heads/x", ""},
      {"velmar/origin/main", ""},
      {"velmar", "velmar/velmar"},
      {"release", "velmar/release"},
      {"main", "velmar/main"},
      {"v1", "velmar/v1"},
      {"velmar/dev/fix", "velmar/dev/fix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    ::unsetenv("FAKE_GH_STATE");
    const std::string body = R"({"title":"Fix the docs","agent_id":"dev","write_scope":["docs/"],"open_pr":true,)"
                             R"("branch":")" + c.branch + R"("})";
    testsupport::HttpTestResponse r = Call("POST", "/v1/pr-tasks/actions/run-with-worker", body);
    if (c.kept_as.empty()) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find("branch is not a valid task branch"), std::string::npos) << r.body;
      ExpectOriginKept();
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    const base::Json resp = base::ParseJson(r.body).value();
    const base::Json& task = resp["task"];
    EXPECT_EQ(task["branch"], c.kept_as);
    EXPECT_EQ(task["status"], "review_requested") << task.dump();
    EXPECT_EQ(OriginRefs().count("refs/heads/" + c.kept_as), 1u);
    ExpectOriginKept();

    ::setenv("FAKE_GH_STATE", merged.c_str(), 1);
    const base::Json done = CallJson("POST", "/v1/pr-tasks/" + task["id"].get<std::string>() + "/cleanup", "", 200);
    EXPECT_EQ(done["status"], "cleaned") << done.dump();
    EXPECT_EQ(OriginRefs().count("refs/heads/" + c.kept_as), 0u);
    ExpectOriginKept();
  }

  // A record made before these rules, naming another branch: clean-up
  // refuses to delete it.
  for (const std::string branch : {"heads/release", "release", "main"}) {
    SCOPED_TRACE(branch);
    const base::Json rec = CallJson(
        "POST", "/v1/pr-tasks", R"({"title":"old","status":"failed","branch":")" + branch + R"("})", 201);
    const base::Json out = CallJson("POST", "/v1/pr-tasks/" + rec["id"].get<std::string>() + "/cleanup",
                                    R"({"force":true})", 400);
    ExpectOriginKept();
  }
}

// A local branch named like origin's main, pointing elsewhere: a later
// task still starts from main, and its checks see only its own change.
TEST_F(PRTaskHostileInputTest, BranchNamedLikeARemoteTrackingOneChangesNothing) {
  Git(repo_, {"checkout", "-q", "-b", "origin/main"});
  WriteFile(repo_, "SHADOW.md", "not main\n");
  Git(repo_, {"add", "SHADOW.md"});
  Commit(repo_, "shadow");
  Git(repo_, {"checkout", "-q", "main"});
  // git itself now calls the short name ambiguous.
  CodingWorker("edit_commit");
  door_.Start();
  const base::Json resp = CallJson("POST", "/v1/pr-tasks/actions/run-with-worker",
                                   R"({"title":"Fix the docs","agent_id":"dev","write_scope":["docs/"]})", 200);
  const base::Json& task = resp["task"];
  EXPECT_EQ(task["status"], "ready_to_push") << task.dump();
  EXPECT_EQ(task["changed_files"], base::Json::array({"docs/guide.md"})) << task.dump();
  EXPECT_EQ(task["last_check_output"].get<std::string>().find("warning"), std::string::npos) << task.dump();
  const std::string wt = task["worktree_path"];
  EXPECT_FALSE(std::filesystem::exists(wt + "/SHADOW.md"));
  EXPECT_EQ(Git(wt, {"rev-parse", "HEAD~1"}), Git(repo_, {"rev-parse", "refs/heads/main"}));
}

// A CLI that answers and exits while a detached grandchild keeps its
// output open: the turn completes soon after the CLI exits, and the
// grandchild does not outlive it.
TEST_F(PRTaskHostileInputTest, DetachedGrandchildDoesNotHoldTheTurn) {
  CodingWorker("edit_commit_detached");
  door_.Start();
  const auto started = std::chrono::steady_clock::now();
  const base::Json resp =
      CallJson("POST", "/v1/pr-tasks/actions/run-with-worker",
               R"({"title":"Fix the docs","agent_id":"dev","write_scope":["docs/"],"max_wait_seconds":120})", 200);
  // The grandchild sleeps 40 s: a turn that waited for it takes that long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 35s);
  EXPECT_EQ(resp["worker_status"], "completed") << resp.dump();
  EXPECT_EQ(resp["task"]["status"], "ready_to_push") << resp.dump();
  pid_t grandchild = 0;
  for (const clirunner::testing::FakeRun& run : fakes_.Runs()) {
    if (!run.grandchild.empty()) grandchild = static_cast<pid_t>(std::stol(run.grandchild));
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return HostileTestProcessGone(grandchild); }, 20s, "the grandchild to end"))
      << "grandchild " << grandchild << " still runs";
}

// Worktree roots that would put the task inside the operator's checkout or
// a .git folder, and task ids that are not plain identifiers, are refused
// before anything is made.
TEST_F(PRTaskHostileInputTest, WorktreeRootsAndTaskIDs) {
  door_.Start();
  ASSERT_EQ(::symlink(repo_.c_str(), (parent_ + "/to-repo").c_str()), 0);
  ASSERT_EQ(::symlink((repo_ + "/.git").c_str(), (parent_ + "/to-git").c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(parent_ + "/other/.git", 0755));
  struct Case {
    std::string name;
    std::string fields;  // JSON members after the title
    int status;
    std::string text;  // part of the answer
  };
  const std::vector<Case> cases = {
      {"the checkout", R"("worktree_root":")" + repo_ + R"(")", 400, "lies inside the repository checkout"},
      {"below the checkout", R"("worktree_root":")" + repo_ + R"(/wt")", 400, "lies inside the repository checkout"},
      {"its .git", R"("worktree_root":")" + repo_ + R"(/.git/wt")", 400, "lies inside a .git folder"},
      {"another .git", R"("worktree_root":")" + parent_ + R"(/other/.git")", 400, "lies inside a .git folder"},
      {"symlink to the checkout", R"("worktree_root":")" + parent_ + R"(/to-repo/wt")", 400,
       "lies inside the repository checkout"},
      {"symlink to .git", R"("worktree_root":")" + parent_ + R"(/to-git")", 400, "lies inside a .git folder"},
      {"path id", R"("id":"../../etc")", 400, "id must be a plain identifier"},
      {"newline id", R"("id":"x\ny")", 400, "id must be a plain identifier"},
      {"beside the checkout", R"("id":"wpr-ok_1.2","worktree_root":")" + parent_ + R"(/wts")", 201,
       "\"id\":\"wpr-ok_1.2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpTestResponse r =
        Call("POST", "/v1/pr-tasks/actions/create-worktree", R"({"title":"Fix the docs",)" + c.fields + "}");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  // Nothing appeared in the checkout or its .git.
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");
  EXPECT_FALSE(std::filesystem::exists(repo_ + "/wt"));
  EXPECT_FALSE(std::filesystem::exists(repo_ + "/.git/wt"));
  EXPECT_EQ(SplitLines(Git(repo_, {"worktree", "list", "--porcelain"})).size() > 0, true);
  // The plain record route refuses the same ids.
  testsupport::HttpTestResponse plain = Call("POST", "/v1/pr-tasks", R"({"title":"t","id":"../../etc"})");
  EXPECT_EQ(plain.status, 400) << plain.body;
}

// A task started twice and then completed leaves no open run behind, so
// the runner's next scout task can start.
TEST_F(PRTaskHostileInputTest, TwiceStartedAgentTaskLeavesNoOpenRun) {
  door_.Start();
  auto scout = [&](const std::string& title) {
    return CallJson("POST", "/v1/agent-tasks",
                    R"({"type":"scout","title":")" + title +
                        R"(","goal":"find waste","reason":"slow","runner_agent_id":"scout-1"})",
                    201)
        .value("id", "");
  };
  const std::string first = scout("first");
  std::vector<std::string> run_ids;
  for (int i = 0; i < 2; ++i) {
    run_ids.push_back(CallJson("PATCH", "/v1/agent-tasks/" + first, R"({"status":"running","provider":"codex"})", 200)
                          .value("last_run_id", ""));
  }
  CallJson("PATCH", "/v1/agent-tasks/" + first, R"({"status":"completed"})", 200);
  auto open = door_.deps().agent_tasks->ActiveRunsByResource(base::Context::Background(),
                                                             door_.deps().CurrentWorkspaceID(), {"agent:scout-1"});
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_TRUE(open->empty());
  // The earlier run was closed by the second start, the later one by the
  // completion.
  std::vector<std::string> statuses;
  for (const std::string& id : run_ids) {
    auto run = door_.deps().agent_tasks->GetRun(base::Context::Background(), door_.deps().CurrentWorkspaceID(), id);
    ASSERT_TRUE(run.ok()) << id << ": " << run.error().Message();
    statuses.push_back(run->status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"cancelled", "succeeded"}));

  const std::string second = scout("second");
  const base::Json started = CallJson("POST", "/v1/agent-tasks/" + second + "/run", "", 200);
  EXPECT_EQ(started.value("status", ""), "running");
  // The turn has no runner agent here and ends failed; wait for it.
  testsupport::WaitUntil([&] { return door_.deps().scout_runs.Size() == 0; }, 20s, "no scout run left");
}

}  // namespace
}  // namespace velmar::server::prtasks
