/*
 * Runs the worktree code against real git repositories in temporary folders, from the pure name
 * helpers up to complete task creation with a database. PRTaskRepo supplies a checkout with a bare
 * origin; the creation tests add a task store and look at the record, the folder and git's refs
 * together. Some tests change the working folder or environment variables, which belong to the
 * whole process, so they put them back before the checks that could end the test.
 */
#include "server/prtasks/pr_task_worktree.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "server/core/server_deps.h"
#include "server/domain_services.h"
#include "server/prtasks/pr_task_command.h"
#include "store/table_store_test_fixture.h"
#include "store/worker_pr_task_store.h"
#include "testsupport/testsupport.h"

namespace velmar::server::prtasks {
namespace {

// Git reports paths with symlinks resolved. Where the temporary folder is reached through a
// symlink, comparing against the unresolved path would fail, so the fixture resolves its root
// once. If that fails the path is used as given.
std::string WorktreeTestRealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

bool WorktreeTestExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// A repository app/ with one commit on main, pushed to a bare origin.git/
// beside it, all in a temporary folder.
class PRTaskRepo {
 public:
  // The order matters: the identity must be set before the commit and the remote added before the
  // push. Failures show up as non-fatal expectations, since a constructor cannot use the ASSERT
  // macros.
  PRTaskRepo() {
    root_ = WorktreeTestRealPath(dir_.path());
    origin_ = root_ + "/origin.git";
    app_ = root_ + "/app";
    // Naming the first branch makes the tests independent of the machine's init.defaultBranch
    // setting.
    Git(root_, {"init", "-q", "--bare", "-b", "main", origin_});
    Git(root_, {"init", "-q", "-b", "main", app_});
    // Git refuses to commit without an identity, and a test machine may have none. It is set in
    // this repository alone.
    Git(app_, {"config", "user.email", "dev@example.invalid"});
    Git(app_, {"config", "user.name", "Dev"});
    // An error object is true when something went wrong, so success is checked with EXPECT_FALSE
    // here and below.
    EXPECT_FALSE(base::WriteFileAtomic(app_ + "/README.md", "hello\n", 0644));
    Git(app_, {"add", "README.md"});
    Git(app_, {"commit", "-q", "-m", "first"});
    Git(app_, {"remote", "add", "origin", origin_});
    // The push also creates refs/remotes/origin/main in app, so the base branch exists both
    // locally and as a remote-tracking ref.
    Git(app_, {"push", "-q", "origin", "main"});
  }

  // For commands that have to work: a failure is recorded and the test goes on with an empty
  // string. Callers compare the output without a trailing newline.
  std::string Git(const std::string& dir, const std::vector<std::string>& args) {
    auto out = RunPRTaskCommand(base::Context(), dir, "git", args);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.value_or("");
  }
  // Does not go through Git(), because a missing ref is a proper answer here and not a test
  // failure.
  bool HasRef(const std::string& ref) {
    return RunPRTaskCommand(base::Context(), app_, "git", {"rev-parse", "--verify", "--quiet", ref}).ok();
  }

  const std::string& root() const { return root_; }
  const std::string& app() const { return app_; }
  const std::string& origin() const { return origin_; }

 private:
  testsupport::TempDir dir_;
  std::string root_, origin_, app_;
};

TEST(PRTaskWorktreeTest, SlugsAndDefaultBranches) {
  struct SlugCase {
    std::string in, want;
  };
  // The cases cover runs joined to one dash, dashes at both ends, text with no ASCII letters or
  // digits, and the cut at 48 bytes. In "Fix 로그인 form" the spaces and the Korean word between them
  // form a single run.
  const SlugCase slugs[] = {
      {"Fix login form!", "fix-login-form"},
      {"fix   LOGIN form", "fix-login-form"},
      {"  --Hello__World--  ", "hello-world"},
      {"로그인 수정", "task"},
      {"Fix 로그인 form", "fix-form"},
      {"", "task"},
      {"!!!", "task"},
      {std::string(60, 'a'), std::string(48, 'a')},
      // 100 characters, cut right after a dash, which goes.
      {std::string(47, 'a') + " " + std::string(52, 'B'), std::string(47, 'a')},
  };
  for (const SlugCase& c : slugs) EXPECT_EQ(SlugPart(c.in), c.want) << c.in;

  std::string long_title;
  while (long_title.size() < 100) long_title += "word ";
  long_title.resize(100);
  const std::string long_slug = SlugPart(long_title);
  EXPECT_LE(long_slug.size(), 48u);
  EXPECT_NE(long_slug.back(), '-');
  // Nine times "word-" makes 45 characters and "wor" fills the 48. This cut lands inside a word,
  // so no dash has to be stripped, unlike the case in the table.
  EXPECT_EQ(long_slug, "word-word-word-word-word-word-word-word-word-wor");

  const std::string korean_title = "로그인 양식 고치기";
  struct BranchCase {
    std::string name, id, title, want;
  };
  // An agent name that leaves no slug falls back to the id, trimmed and cut to eight characters,
  // and then to "worker". The Korean title takes the digest path.
  const BranchCase branches[] = {
      {"Dev Agent", "a1", "Fix login form!", "velmar/dev-agent/fix-login-form"},
      {"Dev Agent", "", "fix   LOGIN form", "velmar/dev-agent/fix-login-form"},
      {"Dev Agent", "", korean_title, "velmar/dev-agent/task-" + base::Sha1Hex(korean_title).substr(0, 8)},
      {"개발자", "  0123456789abcdef ", "Fix", "velmar/01234567/fix"},
      {"개발자", "", "Fix", "velmar/worker/fix"},
      {"", "abc", "Fix", "velmar/abc/fix"},
  };
  for (const BranchCase& c : branches) EXPECT_EQ(DefaultPRTaskBranch(c.name, c.id, c.title), c.want) << c.title;
  // The digest is of the title exactly as received.
  EXPECT_NE(DefaultPRTaskBranch("a", "", " 제목"), DefaultPRTaskBranch("a", "", "제목"));

  // Slashes, backslashes and colons each become a dash, so the result is a single folder name.
  EXPECT_EQ(SlugForPath("velmar/dev/fix-login"), "velmar-dev-fix-login");
  EXPECT_EQ(SlugForPath("a\\b:c"), "a-b-c");
}

TEST(PRTaskWorktreeTest, RefNamesAndPathsFromClients) {
  struct Case {
    std::string ref;
    bool valid;
  };
  // "a/b.lock/c" shows that the ".lock" rule holds for inner components, and "a/.b" shows the same
  // for a leading dot. "velmar/a/b-3" has a dash inside a component, which is allowed; only a
  // leading one is refused.
  const Case cases[] = {
      {"main", true},
      {"origin/main", true},
      {"velmar/a/b-3", true},
      {"release-1.2", true},
      {"-x", false},
      {"--orphan", false},
      {"--upload-pack=x", false},
      {"a..b", false},
      {"a b", false},
      {"a~1", false},
      {"a^", false},
      {"a:b", false},
      {"a?", false},
      {"a*", false},
      {"a[", false},
      {"a\\b", false},
      {"a@{1}", false},
      {"@", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a.", false},
      {".a", false},
      {"a/.b", false},
      {"a.lock", false},
      {"a/b.lock/c", false},
      {"", false},
      {"a\tb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPRTaskRefName(c.ref), c.valid) << c.ref;

  EXPECT_TRUE(ValidatePRTaskRefField("base_branch", "").ok());
  // The padded value passes because the check trims it. An empty one passes too, leaving the
  // default to the caller.
  EXPECT_TRUE(ValidatePRTaskRefField("base_branch", " main ").ok());
  EXPECT_EQ(ValidatePRTaskRefField("base_branch", "--orphan").Message(),
            "base_branch is not a valid git ref: \"--orphan\"");

  struct PathCase {
    std::string path;
    bool valid;
  };
  // "/w/x/" fails for its trailing slash alone, as cleaning would drop it. "~/x" fails because it
  // does not begin with a slash; no shell expands it here.
  const PathCase paths[] = {
      {"", true},        {"/w/velmar-worktrees", true},
      {"/", true},       {"relative/x", false},
      {"-rf", false},    {"/w/../etc", false},
      {"/w/./x", false}, {"/w//x", false},
      {"/w/x/", false},  {"~/x", false},
  };
  for (const PathCase& c : paths) EXPECT_EQ(ValidatePRTaskPathField("worktree_root", c.path).ok(), c.valid) << c.path;
  EXPECT_EQ(ValidatePRTaskPathField("worktree_path", "wt").Message(),
            "worktree_path must be an absolute, clean path: \"wt\"");
}

TEST(PRTaskWorktreeTest, RepoRootsAndWorktrees) {
  PRTaskRepo repo;
  ASSERT_FALSE(base::MkdirAll(repo.app() + "/sub/deeper", 0755));
  EXPECT_EQ(GitRoot(repo.app() + "/sub/deeper").value_or(""), repo.app());
  // The temporary folder itself must not lie in a repository, or git would find that one by
  // searching upwards.
  EXPECT_FALSE(GitRoot(repo.root()).ok());

  // Candidates that are no repository are passed over, in order.
  EXPECT_EQ(ResolvePRTaskRepoRoot(" " + repo.app() + "/sub ", "", "").value_or(""), repo.app());
  const std::string workspace = repo.root();           // not in a repository
  const std::string static_dir = repo.app() + "/sub";  // is
  // The requested folder does not exist and the workspace is no repository, so the third source
  // answers. This relies on VELMAR_REPO_ROOT being unset when the test starts, because it is tried
  // before the workspace.
  EXPECT_EQ(ResolvePRTaskRepoRoot(repo.root() + "/missing", workspace, static_dir).value_or(""), repo.app());
  ::setenv("VELMAR_REPO_ROOT", repo.app().c_str(), 1);
  // With the arguments empty, the environment variable is the first candidate left.
  EXPECT_EQ(ResolvePRTaskRepoRoot("", "", "").value_or(""), repo.app());
  ::unsetenv("VELMAR_REPO_ROOT");
  {
    // Nothing left but the current folder, which is no repository either.
    char old_cwd[PATH_MAX];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(repo.root().c_str()), 0);
    auto none = ResolvePRTaskRepoRoot("", "", "");
    // The old folder is restored before the result is checked. A failing ASSERT returns at once
    // and would otherwise leave later tests in a temporary folder.
    ASSERT_EQ(::chdir(old_cwd), 0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "repo_root required: could not discover a git repository root");
  }

  const std::string wt = repo.root() + "/velmar-worktrees/velmar-a-b";
  // A linked worktree beside the checkout, laid out as the creator would do it.
  repo.Git(repo.app(), {"worktree", "add", "-q", "-b", "velmar/a/b", wt, "main"});
  // The linked worktree and the main checkout have the same common git folder, so both lead to
  // app.
  EXPECT_EQ(CommonRepoRootForWorktree(base::Context(), wt).value_or(""), repo.app());
  EXPECT_EQ(CommonRepoRootForWorktree(base::Context(), repo.app()).value_or(""), repo.app());
  auto bare = CommonRepoRootForWorktree(base::Context(), repo.origin());
  ASSERT_FALSE(bare.ok());
  // The bare repository's own folder is its git folder; it ends in "origin.git" and not in ".git",
  // hence the refusal.
  EXPECT_EQ(bare.error().Message(), "git common dir did not point at a non-bare repository: " + repo.origin());

  // A dirty new worktree is reset and cleaned.
  ASSERT_FALSE(base::WriteFileAtomic(wt + "/README.md", "changed\n", 0644));
  ASSERT_FALSE(base::WriteFileAtomic(wt + "/stray.txt", "x", 0644));
  EXPECT_TRUE(ResetNewPRTaskWorktree(base::Context(), wt).ok());
  // An empty status proves both halves: the reset restored README.md and the clean removed
  // stray.txt.
  EXPECT_EQ(repo.Git(wt, {"status", "--porcelain"}), "");
}

TEST(PRTaskWorktreeTest, ReservationSkipsLocalRemoteAndTakenFolders) {
  PRTaskRepo repo;
  const std::string wt_root = repo.root() + "/velmar-worktrees";
  ASSERT_FALSE(base::MkdirAll(wt_root, 0755));
  // velmar/a/b exists locally, velmar/a/b-2 only on origin.
  repo.Git(repo.app(), {"branch", "velmar/a/b"});
  // The refspec makes the branch on origin without a local one of that name.
  repo.Git(repo.app(), {"push", "-q", "origin", "main:refs/heads/velmar/a/b-2"});
  // The reservation reads remote-tracking refs and does not ask origin itself, so the new branch
  // has to be known locally first.
  repo.Git(repo.app(), {"fetch", "-q", "origin"});
  ASSERT_TRUE(repo.HasRef("refs/remotes/origin/velmar/a/b-2"));
  // velmar/x/y is free as a branch but its folder is taken.
  ASSERT_FALSE(base::MkdirAll(wt_root + "/velmar-x-y", 0755));

  struct Case {
    std::string base, branch, folder_name, error;
  };
  // For "velmar/a/b" the first name is taken locally and "-2" on origin, so "-3" wins. For
  // "velmar/x/y" the branch is free, but its folder is not, which moves the branch on to "-2" as
  // well. "main" fails for lacking the prefix rather than for existing: "main-4" is no branch at
  // all.
  const Case cases[] = {
      {"velmar/a/b", "velmar/a/b-3", "velmar-a-b-3", ""},
      {"velmar/x/y", "velmar/x/y-2", "velmar-x-y-2", ""},
      {"velmar/new/one", "velmar/new/one", "velmar-new-one", ""},
      {"-f", "", "", "could not reserve branch/worktree after 4 attempts: branch exists or is invalid: -f-4"},
      {"--orphan=x", "", "",
       "could not reserve branch/worktree after 4 attempts: branch exists or is invalid: --orphan=x-4"},
      {"a..b", "", "", "could not reserve branch/worktree after 4 attempts: branch exists or is invalid: a..b-4"},
      {"main", "", "", "could not reserve branch/worktree after 4 attempts: branch exists or is invalid: main-4"},
      {"velmar/heads/x", "", "",
       "could not reserve branch/worktree after 4 attempts: branch exists or is invalid: velmar/heads/x-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = ReservePRTaskBranchAndPath(base::Context(), repo.app(), wt_root, c.base);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // The message names the fourth attempt, so the suffix "-4" also pins the number of attempts.
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->branch, c.branch);
    EXPECT_EQ(got->worktree_path, wt_root + "/" + c.folder_name);
  }
  for (std::string name : {"velmar/a/b", "velmar/a/b-2"})
    EXPECT_FALSE(ValidBranchName(base::Context(), repo.app(), name));
  EXPECT_TRUE(ValidBranchName(base::Context(), repo.app(), "velmar/a/c"));

  // Four taken names: the last attempt's reason is kept.
  for (std::string suffix : {"", "-2", "-3", "-4"}) {
    // Makes velmar-full and its "-2" to "-4" variants as folders only. The branch names stay free,
    // so the last reason must be the folder and not the branch.
    ASSERT_FALSE(base::MkdirAll(wt_root + "/velmar-full" + suffix, 0755));
  }
  auto full = ReservePRTaskBranchAndPath(base::Context(), repo.app(), wt_root, "velmar/full");
  EXPECT_EQ(full.error().Message(),
            "could not reserve branch/worktree after 4 attempts: worktree path exists: " + wt_root + "/velmar-full-4");
}

// Joins a fresh database from the base fixture with a fresh repository for each test, so refs and
// records do not leak from one test into the next.
class PRTaskWorktreeCreateTest : public store::TableStoreTest {
 protected:
  void SetUp() override {
    // The base class sets up db_, which the store on the next line takes by reference.
    TableStoreTest::SetUp();
    deps_.worker_pr_tasks = std::make_unique<store::WorkerPRTaskStore>(*db_);
    // Requests have to name repo_root themselves, as the workspace does not lead to the
    // repository.
    deps_.workspace = repo_.root();  // not itself a repository
  }

  size_t TaskCount() {
    auto tasks = deps_.worker_pr_tasks->List(
        base::Context(), store::WorkerPRTaskListOptions{.workspace_id = deps_.CurrentWorkspaceID()});
    EXPECT_TRUE(tasks.ok()) << tasks.error().Message();
    // A failed listing counts as 0 but is recorded just above, so an expected count of 0 cannot
    // hide it.
    return tasks.ok() ? tasks->size() : 0;
  }

  PRTaskRepo repo_;
  ServerDeps deps_;
};

TEST_F(PRTaskWorktreeCreateTest, CreatesBranchWorktreeAndTask) {
  WorkerPRTaskCreateRequest req;
  req.title = "Fix login form!";
  req.agent_name = "Dev Agent";
  req.repo_root = repo_.app();
  req.allowed_paths = {"web/src/app.ts"};
  req.risk_level = " low ";
  auto made = CreateWorkerPRTaskWorktree(base::Context(), PRTaskServicesOf(deps_), req);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // No worktree root was sent, so the folder lands beside app, named after the branch with its
  // slashes turned into dashes.
  const std::string wt = repo_.root() + "/velmar-worktrees/velmar-dev-agent-fix-login-form";
  EXPECT_EQ(made->repo_root, repo_.app());
  const store::WorkerPRTask& task = made->task;
  EXPECT_EQ(task.branch, "velmar/dev-agent/fix-login-form");
  EXPECT_EQ(task.worktree_path, wt);
  EXPECT_EQ(task.status, "created");
  EXPECT_EQ(task.base_branch, "main");
  EXPECT_EQ(task.workspace_id, repo_.root());
  EXPECT_EQ(task.agent_name, "Dev Agent");
  // The risk level was sent as " low "; the record holds the trimmed text.
  EXPECT_EQ(task.risk_level, "low");
  EXPECT_EQ(task.forbidden_paths, DefaultWorkerPRTaskForbiddenPaths());
  // The request had no write scope, so the allowed paths take its place. The forbidden paths
  // checked above were left empty too and got the defaults.
  EXPECT_EQ(task.write_scope, req.allowed_paths);
  EXPECT_EQ(repo_.Git(wt, {"status", "--porcelain"}), "");
  EXPECT_EQ(repo_.Git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "velmar/dev-agent/fix-login-form");

  // The same request again moves on to the next free name.
  auto again = CreateWorkerPRTaskWorktree(base::Context(), PRTaskServicesOf(deps_), req);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The first call left its branch and folder in place, so the second attempt's name is the first
  // free one.
  EXPECT_EQ(again->task.branch, "velmar/dev-agent/fix-login-form-2");
  EXPECT_EQ(TaskCount(), 2u);
}

TEST_F(PRTaskWorktreeCreateTest, FailuresRecordNothingAndUndoTheWorktree) {
  const std::string wt_root = repo_.root() + "/velmar-worktrees";
  struct Case {
    const char* name;
    WorkerPRTaskCreateRequest req;
    std::string error_prefix;
  };
  WorkerPRTaskCreateRequest base_req;
  base_req.title = "Fix";
  base_req.agent_name = "Dev";
  base_req.repo_root = repo_.app();
  // Copies the valid request and changes one field, so that a refusal can be put down to that
  // field.
  auto with = [&](auto change) {
    WorkerPRTaskCreateRequest r = base_req;
    change(r);
    return r;
  };
  // "--detach" is refused as a component, since the prefix has been put in front by then. The last
  // root lies below README.md, a file, where no folder could be made; the expected message shows
  // that the location check runs before the folder is created.
  const Case cases[] = {
      {"missing base branch", with([](auto& r) { r.base_branch = "nope"; }),
       "git worktree add: base branch \"nope\" does not exist"},
      {"option as base branch", with([](auto& r) { r.base_branch = "--orphan"; }),
       "base_branch is not a valid git ref: \"--orphan\""},
      {"option as branch", with([](auto& r) { r.branch = "--detach"; }),
       "branch is not a valid task branch: \"velmar/--detach\" (component \"--detach\" begins with \"-\")"},
      {"relative worktree root", with([](auto& r) { r.worktree_root = "wt"; }),
       "worktree_root must be an absolute, clean path: \"wt\""},
      {"unclean worktree root", with([&](auto& r) { r.worktree_root = wt_root + "/../x"; }),
       "worktree_root must be an absolute, clean path: "},
      {"worktree root inside the checkout", with([&](auto& r) { r.worktree_root = repo_.app() + "/README.md/wt"; }),
       "worktree_root \"" + repo_.app() + "/README.md/wt\" lies inside the repository checkout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CreateWorkerPRTaskWorktree(base::Context(), PRTaskServicesOf(deps_), c.req);
    ASSERT_FALSE(got.ok());
    // rfind with position 0 matches at the start only, so this tests for a prefix. The unclean
    // path needs that, because its message goes on with a quoted temporary path.
    EXPECT_EQ(got.error().Message().rfind(c.error_prefix, 0), 0u) << got.error().Message();
    // This is the folder the unchanged request would get.
    EXPECT_FALSE(WorktreeTestExists(wt_root + "/velmar-dev-fix"));
  }
  EXPECT_EQ(TaskCount(), 0u);

  // The store refuses a second task with the same id: the new worktree goes,
  // its branch stays.
  WorkerPRTaskCreateRequest first = base_req;
  first.id = "wpr-fixed";
  ASSERT_TRUE(CreateWorkerPRTaskWorktree(base::Context(), PRTaskServicesOf(deps_), first).ok());
  // The branch and folder names do not collide, because the reservation moves on to "-2". The
  // worktree is therefore really made before the store refuses the id, which is the undo under
  // test.
  auto dup = CreateWorkerPRTaskWorktree(base::Context(), PRTaskServicesOf(deps_), first);
  ASSERT_FALSE(dup.ok());
  EXPECT_FALSE(WorktreeTestExists(wt_root + "/velmar-dev-fix-2"));
  EXPECT_TRUE(repo_.HasRef("refs/heads/velmar/dev/fix-2"));
  // Git keeps its own list of worktrees. Checking it shows that the worktree was properly removed
  // and not merely its folder deleted.
  EXPECT_EQ(repo_.Git(repo_.app(), {"worktree", "list", "--porcelain"}).find("velmar-dev-fix-2"), std::string::npos);
  EXPECT_EQ(TaskCount(), 1u);

  // A worktree that cannot be cleaned is removed again; its branch stays.
  {
    // The real git has to be found before PATH changes; otherwise the lookup would find the script
    // below, which would then start itself.
    const std::string real_git = base::LookPath("git").value_or("/usr/bin/git");
    testsupport::TempDir bin;
    ASSERT_FALSE(base::WriteFileAtomic(bin.Join("git"),
                                       "#!/bin/sh\n"
                                       "if [ \"$1\" = clean ]; then echo 'fatal: cannot clean' >&2; exit 1; fi\n"
                                       "exec '" +
                                           real_git + "' \"$@\"\n",
                                       0755));
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    WorkerPRTaskCreateRequest unclean = base_req;
    unclean.title = "Unclean";
    auto got = CreateWorkerPRTaskWorktree(base::Context(), PRTaskServicesOf(deps_), unclean);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(got.ok());
    // PATH is already back to its old value here. The message carries the step, the command line,
    // the exit status and what the command wrote to stderr.
    EXPECT_EQ(got.error().Message(), "clean new worktree: git clean -fd: exit status 1: fatal: cannot clean");
    EXPECT_FALSE(WorktreeTestExists(wt_root + "/velmar-dev-unclean"));
    EXPECT_TRUE(repo_.HasRef("refs/heads/velmar/dev/unclean"));
    EXPECT_EQ(TaskCount(), 1u);
  }

  // A default ServerDeps has no task store. The request itself is valid, so the error can come
  // only from the store test at the start of creation.
  ServerDeps no_store;
  EXPECT_EQ(CreateWorkerPRTaskWorktree(base::Context(), PRTaskServicesOf(no_store), base_req).error().Message(),
            "worker PR task store unavailable");
}

}  // namespace
}  // namespace velmar::server::prtasks
