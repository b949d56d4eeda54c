// HttpClient: the daemon's one HTTP client, a small wrapper over libcurl.
//
// A call is opened with Open(), which sends the request and waits for the
// reply head; the body is then pulled piece by piece from the HttpStream,
// which is also a ByteReader for the event-stream scanner. The whole exchange,
// body included, is bounded by the client's time-out and by the caller's
// Context: a cancel wakes the transfer at once (not at curl's next progress
// tick) and the pending read fails with the context's error.
//
// Proxies come from the environment (HTTPS_PROXY/https_proxy,
// HTTP_PROXY/http_proxy, NO_PROXY/no_proxy) and loopback addresses are always
// reached directly, unless the options ask for direct connections only. TLS
// uses the system CA bundle.
//
// HttpClientOptions make the client fit for addresses that nobody vetted (a
// page an agent names): phase time limits, redirects followed by the client
// itself (so every hop is a new request it sees), and an address check that
// judges the very socket address about to be connected, after name
// resolution, on every hop and for every address tried; a name that resolves
// somewhere else the second time is judged again.
//
// An HttpClient is immutable after construction and safe for concurrent
// calls from many threads (they share only a connection cache). One
// HttpStream belongs to one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmar::provider {

// Initialises libcurl once for the process. The entry point calls it before
// any thread starts; calling it again (tests) does nothing.
void GlobalInitHttp();

// A source of bytes pulled in pieces. Read returns the next non-empty piece,
// or an empty view at the end of the stream. The view stays valid until the
// next Read.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<std::string_view> Read() = 0;
};

// A ByteReader over bytes held in memory, handed out in pieces of at most
// piece_size bytes (0: all at once). For tests and benchmarks.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string_view data, size_t piece_size = 0) : data_(data), piece_(piece_size) {}
  base::Result<std::string_view> Read() override;

 private:
  std::string_view data_;
  size_t piece_;
  size_t pos_ = 0;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Header names as the caller writes them; values are sent verbatim.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpStream;

// A numeric address curl is about to connect to: "127.0.0.1" or "::1", and
// the port.
struct SocketAddress {
  std::string host;
  int port = 0;
  // "127.0.0.1:80", "[::1]:443".
  std::string HostPort() const;
};

// Judges one connection attempt; an error refuses it (and is the call's
// error when no other address of the name is allowed).
using AddressCheck = std::function<base::Error(const SocketAddress& address)>;
// Answers a host name with numeric addresses, tried in order, in place of the
// system's resolver. For tests: names that must not reach the real DNS.
using HostResolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

struct HttpClientOptions {
  static constexpr std::chrono::seconds kDefaultTimeout{120};

  // The whole call: connections, redirects, reply heads and the body.
  // <= 0 means the default.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // TCP connection and TLS handshake of one hop; 0: bounded by timeout only.
  std::chrono::milliseconds connect_timeout{0};
  // From the request having been sent to its reply head, per hop; 0: none.
  std::chrono::milliseconds head_timeout{0};
  // Connect to the target itself, never through a proxy of the environment.
  bool direct = false;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed over http
  // and https, at most this many; 0 hands the redirect back as the reply.
  int max_redirects = 0;
  // Called for every socket address before it is connected; empty: any.
  AddressCheck check_address{};
  // Called with every redirect target before it is followed; its error ends
  // the call as it is (not wrapped). Empty: any http or https target.
  std::function<base::Error(const std::string& url)> check_redirect{};
  // A transfer that moves nothing for this long fails (each read of the
  // body and the wait for the head alike); 0: none.
  std::chrono::seconds stall_timeout{0};
  // Empty: the system's resolver.
  HostResolver resolve{};
};

class HttpClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout = HttpClientOptions::kDefaultTimeout;

  // timeout <= 0 means the default of 120 seconds.
  explicit HttpClient(std::chrono::milliseconds timeout = kDefaultTimeout);
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return options_.timeout; }

  // Sends the request and waits for the reply head, following redirects as
  // the options allow. A transport failure, a refused address, the time-out
  // or the context's end before the head arrived is an error whose text
  // names the method and URL of the failing hop ("Post \"<url>\": <cause>").
  // On a redirect to another origin (scheme, host or port), Authorization
  // and Cookie headers of the request are no longer sent.
  base::Result<std::unique_ptr<HttpStream>> Open(const base::Context& ctx, const HttpRequest& req) const;

 private:
  struct Shared;
  struct Hop;
  base::Result<std::unique_ptr<HttpStream>> OpenHop(const base::Context& ctx, const Hop& hop) const;

  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The reply of one call: status, then the body pulled with Read(). Dropping
// the stream aborts what is left of the transfer.
class HttpStream : public ByteReader {
 public:
  ~HttpStream() override;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const;
  // The status as "404 Not Found": the code and the reason the server gave
  // (a standard reason when it gave none).
  std::string status_text() const;
  // The URL of the last request made (after redirects).
  const std::string& url() const;
  // The value of a reply header (name compared without case), or "".
  std::string Header(std::string_view name) const;

  // The next piece of the body; empty at its end. Fails with the context's
  // error, the time-out error or the transport's error.
  base::Result<std::string_view> Read() override;

  // Reads at most max_bytes of the body (an error body, say), backing off to a
  // character boundary when the cap cuts a UTF-8 sequence.
  base::Result<std::string> ReadCapped(size_t max_bytes);

  // The call's own context: the caller's, also ended by the client's
  // time-out. Waits that belong to the call (pushes into a full stream sink)
  // use it so they end with the call.
  const base::Context& context() const;

 private:
  friend class HttpClient;
  struct State;
  explicit HttpStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether url reads as a URL the way the client will read it: an error with
// the parser's reason when it does not.
base::Error CheckURLSyntax(const std::string& url);

namespace detail {
// The proxy curl is to use for url, after the environment ("" = direct).
std::string ProxyForURL(std::string_view url);
// The no-proxy list: loopback always, then NO_PROXY/no_proxy ("*" alone
// when that names "*").
std::string NoProxyList();
}  // namespace detail

}  // namespace velmar::provider
