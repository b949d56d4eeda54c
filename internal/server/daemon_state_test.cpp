/*
 * Exercises the files a daemon keeps for its clients, the token and the state record, and the
 * event published with that record. The token tests call EnsureDaemonToken on a missing, loosened,
 * blank, padded, linked or contended path and compare the returned token with the bytes on disk.
 * The state tests run one write, consume and remove sequence in a temporary home, where each step
 * relies on the files left by the step before. File modes are checked next to contents, since both
 * files must stay readable by their owner alone.
 */
#include "server/core/daemon_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/product_version.h"
#include "server/server_test_fixture.h"

namespace velmar::server {
namespace {

using testing::FileMode;

// The size test carries weight: find_first_not_of also returns npos for an empty string, which
// would otherwise pass as hex.
bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DaemonToken, FirstUseCreatesAPrivateFileAndKeepsIt) {
  testsupport::TempDir tmp;
  const std::string home = tmp.Join("home");
  // Nothing has created home yet, so the first call must make the folders as well as the file.
  const std::string path = DaemonTokenPath(home);
  auto token = EnsureDaemonToken(path);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_TRUE(IsLowerHex64(*token));
  EXPECT_EQ(base::ReadFile(path).value_or(""), *token + "\n");  // 65 bytes
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(DaemonRuntimeDir(home)), 0700u);
  // The mode is loosened on purpose. The second call must return the same token and also put 0600
  // back, so a reuse that skips the mode fails below.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto again = EnsureDaemonToken(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(FileMode(path), 0600u);  // enforced at every read
}

TEST(DaemonToken, ContentsAndSpecialFiles) {
  testsupport::TempDir tmp;
  struct Case {
    std::string name;
    std::string content;  // written before the call
    std::string want;     // "" = a new token; "error" = refused
  };
  // Whitespace is cut at both ends but kept inside, so " given token " becomes "given token". A
  // stored token need not be hex. Content that is empty after the cut counts as no token.
  const std::vector<Case> cases = {
      {"trailing spaces", "tok-1  \t\n", "tok-1"},
      {"windows line end", "tok-2\r\n", "tok-2"},
      {"any non-empty content", " given token ", "given token"},
      {"blank", " \n\t\r\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.Join(c.name + ".token");
    // The stream is a temporary that closes at the semicolon, so the content is on disk before the
    // next line reads it.
    std::ofstream(path) << c.content;
    auto token = EnsureDaemonToken(path);
    ASSERT_TRUE(token.ok()) << token.error().Message();
    // For the blank and empty cases the old bytes must be replaced by the new token, so that a
    // later reader finds the same value that was returned here.
    if (c.want.empty()) {
      EXPECT_TRUE(IsLowerHex64(*token)) << *token;
      EXPECT_EQ(base::ReadFile(path).value_or(""), *token + "\n");
    } else {
      EXPECT_EQ(*token, c.want);
    }
  }
  // A link (even to a good token) and a FIFO are refused, without blocking.
  std::ofstream(tmp.Join("real")) << "abc\n";
  // The target holds a usable token, so a refusal can only come from the link itself.
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("link.token").c_str()), 0);
  // A plain open for reading waits on a FIFO until a writer appears. None does here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo(tmp.Join("fifo.token").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(tmp.Join("dir.token").c_str(), 0700), 0);
  for (std::string name : {"link.token", "fifo.token", "dir.token"}) {
    auto token = EnsureDaemonToken(tmp.Join(name));
    ASSERT_FALSE(token.ok()) << name;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this prefix.
    EXPECT_EQ(token.error().Message().rfind("daemon token: ", 0), 0u) << token.error().Message();
  }
  // The refused link must not have led to a rewrite of the file behind it.
  EXPECT_EQ(base::ReadFile(tmp.Join("real")).value_or(""), "abc\n");
}

TEST(DaemonTokenConcurrency, ConcurrentFirstRequestsAgreeOnOneToken) {
  // Each round gets a new folder, because the race exists only while the token file is missing.
  for (int round = 0; round < 5; ++round) {
    testsupport::TempDir tmp;
    const std::string path = DaemonTokenPath(tmp.Join("home"));
    constexpr int kRequests = 32;
    // Every thread counts down and waits for the other 31, so the calls start almost together.
    std::latch go(kRequests);
    std::vector<std::string> tokens(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        auto t = EnsureDaemonToken(path);
        // Each thread writes its own preallocated slot, so no lock is needed. An error is stored
        // as text and so shows up as a value that differs from the token.
        tokens[i] = t.ok() ? *t : "error: " + t.error().Message();
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(tokens.begin(), tokens.end());
    ASSERT_EQ(distinct.size(), 1u) << *distinct.begin();
    EXPECT_EQ(base::ReadFile(path).value_or(""), tokens[0] + "\n");
    // No temporary file is left behind.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(DaemonRuntimeDir(tmp.Join("home")))) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1);
  }
}

TEST(DaemonState, FileRecordMarkerAndRemoval) {
  testsupport::TempDir tmp;
  const std::string home = tmp.Join("home");
  // The start time is in nanoseconds: 1'700'000'000 seconds give 2023-11-14T22:13:20, and the
  // remaining 123'456'700 print as .1234567 with the trailing zeros dropped.
  auto state = WriteDaemonState(home, "127.0.0.1:18080", "/work/space", 1'700'000'000'123'456'700);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  const std::string text = base::ReadFile(DaemonStatePath(home)).value_or("");
  EXPECT_EQ(FileMode(DaemonStatePath(home)), 0600u);
  EXPECT_NE(text.back(), '\n');
  // The whole text is compared, which pins the field order, the two-space indent and the missing
  // final newline.
  const std::string want = "{\n  \"pid\": " + std::to_string(::getpid()) +
                           ",\n  \"addr\": \"127.0.0.1:18080\",\n  \"workspace\": \"/work/space\",\n"
                           "  \"version\": \"" +
                           std::string(base::ProductVersion()) + "\",\n  \"binary\": \"" + ExecutablePath() +
                           "\",\n  \"started_at\": \"2023-11-14T22:13:20.1234567Z\",\n"
                           "  \"auth_token_path\": \"" +
                           DaemonTokenPath(home) + "\"\n}";
  EXPECT_EQ(text, want);
  EXPECT_TRUE(base::FileExists(DaemonTokenPath(home)));  // the token exists before the file names it
  EXPECT_EQ(ExecutablePath().front(), '/');

  // The marker counts once.
  std::ofstream(DaemonRecoveredMarkerPath(home)) << "";
  EXPECT_TRUE(ConsumeDaemonRecoveredMarker(home));
  EXPECT_FALSE(ConsumeDaemonRecoveredMarker(home));

  // Another daemon's file is left alone; ours goes.
  std::string foreign = text;
  // The pid is the first value in the text, so find hits that field, and the record then names
  // process 1.
  foreign.replace(foreign.find(std::to_string(::getpid())), std::to_string(::getpid()).size(), "1");
  ASSERT_FALSE(base::WriteFileAtomic(DaemonStatePath(home), foreign));
  RemoveDaemonState(home);
  EXPECT_TRUE(base::FileExists(DaemonStatePath(home)));
  // Only the pid differs between the two texts, so the removal below shows that it decides.
  ASSERT_FALSE(base::WriteFileAtomic(DaemonStatePath(home), text));
  RemoveDaemonState(home);
  EXPECT_FALSE(base::FileExists(DaemonStatePath(home)));

  // A runtime folder that cannot be made: the error names the step.
  std::ofstream(tmp.Join("blocker")) << "";
  auto failed = WriteDaemonState(tmp.Join("blocker"), "a", "w", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("daemon state: mkdir: ", 0), 0u) << failed.error().Message();
}

TEST(DaemonState, LifecycleEventsCarryTheRecord) {
  events::EventBus bus;
  auto sub = bus.Subscribe(4);
  DaemonState state;
  state.pid = 7;
  state.addr = "127.0.0.1:1";
  state.workspace = "<w&>";
  PublishDaemonEvent(&bus, "default", "daemon.started", state);
  PublishDaemonEvent(nullptr, "default", "daemon.started", state);  // nothing, no crash
  auto ev = sub->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->tenant_id, "default");
  EXPECT_EQ(ev->actor_id, "system");
  EXPECT_EQ(ev->type, "daemon.started");
  // Only the beginning of the payload is compared, so fields after the workspace are not pinned
  // here.
  EXPECT_EQ(
      std::string(ev->payload.view()).rfind(R"({"pid":7,"addr":"127.0.0.1:1","workspace":"\u003cw\u0026\u003e")", 0),
      0u)
      << ev->payload.view();
  // An empty queue after one receive shows that the publish with a null bus delivered nothing.
  EXPECT_FALSE(sub->TryReceive().has_value());
}

}  // namespace
}  // namespace velmar::server
