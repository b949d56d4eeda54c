#include "server/run.h"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "server/core/http_replies.h"
#include "server/server_test_fixture.h"
#include "store/test_database.h"
#include "testsupport/fake_model_server.h"

namespace velmar::server {
namespace {

// DATABASE_URL for the life of a test, restored afterwards.
class ScopedDatabaseURL {
 public:
  explicit ScopedDatabaseURL(const std::string& url) {
    if (const char* old = std::getenv("DATABASE_URL")) old_ = old;
    ::setenv("DATABASE_URL", url.c_str(), 1);
  }
  ~ScopedDatabaseURL() {
    if (old_) {
      ::setenv("DATABASE_URL", old_->c_str(), 1);
    } else {
      ::unsetenv("DATABASE_URL");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(WarnIfNonLoopback, Lines) {
  testsupport::TempDir tmp;
  struct Case {
    std::string addr;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0:8080", true},
                                         {":8080", true},
                                         {"192.168.0.10:8080", true},
                                         {"[::]:8080", true},
                                         {"localhost:8080", false},
                                         {"127.0.0.1:8080", false},
                                         {"[::1]:8080", false},
                                         {"no-port", false}}) {
    std::FILE* f = std::fopen(tmp.Join("w").c_str(), "w+");
    WarnIfNonLoopback(c.addr, f);
    std::fclose(f);
    const std::string out = base::ReadFile(tmp.Join("w")).value_or("");
    if (c.warns) {
      EXPECT_EQ(out, "warning: binding " + c.addr +
                         " exposes Velmar beyond loopback; keep remote access behind Velmar auth and Tailscale "
                         "ACLs/Serve\n");
    } else {
      EXPECT_EQ(out, "") << c.addr;
    }
  }
}

// A stop (what SIGINT and SIGTERM do) while a stream is open and a turn
// waits on its model: the stream ends at once, the turn is cancelled when
// the 5 s budget runs out, and Run returns with its state file gone.
TEST(RunConcurrency, StopDuringAStreamAndATurnEndsWithinTheBudget) {
  testsupport::FakeModelServer model;
  testsupport::FakeReply hang = testsupport::FakeReply::Stream("event: ping\ndata: {\"type\":\"ping\"}\n\n");
  hang.hang_after = 0;
  model.Enqueue(hang);
  const RouteReplacements replace_routes = [](ServerDeps& deps) {
    std::vector<RouteHandler> routes;
    routes.push_back({"POST", "/v1/turn", [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
                        auto summary = deps.sup->RunTurn(req.Context(), deps.default_tid, req.Body());
                        if (!summary.ok()) {
                          StatusForError(rw, summary.error());
                          return;
                        }
                        rw.Write("done");
                      }});
    routes.push_back({"GET", "/v1/events", [](httpserver::Request&, httpserver::ResponseWriter& rw) {
                        rw.Header().Set("Content-Type", "text/event-stream");
                        (void)rw.StartStream(8)->TrySend("event: hello\ndata: {}\n\n");
                      }});
    return routes;
  };
  ScopedDatabaseURL dsn(store::MigratedTestDatabaseURL());
  testsupport::TempDir tmp;
  ASSERT_FALSE(base::MkdirAll(tmp.Join("ws")));
  cli::Config cfg;
  cfg.provider_name = "anthropic";
  cfg.api_key = "test-key";
  cfg.model = "claude-sonnet-4-6";
  cfg.endpoint = model.URL("/v1/messages");
  cfg.workspace = tmp.Join("ws");
  cfg.home_dir = tmp.Join("home");
  cfg.addr = "127.0.0.1:0";
  testing::InProcessDaemon daemon(cfg, tmp.path());
  daemon.ReplaceRoutes(replace_routes);
  const std::string addr = daemon.Start();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  const std::string token = EnsureDaemonToken(DaemonTokenPath(cfg.home_dir)).value_or("");
  const testsupport::HttpTestHeaders auth = {{"Authorization", "Bearer " + token}};

  auto stream = testsupport::HttpTestClient::Connect(addr);
  ASSERT_TRUE(stream.ok());
  ASSERT_FALSE((*stream)->SendRequest("GET", "/v1/events", auth));
  ASSERT_TRUE((*stream)->ReadResponseHead().ok());
  auto hello = (*stream)->ReadChunk();
  ASSERT_TRUE(hello.ok());
  auto turn = testsupport::HttpTestClient::Connect(addr);
  ASSERT_TRUE(turn.ok());
  ASSERT_FALSE((*turn)->SendRequest("POST", "/v1/turn", auth, "hello"));
  ASSERT_TRUE(model.WaitForRequests(1, std::chrono::seconds(30)));

  const auto stopped_at = std::chrono::steady_clock::now();
  // The stream ends at the drain's start, while Stop still waits for Run.
  auto stopped = std::async(std::launch::async, [&] { return daemon.Stop(); });
  auto end = (*stream)->ReadChunk(std::chrono::seconds(20));
  EXPECT_TRUE(!end.ok() || end->empty());
  EXPECT_FALSE(stopped.get());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(30));
  EXPECT_FALSE(base::FileExists(DaemonStatePath(cfg.home_dir)));
  EXPECT_TRUE((*turn)->WaitClosed(std::chrono::seconds(20)));
  EXPECT_NE(daemon.Stdout().find("server: shutting down"), std::string::npos);
}

}  // namespace
}  // namespace velmar::server
