/*
 * Talks HTTP/1.1 to a numeric address over one non-blocking TCP connection per request.
 * LocalHttpGet and PostDaemonShutdown build the request text, pass it to Exchange and read the raw
 * answer with BodyOf200 or StatusWordOf. Exchange takes the peer's close as the end of the answer,
 * which is why the requests ask for "Connection: close". Its waits go through WaitFor and share
 * one deadline, and a failure at any stage ends as an empty optional.
 */
#include "desktop/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace velmar::desktop {

namespace {

using Clock = std::chrono::steady_clock;

bool ParsePort(std::string_view text, uint16_t* port) {
  // Five digits at most keep v below 100000, so the sum cannot overflow. "00080" passes as 80, and
  // "65536" is caught by the range check below.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Closes the descriptor on every path.
struct SocketCloser {
  int fd;
  ~SocketCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for events on fd for at most the smaller of the phase and what is
// left of the overall deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds phase) {
  for (;;) {
    // Worked out again after each interrupted poll, so signals cannot push the deadline back. With
    // 200 ms left and a phase of 500 ms, the wait is 200 ms; less than 1 ms left rounds down to
    // zero and fails.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto wait = std::min(left, phase);
    struct pollfd p {
      fd, events, 0
    };
    int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // poll also returns for an error or hang-up, so true means only that the next socket call will
    // not block; that call finds the error.
    return true;
  }
}

}  // namespace

std::optional<SocketAddress> ParseSocketAddress(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    out.v6 = true;
    if (::inet_pton(AF_INET6, host.c_str(), out.bytes) != 1) return std::nullopt;
  } else {
    // The last colon splits the text, so an unbracketed "::1:80" gives the host "::1", which the
    // IPv4 parse refuses.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (::inet_pton(AF_INET, host.c_str(), out.bytes) != 1) return std::nullopt;
  }
  if (!ParsePort(port, &out.port)) return std::nullopt;
  return out;
}

bool IsLoopback(const SocketAddress& addr) {
  if (!addr.v6) return addr.bytes[0] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(addr.bytes, kV6Loopback, 16) == 0;
}

std::string BuildGetRequest(std::string_view addr, std::string_view path, std::optional<std::string_view> token) {
  std::string r;
  r.append("GET ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(addr).append("\r\n");
  r.append("Connection: close\r\n");
  if (token) r.append("X-Velmar-Local-Token: ").append(*token).append("\r\n");
  r.append("\r\n");
  return r;
}

std::string ShutdownBody(std::string_view mode) {
  std::string body = "{\"mode\":\"";
  body.append(mode).append("\",\"timeout_seconds\":30}");
  return body;
}

std::string BuildShutdownRequest(std::string_view addr, std::string_view token, std::string_view mode) {
  // Built before the head, because Content-Length needs its size: 40 bytes for "graceful", 37 for
  // "force".
  const std::string body = ShutdownBody(mode);
  std::string r;
  r.append("POST /v1/daemon/shutdown HTTP/1.1\r\n");
  r.append("Host: ").append(addr).append("\r\n");
  r.append("Connection: close\r\n");
  r.append("Content-Type: application/json\r\n");
  r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("X-Velmar-Local-Token: ").append(token).append("\r\n");
  r.append("\r\n");
  r.append(body);
  return r;
}

std::optional<std::string> Exchange(std::string_view addr, std::string_view request, const LocalHttpLimits& limits) {
  std::optional<SocketAddress> parsed = ParseSocketAddress(addr);
  if (!parsed) return std::nullopt;
  // Fixed once, before connecting, so the connect, write and read waits all draw on the same time.
  const Clock::time_point deadline = Clock::now() + limits.overall;

  // Large enough and aligned for either family. The address bytes are already in network order
  // from inet_pton; only the port needs htons.
  struct sockaddr_storage ss {};
  socklen_t len = 0;
  if (parsed->v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(parsed->port);
    std::memcpy(&sa->sin6_addr, parsed->bytes, 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(parsed->port);
    std::memcpy(&sa->sin_addr, parsed->bytes, 4);
    len = sizeof(sockaddr_in);
  }
  // Non-blocking, so that connect, send and recv return at once and the waiting is left to WaitFor
  // with its bounds.
  SocketCloser sock{::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    if (!WaitFor(sock.fd, POLLOUT, deadline, limits.phase)) return std::nullopt;
    int err = 0;
    socklen_t err_len = sizeof err;
    // A socket also turns writable when its connect fails, so SO_ERROR has to tell the two apart.
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return std::nullopt;
  }

  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. A short send advances sent, and the loop goes on from there.
    ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(sock.fd, POLLOUT, deadline, limits.phase)) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }

  std::string response;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n == 0) return response;  // the daemon closed: the whole answer
    if (n > 0) {
      // Tested before appending, so response never grows past the limit. The head counts too, and
      // an answer of exactly max_response bytes passes.
      if (response.size() + static_cast<size_t>(n) > limits.max_response) return std::nullopt;
      response.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(sock.fd, POLLIN, deadline, limits.phase)) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
}

std::optional<std::string> BodyOf200(std::string_view response) {
  // 12 is the length of "HTTP/1.1 200", the part compared below.
  if (response.size() < 12) return std::nullopt;
  std::string_view head = response.substr(0, 12);
  if (head != "HTTP/1.1 200" && head != "HTTP/1.0 200") return std::nullopt;
  size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view rest = response.substr(end + 4);
  size_t next = rest.find("\r\n\r\n");
  // The body "ab\r\n\r\ncd" yields "ab". Chunk framing is not decoded and stays in the text.
  return std::string(next == std::string_view::npos ? rest : rest.substr(0, next));
}

std::optional<uint16_t> StatusWordOf(std::string_view response) {
  if (!base::ValidUTF8(response)) return std::nullopt;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  std::string_view words[2];
  for (int w = 0; w < 2; ++w) {
    while (i < response.size() && space(response[i])) ++i;
    size_t start = i;
    while (i < response.size() && !space(response[i])) ++i;
    // "HTTP/1.1 409 Conflict" gives "HTTP/1.1" and "409". With a single word the second one is
    // empty and is refused below. The first word is not checked.
    words[w] = response.substr(start, i - start);
  }
  std::string_view code = words[1];
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so v is at most 65535 before the next multiplication and cannot
    // overflow, however many digits follow.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<std::string> LocalHttpGet(std::string_view addr, std::string_view path,
                                        std::optional<std::string_view> token, const LocalHttpLimits& limits) {
  std::optional<std::string> response = Exchange(addr, BuildGetRequest(addr, path, token), limits);
  if (!response) return std::nullopt;
  return BodyOf200(*response);
}

std::optional<uint16_t> PostDaemonShutdown(std::string_view addr, std::string_view token, std::string_view mode,
                                           const LocalHttpLimits& limits) {
  std::optional<std::string> response = Exchange(addr, BuildShutdownRequest(addr, token, mode), limits);
  if (!response) return std::nullopt;
  // Unlike the GET path, a status other than 200 is passed on, so the caller can tell 409 from no
  // answer.
  return StatusWordOf(*response);
}

}  // namespace velmar::desktop
