// A model endpoint whose address carries credentials, and a turn that cannot
// reach it: the failure is reported everywhere a failure goes (the reply,
// the live stream, stored events, activity, runs, files, the log), and the
// credentials go nowhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "server/server_test_fixture.h"
#include "store/store.h"

namespace velmar::server {
namespace {

using testing::ServeProcess;
using namespace std::chrono_literals;

// A loopback port nothing listens on: bound once, then released.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Everything GET /v1/events sends, read on a thread of its own.
class EventStreamText {
 public:
  EventStreamText(const std::string& addr, const testsupport::HttpTestHeaders& auth) {
    auto c = testsupport::HttpTestClient::Connect(addr);
    if (!c.ok()) return;
    client_ = std::move(*c);
    if (client_->SendRequest("GET", "/v1/events", auth) || !client_->ReadResponseHead().ok()) return;
    ok_ = true;
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto chunk = client_->ReadChunk(1s);
        if (!chunk.ok()) continue;
        if (chunk->empty()) return;
        std::lock_guard<std::mutex> l(mu_);
        text_ += *chunk;
      }
    });
  }
  ~EventStreamText() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return ok_; }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  // Waits (a hang bound) until the stream has carried needle.
  bool WaitFor(const std::string& needle) {
    return testsupport::WaitUntil([&] { return Text().find(needle) != std::string::npos; }, 30s,
                                  "'" + needle + "' on the stream");
  }

 private:
  std::unique_ptr<testsupport::HttpTestClient> client_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// Every table of the database, each row as text.
std::string AllTableRows(const std::string& dsn) {
  auto db = store::Store::Open(base::Context::Background(), dsn);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  if (!db.ok()) return "";
  std::string out;
  auto tables = (*db)->Query(base::Context::Background(),
                             "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                             "AND table_type = 'BASE TABLE'");
  EXPECT_TRUE(tables.ok()) << tables.error().Message();
  if (tables.ok()) {
    for (const store::Row& t : *tables) {
      const std::string name = t.Text(0);
      auto rows = (*db)->Query(base::Context::Background(), "SELECT r::text FROM \"" + name + "\" r");
      if (!rows.ok()) continue;
      for (const store::Row& r : *rows) out += name + ": " + r.Text(0) + "\n";
    }
  }
  (void)(*db)->Close();
  return out;
}

// Every file below the folder but the one that holds the settings, as
// "path: content".
std::string AllFiles(const std::string& dir, const std::string& except) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path() == except) continue;
    out += it->path().string() + ": " + base::ReadFile(it->path().string()).value_or("") + "\n";
  }
  return out;
}

TEST(CredentialLeakProcess, AFailedTurnShowsTheEndpointWithoutItsCredentials) {
  const int port = ClosedLoopbackPort();
  ASSERT_NE(port, 0);
  // Distinct texts, so a find means a leak.
  const std::string password = "Pw7f3a9cLeak";
  const std::string query_key = "Qk5b81e4dLeak";
  const std::string api_key = "sk-ant-api03-LeakTestKeyValue0123456789abcdefXYZ";
  const std::string endpoint =
      "http://velmaruser:" + password + "@127.0.0.1:" + std::to_string(port) + "/v1?api_key=" + query_key;

  ServeProcess daemon;
  const std::string settings_path = daemon.home() + "/.velmar/settings.json";
  ASSERT_FALSE(base::MkdirAll(daemon.home() + "/.velmar"));
  base::Json settings{{"provider", "anthropic"}, {"api_key", api_key}, {"endpoint", endpoint}};
  ASSERT_FALSE(base::WriteFileAtomic(settings_path, settings.dump(), 0600));
  const std::string dsn = store::MigratedTestDatabaseURL();
  daemon.Start({"-addr", "127.0.0.1:0", "-provider", "anthropic"}, dsn);
  const std::string addr = daemon.WaitReady();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  const testsupport::HttpTestHeaders auth = {
      {"Authorization", "Bearer " + base::ReadFile(daemon.TokenPath()).value_or("").substr(0, 64)}};
  EventStreamText events(addr, auth);
  ASSERT_TRUE(events.ok());

  std::string replies;
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testsupport::HttpDo(addr, method, path, auth, body);
    EXPECT_TRUE(r.ok()) << method << " " << path;
    if (!r.ok()) return testsupport::HttpTestResponse{};
    replies += method + " " + path + " -> " + std::to_string(r->status) + " " + r->body + "\n";
    return *r;
  };

  testsupport::HttpTestResponse made = call("POST", "/v1/agents", R"({"name":"Leak probe","role":"engineer","system_prompt":"Answer briefly."})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string agent_id = base::ParseJson(made.body).value_or(base::Json::object()).value("id", "");
  ASSERT_FALSE(agent_id.empty()) << made.body;

  // The agent's turn and the daemon's own turn both fail on the endpoint.
  testsupport::HttpTestResponse failed = call("POST", "/v1/agents/" + agent_id + "/turn", R"({"input":"hello"})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  // The failure still says where it went.
  EXPECT_NE(failed.body.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("api_key=[REDACTED]"), std::string::npos) << failed.body;
  testsupport::HttpTestResponse base_turn = call("POST", "/v1/turn", R"({"input":"hello"})");
  EXPECT_GE(base_turn.status, 400) << base_turn.body;
  EXPECT_TRUE(events.WaitFor("turn.failed")) << events.Text();

  // What a user (or a page) reads afterwards; the settings answer masks the
  // same values by itself.
  for (const std::string& path : {std::string("/v1/activity"), "/v1/agents/" + agent_id + "/runs",
                                  "/v1/agents/" + agent_id + "/chat-events", "/v1/agents/" + agent_id,
                                  "/v1/agents/" + agent_id + "/turn-queue", std::string("/v1/settings")}) {
    call("GET", path);
  }
  // The stored rows are in before the reply; the queue's end and the run's
  // may follow it by a moment, so the tables are read once the run shows as
  // ended.
  testsupport::WaitUntil(
      [&] {
        auto runs = testsupport::HttpDo(addr, "GET", "/v1/agents/" + agent_id + "/runs", auth);
        return runs.ok() && runs->body.find("\"failed\"") != std::string::npos;
      },
      std::chrono::seconds(20), "the run shown failed");
  const std::string tables = AllTableRows(dsn);
  EXPECT_NE(tables.find("event_log: "), std::string::npos);
  EXPECT_NE(tables.find("agent_runs: "), std::string::npos);
  EXPECT_NE(tables.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << "no failure was stored";

  const std::string files = AllFiles(daemon.home(), settings_path) + AllFiles(daemon.workspace(), "");
  const std::string log = daemon.Stdout() + daemon.Stderr();
  const std::string stream = events.Text();
  struct Place {
    const char* name;
    const std::string& text;
  } places[] = {{"replies", replies}, {"event stream", stream}, {"database", tables},
                {"files", files},     {"daemon log", log}};
  for (const Place& p : places) {
    for (const std::string& secret : {password, query_key, api_key}) {
      EXPECT_EQ(p.text.find(secret), std::string::npos) << secret << " in the " << p.name << ":\n" << p.text;
    }
  }
}

}  // namespace
}  // namespace velmar::server
