/*
 * Runs the HTTP client against local fake servers and raw loopback sockets. A test queues replies
 * on a FakeModelServer, opens a request with Open, and then checks either the stream it gets back
 * or the exact error text; the requests recorded by the server show what went over the wire.
 * Replies have to be queued before the Open that consumes them, and they are consumed in order.
 * Tests that depend on proxy settings clear the environment through a scoped guard first, while
 * the redirect, address and phase tests start from one shared set of options and change the fields
 * they exercise.
 */
#include "provider/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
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
  // A null value unsets the variable. The old value is recorded on the first Set of a name, so a
  // second Set in the same test cannot replace what the destructor will restore.
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt stands for "was not set", which is kept apart from "set to an empty string"; the
      // destructor unsets the first and writes back the second.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT,
  // which returns from the test function.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Both spellings are listed because either may be set on the machine that runs the tests and would
// change the expected results.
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
    // Declared inside the loop, so the settings of one row are undone before the next row starts.
    ScopedEnv env;
    for (const char* v : kProxyVars) env.Set(v, nullptr);
    for (const auto& [k, v] : c.env) env.Set(k, v);
    EXPECT_EQ(detail::ProxyForURL(c.url), c.want) << c.url;
  }
  ScopedEnv env;
  for (const char* v : kProxyVars) env.Set(v, nullptr);
  // The loopback entries are there even with no variable set; the user's own list is appended to
  // them.
  EXPECT_EQ(detail::NoProxyList(), "127.0.0.0/8,localhost,::1");
  env.Set("no_proxy", ".internal");
  EXPECT_EQ(detail::NoProxyList(), "127.0.0.0/8,localhost,::1,.internal");
  env.Set("NO_PROXY", "a.example, * ");  // "*" anywhere: never a proxy
  // no_proxy still holds ".internal" here, yet the result is a bare "*": the wildcard replaces the
  // whole list, and the blanks around it do not matter.
  EXPECT_EQ(detail::NoProxyList(), "*");
}

// HTTP_PROXY points at a dead port, so a 200 reply proves that the request went straight to the
// loopback server. The rest checks one full round trip in both directions.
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
  // The cap of 1 MiB is far above the 11 bytes of the body, so the body comes back whole.
  auto body = (*opened)->ReadCapped(1 << 20);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"ok":true})");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  // The request above sets no method, so this pins POST as the default.
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/ping");
  // Sent as "X-Test" and found as "x-test": header names compare without case.
  EXPECT_EQ(got[0].Header("x-test"), "1");
  // An Expect header would ask the server for an interim reply before the body is sent, which
  // costs a wait on servers that do not give one.
  EXPECT_FALSE(got[0].HasHeader("expect"));
  EXPECT_EQ(got[0].body, "{}");
}

// The body is 300 bytes long. A cap of 10 falls one byte into the fourth character, so the read
// must give back 9 bytes, three whole characters.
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
  // The port stays zero, which lets the kernel pick a free one at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel picked; addr still holds zero until then.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // the port is now free and refuses connections
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/messages";
  HttpClient client;
  auto opened = client.Open(base::Context::Background(), HttpRequest{"POST", url, {}, "{}"});
  ASSERT_FALSE(opened.ok());
  // rfind with position 0 tests for a prefix. What follows is the reason for the refusal, whose
  // wording is left open.
  EXPECT_EQ(opened.error().Message().rfind("Post \"" + url + "\": ", 0), 0u) << opened.error().Message();

  // The call is named without the credentials its address carries.
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // The user info and the value of api_key are replaced, while the path and the harmless beta=1
  // stay readable.
  auto with_credentials = client.Open(
      base::Context::Background(),
      HttpRequest{"POST", "http://user:PW@127.0.0.1:" + port + "/v1/messages?api_key=SECRET&beta=1", {}, "{}"});
  ASSERT_FALSE(with_credentials.ok());
  EXPECT_EQ(with_credentials.error().Message().rfind(
                "Post \"http://[REDACTED]@127.0.0.1:" + port + "/v1/messages?api_key=[REDACTED]&beta=1\": ", 0),
            0u)
      << with_credentials.error().Message();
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
  // The same client, with its one 300 ms limit, serves both halves of the test. The wait for the
  // head and the read of the body must both end by it, with different messages.
  HttpClient client(std::chrono::milliseconds(300));
  auto start = base::Clock::now();
  auto opened = client.Open(base::Context::Background(), HttpRequest{"POST", url, {}, "{}"});
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(opened.error().Message(),
            "Post \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The bound is far above 300 ms to allow for a slow machine, but still catches a client that
  // goes on waiting.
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
    // A successful empty piece means the end of the stream. It would not set err, so the assert
    // below fails the test instead of letting the loop run on.
    auto piece = (*stream)->Read();
    if (!piece.ok()) err = piece.error();
    else ASSERT_FALSE(piece->empty()) << "the stream ended instead of timing out";
  }
  EXPECT_TRUE(err.Is(base::kErrDeadlineExceeded));
  // Unlike an error from Open, an error from Read carries no method and URL in front.
  EXPECT_EQ(err.Message(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

// The test thread reads until it blocks, while a second thread waits for the server to hang and
// then cancels the context. The read must come back with the cancel error.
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
  // The thread gets its own copy of cancel but refers to the server and cancelled_at, so it has to
  // be joined before those go out of scope.
  std::thread canceller([&, cancel = cancel] {
    // Cancelling before the server hangs could hit Open or an earlier read instead of the blocked
    // one.
    ASSERT_TRUE(server.WaitForHang());
    cancelled_at = base::Clock::now();
    cancel();
  });
  base::Error err;
  while (!err) {
    auto piece = (*stream)->Read();
    if (!piece.ok()) err = piece.error();
  }
  // Taken before the join, so the time the other thread needs to finish is not counted.
  auto returned_at = base::Clock::now();
  // The join also orders the write of cancelled_at before it is read below.
  canceller.join();
  EXPECT_TRUE(err.Is(base::kErrCanceled)) << err.Message();
  // The cancel ends the read (the server would hang for ever); how soon is a
  // matter for the benchmarks, not for a test on a loaded machine.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
  // The stream has to be destroyed first: the server is expected to go idle once the client has
  // let go of the call.
  stream->reset();
  EXPECT_TRUE(server.WaitForIdle());
}

// Joins the pieces up to the empty one that marks the end. A failed read also ends the loop, so a
// broken body shows up as a shorter text in the caller's comparison.
std::string HttpTestBody(HttpStream& stream) {
  std::string out;
  for (;;) {
    auto piece = stream.Read();
    if (!piece.ok() || piece->empty()) return out;
    out.append(*piece);
  }
}

// Common starting point for the tests below, which override single fields, such as max_redirects
// with 0 or 2.
HttpClientOptions FollowingOptions() {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.direct = true;
  options.max_redirects = 3;
  return options;
}

TEST(HttpClientRedirects, FollowsAndKeepsCredentialsToTheFirstOriginOnly) {
  FakeModelServer first;
  FakeModelServer other;
  // first -> first (same origin: credentials stay) -> other (they go).
  first.Enqueue(FakeReply::Redirect(302, "/second"));
  first.Enqueue(FakeReply::Redirect(307, other.URL("/third")));
  other.Enqueue(FakeReply::Html(200, "<p>end</p>"));
  HttpClient client(FollowingOptions());
  HttpRequest req{"GET", first.URL("/start"), {{"Authorization", "Bearer s"}, {"Cookie", "a=1"}, {"X-Keep", "1"}}, ""};
  auto opened = client.Open(base::Context::Background(), req);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ((*opened)->status(), 200);
  // The stream reports the address of the last hop, not the one that was asked for.
  EXPECT_EQ((*opened)->url(), other.URL("/third"));
  EXPECT_EQ(HttpTestBody(**opened), "<p>end</p>");

  auto at_first = first.Requests();
  ASSERT_EQ(at_first.size(), 2u);
  EXPECT_EQ(at_first[1].path, "/second");
  for (const auto& got : at_first) {
    EXPECT_EQ(got.Header("authorization"), "Bearer s");
    EXPECT_EQ(got.Header("cookie"), "a=1");
  }
  auto at_other = other.Requests();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_FALSE(at_other[0].HasHeader("authorization"));
  EXPECT_FALSE(at_other[0].HasHeader("cookie"));
  // An ordinary header crosses to the other origin; dropping is limited to the credentials.
  EXPECT_EQ(at_other[0].Header("x-keep"), "1");
}

TEST(HttpClientRedirects, LimitsAndSchemes) {
  struct Case {
    std::string name;
    int max_redirects;
    std::vector<std::string> locations;  // one redirect reply each
    std::string want_error_suffix;       // "" = the last redirect comes back as the reply
  };
  // In "too many" the reply to "/" leads to /a and the reply to /a leads to /b, which uses up the
  // limit of 2; the redirect to /c is then an error.
  const std::vector<Case> cases = {
      {"too many", 2, {"/a", "/b", "/c"}, "stopped after 2 redirects"},
      {"to ftp", 3, {"ftp://127.0.0.1/x"}, "unsupported protocol scheme \"ftp\""},
      {"to file", 3, {"file:///etc/passwd"}, "unsupported protocol scheme \"file\""},
      // The hop that failed is named without the credentials of its address.
      {"to ftp with credentials", 3, {"ftp://u:PW@127.0.0.1/x?token=T"}, "unsupported protocol scheme \"ftp\""},
      {"not followed", 0, {"/a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server;
    for (const std::string& location : c.locations) server.Enqueue(FakeReply::Redirect(302, location));
    HttpClientOptions options = FollowingOptions();
    options.max_redirects = c.max_redirects;
    HttpClient client(options);
    auto opened = client.Open(base::Context::Background(), HttpRequest{"GET", server.URL("/"), {}, ""});
    // A limit of 0 turns following off: the 302 itself is the result, whereas going past a limit
    // above 0 is an error.
    if (c.want_error_suffix.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      EXPECT_EQ((*opened)->status(), 302);
      EXPECT_EQ((*opened)->status_text(), "302 Found");
      continue;
    }
    ASSERT_FALSE(opened.ok());
    const std::string msg = opened.error().Message();
    EXPECT_TRUE(msg.starts_with("Get \"")) << msg;
    EXPECT_TRUE(msg.ends_with(": " + c.want_error_suffix)) << msg;
    // These two searches matter for the row with credentials, where the password and the token
    // value must both be gone from the message.
    EXPECT_EQ(msg.find("PW"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("=T"), std::string::npos) << msg;
  }
}

// The check sees the resolved address and port of a connection, not the host written in the URL.
// The first half reaches a refused address through a redirect, the second through a name whose
// answer changes.
TEST(HttpClientAddressCheck, JudgesTheAddressConnectedOnEveryHop) {
  FakeModelServer allowed;
  FakeModelServer refused;
  // Only the allowed server's port passes; its redirect to the other
  // loopback port is refused at the connection.
  HttpClientOptions options = FollowingOptions();
  const int allowed_port = allowed.port();
  std::vector<std::string> judged;
  // The check writes judged and the test body reads it, so both take this lock.
  std::mutex judged_mu;
  options.check_address = [&](const SocketAddress& address) -> base::Error {
    std::lock_guard<std::mutex> lock(judged_mu);
    judged.push_back(address.HostPort());
    // An empty Error lets the connection go ahead; host and port must both match.
    if (address.host == "127.0.0.1" && address.port == allowed_port) return {};
    return base::Error::New("refused " + address.HostPort());
  };
  // Names answered by the test: "site.test" first at the allowed server,
  // then (a rebinding) at the refused one.
  int lookups = 0;
  options.resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host != "site.test") return base::Error::New("no such host");
    return std::vector<std::string>{lookups++ == 0 ? "127.0.0.1" : "::1"};
  };
  HttpClient client(options);

  allowed.Enqueue(FakeReply::Redirect(302, refused.URL("/next")));
  auto redirected = client.Open(base::Context::Background(), HttpRequest{"GET", allowed.URL("/"), {}, ""});
  ASSERT_FALSE(redirected.ok());
  // The message names the hop that was refused, not the address first asked for.
  EXPECT_EQ(redirected.error().Message(), "Get \"" + refused.URL("/next") + "\": refused " +
                                              "127.0.0.1:" + std::to_string(refused.port()));
  // The refusal comes before anything is sent, so the second server has seen no request.
  EXPECT_EQ(refused.Requests().size(), 0u);

  const std::string by_name = "http://site.test:" + std::to_string(allowed_port) + "/page";
  allowed.Enqueue(FakeReply::Html(200, "ok"));
  auto first = client.Open(base::Context::Background(), HttpRequest{"GET", by_name, {}, ""});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(HttpTestBody(**first), "ok");
  // Same URL as before, but the new lookup answers ::1. The port still matches, so the refusal
  // rests on the host; a client that reused the first answer would pass here.
  auto second = client.Open(base::Context::Background(), HttpRequest{"GET", by_name, {}, ""});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "Get \"" + by_name + "\": refused [::1]:" + std::to_string(allowed_port));
  std::lock_guard<std::mutex> lock(judged_mu);
  EXPECT_EQ(judged.back(), "[::1]:" + std::to_string(allowed_port));
}

// Just the head limit of 300 ms can end the first call: the connect limit is 5 s and the overall
// limit 10 s. Its message differs from that of the overall time limit.
TEST(HttpClientPhases, HeadTimeOutAndStatusText) {
  FakeModelServer server;
  FakeReply slow = FakeReply::Html(404, "gone");
  slow.head_delay = std::chrono::seconds(5);
  server.Enqueue(slow);
  server.Enqueue(FakeReply::Html(404, "gone"));
  HttpClientOptions options = FollowingOptions();
  options.head_timeout = std::chrono::milliseconds(300);
  options.connect_timeout = std::chrono::seconds(5);
  HttpClient client(options);
  auto start = base::Clock::now();
  auto timed_out = client.Open(base::Context::Background(), HttpRequest{"GET", server.URL("/"), {}, ""});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().Message(), "Get \"" + server.URL("/") + "\": timeout awaiting response headers");
  // The delayed head would come after 5 s, so less than that shows the client did not wait for it.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));

  // The client stays usable after a timed-out call, and the second queued reply answers this one.
  auto answered = client.Open(base::Context::Background(), HttpRequest{"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(answered.ok()) << answered.error().Message();
  EXPECT_EQ((*answered)->status_text(), "404 Not Found");
}

}  // namespace
}  // namespace velmar::provider
