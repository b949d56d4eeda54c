/*
 * Checks Docker mode at two levels. The helpers that rewrite paths, build the `docker run` line
 * and choose the container's environment are called directly with small tables of cases, while the
 * runner tests send whole turns through fake programs. Those tests read the recorded runs back in
 * order, to see which programs were started and with what arguments. Environment variables belong
 * to the whole process, so tests that depend on them change them through a scoped guard that puts
 * the old state back.
 */
#include "clirunner/docker_execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/failure.h"
#include "clirunner/fake_cli_test_support.h"
#include "clirunner/runner.h"
#include "runtime/stream.h"
#include "testsupport/testsupport.h"

namespace velmar::clirunner {
namespace {

using namespace std::chrono_literals;
using testing::FakeCLIEnvironment;
using testing::FakeRun;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets (or with nullopt removes) one environment variable for the scope.
class DockerScopedEnv {
 public:
  DockerScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned. old_ stays empty when the variable was not set, which is kept apart
    // from a variable set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // Guards on one variable can nest: they are destroyed in reverse order, so each puts back what
  // it found.
  ~DockerScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DockerExecution, RewritesOnlyWholePathArguments) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"/w/t", "/workspace"},         {"/w/t/a.txt", "/workspace/a.txt"}, {"/w/tx", "/w/tx"},
      {"--dir=/w/t", "--dir=/w/t"},   {"/w/t/", "/workspace/"},           {"/tmp/mcp.json", "/tmp/mcp.json"},
      {"-p", "-p"},
  };
  // Both folders are passed in an untidy form, so the table also shows that they are normalised
  // first: with host "/w/./t/", "/w/t/a.txt" still becomes "/workspace/a.txt" with a single slash.
  // "/w/tx" shares the leading text but is not inside the folder, and "--dir=/w/t" does not start
  // with the path, so both stay as they are.
  for (const Case& c : cases) EXPECT_EQ(RewriteDockerPathArg(c.arg, "/w/./t/", "/workspace/"), c.want) << c.arg;
}

TEST(DockerExecution, WrapBuildsTheRunLine) {
  // The doubled slash in dir must vanish both from the mount and from path matching: "/w/t/x" is
  // still recognised as inside "/w//t".
  Command host{.argv = {"claude", "-p", "/w/t/x"}, .dir = "/w//t", .stdin_data = "hi",
               .env = std::vector<std::string>{"LANG=C.UTF-8", "PATH=/bin", "SECRET=1"}};
  auto wrapped = WrapCommandForDocker(host, {.container_name = " box ", .network = "none", .env = {{"A", "b"}}});
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().Message();
  EXPECT_EQ(wrapped->container_name, "box");
  // The whole list is compared in order, so an extra or misplaced flag fails too. Docker's own
  // options must come before the image, since whatever follows it is the command run inside the
  // container. PATH and SECRET are absent because they are not on the default allow-list.
  EXPECT_THAT(wrapped->command.argv,
              ElementsAre("docker", "run", "--rm", "-i", "--name", "box", "-v", "/w/t:/workspace", "-w", "/workspace",
                          "--network", "none", "-e", "A=b", "-e", "LANG=C.UTF-8", "-e", "NO_COLOR=1",
                          "velmar-worker:latest", "claude", "-p", "/workspace/x"));
  EXPECT_EQ(wrapped->command.stdin_data, "hi");
  // An empty dir starts the docker client in the daemon's own folder; the host folder reaches the
  // container through -v alone.
  EXPECT_EQ(wrapped->command.dir, "");

  // Generated names never repeat.
  auto a = WrapCommandForDocker(host, {});
  auto b = WrapCommandForDocker(host, {.image = "img:1"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_THAT(a->container_name, ::testing::StartsWith("velmar-worker-"));
  EXPECT_NE(a->container_name, b->container_name);
  EXPECT_THAT(b->command.argv, ::testing::Contains("img:1"));
}

TEST(DockerExecution, WrapRefusesMissingOrAmbiguousFolders) {
  struct Case {
    Command host;
    DockerExecutionConfig config;
    const char* want;
  };
  // Each case has one reason to be refused: the first supplies a folder so that only the empty
  // argv is left, and a dir of blanks counts as none. In the last, "/c:ro" would make docker read
  // "ro" as a mount option and not as part of the path.
  const Case cases[] = {
      {{.argv = {}}, {.host_work_dir = "/w"}, "command has no argv"},
      {{.argv = {"claude"}, .dir = " "}, {}, "docker mode requires HostWorkDir or command Dir"},
      {{.argv = {"claude"}}, {.host_work_dir = "/w/a:b"}, "docker mode: host folder \"/w/a:b\" contains \":\""},
      {{.argv = {"claude"}, .dir = "/w"}, {.container_work_dir = "/c:ro"},
       "docker mode: container folder \"/c:ro\" contains \":\""},
  };
  for (const Case& c : cases) {
    auto got = WrapCommandForDocker(c.host, c.config);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DockerExecution, ContainerEnvironmentAllowList) {
  const std::vector<std::string> env = {"LANG=C", "LC_ALL=C.UTF-8", "HOME=/h", "TOKEN=x", "NO_COLOR=0"};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> command_env;
    DockerExecutionConfig config;
    std::vector<std::string> want;
  };
  // NO_COLOR shows how the steps combine. The default list lets the command's NO_COLOR=0 through,
  // so no default is added; a list holding only HOME drops it, so NO_COLOR=1 appears. In the last
  // case the config's HOME=/c replaces /h, and the entry with a blank name is left out.
  const Case cases[] = {
      {"default allow-list", env, {}, {"LANG=C", "LC_ALL=C.UTF-8", "NO_COLOR=0"}},
      {"inherited environment passes nothing", std::nullopt, {}, {"NO_COLOR=1"}},
      {"blank names fall back", env, {.env_allowlist = {" ", ""}}, {"LANG=C", "LC_ALL=C.UTF-8", "NO_COLOR=0"}},
      {"own list", env, {.env_allowlist = {" HOME "}}, {"HOME=/h", "NO_COLOR=1"}},
      {"config entries override", env, {.env_allowlist = {"HOME"}, .env = {{"HOME", "/c"}, {" ", "x"}}},
       {"HOME=/c", "NO_COLOR=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DockerContainerEnv(c.command_env, c.config), c.want) << c.name;
}

TEST(DockerExecution, ColimaSocketFallback) {
  testsupport::TempDir home;
  // HOME points at an empty folder, so a colima socket of whoever runs the tests cannot change the
  // result.
  DockerScopedEnv home_env("HOME", home.path());
  DockerScopedEnv docker_host("DOCKER_HOST", std::nullopt);
  EXPECT_EQ(DefaultColimaDockerSocket(), "");
  EXPECT_FALSE(DockerCLICommand({"ps"}).env.has_value());

  std::filesystem::create_directories(home.Join(".colima/default/docker.sock"));  // a folder does not count
  EXPECT_EQ(DefaultColimaDockerSocket(), "");
  // Removes just the last folder; its parents stay, and the file created next needs them.
  std::filesystem::remove(home.Join(".colima/default/docker.sock"));
  std::ofstream(home.Join(".colima/default/docker.sock")) << "";
  const std::string socket = home.Join(".colima/default/docker.sock");
  EXPECT_EQ(DefaultColimaDockerSocket(), socket);
  Command cmd = DockerCLICommand({"stop", "x"});
  // A command's env replaces the inherited one entirely, so the list must hold HOME and the rest
  // as well as DOCKER_HOST.
  ASSERT_TRUE(cmd.env.has_value());
  EXPECT_THAT(*cmd.env, ::testing::Contains("DOCKER_HOST=unix://" + socket));
  EXPECT_THAT(*cmd.env, ::testing::Contains("HOME=" + home.path()));
  EXPECT_THAT(cmd.argv, ElementsAre("docker", "stop", "x"));

  // The socket file still exists here, so this shows that a DOCKER_HOST already set wins over it.
  DockerScopedEnv set_host("DOCKER_HOST", "tcp://1.2.3.4:2375");
  EXPECT_FALSE(DockerCLICommand({"ps"}).env.has_value());
}

// The fake docker starts the CLI itself, so the recorded runs mix both programs; this keeps
// docker's, in their recorded order.
std::vector<FakeRun> DockerRuns(const FakeCLIEnvironment& fakes) {
  std::vector<FakeRun> out;
  for (const FakeRun& r : fakes.Runs()) {
    if (r.program == "docker") out.push_back(r);
  }
  return out;
}

// A docker turn runs the CLI through the docker client (the fake runs it on
// the host), reports the mode and container, and gets the colima socket.
TEST(DockerExecution, RunnerTurnGoesThroughDocker) {
  FakeCLIEnvironment fakes;
  testsupport::TempDir home;
  std::filesystem::create_directories(home.Join(".colima/default"));
  std::ofstream(home.Join(".colima/default/docker.sock")) << "";
  DockerScopedEnv home_env("HOME", home.path());
  DockerScopedEnv docker_host("DOCKER_HOST", std::nullopt);
  testsupport::TempDir work;
  auto runner = Runner::New({.driver = claude::Driver::New(), .work_dir = work.path()});
  ASSERT_TRUE(runner.ok());
  auto turn = (*runner)->RunTurn(WithDockerExecution(base::Context(), {.image = "img:2", .container_name = "c1"}), "hi");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();
  EXPECT_EQ(turn->context_breakdown.extra["execution_mode"], "docker");
  EXPECT_EQ(turn->context_breakdown.extra["container_image"], "img:2");
  EXPECT_EQ(turn->context_breakdown.extra["container_name"], "c1");
  std::vector<FakeRun> docker = DockerRuns(fakes);
  ASSERT_EQ(docker.size(), 1u);
  // The config names no host folder, so the runner's work_dir is the one mounted.
  EXPECT_EQ(docker[0].ArgAfter("-v"), work.path() + ":/workspace");
  EXPECT_EQ(docker[0].env["DOCKER_HOST"], "unix://" + home.Join(".colima/default/docker.sock"));
  std::vector<FakeRun> all = fakes.Runs();
  // Docker comes first, then the claude it started; the turn text has to pass through docker's
  // stdin to reach it.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].program, "claude");
  EXPECT_EQ(all[1].stdin_text, "hi");
}

TEST(DockerExecution, RunnerRefusesABadDockerConfigAsStartFailed) {
  FakeCLIEnvironment fakes;
  struct Case {
    std::string work_dir;
    DockerExecutionConfig config;
    const char* want;
  };
  // The second case has a usable work_dir, so its refusal also shows that the config's
  // host_work_dir takes precedence.
  const Case cases[] = {
      {"", {}, "docker mode requires HostWorkDir or command Dir"},
      {"/w", {.host_work_dir = "/w/a:b"}, "contains \":\""},
  };
  for (const Case& c : cases) {
    auto runner = Runner::New({.driver = claude::Driver::New(), .work_dir = c.work_dir});
    ASSERT_TRUE(runner.ok());
    auto turn = (*runner)->RunTurn(WithDockerExecution(base::Context(), c.config), "hi");
    ASSERT_FALSE(turn.ok());
    auto failure = AsFailureError(turn.error());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, kFailureStartFailed);
    EXPECT_THAT(turn.error().Message(), HasSubstr("claude-code docker execution config: "));
    EXPECT_THAT(turn.error().Message(), HasSubstr(c.want));
  }
  // Neither case started a program: the config is refused before anything is launched.
  EXPECT_TRUE(fakes.Runs().empty());
}

// Cancelling a docker turn stops and removes its container before RunTurn
// returns; a turn that ends normally leaves that to --rm.
TEST(DockerExecutionConcurrency, CancelledTurnStopsAndRemovesTheContainer) {
  FakeCLIEnvironment fakes;
  DockerScopedEnv scenario("FAKE_DOCKER_SCENARIO", "hang");
  testsupport::TempDir work;
  auto runner = Runner::New({.driver = claude::Driver::New(), .work_dir = work.path()});
  ASSERT_TRUE(runner.ok());
  base::CancellableContext ctx = base::WithCancel(base::Context());
  auto turn = std::async(std::launch::async, [&] {
    return (*runner)->RunTurn(WithDockerExecution(ctx.ctx, {.container_name = "stuck"}), "wait");
  });
  // Cancelling before docker was started would leave no run to stop, and the three runs expected
  // below would not be there.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !DockerRuns(fakes).empty(); }, 20s, "the fake docker's run"));
  ctx.cancel();
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  std::vector<FakeRun> docker = DockerRuns(fakes);  // read right after RunTurn returned
  auto result = turn.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(AsFailureError(result.error())->kind, kFailureCancelled);
  // One run for the turn, then stop and rm. The order matters: stop lets the container's process
  // end by itself within three seconds, before rm -f removes whatever is left.
  ASSERT_EQ(docker.size(), 3u);
  EXPECT_THAT(docker[1].args, ElementsAre("stop", "--time", "3", "stuck"));
  EXPECT_THAT(docker[2].args, ElementsAre("rm", "-f", "stuck"));

  // A clean-up without a cancellation runs nothing.
  auto cleanup = StartDockerCancelCleanup(base::Context(), "idle");
  cleanup();
  cleanup();
  // The list still holds the three runs of the cancelled turn, so an unchanged count means that
  // neither clean-up call started docker.
  EXPECT_EQ(DockerRuns(fakes).size(), 3u);
}

}  // namespace
}  // namespace velmar::clirunner
