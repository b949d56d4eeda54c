/*
 * Drives one HTTP/1.1 connection over a blocking socket. All input takes one path: Fill waits for
 * bytes and appends them to buffered_, ReadLine and ReadExactly call it until they have enough,
 * and Consume moves read_at_ past what they return. Bytes left over stay for the next read, so a
 * body that arrives with its head, or a pipelined reply, is not lost. Timeouts become absolute
 * deadlines that are passed down, so many small reads share one bound. After eof_ is set Fill only
 * fails, but buffered bytes can still be read.
 */
#include "testsupport/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmar::testsupport {

namespace {

using TestClock = std::chrono::steady_clock;

// Folds ASCII letters only, whatever the locale. The size check comes first because the loop
// indexes b by a's length.
bool EqualFoldTestClient(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string TrimTestClient(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string HttpTestResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // With duplicate headers the first one received wins.
    if (EqualFoldTestClient(k, name)) return v;
  }
  return "";
}

bool HttpTestResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldTestClient(k, name)) return true;
  }
  return false;
}

base::Result<std::unique_ptr<HttpTestClient>> HttpTestClient::Connect(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Error::New("test client: bad address " + addr);
  std::string host = addr.substr(0, colon);
  // inet_pton takes numeric addresses only and looks up no names, so this one name is mapped by
  // hand.
  if (host == "localhost") host = "127.0.0.1";
  const int port = std::stoi(addr.substr(colon + 1));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return base::Error::New("test client: bad host " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(std::string("test client: socket: ") + std::strerror(errno));
  // Lets small writes leave at once, so a request sent in pieces is not held back to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    return base::Error::New("test client: connect " + addr + ": " + std::strerror(err));
  }
  // The constructor is private, out of reach of make_unique. From here the object owns fd and
  // closes it.
  return std::unique_ptr<HttpTestClient>(new HttpTestClient(fd));
}

HttpTestClient::~HttpTestClient() { Close(); }

void HttpTestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so the destructor after an explicit Close does not close a number
  // that may since belong to another file.
  fd_ = -1;
}

base::Error HttpTestClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept for Do, which uses it to tell a server that closed early from other failures.
      send_errno_ = errno;
      return base::Error::New(std::string("test client: send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error HttpTestClient::SendRequest(std::string_view method, std::string_view target,
                                        const HttpTestHeaders& headers, std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    if (EqualFoldTestClient(k, "Host")) has_host = true;
    // Transfer-Encoding counts as a length too, since it already frames the body. The caller must
    // then pass the body already encoded, as it is sent unchanged.
    if (EqualFoldTestClient(k, "Content-Length") || EqualFoldTestClient(k, "Transfer-Encoding")) has_length = true;
  }
  if (!has_host) req += "Host: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty() && !has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req.append(body);
  return SendRaw(req);
}

// Returns after the first successful recv, however few bytes it brought; callers loop until they
// have what they need.
base::Error HttpTestClient::Fill(TestClock::time_point deadline) {
  if (eof_) return base::Error::New("test client: connection closed");
  for (;;) {
    // The cast cuts fractions, so less than 1 ms left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TestClock::now()).count();
    if (left <= 0) return base::Error::New("test client: timed out");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // On a poll time-out the loop goes back to the deadline check, which makes the error.
    if (r <= 0) continue;
    char buf[16 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A receive error, such as a reset, ends the connection just as an orderly close does;
      // callers use eof_ to tell both from a time-out.
      eof_ = true;
      return base::Error::New(std::string("test client: recv: ") + std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
      return base::Error::New("test client: connection closed");
    }
    buffered_.append(buf, static_cast<size_t>(n));
    return {};
  }
}

void HttpTestClient::Consume(size_t n) {
  // The caller must have checked that n bytes are unread; read_at_ must not pass the end of
  // buffered_.
  read_at_ += n;
  // The consumed front is dropped now and then, not at every line.
  if (read_at_ > 64 * 1024 || read_at_ == buffered_.size()) {
    // Erasing the front moves all the bytes behind it, which would be costly if done for each
    // short line.
    buffered_.erase(0, read_at_);
    read_at_ = 0;
  }
}

base::Result<std::string> HttpTestClient::ReadLine(TestClock::time_point deadline) {
  size_t searched = read_at_;
  for (;;) {
    size_t nl = buffered_.find("\r\n", searched);
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(read_at_, nl - read_at_);
      // Skips the line and its CRLF: with read_at_ 10 and nl 25 the line has 15 bytes and 17 are
      // consumed.
      Consume(nl + 2 - read_at_);
      return line;
    }
    // Searches on from the last byte, since a '\r' may have come without its '\n': with 40 bytes
    // buffered, the next search starts at 39. The empty case is split off because size() - 1 would
    // wrap around.
    searched = buffered_.empty() ? read_at_ : std::max(read_at_, buffered_.size() - 1);
    VELMAR_RETURN_IF_ERROR(Fill(deadline));
  }
}

base::Result<std::string> HttpTestClient::ReadExactly(size_t n, TestClock::time_point deadline) {
  while (buffered_.size() - read_at_ < n) VELMAR_RETURN_IF_ERROR(Fill(deadline));
  // The copy is taken before Consume, which may erase these bytes. Anything beyond n stays
  // buffered.
  std::string out = buffered_.substr(read_at_, n);
  Consume(n);
  return out;
}

base::Result<HttpTestResponse> HttpTestClient::ReadResponseHead(std::chrono::milliseconds timeout) {
  const auto deadline = TestClock::now() + timeout;
  {
    HttpTestResponse resp;
    std::string status_line = VELMAR_TRY(ReadLine(deadline));
    // "HTTP/1.1 200" is the shortest form accepted, 12 characters: the version takes 8, then a
    // space, then the code at offsets 9 to 11.
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
      return base::Error::New("test client: bad status line: " + status_line);
    }
    resp.status = std::stoi(status_line.substr(9, 3));
    for (;;) {
      std::string line = VELMAR_TRY(ReadLine(deadline));
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return base::Error::New("test client: bad header line: " + line);
      resp.headers.emplace_back(line.substr(0, colon), TrimTestClient(line.substr(colon + 1)));
    }
    return resp;
  }
}

base::Result<std::string> HttpTestClient::ReadChunk(std::chrono::milliseconds timeout) {
  const auto deadline = TestClock::now() + timeout;
  std::string size_line = VELMAR_TRY(ReadLine(deadline));
  // Base 16, and parsing stops at the first other character, so "1a;x=1" gives 26 and a chunk
  // extension is ignored.
  size_t size = std::stoul(size_line, nullptr, 16);
  if (size == 0) {
    // Trailers end with an empty line.
    for (;;) {
      std::string line = VELMAR_TRY(ReadLine(deadline));
      if (line.empty()) break;
    }
    // Can't be mistaken for data, because a chunk of size 0 is always the last one.
    return std::string();
  }
  std::string data = VELMAR_TRY(ReadExactly(size, deadline));
  // The CRLF after the data is not part of the announced size and must be taken off before the
  // next size line.
  std::string crlf = VELMAR_TRY(ReadExactly(2, deadline));
  if (crlf != "\r\n") return base::Error::New("test client: bad chunk end");
  return data;
}

base::Result<HttpTestResponse> HttpTestClient::ReadResponse(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = TestClock::now() + timeout;
  HttpTestResponse resp = VELMAR_TRY(ReadResponseHead(timeout));
  while (resp.status == 100) resp = VELMAR_TRY(ReadResponseHead(timeout));  // the real answer follows
  // These replies have no body even if they carry a Content-Length; waiting for one would run into
  // the time-out.
  if (head || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200)) return resp;
  if (EqualFoldTestClient(resp.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      // Worked out anew for each chunk, so a server that trickles chunks can't stretch the bound.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TestClock::now());
      std::string chunk = VELMAR_TRY(ReadChunk(left));
      if (chunk.empty()) break;
      resp.body += chunk;
    }
    return resp;
  }
  if (resp.HasHeader("Content-Length")) {
    resp.body = VELMAR_TRY(ReadExactly(std::stoul(resp.Header("Content-Length")), deadline));
    return resp;
  }
  // Until the server closes.
  while (!eof_) {
    // Here the close is the normal end of the body, so an error with eof_ set is not passed on; a
    // time-out leaves eof_ false and is.
    base::Error err = Fill(deadline);
    if (err && !eof_) return err;
  }
  resp.body = buffered_.substr(read_at_);
  buffered_.clear();
  read_at_ = 0;
  return resp;
}

base::Result<HttpTestResponse> HttpTestClient::Do(std::string_view method, std::string_view target,
                                                  const HttpTestHeaders& headers, std::string_view body) {
  // Cleared so that an error from an earlier request on this connection isn't taken for this
  // one's.
  send_errno_ = 0;
  base::Error sent = SendRequest(method, target, headers, body);
  if (sent) {
    // A server may answer and close before the whole body is sent (an
    // oversized body it refuses): its answer is still in our receive queue.
    if (send_errno_ == EPIPE || send_errno_ == ECONNRESET) {
      base::Result<HttpTestResponse> answered = ReadResponse(method == "HEAD", kReplyHangBound);
      // Only a complete answer replaces the send error; otherwise the caller gets the original
      // cause.
      if (answered.ok()) return answered;
    }
    return sent;
  }
  return ReadResponse(method == "HEAD", kReplyHangBound);
}

bool HttpTestClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = TestClock::now() + timeout;
  while (!eof_) {
    if (TestClock::now() >= deadline) return false;
    base::Error err = Fill(deadline);
    // Fill failed without the connection ending, which means the time ran out.
    if (err && !eof_) return false;
    buffered_.clear();
    read_at_ = 0;
  }
  return true;
}

base::Result<HttpTestResponse> HttpDo(const std::string& addr, std::string_view method, std::string_view target,
                                      const HttpTestHeaders& headers, std::string_view body) {
  std::unique_ptr<HttpTestClient> c = VELMAR_TRY(HttpTestClient::Connect(addr));
  // The reply is read in full before c is destroyed and closes the connection.
  return c->Do(method, target, headers, body);
}

}  // namespace velmar::testsupport
