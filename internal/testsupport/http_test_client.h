// A small HTTP/1.1 client over a raw socket, for tests of the daemon's
// server: it sends exactly the bytes a test gives (malformed requests, slow
// headers, pipelines), keeps a connection alive across requests, reads
// Content-Length, chunked and read-to-close bodies, and reads a streamed
// reply chunk by chunk. Every wait is bounded. One connection per object,
// used from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmar::testsupport {

struct HttpTestResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using HttpTestHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpTestClient {
 public:
  // addr: "host:port" (an IPv4 address or "localhost").
  static base::Result<std::unique_ptr<HttpTestClient>> Connect(const std::string& addr);
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  base::Error SendRaw(std::string_view bytes);
  // A request with Host and, for a body, Content-Length (unless given).
  base::Error SendRequest(std::string_view method, std::string_view target, const HttpTestHeaders& headers = {},
                          std::string_view body = {});
  // The whole next response; head: a reply to HEAD (no body whatever the
  // headers say).
  base::Result<HttpTestResponse> ReadResponse(bool head = false,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SendRequest then ReadResponse, bounded by kReplyHangBound: some routes run
  // a whole worker turn (worktree, coding CLI, checks, push) before they
  // answer, which takes tens of seconds on a loaded machine. The bound only
  // ends a hang.
  static constexpr std::chrono::seconds kReplyHangBound{180};
  base::Result<HttpTestResponse> Do(std::string_view method, std::string_view target,
                                    const HttpTestHeaders& headers = {}, std::string_view body = {});

  // The status line and headers only (also of a "100 Continue"); the body
  // is read with ReadChunk.
  base::Result<HttpTestResponse> ReadResponseHead(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next chunk of a chunked body: its data, "" for the last chunk.
  base::Result<std::string> ReadChunk(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the server closes the connection within the time (bytes that
  // come first are dropped).
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  explicit HttpTestClient(int fd) : fd_(fd) {}
  base::Error Fill(std::chrono::steady_clock::time_point deadline);
  base::Result<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);
  base::Result<std::string> ReadExactly(size_t n, std::chrono::steady_clock::time_point deadline);
  void Consume(size_t n);

  int fd_;
  std::string buffered_;  // bytes from read_at_ on are unread
  size_t read_at_ = 0;
  bool eof_ = false;
  int send_errno_ = 0;  // errno of the last failed send
};

// One request on a connection of its own.
base::Result<HttpTestResponse> HttpDo(const std::string& addr, std::string_view method, std::string_view target,
                                      const HttpTestHeaders& headers = {}, std::string_view body = {});

}  // namespace velmar::testsupport
