// velmar -serve as a child process, the way the desktop shell and run.sh
// start it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "server/server_test_fixture.h"

namespace velmar::server {
namespace {

using testing::FileMode;
using testing::ServeProcess;

int CountOccurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(ServeProcess, FirstStartServesTheFrontDoorAndStopsOnRequest) {
  ServeProcess daemon;
  const std::string dsn = testsupport::FreshDatabaseURL();
  daemon.Start({"-addr", "127.0.0.1:0"}, dsn);
  const std::string addr = daemon.WaitReady();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();

  EXPECT_EQ(FileMode(daemon.TokenPath()), 0600u);
  EXPECT_EQ(FileMode(daemon.StatePath()), 0600u);
  EXPECT_EQ(FileMode(DaemonRuntimeDir(daemon.home())), 0700u);
  const std::string token_file = base::ReadFile(daemon.TokenPath()).value_or("");
  ASSERT_EQ(token_file.size(), 65u);
  const std::string token = token_file.substr(0, 64);
  const testsupport::HttpTestHeaders auth = {{"Authorization", "Bearer " + token}};

  struct Case {
    std::string name, method, path;
    testsupport::HttpTestHeaders headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"healthz", "GET", "/healthz", {}, 200, "ok\n"},
      {"no token", "GET", "/v1/agents", {}, 401, "velmar token required\n"},
      {"token", "DELETE", "/v1/agents/nobody", auth, 404, "agent not found\n"},
      {"foreign origin", "POST", "/v1/turn", {auth[0], {"Origin", "http://evil.test"}}, 403, "origin not allowed\n"},
      {"no policy", "PUT", "/v1/agents", auth, 401, "route policy required\n"},
      {"workflow engine", "GET", "/v1/workflows", auth, 200, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = testsupport::HttpDo(addr, c.method, c.path, c.headers);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
  auto bye = testsupport::HttpDo(addr, "POST", "/v1/daemon/shutdown", auth, R"({"mode":" FORCE "})");
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(bye->status, 200);
  auto status = daemon.WaitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(status->success()) << status->String() << "\n" << daemon.Stderr();
  EXPECT_FALSE(base::FileExists(daemon.StatePath()));
  EXPECT_NE(daemon.Stdout().find("server: shutting down"), std::string::npos) << daemon.Stdout();

  // The second start keeps the token, turns the marker into an event (the
  // marker is gone) and stops on SIGTERM, removing its state file.
  std::ofstream(DaemonRecoveredMarkerPath(daemon.home())) << "";
  daemon.Start({"-addr", "127.0.0.1:0"}, dsn);
  ASSERT_FALSE(daemon.WaitReady().empty()) << daemon.Stderr();
  EXPECT_EQ(base::ReadFile(daemon.TokenPath()).value_or(""), token_file);
  // The marker goes right after the state file is written.
  testsupport::WaitUntil([&] { return !base::FileExists(DaemonRecoveredMarkerPath(daemon.home())); },
                         std::chrono::seconds(20), "the recovered marker gone");
  EXPECT_FALSE(base::FileExists(DaemonRecoveredMarkerPath(daemon.home())));
  daemon.Signal(SIGTERM);
  status = daemon.WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not stop the daemon";
  EXPECT_TRUE(status->success()) << daemon.Stderr();
  EXPECT_FALSE(base::FileExists(daemon.StatePath()));
}

TEST(ServeProcess, StartupErrors) {
  // A port that is taken.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string name;
    std::string dsn;
    std::string settings;  // ~/.velmar/settings.json when not empty
    std::string addr;
    std::string want;   // a line of standard error
    std::string never;  // text that must not appear
  };
  const std::vector<Case> cases = {
      {"no address", "", "", "127.0.0.1:0",
       "velmar: server: database_url is required — set DATABASE_URL or add \"database_url\" to "
       "~/.velmar/settings.json (postgres://...)\n",
       ""},
      {"sqlite", "sqlite:///tmp/velmar.db", "", "127.0.0.1:0",
       "velmar: server: only postgres DSN is supported (got \"sqlite:///tmp/velmar.db\") — sqlite is no longer "
       "accepted\n",
       ""},
      {"password redacted", "mysql://root:s3cret@localhost/db", "", "127.0.0.1:0",
       "velmar: server: only postgres DSN is supported (got \"mysql://root:xxxxx@localhost/db\")", "s3cret"},
      {"address from the settings", "", R"({"database_url": "sqlite://from-settings"})", "127.0.0.1:0",
       "(got \"sqlite://from-settings\")", ""},
      {"port in use", store::MigratedTestDatabaseURL(), "", taken,
       "velmar: server: listen " + taken + ": listen tcp " + taken + ": bind: address already in use\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProcess daemon;
    if (!c.settings.empty()) {
      ASSERT_FALSE(base::MkdirAll(daemon.home() + "/.velmar"));
      std::ofstream(daemon.home() + "/.velmar/settings.json") << c.settings;
    }
    daemon.Start({"-addr", c.addr}, c.dsn);
    auto status = daemon.WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(status->exit_code, 1);
    const std::string err = daemon.Stderr();
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    if (!c.never.empty()) {
      EXPECT_EQ(err.find(c.never), std::string::npos) << err;
    }
    EXPECT_FALSE(base::FileExists(daemon.StatePath()));
  }
  ::close(busy);
}

TEST(ServeProcess, UnreachableDatabaseBrokenMCPAndTheLoopbackWarning) {
  // Nothing listens on port 1: one warning, and the daemon serves without
  // its stores.
  const std::string unreachable = "postgres://velmar:pw@127.0.0.1:1/velmar?sslmode=disable";
  struct Case {
    std::string addr;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0:0", true}, {"127.0.0.1:0", false}, {"localhost:0", false}}) {
    SCOPED_TRACE(c.addr);
    ServeProcess daemon;
    ASSERT_FALSE(base::MkdirAll(daemon.home() + "/.velmar"));
    std::ofstream(daemon.home() + "/.velmar/mcp.json") << "{ not json";
    daemon.Start({"-addr", c.addr}, unreachable);
    std::string addr = daemon.WaitReady();
    ASSERT_FALSE(addr.empty()) << daemon.Stderr();
    if (addr.rfind("[::]", 0) == 0 || addr.rfind("0.0.0.0", 0) == 0) addr = "127.0.0.1" + addr.substr(addr.rfind(':'));
    const std::string token = base::ReadFile(daemon.TokenPath()).value_or("").substr(0, 64);
    const testsupport::HttpTestHeaders auth = {{"Authorization", "Bearer " + token}};
    auto issues = testsupport::HttpDo(addr, "GET", "/v1/issues", auth);
    ASSERT_TRUE(issues.ok());
    EXPECT_EQ(issues->status, 503);
    EXPECT_EQ(issues->body, "issue store unavailable\n");
    auto workflows = testsupport::HttpDo(addr, "GET", "/v1/workflows", auth);
    ASSERT_TRUE(workflows.ok());
    EXPECT_EQ(workflows->status, 503);
    EXPECT_EQ(workflows->body, "workflow engine unavailable\n");
    // The MCP start-up runs beside the listener; it fails and stays unready.
    std::string err;
    testsupport::WaitUntil(
        [&] { return (err = daemon.Stderr()).find("[startup] background mcp bootstrap: ") != std::string::npos; },
        std::chrono::seconds(20), "the MCP start-up's line");
    EXPECT_NE(err.find("[startup] background mcp bootstrap: "), std::string::npos) << err;
    EXPECT_EQ(err.find("background mcp ready"), std::string::npos) << err;
    auto status = testsupport::HttpDo(addr, "GET", "/v1/daemon/status", auth);
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status->body.find("\"mcp_ready\":false"), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"active_runs\":0,\"queued_turns\":0"), std::string::npos) << status->body;
    EXPECT_EQ(CountOccurrences(err, "warning: db store: "), 1) << err;
    EXPECT_EQ(err.find(":pw@"), std::string::npos) << err;  // the password is never printed
    const std::string warning = "warning: binding " + c.addr +
                                " exposes Velmar beyond loopback; keep remote access behind Velmar auth and "
                                "Tailscale ACLs/Serve\n";
    EXPECT_EQ(err.find(warning) != std::string::npos, c.warns) << err;
    daemon.Signal(SIGINT);
    auto exit = daemon.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->success()) << daemon.Stderr();
  }
}

}  // namespace
}  // namespace velmar::server
