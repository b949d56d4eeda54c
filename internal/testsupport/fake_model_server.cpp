/*
 * Runs a scripted HTTP server on loopback. One thread accepts connections and gives each a thread
 * of its own, which reads a single request, records it, takes the next queued reply, sends it and
 * closes. Queue, records and counters are shared under mu_; cv_ wakes waiting tests when a request
 * is recorded, a reply starts to hang or a connection ends. Polls also watch a pipe that gets one
 * byte at shutdown and is never drained, so no thread stays blocked. A reply must be queued before
 * its request has been read, or the default 500 is sent.
 */
#include "testsupport/fake_model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmar::testsupport {

namespace {

// Call this right after the failing call: perror reads errno, which another call in between could
// overwrite.
[[noreturn]] void Fatal(const char* what) {
  std::perror(what);
  std::abort();
}

// With VELMAR_CAPTURE_REQUEST_BODIES naming a folder, every request body
// that went to a Messages or Chat Completions endpoint is written there as
// <wire>-<pid>-<n>.json, so that a check outside the tests can hold the
// bodies against the services' published request types.
void CaptureRequestBody(const RecordedRequest& req) {
  // The environment is read once per process, at the first request; setting the variable later has
  // no effect.
  static const char* folder = std::getenv("VELMAR_CAPTURE_REQUEST_BODIES");
  if (folder == nullptr || *folder == '\0' || req.method != "POST") return;
  // Without a '?' find gives npos and substr keeps the whole path. With one,
  // "/v1/chat/completions?x=1" is still matched by its end.
  std::string_view path = std::string_view(req.path).substr(0, req.path.find('?'));
  const char* wire = req.HasHeader("anthropic-version") ? "anthropic"
                     : path.ends_with("/chat/completions") ? "openai"
                                                           : nullptr;
  if (wire == nullptr) return;
  // Atomic because connection threads get here at the same time. It is shared by all servers in
  // the process, and the pid in the name keeps parallel test processes apart.
  static std::atomic<uint64_t> count{0};
  const std::string name = std::string(folder) + "/" + wire + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(count.fetch_add(1)) + ".json";
  std::ofstream(name, std::ios::binary) << req.body;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's buffer, so that buffer must outlive it. '\r' is stripped
// at the end because getline cuts at '\n' and leaves it there.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The comparison is exact and relies on Serve having lower-cased the stored names:
    // "content-type" matches, "Content-Type" does not.
    if (k == name) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

FakeModelServer::FakeModelServer() {
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) Fatal("fake model server: pipe");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Fatal("fake model server: socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so tests can run side by side; getsockname below
  // reads back the choice.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fatal("fake model server: bind");
  if (listen(listen_fd_, 64) != 0) Fatal("fake model server: listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and the pipe at once.
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
}

FakeModelServer::~FakeModelServer() {
  {
    // AcceptLoop checks stopping_ under the same lock before it adds a thread, so no connection is
    // taken on after this block.
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  char c = 'x';
  [[maybe_unused]] ssize_t n = write(wake_pipe_[1], &c, 1);  // stays readable: wakes every poll
  acceptor_.request_stop();
  // The acceptor goes first: once it is joined, connections_ can no longer grow and the swap below
  // gets every remaining thread.
  if (acceptor_.joinable()) acceptor_.join();
  // The threads are joined outside the lock, since Serve takes mu_ before it ends and joining
  // under it would deadlock.
  std::vector<std::jthread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    threads.swap(connections_);
  }
  threads.clear();  // joins
  // Closed only after all joins, as the threads poll these descriptors until they end.
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

std::string FakeModelServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeModelServer::Enqueue(FakeReply reply) {
  std::lock_guard<std::mutex> l(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

bool FakeModelServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate is tested before any waiting, so requests recorded earlier count too.
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

bool FakeModelServer::WaitForHang(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return hanging_ > 0; });
}

bool FakeModelServer::WaitForIdle(std::chrono::milliseconds timeout) {
  std::vector<std::jthread> finished;
  {
    // AcceptLoop raises the count and stores the thread under one lock. At zero, every stored
    // thread is therefore past its last use of mu_, and joining it is short.
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return open_connections_ == 0; })) return false;
    // A served connection's thread is still exiting when the count drops.
    finished.swap(connections_);
  }
  finished.clear();  // joins
  return true;
}

void FakeModelServer::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Tested before the listening socket, so shutdown wins over a connection that is also waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Without this, small writes could be held back and merged, which would undo a small
    // write_size.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Counted before the thread starts, so Serve's decrement can never come first.
    ++open_connections_;
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool FakeModelServer::SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would kill
    // the test program. A short write just moves the view forward.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool FakeModelServer::SleepUnlessStopped(std::chrono::milliseconds d) {
  pollfd p{wake_pipe_[0], POLLIN, 0};
  // Poll gives 0 only when the full time has passed; the wake byte gives 1 and so false.
  return poll(&p, 1, static_cast<int>(d.count())) == 0;
}

void FakeModelServer::HoldUntilClosed(int fd) {
  char buf[512];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0 && recv(fd, buf, sizeof buf, 0) <= 0) return;  // the client went away
  }
}

void FakeModelServer::Serve(int fd) {
  // Read one request: the head up to the blank line, then Content-Length bytes.
  std::string in;
  size_t head_end = std::string::npos;
  // Stays 0 without a Content-Length header, and the body is then recorded as empty.
  size_t want = 0;
  bool ok = true;
  char buf[16384];
  // Adds one recv's worth of bytes to the input; false on shutdown, on a receive error or when the
  // client closes.
  auto read_more = [&]() -> bool {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return false;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
  while (ok && (head_end = in.find("\r\n\r\n")) == std::string::npos) ok = read_more();
  RecordedRequest req;
  if (ok) {
    std::istringstream head(in.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> req.method >> req.path;
    while (std::getline(head, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = Lower(Trim(std::string_view(line).substr(0, colon)));
      std::string value(Trim(std::string_view(line).substr(colon + 1)));
      if (name == "content-length") want = std::strtoull(value.c_str(), nullptr, 10);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    while (ok && in.size() - (head_end + 4) < want) ok = read_more();
    // If the blank line starts at offset 100 and Content-Length is 5, the body starts at 104 and
    // reading goes on until 109 bytes are there. Bytes beyond that are ignored.
    if (ok) req.body = in.substr(head_end + 4, want);
  }
  if (ok) CaptureRequestBody(req);

  FakeReply reply;
  reply.status = 500;
  reply.content_type = "text/plain";
  reply.body = "fake model server: no reply queued";
  if (ok) {
    std::lock_guard<std::mutex> l(mu_);
    // Recording and taking a reply share one lock, so parallel requests get replies in the order
    // in which they are recorded.
    requests_.push_back(std::move(req));
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  // Comes before anything is sent: a test woken by WaitForRequests may still be ahead of the
  // reply.
  cv_.notify_all();

  if (ok) {
    std::string body = reply.body;
    // Done before the limits are applied, so hang_after and drop_after count the converted bytes:
    // "a\nb" is 4 bytes here, not 3.
    if (reply.crlf) {
      std::string out;
      out.reserve(body.size() + body.size() / 8);
      for (char c : body) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
      }
      body.swap(out);
    }
    const bool chunked = reply.status == 200 && reply.chunked;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n" +
                       "Content-Type: " + reply.content_type + "\r\n" + "Connection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // Content-Length names the full body even when drop_after cuts it, so the client can tell that
    // bytes are missing.
    head += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    if (reply.head_delay.count() > 0 && !SleepUnlessStopped(reply.head_delay)) ok = false;
    if (ok) ok = SendAll(fd, head);

    // kNever is the largest size_t, so an unset limit never wins: a body of 100 with hang_after 40
    // gives 40.
    const size_t limit = std::min({body.size(), reply.hang_after, reply.drop_after});
    // With limit 10 and write_size 4 the pieces are 4, 4 and 2 bytes.
    const size_t piece = reply.write_size == 0 ? std::max<size_t>(limit, 1) : reply.write_size;
    for (size_t pos = 0; ok && pos < limit; pos += piece) {
      if (reply.delay.count() > 0 && !SleepUnlessStopped(reply.delay)) ok = false;
      if (!ok) break;
      std::string_view part = std::string_view(body).substr(pos, std::min(piece, limit - pos));
      if (chunked) {
        char size_line[32];
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
        ok = SendAll(fd, std::string(size_line) + std::string(part) + "\r\n");
      } else {
        ok = SendAll(fd, part);
      }
    }
    // A hang_after at or past the end of the body does not hang. When both limits are equal,
    // hanging wins over dropping.
    if (ok && limit == reply.hang_after && limit < body.size()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        ++hanging_;
      }
      cv_.notify_all();
      HoldUntilClosed(fd);
      std::lock_guard<std::mutex> l(mu_);
      --hanging_;
      ok = false;
    } else if (ok && limit == reply.drop_after && limit < body.size()) {
      ok = false;  // cut without the closing chunk
    }
    if (ok && chunked) SendAll(fd, "0\r\n\r\n");
  }
  shutdown(fd, SHUT_WR);
  close(fd);
  {
    // Lowered after close, so WaitForIdle returns only once the sockets are closed.
    std::lock_guard<std::mutex> l(mu_);
    --open_connections_;
  }
  cv_.notify_all();
}

std::string ReadFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fixture %s cannot be read\n", path.c_str());
    std::abort();
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velmar::testsupport
