// The front door of a real velmar -serve child under hostile input: bodies
// nested past any parser's stack, connections nobody authenticated and
// nobody uses, parameter bytes no text column takes, broken framing, a
// second Host, a link planted in a managed folder and settings values the
// next start could not use. Each family is one table.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "server/core/route_table.h"
#include "server/routes.h"
#include "server/server_test_fixture.h"

namespace velmar::server {
namespace {

using namespace std::chrono_literals;
using testing::ServeProcess;
using testsupport::HttpTestClient;
using testsupport::HttpTestHeaders;

// A started daemon with its address and token.
struct Daemon {
  ServeProcess proc;
  std::string addr;
  // Holds exactly one header. Tests that write raw bytes build their header line from auth[0], so
  // the Authorization entry must stay first.
  HttpTestHeaders auth;

  // Port 0 lets the kernel pick a free port, so tests can run side by side. The real address is
  // known only once WaitReady returns; an empty one means the start failed, and stderr is printed.
  void Start(const std::string& dsn) {
    proc.Start({"-addr", "127.0.0.1:0"}, dsn);
    addr = proc.WaitReady();
    ASSERT_FALSE(addr.empty()) << proc.Stderr();
    // The token file ends in a newline, which must not get into the header; the first 64 bytes are
    // the hex digits of a generated token.
    const std::string token = base::ReadFile(proc.TokenPath()).value_or("").substr(0, 64);
    auth = {{"Authorization", "Bearer " + token}};
  }
  // A real client's request on a fresh connection, answered.
  void ExpectAnswered(const std::string& what) {
    // Opening a new connection each time tests that the daemon still accepts, not only that it
    // still serves what it had accepted before.
    auto resp = testsupport::HttpDo(addr, "GET", "/v1/agents", auth);
    ASSERT_TRUE(resp.ok()) << what << ": " << resp.error().Message() << "\n" << proc.Stderr();
    EXPECT_EQ(resp->status, 200) << what;
  }
};

// Puts value in place of each {name}: "/v1/agents/{id}/brain/markdown" with "x" gives
// "/v1/agents/x/brain/markdown". The value goes in unescaped, so callers pass percent escapes
// ready-made. Every '{' in the pattern needs its '}'.
std::string FillPattern(std::string_view pattern, std::string_view value) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      out += value;
      // Moves to the closing brace; the loop's own increment then steps past it.
      i = pattern.find('}', i);
      continue;
    }
    out += pattern[i];
  }
  return out;
}

// Counts the entries of the process's fd folder under /proc. The "." and ".." entries are
// included, which cancels out when two counts are compared. The result is 0 if the folder cannot
// be opened.
size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(FrontDoorProcess, DeepNestingOnEveryBodyRouteIsRefused) {
  Daemon d;
  d.Start(testsupport::FreshDatabaseURL());
  constexpr size_t kDepth = 60'000;  // far past any recursive walk's stack
  // Both bodies are well-formed JSON, so depth is the only thing wrong with them. This one nests
  // arrays inside one object and is 120,006 bytes long; the object form below comes to 360,001.
  const std::string deep_array = R"({"a":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  std::string deep_object;
  for (size_t i = 0; i < kDepth; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(kDepth, '}');
  struct Case {
    std::string name;
    // A pointer keeps the large bodies from being copied into the table; the strings above outlive
    // it.
    const std::string* body;
  };
  const std::vector<Case> cases = {{"array", &deep_array}, {"object", &deep_object}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Walking the registered routes means a newly added route is covered without a change here.
    for (const RouteSpec& r : RegisteredRouteSpecs()) {
      if (r.method == "GET" || r.method == "HEAD") continue;
      SCOPED_TRACE(std::string(r.method) + " " + std::string(r.pattern));
      auto resp = testsupport::HttpDo(d.addr, r.method, FillPattern(r.pattern, "x"), d.auth, *c.body);
      ASSERT_TRUE(resp.ok()) << "the daemon stopped answering: " << resp.error().Message() << "\n" << d.proc.Stderr();
      // The value "x" names nothing real, so a route may well answer with some other client error.
      // Only a server error or a lost connection counts as a failure here.
      EXPECT_LT(resp->status, 500) << resp->body;
    }
  }
  // The routes that read a body say why.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/v1/settings"}, {"POST", "/v1/turn"}, {"POST", "/v1/agents"}, {"POST", "/v1/daemon/shutdown"}}) {
    SCOPED_TRACE(path);
    auto resp = testsupport::HttpDo(d.addr, method, path, d.auth, deep_array);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 400);
    EXPECT_NE(resp->body.find("nested deeper than"), std::string::npos) << resp->body;
  }
  EXPECT_FALSE(d.proc.Exited());
  d.ExpectAnswered("after the deep bodies");
}

TEST(FrontDoorProcess, HeldConnectionsEndAndARealClientIsAnsweredThroughout) {
  Daemon d;
  d.Start(testsupport::FreshDatabaseURL());
  const pid_t pid = d.proc.Pid();
  d.ExpectAnswered("at start");
  // Taken after one answered request, so descriptors that a first request opens and keeps are
  // already in the count.
  const size_t fds_before = OpenDescriptors(pid);
  struct Case {
    std::string name;
    int connections;
    bool with_token;
    std::string request;    // sent, then nothing more
    bool answered_at_once;  // a reply comes before the connection ends
  };
  // Announces 100000 bytes and leaves the header block open. The cases add the blank line and only
  // 1024 bytes of body, so the daemon is left waiting for the rest.
  const std::string big_put = "PUT /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n";
  // Without a token the reply must come although the body is unfinished, so the refusal cannot
  // depend on reading it all. With a token the daemon waits for the body, and a silent connection
  // has asked nothing, so neither gets a reply at once.
  const std::vector<Case> cases = {
      {"bodies without a token", 300, false, big_put + "\r\n" + std::string(1024, 'a'), true},
      {"near-whole large bodies without a token", 40, false,
       "PUT /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8000000\r\n\r\n" + std::string(200'000, 'a'),
       true},
      {"bodies with a token that stop", 50, true, big_put + "\r\n" + std::string(1024, 'a'), false},
      {"idle kept-alive connections", 300, false, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"silent connections", 300, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HttpTestClient>> held;
    for (int i = 0; i < c.connections; ++i) {
      auto conn = HttpTestClient::Connect(d.addr);
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      std::string bytes = c.request;
      if (c.with_token) {
        // Inserts the header right after the request line, whose end is the first CRLF; the +2
        // steps over those two bytes.
        bytes.insert(bytes.find("\r\n") + 2, d.auth[0].first + ": " + d.auth[0].second + "\r\n");
      }
      // A refused client may see its connection end while it still sends.
      if (!bytes.empty()) (void)(*conn)->SendRaw(bytes);
      held.push_back(std::move(*conn));
      // Runs at connections 0, 50, 100 and so on, so trouble shows while the load grows and not
      // only once it is complete.
      if (i % 50 == 0) d.ExpectAnswered("while connections are opened");
    }
    if (c.answered_at_once) {
      for (auto& conn : held) {
        auto resp = conn->ReadResponse(false, 10s);
        ASSERT_TRUE(resp.ok()) << resp.error().Message();
        // The PUT cases without a token get 401, while /healthz answers 200 without one.
        EXPECT_TRUE(resp->status == 401 || resp->status == 200) << resp->status;
      }
    }
    d.ExpectAnswered("while connections are held");
    // Every held connection ends on its own: a deadline, never the client.
    for (auto& conn : held) EXPECT_TRUE(conn->WaitClosed(30s));
    d.ExpectAnswered("after the connections ended");
  }
  // Closing on the daemon's side may lag behind what the client sees, so the count is polled. The
  // margin of 16 is well below the smallest group of 40 connections, so a leak of any whole group
  // would still show.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return OpenDescriptors(pid) <= fds_before + 16; }, 30s,
                                     "the daemon's descriptors back near their count before"))
      << OpenDescriptors(pid) << " descriptors, " << fds_before << " before";
}

TEST(FrontDoorProcess, IdleConnectionsPastTheDescriptorLimitCannotStarveTheDaemon) {
  Daemon d;
  // Without -S or -H, ulimit sets the soft and the hard limit together, so the daemon cannot raise
  // its own limit out of the test's reach. The 1100 connections below then exceed the 1024
  // descriptors.
  d.proc.SetShellPrefix("ulimit -n 1024; ");
  d.Start(testsupport::FreshDatabaseURL());
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < 1'100; ++i) {
    auto conn = HttpTestClient::Connect(d.addr);
    // A connect can succeed before the daemon accepts it, because the kernel completes the
    // handshake for the listen queue. The answered requests are therefore the real evidence.
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    idle.push_back(std::move(*conn));
    if (i % 100 == 0) d.ExpectAnswered("connection " + std::to_string(i));
  }
  d.ExpectAnswered("with 1100 idle connections open");
  const std::string err = d.proc.Stderr();
  size_t accept_lines = 0;
  // Counts every occurrence by restarting one character past the last hit. A loop that retried a
  // failing accept without pause would fill the log; up to five lines are tolerated.
  for (size_t at = err.find("Accept error"); at != std::string::npos; at = err.find("Accept error", at + 1)) {
    ++accept_lines;
  }
  EXPECT_LE(accept_lines, 5u) << err;
}

TEST(FrontDoorProcess, RaisesItsDescriptorLimitAtStart) {
  Daemon d;
  // With -S only the soft limit drops to 256. The hard limit stays where it was, which leaves the
  // daemon room to raise the soft one.
  d.proc.SetShellPrefix("ulimit -S -n 256; ");
  d.Start(testsupport::FreshDatabaseURL());
  const std::string limits = base::ReadFile("/proc/" + std::to_string(d.proc.Pid()) + "/limits").value_or("");
  std::istringstream lines(limits);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    found = true;
    // After the label come the soft limit, the hard limit and the unit, split by blanks. They are
    // compared as text, so "unlimited" in both columns also counts as equal.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
  }
  // Without this check an unreadable limits file would pass, as the loop would never reach its
  // comparison.
  EXPECT_TRUE(found) << limits;
}

TEST(FrontDoorProcess, ParameterBytesNoTextTakesAnswer400) {
  Daemon d;
  d.Start(testsupport::FreshDatabaseURL());
  struct Case {
    std::string name;
    std::string segment;  // for each {name} of the pattern
    std::string query;
  };
  // The bytes ff and fe never occur in UTF-8. In the last case c3 opens a two-byte sequence, but
  // 28 is no continuation byte, and the fault sits in the parameter's name instead of its value.
  const std::vector<Case> cases = {
      {"NUL in a path value", "a%00b", ""},
      {"invalid UTF-8 in a path value", "%ff%fe", ""},
      {"NUL in a query value", "x", "status=%00&limit=5"},
      {"invalid UTF-8 in a query value", "x", "status=%ff"},
      {"invalid UTF-8 in a query name", "x", "%c3%28=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const RouteSpec& r : RegisteredRouteSpecs()) {
      if (r.method != "GET") continue;
      // A case without a query puts its bad bytes in the path, so it has nothing to test on a
      // pattern without a placeholder. The query cases run on every GET route, whether or not the
      // route reads that parameter.
      if (c.query.empty() && r.pattern.find('{') == std::string_view::npos) continue;
      const std::string target = FillPattern(r.pattern, c.segment) + (c.query.empty() ? "" : "?" + c.query);
      SCOPED_TRACE(target);
      auto resp = testsupport::HttpDo(d.addr, "GET", target, d.auth);
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->status, 400) << resp->body;
      // The same prefix is expected on every route, so a 400 with some other wording does not
      // pass.
      EXPECT_EQ(resp->body.rfind("bad request: ", 0), 0u) << resp->body;
    }
  }
  // Plain text still goes through.
  auto fine = testsupport::HttpDo(d.addr, "GET", "/v1/workflows?status=running", d.auth);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->status, 200) << fine->body;
}

TEST(FrontDoorProcess, FramingAndHostFaultsAnswer400) {
  Daemon d;
  d.Start(testsupport::FreshDatabaseURL());
  // These requests are written byte by byte, because the faults lie in the framing itself; the
  // token goes in so that a missing login cannot be the reason for the refusal.
  const std::string auth_line = d.auth[0].first + ": " + d.auth[0].second + "\r\n";
  const std::string port = d.addr.substr(d.addr.rfind(':') + 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string body_prefix;
  };
  // Chunk sizes are hexadecimal: "zz" is no number, and a size of more than sixteen f digits does
  // not fit in 64 bits. Two Host headers are refused even if both are local, so it is their number
  // that counts and not their values.
  const std::vector<Case> cases = {
      {"chunk size no number",
       "PUT /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_line + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n",
       "400 Bad Request"},
      {"chunk size past 64 bits",
       "PUT /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_line +
           "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n{}\r\n",
       "400 Bad Request"},
      {"two Host headers, the foreign one second",
       "GET /v1/agents HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.test\r\n" + auth_line + "\r\n",
       "400 Bad Request: too many Host headers"},
      {"two Host headers, both local",
       "GET /v1/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n" + auth_line + "\r\n",
       "400 Bad Request: too many Host headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = HttpTestClient::Connect(d.addr);
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->SendRaw(c.bytes));
    auto resp = (*conn)->ReadResponse(false, 10s);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 400);
    EXPECT_EQ(resp->body.substr(0, c.body_prefix.size()), c.body_prefix);
    // Once the framing is broken nobody can tell where a next request would begin, so the
    // connection must end after the reply.
    EXPECT_TRUE((*conn)->WaitClosed(10s));
  }
  // A well-formed chunked body is read as before.
  auto conn = HttpTestClient::Connect(d.addr);
  ASSERT_TRUE(conn.ok());
  // One chunk of 2 bytes, the "{}", and then the chunk of size 0 that ends the body. An empty
  // settings change is accepted with 200.
  ASSERT_FALSE((*conn)->SendRaw("PUT /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_line +
                                "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  auto resp = (*conn)->ReadResponse(false, 10s);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200) << resp->body;
}

TEST(FrontDoorProcess, BrainMirrorNeverWritesThroughAPlantedLink) {
  Daemon d;
  d.Start(testsupport::FreshDatabaseURL());
  testsupport::TempDir outside_dir;
  // A folder of its own, empty at the start, so that anything found in it later was written
  // through a link.
  const std::string outside = outside_dir.Join("outside");
  ASSERT_FALSE(base::MkdirAll(outside));
  const std::string agents = d.proc.workspace() + "/.velmar/brain/agents";
  struct Case {
    std::string name;
    std::string link;    // made under the workspace, pointing outside
    std::string agent;   // the {id} of the route
  };
  // The link stands one level higher in each case: the agent's own folder, the folder of all
  // agents, then the whole brain folder. Checking only the last path component would miss the
  // later two.
  const std::vector<Case> cases = {
      {"agent folder", agents + "/linked", "linked"},
      {"agents folder", agents, "anyone"},
      {"brain folder", d.proc.workspace() + "/.velmar/brain", "someone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all deletes a link itself and does not follow it, so the link of the previous case
    // goes and the outside folder stays.
    std::filesystem::remove_all(d.proc.workspace() + "/.velmar/brain", ec);
    // Makes the parent folders only, by cutting the path at its last slash; symlink would fail if
    // the link's own name already existed.
    ASSERT_FALSE(base::MkdirAll(c.link.substr(0, c.link.rfind('/'))));
    ASSERT_EQ(::symlink(outside.c_str(), c.link.c_str()), 0);
    // GET is tried too because reading the markdown also writes the mirror, as the last part of
    // this test shows.
    for (const std::string method : {"GET", "PUT"}) {
      SCOPED_TRACE(method);
      auto resp = testsupport::HttpDo(d.addr, method, "/v1/agents/" + c.agent + "/brain/markdown", d.auth,
                                      method == "PUT" ? R"({"body":"# planted\n"})" : "");
      ASSERT_TRUE(resp.ok());
      EXPECT_EQ(resp->status, 500) << resp->body;
      EXPECT_NE(resp->body.find("symbolic link"), std::string::npos) << resp->body;
    }
    // The status alone would not reveal a write made before the error was noticed.
    EXPECT_TRUE(std::filesystem::is_empty(outside, ec)) << "written outside the workspace";
  }
  // Without a link the mirror is written.
  std::error_code ec;
  std::filesystem::remove_all(d.proc.workspace() + "/.velmar/brain", ec);
  auto ok = testsupport::HttpDo(d.addr, "GET", "/v1/agents/a1/brain/markdown", d.auth);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200) << ok->body;
  // Shows that the refusals above came from the links and not from a mirror that is never written.
  EXPECT_TRUE(base::FileExists(agents + "/a1/memory.md"));
}

TEST(FrontDoorProcess, SettingsTheNextStartCouldNotUseAreRefused) {
  Daemon d;
  const std::string dsn = testsupport::FreshDatabaseURL();
  d.Start(dsn);
  struct Case {
    std::string name;
    std::string body;
    // The text expected right after "bad request: ", naming the faulty setting. It is empty for
    // the combined case, where any of the three faults may be reported first.
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"provider outside the catalogue", R"({"provider":"../../bogus"})", "provider: "},
      {"provider the factory has but the catalogue not", R"({"provider":"stub"})", "provider: "},
      {"control byte in the model", R"({"model":"\u0000x"})", "model: "},
      {"line break in a provider's model", R"({"models":{"openai":"gpt\nx"}})", "models.openai: "},
      {"file endpoint", R"({"endpoint":"file:///etc/passwd"})", "endpoint: "},
      {"endpoint without a scheme", R"({"endpoint":"127.0.0.1:8080"})", "endpoint: "},
      {"provider endpoint of another scheme", R"({"endpoints":{"local":"gopher://127.0.0.1/"}})", "endpoints.local: "},
      {"all at once", R"({"provider":"../../bogus","model":"\u0000x","endpoint":"file:///etc/passwd"})", ""},
  };
  // A missing file reads as "", so the comparison in the loop also catches a refused request that
  // creates the file with content.
  const std::string before = base::ReadFile(d.proc.home() + "/.velmar/settings.json").value_or("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = testsupport::HttpDo(d.addr, "PUT", "/v1/settings", d.auth, c.body);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 400) << resp->body;
    EXPECT_EQ(resp->body.rfind("bad request: " + c.fault, 0), 0u) << resp->body;
    EXPECT_EQ(base::ReadFile(d.proc.home() + "/.velmar/settings.json").value_or(""), before);
  }
  auto fine = testsupport::HttpDo(d.addr, "PUT", "/v1/settings", d.auth,
                                  R"({"provider":"local","endpoints":{"local":"HTTP://127.0.0.1:8080/v1"}})");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->status, 200) << fine->body;

  // A file that already holds such values starts with a warning and the
  // default, and the daemon answers; another change is still accepted.
  d.proc.Kill();
  ASSERT_FALSE(base::WriteFileAtomic(
      d.proc.home() + "/.velmar/settings.json",
      R"({"provider":"../../bogus","model":"\u0000x","endpoint":"file:///etc/passwd","user_name":"kim"})"));
  d.proc.Start({"-addr", "127.0.0.1:0", "-provider", "anthropic"}, dsn);
  // Port 0 gives the new process another address, so addr must be read again. The auth header is
  // kept, because the token file survives the restart.
  d.addr = d.proc.WaitReady();
  ASSERT_FALSE(d.addr.empty()) << d.proc.Stderr();
  EXPECT_NE(d.proc.Stderr().find("warning: settings: provider: "), std::string::npos) << d.proc.Stderr();
  d.ExpectAnswered("after a start with bad stored settings");
  // Only the user name is sent. The bad values still stored must not cause this unrelated change
  // to be refused.
  auto other = testsupport::HttpDo(d.addr, "PUT", "/v1/settings", d.auth, R"({"user_name":"lee"})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->status, 200) << other->body;
}

}  // namespace
}  // namespace velmar::server
