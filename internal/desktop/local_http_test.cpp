/*
 * Runs the HTTP client against real loopback sockets and checks its parsers with tables.
 * ScriptedPeer plays the daemon: its constructor listens on a free port, and its thread takes one
 * connection, records the request and sends the scripted steps. Timing cases lean on the default
 * limits of kGetLimits, so changing those means revisiting the pauses and holds here. The recorded
 * request is shared between threads without a lock and must be read only after the join in Finish.
 */
#include "desktop/local_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmar::desktop {
namespace {

using namespace std::chrono_literals;

// One step of a scripted answer: bytes to send after a pause.
struct Step {
  std::string bytes;
  // Waited before the bytes of the same step are sent, not after.
  std::chrono::milliseconds pause{0};
};

// A listener on 127.0.0.1 that takes one connection, reads the request (head
// and Content-Length body), plays the steps and then closes, or keeps the
// connection open for `hold` first.
class ScriptedPeer {
 public:
  ScriptedPeer(std::vector<Step> steps, std::chrono::milliseconds hold = 0ms) {
    // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a client can connect even if accept has not been
    // reached.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, steps = std::move(steps), hold] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the listener is shut down before any client came.
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos) {
        // The 16 skips "Content-Length: ", and stoul stops at the line end. Adding the head's
        // length and the 4 bytes of the empty line gives the size of the whole request, part of
        // which may already be in got.
        size_t want = std::stoul(got.substr(cl + 16)) + got.find("\r\n\r\n") + 4;
        while (got.size() < want) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
      }
      // Stored before the answer is played, so the request is kept even if a send fails.
      request_ = got;
      for (const Step& s : steps) {
        if (s.pause.count() > 0) std::this_thread::sleep_for(s.pause);
        if (::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
      // Keeps the connection open after the last step, so the client sees no end of file.
      if (hold.count() > 0) std::this_thread::sleep_for(hold);
      ::close(c);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a thread still blocked in accept; without it this join could wait
    // forever. The descriptor is closed only afterwards, because the thread uses it.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Valid once the peer's thread has ended (after the call returned and
  // the destructor joined); tests read it through Finish().
  std::string Finish() {
    ::shutdown(fd_, SHUT_RDWR);
    // After this join the thread is no longer joinable, so the destructor skips its own.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(LocalHttpGet, AnswersTable) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The head is 19 bytes, so this body has 1048557 and the answer is exactly 1048576. one_more
  // takes it one byte past the limit.
  const std::string fits(kMaxLocalResponse - head.size(), 'x');
  const std::string one_more = fits + "x";
  // Two cases depend on the default limits. The 1200 ms hold outlasts the 500 ms phase, so even a
  // complete answer is dropped. The 300 ms pauses each stay within the phase, but seven of them
  // make 2100 ms, more than the 1500 ms overall.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::chrono::milliseconds hold;
    std::optional<std::string> want;
  } cases[] = {
      {"content length 3", {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"}}, 0ms, "ok\n"},
      {"204 is not 200", {{"HTTP/1.1 204 No Content\r\n\r\n"}}, 0ms, std::nullopt},
      {"HTTP/1.0 accepted", {{"HTTP/1.0 200 OK\r\n\r\nok\n"}}, 0ms, "ok\n"},
      {"201 is not 200", {{"HTTP/1.1 201 Created\r\n\r\nok\n"}}, 0ms, std::nullopt},
      {"HTTP/2 status line", {{"HTTP/2 200 OK\r\n\r\nok\n"}}, 0ms, std::nullopt},
      {"shorter than 12 bytes", {{"HTTP/1.1 20"}}, 0ms, std::nullopt},
      {"no empty line", {{"HTTP/1.1 200 OK\r\nX: y\r\n"}}, 0ms, std::nullopt},
      {"empty body", {{"HTTP/1.1 200 OK\r\n\r\n"}}, 0ms, ""},
      {"body ends at the next empty line", {{"HTTP/1.1 200 OK\r\n\r\nab\r\n\r\ncd"}}, 0ms, "ab"},
      {"chunked body kept raw",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nok\n\r\n0\r\n\r\n"}},
       0ms,
       "3\r\nok\n\r\n0"},
      {"answer split in pieces", {{"HTTP/1.1 2"}, {"00 OK\r\n\r\n", 50ms}, {"ok\n", 50ms}}, 0ms, "ok\n"},
      {"open socket after the answer", {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"}}, 1200ms, std::nullopt},
      {"exactly 1 MiB", {{head}, {fits}}, 0ms, fits},
      {"1 MiB + 1 refused", {{head}, {one_more}}, 0ms, std::nullopt},
      {"one byte per 300 ms hits the overall bound",
       {{"H"}, {"T", 300ms}, {"T", 300ms}, {"P", 300ms}, {"/", 300ms}, {"1", 300ms}, {".", 300ms}, {"1", 300ms}},
       0ms,
       std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, since one serves a single connection.
    ScriptedPeer peer(c.steps, c.hold);
    auto start = std::chrono::steady_clock::now();
    std::optional<std::string> got = LocalHttpGet(peer.addr(), "/healthz", std::nullopt);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, c.want);
    EXPECT_LT(took, 10s);  // a hang only
  }
}

TEST(LocalHttpGet, RequestBytes) {
  {
    ScriptedPeer peer({{"HTTP/1.1 200 OK\r\n\r\n"}});
    // The result is not checked here; only the bytes that reached the peer matter.
    LocalHttpGet(peer.addr(), "/healthz", std::nullopt);
    EXPECT_EQ(peer.Finish(), "GET /healthz HTTP/1.1\r\nHost: " + peer.addr() + "\r\nConnection: close\r\n\r\n");
  }
  {
    ScriptedPeer peer({{"HTTP/1.1 401 Unauthorized\r\n\r\nvelmar token required"}});
    // The 401 answer has a body, but it must not reach the caller.
    EXPECT_EQ(LocalHttpGet(peer.addr(), "/v1/daemon/status", std::string_view()), std::nullopt);
    EXPECT_EQ(peer.Finish(), "GET /v1/daemon/status HTTP/1.1\r\nHost: " + peer.addr() +
                                 "\r\nConnection: close\r\nX-Velmar-Local-Token: \r\n\r\n");
  }
  {
    ScriptedPeer peer({{"HTTP/1.1 200 OK\r\n\r\n{}"}});
    // The expected length 40 is 18 bytes up to the end of the mode value plus 22 for the timeout
    // part and the closing brace.
    PostDaemonShutdown(peer.addr(), "abc", "graceful");
    EXPECT_EQ(peer.Finish(), "POST /v1/daemon/shutdown HTTP/1.1\r\nHost: " + peer.addr() +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 40"
                                 "\r\nX-Velmar-Local-Token: abc\r\n\r\n{\"mode\":\"graceful\",\"timeout_seconds\":30}");
  }
}

TEST(LocalHttpAddress, NumericOnly) {
  // The refused entries cover a host name, a missing, empty, signed or too large port, and IPv6
  // without brackets or without the colon after them. The unspecified addresses parse but are not
  // loopback.
  struct Case {
    const char* text;
    bool parses;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true, true},
      {"127.1.2.3:1", true, true},
      {"[::1]:8080", true, true},
      {"10.0.0.1:80", true, false},
      {"0.0.0.0:80", true, false},
      {"[::]:80", true, false},
      {"[::ffff:127.0.0.1]:80", true, false},
      {"localhost:8080", false, false},
      {"127.0.0.1", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:+80", false, false},
      {"::1:80", false, false},
      {"[::1]80", false, false},
      {"127.0.0.1.example:80", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<SocketAddress> a = ParseSocketAddress(c.text);
    EXPECT_EQ(a.has_value(), c.parses);
    // The loopback column has no meaning for texts that do not parse.
    if (a) {
      EXPECT_EQ(IsLoopback(*a), c.loopback);
    }
  }
  // A host name fails before any connection is tried.
  EXPECT_EQ(LocalHttpGet("localhost:1", "/healthz", std::nullopt), std::nullopt);
}

TEST(LocalHttpShutdown, StatusWordTable) {
  // The explicit length 21 is the 19-byte head plus two bytes that are not valid UTF-8. They sit
  // in the body, which shows that the whole answer is checked, not only the status line.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<uint16_t> want;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\n\r\n{\"accepted\":true}", 200},
      {"409 whatever the body", "HTTP/1.1 409 Conflict\r\n\r\n{\"error\":\"drain_timeout\"}", 409},
      {"leading plus", "HTTP/1.1 +204 X\r\n\r\n", 204},
      {"not UTF-8", std::string("HTTP/1.1 200 OK\r\n\r\n\xff\xfe", 21), std::nullopt},
      {"too large", "HTTP/1.1 65536 X\r\n\r\n", std::nullopt},
      {"not a number", "HTTP/1.1 OK\r\n\r\n", std::nullopt},
      {"one word", "HTTP/1.1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusWordOf(c.answer), c.want);
  }
  // Over a real connection the 409 comes back as a number, where LocalHttpGet would give nothing.
  ScriptedPeer peer({{"HTTP/1.1 409 Conflict\r\n\r\n"}});
  EXPECT_EQ(PostDaemonShutdown(peer.addr(), "t", "force"), 409);
}

// Binding to port 0 and closing again yields a port number that was free a moment ago, so the
// connect should be refused rather than time out.
TEST(LocalHttpGet, RefusedConnection) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  ::close(fd);  // bound, never listening: the port is closed
  // A refused connect gives the same empty result as the other failures.
  EXPECT_EQ(LocalHttpGet(addr, "/healthz", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velmar::desktop
