// The shell's own HTTP client to the daemon: hand-written HTTP/1.1 requests,
// one TCP connection each with "Connection: close", read to the end of the
// connection. No redirects, no keep-alive, no header interpretation, no TLS.
// Every failure gives nothing (no text, no log line): the callers choose the
// fall-back. Each call blocks its thread and shares no state with others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::desktop {

// Bounds of one request. Each wait (connect, a write, a read) gets at most
// `phase`; the whole exchange at most `overall`, so a listener that trickles
// a byte at a time cannot stretch it; answers longer than `max_response`
// bytes fail.
struct LocalHttpLimits {
  std::chrono::milliseconds phase;
  std::chrono::milliseconds overall;
  size_t max_response;
};
inline constexpr size_t kMaxLocalResponse = size_t{1} << 20;
inline constexpr LocalHttpLimits kGetLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
                                            kMaxLocalResponse};
inline constexpr LocalHttpLimits kPostLimits{std::chrono::seconds(35), std::chrono::seconds(40), kMaxLocalResponse};

// A numeric socket address: "a.b.c.d:port" or "[v6]:port". Host names are
// never resolved.
struct SocketAddress {
  bool v6 = false;
  unsigned char bytes[16] = {};
  uint16_t port = 0;
};
std::optional<SocketAddress> ParseSocketAddress(std::string_view text);
// 127.0.0.0/8 or ::1.
bool IsLoopback(const SocketAddress& addr);

// The request texts, byte for byte. A GET carries the token line only when a
// token is given (also an empty one).
std::string BuildGetRequest(std::string_view addr, std::string_view path, std::optional<std::string_view> token);
std::string ShutdownBody(std::string_view mode);
std::string BuildShutdownRequest(std::string_view addr, std::string_view token, std::string_view mode);

// Connects, writes request, reads until the peer closes; the raw answer.
std::optional<std::string> Exchange(std::string_view addr, std::string_view request, const LocalHttpLimits& limits);

// The body of a 200 answer ("HTTP/1.1 200" or "HTTP/1.0 200"): the bytes after
// the first empty line up to the next one or the end.
std::optional<std::string> BodyOf200(std::string_view response);
// The status word of an answer that is valid UTF-8 text.
std::optional<uint16_t> StatusWordOf(std::string_view response);

std::optional<std::string> LocalHttpGet(std::string_view addr, std::string_view path,
                                        std::optional<std::string_view> token,
                                        const LocalHttpLimits& limits = kGetLimits);
// mode is "graceful" or "force"; the answer's status code.
std::optional<uint16_t> PostDaemonShutdown(std::string_view addr, std::string_view token, std::string_view mode,
                                           const LocalHttpLimits& limits = kPostLimits);

}  // namespace velmar::desktop
