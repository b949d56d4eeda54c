/*
 * Exercises the setup and the exit decision without a window or a running daemon. The RunSetup
 * cases stop at successive steps, using an install tree that has no velmar in it. The exit request
 * cases write the daemon's state and token files by hand and compare the decision with the quit
 * flag. Homes are kept separate between cases because the instance lock and the daemon files
 * belong to a home.
 */
#include "desktop/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/app_config.h"
#include "testsupport/testsupport.h"

namespace velmar::desktop {
namespace {

TEST(Setup, HomeFolderTable) {
  EXPECT_EQ(HomeFolder(nullptr), "/tmp");
  EXPECT_EQ(HomeFolder(""), "/tmp");
  // The byte 0xFF cannot occur in UTF-8, so the whole value is dropped, not just the bad byte.
  EXPECT_EQ(HomeFolder("/home/\xff"), "/tmp");
  EXPECT_EQ(HomeFolder("/home/사용자"), "/home/사용자");
}

TEST(Setup, AppRecord) {
  const AppConfig& c = Config();
  EXPECT_EQ(c.product_name, "벨마르");
  EXPECT_EQ(c.version, "0.1.3");
  EXPECT_EQ(c.description, "벨마르 — AI 비즈니스 파트너 데스크탑 앱");
  EXPECT_EQ(c.package_name, "velmar-desktop");
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_EQ(c.icon_rgba.size(), 4096u);
  size_t opaque = 0;
  // Every fourth byte from index 3 is a pixel's alpha. 4096 bytes make 1024 pixels, so the upper
  // bound below asks for at least one pixel that is not fully opaque.
  for (size_t i = 3; i < c.icon_rgba.size(); i += 4) opaque += c.icon_rgba[i] == 255;
  EXPECT_GT(opaque, 500u);  // a drawn icon, not an empty buffer
  EXPECT_LT(opaque, 1024u);
}

// Setup up to attach or start, in an install tree without a daemon.
TEST(Setup, StepsBeforeTheDaemon) {
  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  const std::string tree = dir.Join("tree");
  ASSERT_TRUE(base::MkdirAll(tree).ok());
  SetupOptions o;
  // home_env is a bare pointer, so each home string has to stay alive as long as the options use
  // it.
  o.home_env = home.c_str();
  o.executable = tree + "/velmar-desktop";
  o.attach.product_version = "0.1.3";
  o.attach.log = [](std::string_view) {};
  DaemonRuntime runtime;

  // No resource folder.
  base::Result<SetupResult> r = RunSetup(o, runtime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "resource_dir unavailable");
  // (A failed setup keeps its lock, as the process ends: each case gets its own home.)
  const std::string home2 = home + "2", home3 = home + "3";
  o.home_env = home2.c_str();
  // Without an executable path there is no folder to search, and the error is the same as for a
  // missing resource folder.
  o.executable.reset();
  EXPECT_EQ(RunSetup(o, runtime).error().Message(), "resource_dir unavailable");

  // With resources but no velmar beside the executable.
  ASSERT_TRUE(base::MkdirAll(tree + "/resources/_up_/dist").ok());
  // This file does not exist. Setup uses only the folder part of the path, so that does no harm.
  o.executable = tree + "/velmar-desktop";
  o.home_env = home3.c_str();
  r = RunSetup(o, runtime);
  ASSERT_FALSE(r.ok());
  // The tree has no velmar and dev_daemon_path is empty, so the single candidate is missing.
  EXPECT_EQ(r.error().Message(), "velmar sidecar binary not found");
  // The runtime is filled in the last step of RunSetup, so a failure in attach leaves it unset.
  EXPECT_FALSE(runtime.IsSet());

  // A second instance while the first holds the lock exits quietly.
  const std::string home4 = home + "4";
  o.home_env = home4.c_str();
  InstanceLock first = TakeInstanceLock(home4);
  ASSERT_EQ(first.outcome, LockOutcome::kHeld);
  // A second take from the same process is also refused, so the test needs no second process.
  InstanceLock second = TakeInstanceLock(home4);
  EXPECT_EQ(second.outcome, LockOutcome::kHeldElsewhere);
  r = RunSetup(o, runtime);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exit_quietly);
  ::close(first.fd);
  // Closing the first descriptor frees the lock, which also shows that the two refused attempts
  // kept no hold on it.
  EXPECT_EQ(TakeInstanceLock(home4).outcome, LockOutcome::kHeld);
}

TEST(Setup, RuntimeIsSetOnce) {
  DaemonRuntime runtime;
  EXPECT_EQ(runtime.addr(), "");
  EXPECT_TRUE(runtime.Set("127.0.0.1:8080", "tok").ok());
  // The second Set fails and changes nothing: the first address and token both remain.
  EXPECT_FALSE(runtime.Set("127.0.0.1:9", "other").ok());
  EXPECT_EQ(runtime.addr(), "127.0.0.1:8080");
  EXPECT_EQ(runtime.token(), "tok");
}

TEST(Setup, ExitRequestDecisions) {
  testsupport::TempDir dir;
  const std::string home = dir.path();
  QuitAllowedFlag flag;
  // No daemon state: the flag is set and the application ends now.
  ExitDecision d = DecideExitRequest(flag, home);
  EXPECT_EQ(d.action, ExitAction::kExitNow);
  EXPECT_TRUE(flag.IsSet());
  // The earlier call set the flag, so a repeated exit request now goes through instead of being
  // decided anew.
  EXPECT_EQ(DecideExitRequest(flag, home).action, ExitAction::kProceed);

  // A new flag is needed, because the first is already set and would give kProceed whatever the
  // files say.
  QuitAllowedFlag fresh;
  EnsureRuntimeDir(home);
  std::ofstream(DaemonStatePath(home)) << R"({"pid":5,"addr":"127.0.0.1:8085","version":"v","workspace":"w",)"
                                       << R"("auth_token_path":")" << DaemonTokenPath(home) << "\"}";
  { std::ofstream(DaemonTokenPath(home)) << "secret\n"; }
  ::chmod(DaemonTokenPath(home).c_str(), 0600);
  d = DecideExitRequest(fresh, home);
  EXPECT_EQ(d.action, ExitAction::kQuitFlow);
  EXPECT_EQ(d.addr, "127.0.0.1:8085");
  // The file holds "secret" and a newline; the newline must not end up in the token.
  EXPECT_EQ(d.token, "secret");
  // Left unset here, since the quit flow has yet to ask the user.
  EXPECT_FALSE(fresh.IsSet());
}

// daemon.json changed behind the shell's back before an exit request: read
// with the same checks, so no token leaves the machine or is read elsewhere.
TEST(Setup, ExitRequestWithHostileStateFile) {
  testsupport::TempDir dir;
  struct Row {
    const char* name;
    std::string addr;
    std::string token_path;  // empty: the real token file
    bool as_link;
    ExitAction action;
    std::string token;
  };
  // A bad address makes the state count as no daemon, so the application ends at once; "localhost"
  // fails too, since a literal address is wanted. A token path elsewhere costs only the token: the
  // quit flow still runs, with an empty one.
  const Row rows[] = {
      {"address off this machine", "10.0.0.1:8085", "", false, ExitAction::kExitNow, ""},
      {"host name", "localhost:8085", "", false, ExitAction::kExitNow, ""},
      {"token path elsewhere", "127.0.0.1:8085", "/etc/passwd", false, ExitAction::kQuitFlow, ""},
      {"state file is a link", "127.0.0.1:8085", "", true, ExitAction::kExitNow, ""},
      {"well formed", "127.0.0.1:8085", "", false, ExitAction::kQuitFlow, "secret"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string home = dir.Join("h" + std::to_string(++n));
    EnsureRuntimeDir(home);
    { std::ofstream(DaemonTokenPath(home)) << "secret\n"; }
    ::chmod(DaemonTokenPath(home).c_str(), 0600);
    // For the link row the content is well formed and sits in another file, so the link at the
    // state path is the only reason to refuse it.
    const std::string state_file = row.as_link ? home + "/elsewhere.json" : DaemonStatePath(home);
    std::ofstream(state_file) << R"({"pid":5,"addr":")" << row.addr << R"(","version":"v","workspace":"w",)"
                              << R"("auth_token_path":")"
                              << (row.token_path.empty() ? DaemonTokenPath(home) : row.token_path) << "\"}";
    if (row.as_link) {
      ASSERT_EQ(::symlink(state_file.c_str(), DaemonStatePath(home).c_str()), 0);
    }
    QuitAllowedFlag flag;
    ExitDecision d = DecideExitRequest(flag, home);
    EXPECT_EQ(d.action, row.action);
    EXPECT_EQ(d.token, row.token);
    // The flag must be set exactly when the application ends now; with a quit flow pending it
    // stays clear.
    EXPECT_EQ(flag.IsSet(), row.action == ExitAction::kExitNow);
  }
}

TEST(Setup, QuitAllowedFlagConcurrency) {
  QuitAllowedFlag flag;
  std::string seen;
  std::string written;
  // Both strings are plain, so only the flag orders the write before the read. The join comes
  // after the read and cannot be what makes the text visible.
  std::thread t([&] {
    written = "decided";
    flag.Set();
  });
  while (!flag.IsSet()) std::this_thread::yield();
  seen = written;  // ordered by the release/acquire pair
  t.join();
  EXPECT_EQ(seen, "decided");
}

}  // namespace
}  // namespace velmar::desktop
