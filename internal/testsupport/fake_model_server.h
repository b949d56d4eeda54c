// FakeModelServer: a local stand-in for a remote model service, for tests.
//
// Listens on 127.0.0.1 with a free port, records every request (method,
// path, headers, body) and answers from a queue of scripted replies: the
// exact bytes of a recorded stream (the fixture files), sent with chunked
// transfer encoding, optionally in tiny writes, with CRLF line ends, with a
// delay before each write, hanging part-way or dropping the connection
// part-way; or a non-200 status with a JSON or HTML body.
//
// All methods are thread-safe. The destructor stops the server, releases
// hanging replies and joins every connection thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmar::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first value of a header ("" when absent); name in lower case.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct FakeReply {
  static constexpr size_t kNever = std::numeric_limits<size_t>::max();

  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;
  size_t write_size = 0;                  // 0: the whole body in one write
  bool crlf = false;                      // send every LF of the body as CRLF
  std::chrono::milliseconds delay{0};     // pause before each write
  size_t hang_after = kNever;             // stop after this many body bytes and hold the connection
  size_t drop_after = kNever;             // close the connection after this many body bytes
  std::chrono::milliseconds head_delay{0};  // pause before the reply head
  // Extra reply headers, sent as written (Location of a redirect, say).
  std::vector<std::pair<std::string, std::string>> headers{};
  bool chunked = true;                    // a 200 is sent chunked unless this is false

  static FakeReply Redirect(int status, std::string location) {
    FakeReply r;
    r.status = status;
    r.content_type = "text/plain";
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }

  static FakeReply Stream(std::string body) {
    FakeReply r;
    r.body = std::move(body);
    return r;
  }
  static FakeReply Json(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
  }
  static FakeReply Html(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::move(body);
    return r;
  }
};

class FakeModelServer {
 public:
  // Starts listening; aborts the test program when no socket can be had.
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const;

  // Replies are used in order, one per request; once the queue is empty the
  // default reply (a 500 with a plain text) answers.
  void Enqueue(FakeReply reply);

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests were recorded; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a reply with hang_after is hanging; false on time-out.
  bool WaitForHang(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until every connection so far was closed by either side, and joins
  // their threads, so a thread count taken afterwards no longer sees them.
  bool WaitForIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void AcceptLoop(std::stop_token stop);
  void Serve(int fd);
  bool SendAll(int fd, std::string_view bytes);
  bool SleepUnlessStopped(std::chrono::milliseconds d);
  void HoldUntilClosed(int fd);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once at shutdown; wakes every poll
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<FakeReply> replies_;
  std::vector<RecordedRequest> requests_;
  size_t hanging_ = 0;
  size_t open_connections_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

// The bytes of a fixture file (aborts when it cannot be read).
std::string ReadFixture(const std::string& path);

}  // namespace velmar::testsupport
