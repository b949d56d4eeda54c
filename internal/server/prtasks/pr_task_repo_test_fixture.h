// Test support for the worker PR task steps: a front door with the PR-task
// and lock stores, a repository (the daemon's workspace) whose main branch
// is pushed to a bare origin in the same temporary folder, and one task
// worktree on its own branch beside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "server/domain_services.h"
#include "server/prtasks/pr_task_command.h"
#include "server/server_test_fixture.h"

namespace velmar::server::testing {

// Members are public: the table-driven tests reach them from lambdas.
class PRTaskRepoFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ServerDeps& deps = door_.deps();
    ASSERT_NE(deps.database, nullptr);
    deps.worker_pr_tasks = std::make_unique<store::WorkerPRTaskStore>(*deps.database);
    deps.task_locks = std::make_unique<store::TaskLockStore>(*deps.database);
    repo_ = deps.workspace;
    parent_ = repo_.substr(0, repo_.rfind('/'));
    origin_ = parent_ + "/origin.git";
    worktree_ = parent_ + "/wt";
    ASSERT_FALSE(base::MkdirAll(repo_, 0755));
    Git(parent_, {"init", "-q", "--bare", origin_});
    Git(repo_, {"init", "-q", "-b", "main"});
    WriteFile(repo_, "README.md", "hello\n");
    Git(repo_, {"add", "README.md"});
    Commit(repo_, "first");
    Git(repo_, {"remote", "add", "origin", origin_});
    Git(repo_, {"push", "-q", "origin", "main"});
    Git(repo_, {"worktree", "add", "-q", "-b", kBranch, worktree_, "main"});
  }

  static constexpr const char* kBranch = "velmar/dev/task";

  static std::string Git(const std::string& dir, const std::vector<std::string>& args) {
    auto out = prtasks::RunPRTaskCommand(base::Context::Background(), dir, "git", args);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.value_or("");
  }
  static void Commit(const std::string& dir, const std::string& message) {
    Git(dir, {"-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", message});
  }
  static void WriteFile(const std::string& dir, const std::string& rel, const std::string& content) {
    const std::filesystem::path p = std::filesystem::path(dir) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Adds and commits every change of the worktree.
  void CommitAll(const std::string& message) {
    Git(worktree_, {"add", "-A"});
    Commit(worktree_, message);
  }

  store::WorkerPRTask NewTask(std::string status = "assigned", std::vector<std::string> allowed = {},
                              std::vector<std::string> forbidden = {}) {
    store::WorkerPRTaskCreateOptions o;
    o.workspace_id = door_.deps().CurrentWorkspaceID();
    o.title = "Fix the docs";
    o.agent_id = "dev";
    // The store keeps branches unique; later tasks of one test get their own.
    o.branch = tasks_made_++ == 0 ? std::string(kBranch) : std::string(kBranch) + "-" + std::to_string(tasks_made_);
    o.worktree_path = worktree_;
    o.base_branch = "main";
    o.status = std::move(status);
    o.allowed_paths = std::move(allowed);
    o.forbidden_paths = std::move(forbidden);
    auto made = door_.deps().worker_pr_tasks->Create(base::Context::Background(), o);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.value_or(store::WorkerPRTask{});
  }
  store::WorkerPRTask Reload(const store::WorkerPRTask& task) {
    auto got = door_.deps().worker_pr_tasks->Get(base::Context::Background(), door_.deps().CurrentWorkspaceID(),
                                                 task.id);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.value_or(store::WorkerPRTask{});
  }

  FrontDoor door_{{.with_database = true}};
  int tasks_made_ = 0;
  std::string repo_;
  std::string parent_;
  std::string origin_;
  std::string worktree_;
};

}  // namespace velmar::server::testing
