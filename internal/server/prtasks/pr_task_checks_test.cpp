#include "server/prtasks/pr_task_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "clirunner/fake_cli_test_support.h"
#include "server/prtasks/pr_task_repo_test_fixture.h"
#include "server/prtasks/pr_task_worktree.h"

namespace velmar::server::prtasks {
namespace {

TEST(PRTaskPatterns, ForbiddenAllowedAndGenerated) {
  const std::vector<std::string>& deny = DefaultWorkerPRTaskForbiddenPaths();
  struct Case {
    const char* path;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {".env.production", deny, true},
      {"config/.env.local", deny, true},
      {".envrc", deny, true},
      {".velmar/settings.json", deny, true},
      {"./.velmar/x", deny, true},
      {"deploy/app.pem", deny, true},
      {"sub/.mcp.json", deny, true},
      {"internal/store/schema.cpp", deny, true},
      {"desktop/main.js", deny, true},
      {"docs/env.md", deny, false},
      {"docs/readme.md", {"docs/"}, true},
      {"docs2/readme.md", {"docs/"}, false},
      {"docs/a/b.md", {"docs/*.md"}, false},  // "*" stops at "/"
      {"docs/a.md", {"docs/*.md"}, true},
      {"docs/a.md", {"docs/a*"}, true},
      {"src/x.c", {"*.[ch]"}, true},
      {"src/x.o", {"*.[^ch]"}, true},
      {"src/x.c", {"*.[ch"}, false},  // malformed
      {"home/a", {"~/home/"}, false},
      {"a", {"  ", ""}, false},
      {"weftmap-out/graph.json", DefaultWorkerPRTaskGeneratedPaths(), true},
      {"weftmap-out/deep/a b.json", DefaultWorkerPRTaskGeneratedPaths(), true},
      {"weftmap-outx/a", DefaultWorkerPRTaskGeneratedPaths(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesAnyPRTaskPattern(c.path, c.patterns), c.want) << c.path << " vs " << c.patterns.front();
  }
  EXPECT_EQ(ValidatePRTaskPaths({".velmar/a", "docs/.env.production", "src/a.c", "docs/ok.md"}, {"docs/"}, {})
                .Message(),
            ".velmar/a matches forbidden path policy\ndocs/.env.production matches forbidden path policy\n"
            "src/a.c is outside allowed paths");
  EXPECT_FALSE(ValidatePRTaskPaths({}, {"docs/"}, {}));
  // Forbidden patterns hold without case; allowed ones stay exact.
  EXPECT_EQ(ValidatePRTaskPaths({"docs/.ENV", "Docs/a.md", "keys/Site.KEY"}, {"docs/", "keys/"}, {}).Message(),
            "docs/.ENV matches forbidden path policy\nDocs/a.md is outside allowed paths\n"
            "keys/Site.KEY matches forbidden path policy");
}

TEST(PRTaskNumstat, CountsAddedAndDeletedLines) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"3\t2\tREADME.md", 5},
      {"3\t2\tREADME.md\n10\t0\tdocs/a b.md\n", 15},
      {"-\t-\timage.png\n1\t1\ta", 2},
      {"5\t5\tweftmap-out/graph.json\n1\t0\ta", 1},
      {"x\t4\ta\n7\t0", 4},  // not a number; too few fields
  };
  for (const Case& c : cases) EXPECT_EQ(ChangedLineCountFromNumstat(c.text), c.want) << c.text;
}

TEST(PRTaskStatusZ, KeepsSpacesAndRenames) {
  static constexpr char kRaw[] = " M weftmap-out/a b.json\0?? new file.txt\0R  to name\0from name\0M  x\0";
  const std::string raw(kRaw, sizeof(kRaw) - 1);
  const std::vector<PRTaskStatusEntry> got = ParsePRTaskStatusZ(raw);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].code, " M");
  EXPECT_EQ(got[0].path, "weftmap-out/a b.json");
  EXPECT_EQ(got[1].code, "??");
  EXPECT_EQ(got[1].path, "new file.txt");
  EXPECT_EQ(got[2].path, "to name");
  EXPECT_EQ(got[3].path, "x");
}

using PRTaskChecksTest = testing::PRTaskRepoFixture;

std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// One fixture repository per case: the worker's change, then the pipeline.
TEST_F(PRTaskChecksTest, PipelineKindsAndLimits) {
  using Setup = std::function<void(PRTaskChecksTest&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::vector<std::string> allowed;
    const char* kind;  // "" when the checks pass
    const char* error;
  } cases[] = {
      {"no changes", [](PRTaskChecksTest&) {}, {}, "no_changes", "worker did not produce any changed files"},
      {"forbidden env file",
       [](PRTaskChecksTest& t) {
         WriteFile(t.worktree_, "docs/.env.production", "A=1\n");
         t.CommitAll("env");
       },
       {"docs/"},
       "path_policy",
       "forbidden/allowed path check failed:"},
      {"outside allowed",
       [](PRTaskChecksTest& t) {
         WriteFile(t.worktree_, "src/a.c", "int a;\n");
         t.CommitAll("src");
       },
       {"docs/"},
       "path_policy",
       "forbidden/allowed path check failed:"},
      {"ten files",
       [](PRTaskChecksTest& t) {
         for (int i = 0; i < 10; ++i) WriteFile(t.worktree_, "docs/f" + std::to_string(i) + ".md", "x\n");
         t.CommitAll("ten");
       },
       {},
       "",
       ""},
      {"eleven files",
       [](PRTaskChecksTest& t) {
         for (int i = 0; i < 11; ++i) WriteFile(t.worktree_, "docs/f" + std::to_string(i) + ".md", "x\n");
         t.CommitAll("eleven");
       },
       {},
       "scope_too_large",
       "changed files: 11"},
      {"300 lines",
       [](PRTaskChecksTest& t) {
         WriteFile(t.worktree_, "docs/a.md", Lines(300));
         t.CommitAll("300");
       },
       {},
       "",
       ""},
      {"301 lines",
       [](PRTaskChecksTest& t) {
         WriteFile(t.worktree_, "docs/a.md", Lines(301));
         t.CommitAll("301");
       },
       {},
       "scope_too_large",
       ""},
      {"binary file counts no lines",
       [](PRTaskChecksTest& t) {
         std::string bin(4000, '\0');
         for (size_t i = 0; i < bin.size(); i += 3) bin[i] = '\n';
         WriteFile(t.worktree_, "docs/blob.bin", bin);
         t.CommitAll("bin");
       },
       {},
       "",
       ""},
      {"whitespace error",
       [](PRTaskChecksTest& t) {
         WriteFile(t.worktree_, "docs/a.md", "trailing   \n");
         t.CommitAll("ws");
       },
       {},
       "git_diff_check",
       ""},
      {"uncommitted",
       [](PRTaskChecksTest& t) { WriteFile(t.worktree_, "docs/new.md", "x\n"); },
       {},
       "uncommitted_changes",
       "?? docs/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh worktree per case, on the task branch reset to main.
    Git(worktree_, {"reset", "-q", "--hard", "main"});
    Git(worktree_, {"clean", "-qfdx"});
    c.setup(*this);
    const store::WorkerPRTask task = NewTask("assigned", c.allowed);
    auto got = RunWorkerPRTaskChecksWithOptions(base::Context::Background(), PRTaskServicesOf(door_.deps()), {}, task);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->error_kind, c.kind);
    if (std::string(c.kind).empty()) {
      EXPECT_EQ(got->status, "ready_to_push") << got->last_check_output;
      EXPECT_EQ(got->last_check_status, "passed");
    } else {
      EXPECT_EQ(got->status, "checks_failed");
      EXPECT_EQ(got->last_check_status, "failed");
      EXPECT_NE(got->last_check_output.find(c.error), std::string::npos) << got->last_check_output;
      EXPECT_EQ(got->error, FirstLine(got->last_check_output));
    }
  }
}

TEST_F(PRTaskChecksTest, SizeMessagesNameCountAndLimit) {
  WriteFile(worktree_, "docs/a.md", Lines(301));
  CommitAll("301");
  auto step = ValidatePRTaskChangeSize(base::Context::Background(), worktree_, "main", {"docs/a.md"});
  EXPECT_EQ(step.error.Message(), "worker PR task changed 301 lines; maximum is 300");
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("f" + std::to_string(i));
  eleven.push_back("weftmap-out/g.json");  // generated: not counted
  step = ValidatePRTaskChangeSize(base::Context::Background(), worktree_, "main", eleven);
  EXPECT_EQ(step.error.Message(), "worker PR task changed 11 files; maximum is 10");
  EXPECT_EQ(step.output, "changed files: 11");
}

// Generated output (paths with spaces, tracked and untracked) is put back
// before the clean check; a same-named file elsewhere is left alone.
TEST_F(PRTaskChecksTest, RestoresGeneratedOutputWithSpaces) {
  WriteFile(repo_, "weftmap-out/a b.json", "orig\n");
  WriteFile(repo_, "b.json", "keep\n");
  Git(repo_, {"add", "-A"});
  Commit(repo_, "generated");
  Git(repo_, {"push", "-q", "origin", "main"});
  Git(worktree_, {"fetch", "-q", "origin"});
  Git(worktree_, {"reset", "-q", "--hard", "main"});
  WriteFile(worktree_, "README.md", "hello\nmore\n");
  CommitAll("docs");
  WriteFile(worktree_, "weftmap-out/a b.json", "changed\n");
  WriteFile(worktree_, "weftmap-out/new file.json", "new\n");
  const store::WorkerPRTask task = NewTask();
  auto got = RunWorkerPRTaskChecksWithOptions(base::Context::Background(), PRTaskServicesOf(door_.deps()), {}, task);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, "ready_to_push") << got->last_check_output;
  EXPECT_EQ(got->changed_files, std::vector<std::string>{"README.md"});
  EXPECT_NE(got->last_check_output.find("restored generated output: tracked=1 untracked=1"), std::string::npos)
      << got->last_check_output;
  EXPECT_EQ(ReadFile(worktree_ + "/weftmap-out/a b.json"), "orig\n");
  EXPECT_FALSE(std::filesystem::exists(worktree_ + "/weftmap-out/new file.json"));
  EXPECT_EQ(ReadFile(worktree_ + "/b.json"), "keep\n");
}

TEST_F(PRTaskChecksTest, BaseReferencePrefersOrigin) {
  const base::Context ctx = base::Context::Background();
  Git(repo_, {"branch", "release"});
  Git(repo_, {"push", "-q", "origin", "release"});
  Git(repo_, {"branch", "-D", "release"});
  Git(worktree_, {"fetch", "-q", "origin"});
  EXPECT_EQ(PRTaskBaseReference(ctx, worktree_, "release"), "refs/remotes/origin/release");
  EXPECT_EQ(PRTaskBaseReference(ctx, worktree_, "origin/main"), "refs/remotes/origin/main");
  EXPECT_EQ(PRTaskBaseReference(ctx, worktree_, "local-only"), "refs/heads/local-only");
  EXPECT_EQ(PRTaskBaseReference(ctx, worktree_, ""), "refs/remotes/origin/main");
  // A base written as origin/main compares the same commits.
  WriteFile(worktree_, "docs/a.md", "x\n");
  CommitAll("a");
  PRTaskChangedFiles files = ChangedFilesForPRTask(ctx, worktree_, "origin/main");
  EXPECT_FALSE(files.error) << files.error.Message();
  EXPECT_EQ(files.files, std::vector<std::string>{"docs/a.md"});
}

TEST_F(PRTaskChecksTest, RefusalsAndRoute) {
  const base::Context ctx = base::Context::Background();
  store::WorkerPRTask task = NewTask();
  auto bad = RunWorkerPRTaskChecksWithOptions(ctx, PRTaskServicesOf(door_.deps()), {.execution_mode = "vm"}, task);
  EXPECT_EQ(bad.error().Message(), "unsupported execution_mode \"vm\"");
  store::WorkerPRTask gone = task;
  gone.worktree_path = parent_ + "/missing";
  EXPECT_EQ(RunWorkerPRTaskChecksWithOptions(ctx, PRTaskServicesOf(door_.deps()), {}, gone).error().Message(),
            "worktree_path is not available");

  door_.Start();
  WriteFile(worktree_, "docs/a.md", "x\n");
  CommitAll("a");
  struct Case {
    std::string target;
    const char* body;
    int status;
    const char* want;  // in the body
  } cases[] = {
      {"/v1/pr-tasks/nope/checks", "", 404, "not found"},
      {"/v1/pr-tasks/" + task.id + "/checks", R"({"mode":"host"})", 400, "unknown field"},
      {"/v1/pr-tasks/" + task.id + "/checks", R"({"execution_mode":" VM "})", 400, "unsupported execution_mode"},
      {"/v1/pr-tasks/" + task.id + "/checks", "", 200, "\"status\":\"ready_to_push\""},
  };
  for (const Case& c : cases) {
    auto r = door_.Do("POST", c.target, door_.Auth(), c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.target << " " << r->body;
    EXPECT_NE(r->body.find(c.want), std::string::npos) << r->body;
  }
}

// Docker mode through the fake docker: the argv as logged, the checkout
// passed as a positional argument, and the failure kinds.
TEST_F(PRTaskChecksTest, DockerIsolationCheck) {
  clirunner::testing::FakeCLIEnvironment fakes;
  const std::string fakes_path = std::getenv("PATH");
  testsupport::TempDir root;  // the container's /root
  const std::string main_checkout = parent_ + "/main checkout";
  ::setenv("VELMAR_MAIN_CHECKOUT", main_checkout.c_str(), 1);
  ::setenv("FAKE_DOCKER_ROOT", root.path().c_str(), 1);
  WriteFile(worktree_, "docs/a.md", "x\n");
  CommitAll("a");
  const base::Context ctx = base::Context::Background();
  const PRTaskCheckSettings docker{.execution_mode = " Docker "};

  store::WorkerPRTask task = NewTask();
  auto passed = RunWorkerPRTaskChecksWithOptions(ctx, PRTaskServicesOf(door_.deps()), docker, task);
  ASSERT_TRUE(passed.ok()) << passed.error().Message();
  EXPECT_EQ(passed->status, "ready_to_push") << passed->last_check_output;
  EXPECT_NE(passed->last_check_output.find("docker check passed: workspace isolation ok"), std::string::npos);
  std::vector<clirunner::testing::FakeRun> runs = fakes.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"version", "--format", "{{.Server.Version}}"}));
  const std::vector<std::string> want = {
      "run", "--rm", "--name", "velmar-check-" + SlugPart(task.id), "--network", "none", "-v",
      worktree_ + ":/workspace", "-w", "/workspace", "alpine:3.20", "sh", "-lc",
      "test -d /workspace && test ! -e \"$1\" && test ! -e /root/.ssh && test ! -e /root/.config && "
      "printf 'docker check passed: workspace isolation ok\\n'",
      "sh", main_checkout};
  EXPECT_EQ(runs[1].args, want);

  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* kind;
  } cases[] = {
      {"sees the main checkout", [&] { std::filesystem::create_directories(main_checkout); }, "docker_check_failed"},
      {"sees ssh keys",
       [&] {
         std::filesystem::remove_all(main_checkout);
         std::filesystem::create_directories(root.Join(".ssh"));
       },
       "docker_check_failed"},
      {"daemon down", [&] { ::setenv("FAKE_DOCKER_VERSION_FAIL", "1", 1); }, "docker_unavailable"},
      {"no docker",
       [&] {
         // Only git on the search path.
         const std::string bin = root.Join("bin");
         std::filesystem::create_directories(bin);
         std::filesystem::create_symlink(base::LookPath("git").value(), bin + "/git");
         ::setenv("PATH", bin.c_str(), 1);
       },
       "docker_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = RunWorkerPRTaskChecksWithOptions(ctx, PRTaskServicesOf(door_.deps()), docker, NewTask());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->error_kind, c.kind) << got->last_check_output;
    EXPECT_EQ(got->status, "checks_failed");
  }
  ::unsetenv("FAKE_DOCKER_VERSION_FAIL");
  ::setenv("PATH", fakes_path.c_str(), 1);
  // A ":" would split the -v mount: refused before docker runs.
  store::WorkerPRTask colon;
  colon.id = "wpr-colon";
  colon.worktree_path = parent_ + "/wt:evil";
  const size_t before = fakes.Runs().size();
  PRTaskCheckStep refused = RunWorkerPRTaskDockerCheck(ctx, PRTaskServicesOf(door_.deps()), "", "", colon);
  EXPECT_NE(refused.error.Message().find("worktree path contains ':'"), std::string::npos) << refused.error.Message();
  EXPECT_EQ(fakes.Runs().size(), before + 1);  // only the version check
  ::unsetenv("VELMAR_MAIN_CHECKOUT");
  ::unsetenv("FAKE_DOCKER_ROOT");
}

}  // namespace
}  // namespace velmar::server::prtasks
