/*
 * Checks the readers of the daemon's files against tables of good and bad input. Two tables feed
 * JSON text straight to the parsers; the other two put real files, links, FIFOs and folders into a
 * temporary home and read them back through the public functions. In the file tables a case first
 * runs its own setup step and then the read, and the cases work on one shared path in order, so a
 * setup step must cope with what the case before it left behind. The last test covers the marker,
 * the folder mode and removal.
 */
#include "desktop/daemon_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::desktop {
namespace {

// The members binary and started_at are not needed by the parser, so this text also shows that
// extra members do no harm.
const char* kGoodState =
    R"({"pid": 4242, "addr": "127.0.0.1:8080", "workspace": "/home/u", "version": "0.1.3",
        "binary": "/opt/velmar", "started_at": "x", "auth_token_path": "/home/u/.velmar/runtime/daemon.token"})";

// The bad texts mostly differ from a good record in one point, so a failure leads to one check.
// The pid cases sit on both sides of the limit: 4294967295 still fits in 32 bits, 4294967296 does
// not.
TEST(DaemonFiles, StateRecordTable) {
  struct Case {
    const char* name;
    std::string text;
    bool present;
  } cases[] = {
      {"all members", kGoodState, true},
      {"only the five", R"({"pid":1,"addr":"127.0.0.1:1","version":"v","workspace":"w","auth_token_path":"t"})", true},
      {"escaped like the daemon writes",
       R"({"pid":1,"addr":"127.0.0.1:1","version":"v","workspace":"\u003cw\u003e","auth_token_path":"t"})", true},
      {"trailing white space", std::string(kGoodState) + " \n\t", true},
      {"pid 2^32-1", R"({"pid":4294967295,"addr":"127.0.0.1:1","version":"v","workspace":"w","auth_token_path":"t"})",
       true},
      {"IPv6 loopback", R"({"pid":1,"addr":"[::1]:8080","version":"v","workspace":"w","auth_token_path":"t"})", true},
      {"missing member", R"({"pid":1,"addr":"127.0.0.1:1","version":"v","workspace":"w"})", false},
      {"wrong type", R"({"pid":"1","addr":"127.0.0.1:1","version":"v","workspace":"w","auth_token_path":"t"})", false},
      {"text member a number", R"({"pid":1,"addr":"127.0.0.1:1","version":3,"workspace":"w","auth_token_path":"t"})",
       false},
      {"pid -1", R"({"pid":-1,"addr":"127.0.0.1:1","version":"v","workspace":"w","auth_token_path":"t"})", false},
      {"pid 2^32", R"({"pid":4294967296,"addr":"127.0.0.1:1","version":"v","workspace":"w","auth_token_path":"t"})",
       false},
      {"pid 1.5", R"({"pid":1.5,"addr":"127.0.0.1:1","version":"v","workspace":"w","auth_token_path":"t"})", false},
      {"pid 1e3", R"({"pid":1e3,"addr":"127.0.0.1:1","version":"v","workspace":"w","auth_token_path":"t"})", false},
      {"trailing data", std::string(kGoodState) + "{}", false},
      {"array", "[1,2]", false},
      {"not JSON", "pid=1", false},
      {"empty", "", false},
      {"not UTF-8",
       std::string(R"({"pid":1,"addr":"127.0.0.1:1","version":"v)") + "\xff" +
           R"(","workspace":"w","auth_token_path":"t"})",
       false},
      {"non-loopback addr", R"({"pid":1,"addr":"10.0.0.7:8080","version":"v","workspace":"w","auth_token_path":"t"})",
       false},
      {"any-address addr", R"({"pid":1,"addr":"0.0.0.0:8080","version":"v","workspace":"w","auth_token_path":"t"})",
       false},
      {"host name addr", R"({"pid":1,"addr":"localhost:8080","version":"v","workspace":"w","auth_token_path":"t"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDaemonState(c.text).has_value(), c.present);
  }
  std::optional<DaemonState> s = ParseDaemonState(kGoodState);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242u);
  EXPECT_EQ(s->addr, "127.0.0.1:8080");
  EXPECT_EQ(s->workspace, "/home/u");
  EXPECT_EQ(s->version, "0.1.3");
  EXPECT_EQ(s->auth_token_path, "/home/u/.velmar/runtime/daemon.token");
}

TEST(DaemonFiles, StatusRecordTable) {
  struct Case {
    const char* name;
    const char* text;
    bool present;
  } cases[] = {
      {"daemon's answer", R"({"pid":7,"addr":"127.0.0.1:8081","workspace":"/h","version":"0.1.3","started_at":"x",
          "uptime_seconds":3,"mode":"attached","active_runs":2,"queued_turns":5,"mcp_ready":true})",
       true},
      {"no queued_turns", R"({"pid":7,"addr":"127.0.0.1:8081","workspace":"/h","version":"0.1.3","active_runs":2})",
       false},
      {"negative count",
       R"({"pid":7,"addr":"127.0.0.1:8081","workspace":"/h","version":"v","active_runs":-2,"queued_turns":0})", false},
      {"non-loopback addr",
       R"({"pid":7,"addr":"192.0.2.1:80","workspace":"/h","version":"v","active_runs":0,"queued_turns":0})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDaemonStatus(c.text).has_value(), c.present);
  }
  // Reads the first case again, so the full answer with counts 2 and 5 has to stay at the head of
  // the table.
  std::optional<DaemonStatus> s = ParseDaemonStatus(cases[0].text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->active_runs, 2u);
  EXPECT_EQ(s->queued_turns, 5u);
}

// Removes the old entry first, because opening a leftover link would write through to its target
// and opening a FIFO for writing would wait for a reader. The umask can take bits away from the
// mode given to open, so chmod sets it exactly afterwards. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(base::WriteAll(fd, path, text).ok());
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// The paths are pasted in without JSON escaping, so they must hold no quote, backslash or control
// character.
std::string StateFor(const std::string& home, const std::string& token_path) {
  return R"({"pid":42,"addr":"127.0.0.1:8080","version":"0.1.3","workspace":")" + home + R"(","auth_token_path":")" +
         token_path + R"("})";
}

TEST(DaemonFiles, StateFileTable) {
  testsupport::TempDir dir;
  const std::string home = dir.path();
  // WriteText does not create folders, so the runtime folder must exist before the first case
  // runs.
  EnsureRuntimeDir(home);
  const std::string path = DaemonStatePath(home);
  const std::string good = StateFor(home, DaemonTokenPath(home));
  struct Case {
    const char* name;
    std::function<void()> make;
    bool present;
  } cases[] = {
      {"regular file", [&] { WriteText(path, good); }, true},
      {"0644 is fine for the state", [&] { WriteText(path, good, 0644); }, true},
      {"missing", [&] { ::unlink(path.c_str()); }, false},
      {"symbolic link",
       [&] {
         // The target is a valid record with mode 0600, so only the link itself can make the
         // result absent.
         WriteText(dir.Join("elsewhere.json"), good);
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink(dir.Join("elsewhere.json").c_str(), path.c_str()), 0);
       },
       false},
      {"FIFO does not block",
       [&] {
         ::unlink(path.c_str());
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       false},
      {"folder",
       [&] {
         ::unlink(path.c_str());
         // unlink does not remove a folder, which is why the next case starts with rmdir; moving
         // either case breaks the setup.
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       false},
      {"over 64 KiB",
       [&] {
         ::rmdir(path.c_str());
         std::string big = good;
         // Inserts before the closing brace, so the text stays a valid record and is refused for
         // its size alone.
         big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kMaxStateFileBytes, 'p') + "\"");
         WriteText(path, big);
       },
       false},
      {"just under 64 KiB",
       [&] {
         std::string big = good;
         big.insert(big.size() - 1, ",\"pad\":\"\"");
         // With the empty pad added the text ends in two quotes and a brace, so size() - 2 lies
         // between the quotes. The filler is 65536 minus the present length, which brings the file
         // to exactly 65536 bytes, the largest size the reader accepts.
         big.insert(big.size() - 2, std::string(kMaxStateFileBytes - big.size(), 'p'));
         WriteText(path, big);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The clock starts after the setup, so only the read is timed.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadDaemonState(home).has_value(), c.present);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Only root may give a file away, so this part runs for root alone. Root could still open and
  // read the file, so the refusal comes from comparing the owner, 65534, with the user id 0.
  if (::getuid() == 0) {  // another user's file
    WriteText(path, good);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ReadDaemonState(home));
  }
}

// An empty string stands for refusal here. The size cases meet at the limit: 4096 bytes come back
// whole, 4097 give nothing.
TEST(DaemonFiles, TokenTable) {
  testsupport::TempDir dir;
  const std::string home = dir.path();
  EnsureRuntimeDir(home);
  const std::string token_path = DaemonTokenPath(home);
  const std::string hex(64, 'a');
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string state_token_path;
    std::string want;
  } cases[] = {
      {"trailing newline", [&] { WriteText(token_path, hex + "\n"); }, token_path, hex},
      {"white space both ends", [&] { WriteText(token_path, " \t" + hex + "\r\n"); }, token_path, hex},
      {"0644 token", [&] { WriteText(token_path, hex + "\n", 0644); }, token_path, ""},
      {"0640 token", [&] { WriteText(token_path, hex + "\n", 0640); }, token_path, ""},
      {"path elsewhere",
       [&] {
         // Both files hold a good token with private mode, so the empty result can only come from
         // the path in the state.
         WriteText(token_path, hex + "\n");
         WriteText(dir.Join("other.token"), hex + "\n");
       },
       dir.Join("other.token"), ""},
      {"path with a dot segment", [&] { WriteText(token_path, hex + "\n"); }, home + "/.velmar/runtime/./daemon.token",
       ""},
      {"control bytes (header splitting)", [&] { WriteText(token_path, "abc\r\nX-Evil: 1\n"); }, token_path, ""},
      {"inner blank", [&] { WriteText(token_path, "abc def\n"); }, token_path, ""},
      {"non-ASCII", [&] { WriteText(token_path, "abc\xc3\xa9\n"); }, token_path, ""},
      {"over 4 KiB", [&] { WriteText(token_path, std::string(kMaxTokenFileBytes + 1, 'a')); }, token_path, ""},
      {"exactly 4 KiB", [&] { WriteText(token_path, std::string(kMaxTokenFileBytes, 'a')); }, token_path,
       std::string(kMaxTokenFileBytes, 'a')},
      {"symbolic link",
       [&] {
         // The target would pass as a token file by itself, which leaves the link as the only
         // reason for refusal.
         WriteText(dir.Join("real.token"), hex + "\n");
         ::unlink(token_path.c_str());
         ASSERT_EQ(::symlink(dir.Join("real.token").c_str(), token_path.c_str()), 0);
       },
       token_path, ""},
      {"FIFO",
       [&] {
         ::unlink(token_path.c_str());
         ASSERT_EQ(::mkfifo(token_path.c_str(), 0600), 0);
       },
       token_path, ""},
      {"missing", [&] { ::unlink(token_path.c_str()); }, token_path, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::optional<DaemonState> state = ParseDaemonState(StateFor(home, c.state_token_path));
    // Without a parsed state ReadLocalToken returns an empty string, and the refusal cases would
    // then pass without touching the file.
    ASSERT_TRUE(state);
    EXPECT_EQ(ReadLocalToken(home, state), c.want);
  }
  EXPECT_EQ(ReadLocalToken(home, std::nullopt), "");
}

TEST(DaemonFiles, MarkerAndRemoval) {
  testsupport::TempDir dir;
  const std::string home = dir.Join("fresh");  // nothing exists yet
  WriteRecoveredMarker(home);
  std::ifstream in(RecoveredMarkerPath(home), std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(marker, "1\n");
  struct stat st {};
  ASSERT_EQ(::stat(DaemonRuntimeDir(home).c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The content is not a valid state record; removal goes by path and never parses the file.
  WriteText(DaemonStatePath(home), "{}");
  RemoveDaemonState(home);
  EXPECT_FALSE(base::FileExists(DaemonStatePath(home)));
  RemoveDaemonState(home);  // a missing file is fine
}

}  // namespace
}  // namespace velmar::desktop
