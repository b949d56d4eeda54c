#include "provider/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "base/utf8.h"
#include "testsupport/fake_model_server.h"

namespace velmar::provider {
namespace {

using testsupport::FakeModelServer;
using testsupport::FakeReply;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

const char* const kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

TEST(HttpClient, ProxiesFromEitherCase) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "https://api.example.com/v1", ""},
      {{{"HTTPS_PROXY", "http://upper:1"}}, "https://api.example.com/v1", "http://upper:1"},
      {{{"https_proxy", "http://lower:1"}}, "https://api.example.com/v1", "http://lower:1"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "https://x", "http://upper:1"},
      {{{"HTTP_PROXY", "http://plain:1"}}, "http://api.example.com", "http://plain:1"},
      {{{"http_proxy", "http://plain:2"}}, "HTTP://api.example.com", "http://plain:2"},
      {{{"HTTP_PROXY", "http://plain:1"}}, "https://api.example.com", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const char* v : kProxyVars) env.Set(v, nullptr);
    for (const auto& [k, v] : c.env) env.Set(k, v);
    EXPECT_EQ(detail::ProxyForURL(c.url), c.want) << c.url;
  }
  ScopedEnv env;
  for (const char* v : kProxyVars) env.Set(v, nullptr);
  EXPECT_EQ(detail::NoProxyList(), "127.0.0.0/8,localhost,::1");
  env.Set("no_proxy", ".internal");
  EXPECT_EQ(detail::NoProxyList(), "127.0.0.0/8,localhost,::1,.internal");
  env.Set("NO_PROXY", "a.example, * ");  // "*" anywhere: never a proxy
  EXPECT_EQ(detail::NoProxyList(), "*");
}

TEST(HttpClient, LoopbackBypassesProxy) {
  ScopedEnv env;
  for (const char* v : kProxyVars) env.Set(v, nullptr);
  env.Set("HTTP_PROXY", "http://127.0.0.1:9");  // nothing listens there
  FakeModelServer server;
  server.Enqueue(FakeReply::Json(200, R"({"ok":true})"));
  HttpClient client;
  HttpRequest req;
  req.url = server.URL("/v1/ping");
  req.headers = {{"X-Test", "1"}};
  req.body = "{}";
  auto opened = client.Open(base::Context::Background(), req);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ((*opened)->status(), 200);
  EXPECT_EQ((*opened)->Header("content-type"), "application/json");
  auto body = (*opened)->ReadCapped(1 << 20);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"ok":true})");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/ping");
  EXPECT_EQ(got[0].Header("x-test"), "1");
  EXPECT_FALSE(got[0].HasHeader("expect"));
  EXPECT_EQ(got[0].body, "{}");
}

TEST(HttpClient, CappedReadEndsOnCharacterBoundary) {
  FakeModelServer server;
  std::string body;
  for (int i = 0; i < 100; ++i) body += "가";  // three bytes each
  server.Enqueue(FakeReply::Html(500, body));
  HttpClient client;
  auto opened = client.Open(base::Context::Background(), HttpRequest{"POST", server.URL("/"), {}, ""});
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto capped = (*opened)->ReadCapped(10);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped, "가가가");
}

TEST(HttpClient, ConnectionRefusedNamesTheCall) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // the port is now free and refuses connections
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/messages";
  HttpClient client;
  auto opened = client.Open(base::Context::Background(), HttpRequest{"POST", url, {}, "{}"});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message().rfind("Post \"" + url + "\": ", 0), 0u) << opened.error().Message();
}

TEST(HttpClient, TimeOutBeforeAndDuringTheBody) {
  // Before the head: a socket that accepts connections (the kernel's
  // backlog) but never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  HttpClient client(std::chrono::milliseconds(300));
  auto start = base::Clock::now();
  auto opened = client.Open(base::Context::Background(), HttpRequest{"POST", url, {}, "{}"});
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(opened.error().Message(),
            "Post \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(10));
  close(fd);

  // During the body: the head and a first piece arrive, then nothing.
  FakeModelServer server;
  FakeReply hang = FakeReply::Stream("data: 1\n\ndata: 2\n\n");
  hang.hang_after = 10;
  server.Enqueue(hang);
  auto stream = client.Open(base::Context::Background(), HttpRequest{"POST", server.URL("/"), {}, ""});
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  base::Error err;
  while (!err) {
    auto piece = (*stream)->Read();
    if (!piece.ok()) err = piece.error();
    else ASSERT_FALSE(piece->empty()) << "the stream ended instead of timing out";
  }
  EXPECT_TRUE(err.Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(err.Message(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

TEST(HttpClient, CancelEndsABlockedReadPromptly) {
  FakeModelServer server;
  FakeReply hang = FakeReply::Stream("data: 1\n\ndata: 2\n\n");
  hang.hang_after = 10;
  server.Enqueue(hang);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  HttpClient client;
  auto stream = client.Open(ctx, HttpRequest{"POST", server.URL("/"), {}, ""});
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  base::TimePoint cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(server.WaitForHang());
    cancelled_at = base::Clock::now();
    cancel();
  });
  base::Error err;
  while (!err) {
    auto piece = (*stream)->Read();
    if (!piece.ok()) err = piece.error();
  }
  auto returned_at = base::Clock::now();
  canceller.join();
  EXPECT_TRUE(err.Is(base::kErrCanceled)) << err.Message();
  // The cancel ends the read (the server would hang for ever); how soon is a
  // matter for the benchmarks, not for a test on a loaded machine.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
  stream->reset();
  EXPECT_TRUE(server.WaitForIdle());
}

}  // namespace
}  // namespace velmar::provider
