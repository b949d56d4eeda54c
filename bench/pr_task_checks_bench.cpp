// The change checks of a worker PR task on a 10-file committed change (the
// steps that look at the worktree: changed files, path policy, size, diff
// check, generated-output restore, clean check), beside the same git
// commands run directly one after another in the same run. The store writes
// that record the outcome are left out: the figure is what the checks add
// over the git processes they start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "ratio_main.h"
#include "server/prtasks/pr_task_checks.h"
#include "server/prtasks/pr_task_command.h"

namespace {

namespace server = velmar::server;
using velmar::base::Context;

struct CheckRepo {
  std::string root;
  std::string worktree;
};

void BenchGit(const std::string& dir, const std::vector<std::string>& args) {
  auto out = server::prtasks::RunPRTaskCommand(Context::Background(), dir, "git", args);
  if (!out.ok()) std::fprintf(stderr, "bench setup: %s\n", out.error().Message().c_str());
}

const CheckRepo& Repo() {
  static const CheckRepo repo = [] {
    char tmpl[] = "/tmp/velmar-checks-bench-XXXXXX";
    CheckRepo r;
    r.root = mkdtemp(tmpl);
    const std::string origin = r.root + "/origin.git";
    r.worktree = r.root + "/wt";
    BenchGit(r.root, {"init", "-q", "--bare", origin});
    BenchGit(r.root, {"init", "-q", "-b", "main", r.worktree});
    std::ofstream(r.worktree + "/README.md") << "hello\n";
    BenchGit(r.worktree, {"add", "-A"});
    BenchGit(r.worktree, {"-c", "user.name=B", "-c", "user.email=b@example.test", "commit", "-q", "-m", "first"});
    BenchGit(r.worktree, {"remote", "add", "origin", origin});
    BenchGit(r.worktree, {"push", "-q", "origin", "main"});
    BenchGit(r.worktree, {"checkout", "-q", "-b", "task"});
    std::filesystem::create_directories(r.worktree + "/docs");
    for (int i = 0; i < 10; ++i) {
      std::ofstream(r.worktree + "/docs/f" + std::to_string(i) + ".md") << "line one\nline two\n";
    }
    BenchGit(r.worktree, {"add", "-A"});
    BenchGit(r.worktree, {"-c", "user.name=B", "-c", "user.email=b@example.test", "commit", "-q", "-m", "ten"});
    return r;
  }();
  return repo;
}

void BM_CheckPipeline(benchmark::State& state) {
  const CheckRepo& r = Repo();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    server::prtasks::PRTaskChangedFiles files = server::prtasks::ChangedFilesForPRTask(ctx, r.worktree, "main");
    if (files.error || files.files.size() != 10) state.SkipWithError("changed files");
    if (server::prtasks::ValidatePRTaskPaths(files.files, {"docs/"}, {})) state.SkipWithError("path policy");
    if (server::prtasks::ValidatePRTaskChangeSize(ctx, r.worktree, "main", files.files).error) state.SkipWithError("size");
    if (server::prtasks::RunPRTaskDiffChecks(ctx, r.worktree, "main", files.files).error) state.SkipWithError("diff check");
    if (server::prtasks::RestoreGeneratedPRTaskChanges(ctx, r.worktree).error) state.SkipWithError("restore");
    if (server::prtasks::EnsureWorkerPRTaskWorktreeClean(ctx, r.worktree).error) state.SkipWithError("clean");
  }
}
BENCHMARK(BM_CheckPipeline)->Unit(benchmark::kMillisecond);

// The reference: the git commands the steps run (the base reference looked
// up once per step, as the steps do), without any parsing or policy.
void BM_DirectGitCommands(benchmark::State& state) {
  const CheckRepo& r = Repo();
  const Context ctx = Context::Background();
  const std::vector<std::vector<std::string>> commands = {
      {"rev-parse", "--verify", "--quiet", "--end-of-options", "origin/main"},
      {"diff", "--name-only", "origin/main...HEAD", "--"},
      {"diff", "--name-only"},
      {"diff", "--cached", "--name-only"},
      {"ls-files", "--others", "--exclude-standard"},
      {"rev-parse", "--verify", "--quiet", "--end-of-options", "origin/main"},
      {"diff", "--numstat", "origin/main...HEAD", "--"},
      {"diff", "--cached", "--numstat"},
      {"diff", "--numstat"},
      {"rev-parse", "--verify", "--quiet", "--end-of-options", "origin/main"},
      {"diff", "origin/main...HEAD", "--check"},
      {"diff", "--cached", "--check"},
      {"diff", "--check"},
      {"status", "--porcelain=v1", "-z"},
      {"status", "--porcelain=v1", "-z"},
  };
  for (auto _ : state) {
    for (const auto& args : commands) {
      auto out = server::prtasks::RunPRTaskCommand(ctx, r.worktree, "git", args);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_DirectGitCommands)->Unit(benchmark::kMillisecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_CheckPipeline", "BM_DirectGitCommands"}})
