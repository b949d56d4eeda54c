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
// reached directly. TLS uses the system CA bundle.
//
// An HttpClient is immutable after construction and safe for concurrent
// calls from many threads (they share only a connection cache). One
// HttpStream belongs to one thread at a time.
#pragma once

#include <chrono>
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

class HttpClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{120};

  // timeout <= 0 means the default of 120 seconds.
  explicit HttpClient(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends the request and waits for the reply head. A transport failure, the
  // time-out or the context's end before the head arrived is an error whose
  // text names the method and URL ("Post \"<url>\": <cause>").
  base::Result<std::unique_ptr<HttpStream>> Open(const base::Context& ctx, const HttpRequest& req) const;

 private:
  struct Shared;
  std::chrono::milliseconds timeout_;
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

namespace detail {
// The proxy curl is to use for url, after the environment ("" = direct).
std::string ProxyForURL(std::string_view url);
// The no-proxy list: loopback always, then NO_PROXY/no_proxy ("*" alone
// when that names "*").
std::string NoProxyList();
}  // namespace detail

}  // namespace velmar::provider
