// The connection machinery on Boost.Beast (parsing) and Asio (sockets,
// strands, timers). The only file of the package that includes Beast.
#include "httpserver/server.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
// After the context and socket headers: it needs their declarations.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/thread_annotations.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace velmar::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr size_t kFileChunkBytes = 64 * 1024;
// A reply that closes the connection first stops sending, then reads what
// the client still sends for a moment, so the kernel does not answer the
// unread bytes with a reset that destroys the reply on the client's side.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr size_t kLingerMaxBytes = 256 * 1024;
// Accept failures retry after a delay that doubles up to the cap.
constexpr std::chrono::milliseconds kAcceptRetryFirst{50};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Refusals being answered at once: beyond them a newcomer over the cap is
// closed unanswered, so a flood cannot spend the descriptors' reserve.
constexpr size_t kMaxRefusing = 64;
// A limit without end counts as this many descriptors.
constexpr size_t kUnlimitedDescriptors = 65536;

size_t DefaultMaxConnections() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return MaxConnectionsFor(1024);
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kUnlimitedDescriptors) {
    return MaxConnectionsFor(kUnlimitedDescriptors);
  }
  return MaxConnectionsFor(static_cast<size_t>(rl.rlim_cur));
}

// The answers of a full server: short, complete, and closing.
std::string BusyReply(std::string_view error, bool close) {
  const std::string body = "{\"error\":\"" + std::string(error) + "\"}\n";
  std::string out = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  return out + "\r\n" + body;
}

// The Date header, formatted once a second per I/O thread.
const std::string& CurrentHTTPDate() {
  thread_local int64_t cached_second = -1;
  thread_local std::string cached;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != cached_second) {
    cached_second = now;
    cached = FormatHTTPDate(now);
  }
  return cached;
}

// Header text never carries a line break into the reply.
void AppendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string StatusLine(int version, int status) {
  std::string line = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  line += std::to_string(status);
  line += ' ';
  beast::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  line.append(reason.data(), reason.size());
  line += "\r\n";
  return line;
}

bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const net::ip::address addr = ep.address();
  if (addr.is_v6()) {
    net::ip::address_v6 v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return v6.to_v4().to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

int DefaultIoThreads() {
  int cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, 8);
}

size_t MaxConnectionsFor(size_t descriptor_limit) {
  const size_t reserve = std::clamp<size_t>(descriptor_limit / 8, 64, 1024);
  return descriptor_limit >= reserve + 16 ? descriptor_limit - reserve : 16;
}

class Connection;
struct Exchange;
using detail::ServerCore;

// The streams of one I/O thread that have frames to pull, gathered so that
// one event to thousands of streams costs each thread one wake-up and one
// queued handler, not one per stream.
// A handler pulls at most kWakesPerHandler streams and queues itself again
// for the rest, so the thread's other work (a request's answer) is not held
// behind thousands of writes.
struct WakeBatch {
  static constexpr size_t kWakesPerHandler = 128;
  std::mutex mu;
  std::deque<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Exchange>>> pending VELMAR_GUARDED_BY(mu);
  bool posted VELMAR_GUARDED_BY(mu) = false;  // a handler will take pending
};

class detail::ServerCore {
 public:
  ServerCore(Router router, ServerOptions options)
      : router_(std::move(router)),
        options_(Checked(options)),
        iocs_(MakeContexts(options_.io_threads)),
        wakes_(iocs_.size()),
        acceptor_(net::make_strand(*iocs_.front())),
        accept_retry_(acceptor_.get_executor()),
        pool_(options.pool),
        base_(base::WithCancel(base::Context::Background())) {
    for (const auto& ioc : iocs_) work_.push_back(net::make_work_guard(*ioc));
    if (!options_.error_log) options_.error_log = stderr;
    if (options_.max_connections == 0) options_.max_connections = DefaultMaxConnections();
    if (options_.max_streams == 0) options_.max_streams = std::max<size_t>(1, options_.max_connections / 4 * 3);
  }
  static ServerOptions Checked(ServerOptions o) {
    if (o.io_threads < 1) o.io_threads = 1;
    return o;
  }
  // One context per I/O thread, each run by its thread alone: connections
  // are dealt out in turn, and no thread takes another's lock or wakes it
  // for its own sockets (a shared context serialised them on one queue).
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_unique<net::io_context>(1));
      // Its reactor (epoll, wake-up and timer descriptors) now, not with
      // the context's first socket: the server's descriptors are fixed from
      // its start, so a count taken then is the count when idle again.
      net::use_service<net::detail::reactor>(*out.back());
    }
    return out;
  }
  size_t NextLane() { return next_ioc_.fetch_add(1, std::memory_order_relaxed) % iocs_.size(); }
  // Has the lane's thread pull the exchange's frames soon.
  void Wake(size_t lane, std::shared_ptr<Connection> conn, std::shared_ptr<Exchange> ex);
  void RunWakes(size_t lane);

  base::Result<std::string> Listen(const std::string& address);
  base::Error Serve();
  base::Error Shutdown(const base::Context& ctx);
  void Close();
  size_t ConnectionCount() const {
    std::lock_guard<std::mutex> l(conns_mu_);
    return conns_.size();
  }
  size_t StreamCount() const { return streams_->load(std::memory_order_relaxed); }
  // A place for one more stream, held until the returned counter is given
  // back; null when the streams have their share.
  std::shared_ptr<std::atomic<size_t>> TakeStreamSlot() {
    if (streams_->fetch_add(1, std::memory_order_relaxed) >= options_.max_streams) {
      streams_->fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    return streams_;
  }
  // A refused newcomer is gone.
  void RefusalDone() { refusing_.fetch_sub(1, std::memory_order_relaxed); }

  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c) {
    std::lock_guard<std::mutex> l(conns_mu_);
    conns_.erase(c);
    conns_cv_.notify_all();
  }
  void LogError(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), options_.error_log);
    std::fflush(options_.error_log);
  }

  // Read by connections on their strands.
  const Router router_;
  ServerOptions options_;
  std::atomic<bool> draining_{false};

  // Declared before the I/O context so that they outlive it: connections
  // that die with the context's pending handlers unregister here.
 private:
  mutable std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;

 private:
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  std::atomic<size_t> next_ioc_{0};
  // After the contexts: the connections waiting here go before them.
  std::vector<WakeBatch> wakes_;
  // Shared with the exchanges that hold a stream's place, which may outlive
  // the server's connections.
  const std::shared_ptr<std::atomic<size_t>> streams_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<size_t> refusing_{0};

  friend class Connection;
  void DoAccept();
  // Answers a newcomer over the cap 503 and closes it.
  void Refuse(tcp::socket socket, size_t lane);
  void OnAcceptError(beast::error_code ec);
  // Closes the connection idle the longest; false when none is idle.
  bool ShedOldestIdle();
  std::vector<std::shared_ptr<Connection>> Snapshot() const;
  void ForceCloseAll();
  void StopIO();

  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;
  net::steady_timer accept_retry_;
  // The current accept failure episode (acceptor strand).
  std::chrono::milliseconds accept_delay_{0};
  uint64_t accept_failures_ = 0;
  std::mutex state_mu_;
  bool listening_ = false;
  bool stopped_ = false;  // guarded by state_mu_

 public:
  HandlerPool pool_;
  // Parent of every request context: Close ends them all.
  base::CancellableContext base_;
};

// One exchange: the request, its reply and, for a streamed reply, the
// stream's writer state. Lives as long as its handler or its stream.
struct Exchange final : detail::ReplyChannel, std::enable_shared_from_this<Exchange> {
  std::weak_ptr<Connection> conn;
  Request req;
  base::CancellableContext ctx;
  std::unique_ptr<ResponseWriter> rw;
  RouteMatch match;
  bool keep_alive = true;
  bool handler_done = false;  // strand
  // Stream state (strand).
  std::shared_ptr<Stream> stream;
  bool chunked = false;
  bool header_sent = false;
  bool writing = false;
  bool ending = false;
  bool stream_done = false;
  // Past the streams' share: the reply becomes a 503 once the handler is done.
  bool stream_refused = false;
  // The stream's place in the share, given back with the exchange.
  std::shared_ptr<std::atomic<size_t>> stream_slot;
  std::atomic<bool> wake_queued{false};  // in its thread's wake batch
  std::string out;  // the bytes of the write in flight

  ~Exchange() override {
    if (stream_slot) stream_slot->fetch_sub(1, std::memory_order_relaxed);
  }

  void BeginStream(int status, const Headers& headers, std::shared_ptr<Stream> s) override;
  const base::Context& RequestContext() const override { return req.Context(); }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore* core, tcp::socket socket, size_t lane, bool refusal = false)
      : core_(core),
        lane_(lane),
        refusal_(refusal),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        linger_(socket_.get_executor()) {
    beast::error_code ec;
    tcp::endpoint ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }
  ~Connection() {
    if (ex_) ex_->ctx.cancel();
    if (refusal_) {
      core_->RefusalDone();
    } else {
      core_->Unregister(this);
    }
  }
  // A newcomer over the cap: the 503 goes out before anything is read.
  void Refuse() {
    static const std::string reply = BusyReply("too_many_connections", true);
    WriteRawAndClose(reply);
  }

  void Start() {
    idle_since_.store(SteadyNanos(), std::memory_order_relaxed);
    // The first request's header deadline counts from the connection's start.
    ArmHeaderDeadline();
    ReadHeader();
  }
  // Idle since (steady nanoseconds): no request begun, or its header not
  // complete yet; 0 while a request is in progress.
  int64_t IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }
  // Shed by the connection cap: closes when still idle.
  void Shed() {
    if (IdleSince() != 0 && phase_ != Phase::kClosed) {
      Close();
      return;
    }
    shed_claimed_.store(false, std::memory_order_relaxed);
  }
  std::atomic<bool> shed_claimed_{false};
  void Drain();
  void ForceClose() {
    if (ex_) ex_->ctx.cancel();
    Close();
  }
  void OnBeginStream(const std::shared_ptr<Exchange>& ex, int status, Headers headers);
  void PullFrames(const std::shared_ptr<Exchange>& ex);
  // From any thread: the stream has frames (or ended).
  void QueueWake(const std::shared_ptr<Exchange>& ex) {
    if (ex->wake_queued.exchange(true, std::memory_order_acq_rel)) return;  // queued already
    core_->Wake(lane_, shared_from_this(), ex);
  }
  auto Executor() { return socket_.get_executor(); }
  ServerCore* Core() const { return core_; }

 private:
  enum class Phase { kWaitingRequest, kReadingHeader, kReadingBody, kHandling, kWriting, kStreaming, kClosed };

  void WaitForNextRequest();
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Dispatch();
  void RunHandler(const std::shared_ptr<Exchange>& ex);
  void OnHandlerDone(const std::shared_ptr<Exchange>& ex);
  void StartWatch();
  void OnWatch(beast::error_code ec);
  void StopWatchThen(std::function<void()> next);
  void ClientGone();
  void WriteReply(const std::shared_ptr<Exchange>& ex);
  void WriteFileChunk(const std::shared_ptr<Exchange>& ex, std::shared_ptr<OpenFile> file, uint64_t offset,
                      uint64_t left, bool keep);
  void AfterReply(const std::shared_ptr<Exchange>& ex, beast::error_code ec, bool keep);
  void EndStream(const std::shared_ptr<Exchange>& ex);
  void FinishStream(const std::shared_ptr<Exchange>& ex);
  void WriteRawAndClose(std::string text);
  // Every write and every readiness wait of a connection goes through one
  // handler type each, so the Asio operations are instantiated once (they
  // are most of this file's compile time).
  using Next = std::function<void(beast::error_code)>;
  struct NextCall {
    std::shared_ptr<Connection> self;
    Next next;
    void operator()(beast::error_code ec, size_t = 0) { next(ec); }
  };
  void WriteThen(const std::string& bytes, Next next) {
    net::async_write(socket_, net::buffer(bytes), NextCall{shared_from_this(), std::move(next)});
  }
  // Both texts, in one gathered write; they live until next runs.
  void WriteThen(const std::string& first, const std::string& second, Next next) {
    const std::array<net::const_buffer, 2> buffers{net::buffer(first), net::buffer(second)};
    net::async_write(socket_, buffers, NextCall{shared_from_this(), std::move(next)});
  }
  void ArmHeaderDeadline() { ArmDeadline(core_->options_.header_timeout, Phase::kReadingHeader); }
  // When the deadline passes while the connection is still in phase, the
  // pending read or wait is cancelled and the connection closes.
  void ArmDeadline(std::chrono::milliseconds after, Phase phase) {
    timed_out_ = false;
    const uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(after);
    deadline_.async_wait(NextCall{shared_from_this(), [this, generation, phase](beast::error_code ec) {
                                    if (ec || generation != deadline_generation_ || phase_ != phase) return;
                                    timed_out_ = true;
                                    beast::error_code ignored;
                                    socket_.cancel(ignored);
                                  }});
  }
  void DisarmDeadline() {
    ++deadline_generation_;
    deadline_.cancel();
  }
  void WaitReadableThen(Next next) {
    socket_.async_wait(tcp::socket::wait_read, NextCall{shared_from_this(), std::move(next)});
  }
  void CloseGracefully();
  void Close();
  bool KeepAlive(const Exchange& ex) const {
    return ex.keep_alive && !draining_ && !core_->draining_.load(std::memory_order_relaxed);
  }

  ServerCore* core_;
  const size_t lane_;  // the I/O thread (and context) of the socket
  const bool refusal_;
  tcp::socket socket_;
  // The deadline of the header, the body or the idle wait.
  net::steady_timer deadline_;
  bool timed_out_ = false;
  uint64_t deadline_generation_ = 0;  // of the armed deadline
  std::atomic<int64_t> idle_since_{0};
  net::steady_timer linger_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  Phase phase_ = Phase::kReadingHeader;
  bool draining_ = false;
  bool watching_ = false;
  bool client_gone_ = false;
  std::function<void()> after_watch_;
  std::shared_ptr<Exchange> ex_;
  std::string raw_out_;
  std::vector<char> discard_;
};

void Exchange::BeginStream(int status, const Headers& headers, std::shared_ptr<Stream> s) {
  stream = s;
  std::shared_ptr<Connection> c = conn.lock();
  if (!c) {
    ctx.cancel();
    return;
  }
  stream_slot = c->Core()->TakeStreamSlot();
  if (!stream_slot) {
    // The streams have their share: the producer is told at once (the
    // stream's context ends) and the client gets a 503 instead.
    stream_refused = true;
    ctx.cancel();
    return;
  }
  std::shared_ptr<Exchange> self = shared_from_this();
  std::weak_ptr<Connection> weak = c;
  // A notice may reach the connection before its header is out: pulling
  // then does nothing, and the header's completion pulls.
  // Weak both ways: the stream may outlive the exchange and the connection
  // (its producer holds it), and must not keep them alive.
  std::weak_ptr<Exchange> weak_self = self;
  s->SetNotify([weak, weak_self] {
    std::shared_ptr<Connection> conn = weak.lock();
    std::shared_ptr<Exchange> ex = weak_self.lock();
    if (conn && ex) conn->QueueWake(ex);
  });
  net::post(c->Executor(), [c, self, status, headers] { c->OnBeginStream(self, status, headers); });
}

// ---- Core ----

base::Result<std::string> ServerCore::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host;
  std::string port_text;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return base::Error::New(prefix + "address " + address + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
      return base::Error::New(prefix + "address " + address + ": missing port in address");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return base::Error::New(prefix + "address " + address + ": too many colons in address");
    }
  }
  unsigned long port = 0;
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(port_text)) > 65535) {
    return base::Error::New(prefix + "address " + address + ": invalid port");
  }

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    net::ip::address addr = net::ip::make_address(host, ec);
    if (ec) {
      // A host name: its first IPv4 address, as loopback names resolve.
      tcp::resolver resolver(*iocs_.front());
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) {
        return base::Error::New(prefix + "lookup " + host + ": no such host");
      }
      endpoint = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          endpoint = r.endpoint();
          break;
        }
      }
    } else {
      endpoint = tcp::endpoint(addr, static_cast<unsigned short>(port));
    }
  }

  auto fail = [&](const char* step) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return base::Error::New(prefix + step + ": " + LowerFirst(ec.message()));
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 here: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor_.set_option(net::ip::v6_only(false), ec);
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return fail("getsockname");
  {
    std::lock_guard<std::mutex> l(state_mu_);
    listening_ = true;
  }
  return EndpointText(bound);
}

void ServerCore::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> l(conns_mu_);
  conns_.emplace(c.get(), c);
}

std::vector<std::shared_ptr<Connection>> ServerCore::Snapshot() const {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard<std::mutex> l(conns_mu_);
  for (const auto& [ptr, weak] : conns_) {
    if (std::shared_ptr<Connection> c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void ServerCore::Wake(size_t lane, std::shared_ptr<Connection> conn, std::shared_ptr<Exchange> ex) {
  WakeBatch& batch = wakes_[lane];
  bool post = false;
  {
    std::lock_guard<std::mutex> l(batch.mu);
    batch.pending.emplace_back(std::move(conn), std::move(ex));
    post = !std::exchange(batch.posted, true);
  }
  if (post) net::post(*iocs_[lane], [this, lane] { RunWakes(lane); });
}

void ServerCore::RunWakes(size_t lane) {
  WakeBatch& batch = wakes_[lane];
  std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Exchange>>> due;
  bool more = false;
  {
    std::lock_guard<std::mutex> l(batch.mu);
    const size_t n = std::min(batch.pending.size(), WakeBatch::kWakesPerHandler);
    due.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      due.push_back(std::move(batch.pending.front()));
      batch.pending.pop_front();
    }
    more = !batch.pending.empty();
    batch.posted = more;
  }
  // The rest after whatever else the thread has queued meanwhile.
  if (more) net::post(*iocs_[lane], [this, lane] { RunWakes(lane); });
  // The lane's context has this one thread, which runs every handler of
  // its connections' strands: the connections are ours here as on them.
  for (auto& [conn, ex] : due) {
    ex->wake_queued.store(false, std::memory_order_release);
    conn->PullFrames(ex);
  }
}

void ServerCore::Refuse(tcp::socket socket, size_t lane) {
  if (refusing_.fetch_add(1, std::memory_order_relaxed) >= kMaxRefusing) {
    refusing_.fetch_sub(1, std::memory_order_relaxed);
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  // The socket is on its lane's strand already.
  auto conn = std::make_shared<Connection>(this, std::move(socket), lane, true);
  net::post(conn->Executor(), [conn] { conn->Refuse(); });
}

void ServerCore::DoAccept() {
  const size_t lane = NextLane();
  acceptor_.async_accept(net::make_strand(*iocs_[lane]), [this, lane](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      OnAcceptError(ec);
      return;
    }
    if (accept_failures_ > 0) {
      LogError("http: accepting again after " + std::to_string(accept_failures_) + " failed tries");
      accept_failures_ = 0;
      accept_delay_ = std::chrono::milliseconds(0);
    }
    if (draining_.load()) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (ConnectionCount() >= options_.max_connections && !ShedOldestIdle()) {
      // Every connection is busy with a request or a stream: the newcomer
      // hears so and may come back.
      Refuse(std::move(socket), lane);
      DoAccept();
      return;
    }
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto conn = std::make_shared<Connection>(this, std::move(socket), lane);
    Register(conn);
    net::post(conn->Executor(), [conn] { conn->Start(); });
    DoAccept();
  });
}

void ServerCore::OnAcceptError(beast::error_code ec) {
  // Out of descriptors and the like: say so once, free a descriptor held by
  // an idle connection and try again after a delay that grows.
  if (accept_failures_++ == 0) {
    LogError("http: Accept error: " + LowerFirst(ec.message()) + "; retrying with back-off");
  }
  accept_delay_ = accept_delay_.count() == 0 ? kAcceptRetryFirst : std::min(accept_delay_ * 2, kAcceptRetryMax);
  if (ec == net::error::no_descriptors || ec.value() == ENFILE) ShedOldestIdle();
  accept_retry_.expires_after(accept_delay_);
  accept_retry_.async_wait([this](beast::error_code wait_ec) {
    if (!wait_ec && acceptor_.is_open()) DoAccept();
  });
}

bool ServerCore::ShedOldestIdle() {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard<std::mutex> l(conns_mu_);
    int64_t oldest_since = 0;
    for (const auto& [ptr, weak] : conns_) {
      const int64_t since = ptr->IdleSince();
      if (since == 0 || ptr->shed_claimed_.load(std::memory_order_relaxed)) continue;
      if (oldest_since != 0 && since >= oldest_since) continue;
      if (std::shared_ptr<Connection> c = weak.lock()) {
        oldest = std::move(c);
        oldest_since = since;
      }
    }
    if (!oldest) return false;
    oldest->shed_claimed_.store(true, std::memory_order_relaxed);
  }
  net::post(oldest->Executor(), [oldest] { oldest->Shed(); });
  return true;
}

base::Error ServerCore::Serve() {
  {
    std::lock_guard<std::mutex> l(state_mu_);
    if (stopped_) return base::Error::Of(kErrServerClosed);
    if (!listening_) return base::Error::New("httpserver: Serve before Listen");
  }
  net::post(acceptor_.get_executor(), [this] { DoAccept(); });
  std::vector<std::thread> extra;
  for (size_t i = 1; i < iocs_.size(); ++i) extra.emplace_back([this, i] { iocs_[i]->run(); });
  iocs_.front()->run();
  for (std::thread& t : extra) t.join();
  return base::Error::Of(kErrServerClosed);
}

void ServerCore::ForceCloseAll() {
  base_.cancel();  // every request context ends
  for (const std::shared_ptr<Connection>& c : Snapshot()) {
    net::post(c->Executor(), [c] { c->ForceClose(); });
  }
}

void ServerCore::StopIO() {
  {
    std::lock_guard<std::mutex> l(state_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Closed connections finish their handlers quickly; the context stops
  // after a moment whatever is left.
  {
    std::unique_lock<std::mutex> l(conns_mu_);
    conns_cv_.wait_for(l, std::chrono::seconds(1), [&] { return conns_.empty(); });
  }
  for (auto& w : work_) w.reset();
  for (const auto& ioc : iocs_) ioc->stop();
}

base::Error ServerCore::Shutdown(const base::Context& ctx) {
  draining_.store(true);
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
  });
  for (const std::shared_ptr<Connection>& c : Snapshot()) {
    net::post(c->Executor(), [c] { c->Drain(); });
  }
  base::CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(conns_mu_);
    conns_cv_.notify_all();
  });
  bool drained = false;
  {
    std::unique_lock<std::mutex> l(conns_mu_);
    drained = conns_cv_.wait_for(l, std::chrono::hours(24 * 365), [&] { return conns_.empty() || ctx.Done(); }) &&
              conns_.empty();
  }
  base::Error result;
  if (!drained) {
    result = ctx.Err();
    ForceCloseAll();
  }
  StopIO();
  return result;
}

void ServerCore::Close() {
  draining_.store(true);
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
  });
  ForceCloseAll();
  StopIO();
}

// ---- Connection ----

void Connection::Drain() {
  draining_ = true;
  switch (phase_) {
    case Phase::kWaitingRequest:
      Close();
      break;
    case Phase::kReadingHeader:
      // Nothing of the next request has come yet: it is idle.
      if (buffer_.size() == 0) Close();
      break;
    case Phase::kStreaming:
      if (ex_) {
        ex_->ctx.cancel();
        PullFrames(ex_);
      }
      break;
    default:
      break;
  }
}

void Connection::WaitForNextRequest() {
  phase_ = Phase::kWaitingRequest;
  if (draining_ || core_->draining_.load()) {
    Close();
    return;
  }
  if (buffer_.size() > 0) {
    ArmHeaderDeadline();
    ReadHeader();
    return;
  }
  // An idle kept-alive connection closes after the idle time-out; the next
  // request's header deadline starts with its first byte.
  idle_since_.store(SteadyNanos(), std::memory_order_relaxed);
  ArmDeadline(core_->options_.idle_timeout, Phase::kWaitingRequest);
  WaitReadableThen([self = shared_from_this()](beast::error_code ec) {
    if (self->phase_ == Phase::kClosed) return;
    if (ec) {
      self->Close();
      return;
    }
    if (self->draining_ || self->core_->draining_.load()) {
      self->Close();
      return;
    }
    self->ArmHeaderDeadline();
    self->ReadHeader();
  });
}

void Connection::ReadHeader() {
  phase_ = Phase::kReadingHeader;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->options_.max_header_bytes));
  // The body's cap is the route's, known once the header is in.
  parser_->body_limit(boost::none);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(beast::error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    if (ec == http::error::header_limit) {
      WriteRawAndClose(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    } else if (timed_out_ || ec == http::error::end_of_stream || ec == net::error::eof ||
               ec == net::error::connection_reset || ec == net::error::operation_aborted || buffer_.size() == 0) {
      Close();
    } else {
      WriteRawAndClose(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "400 Bad Request");
    }
    return;
  }
  DisarmDeadline();
  idle_since_.store(0, std::memory_order_relaxed);
  const auto& h = parser_->get();
  auto ex = std::make_shared<Exchange>();
  ex->conn = weak_from_this();
  ex->req.SetMethod(std::string(h.method_string()));
  ex->req.SetVersion(static_cast<int>(h.version()));
  for (const auto& field : h) {
    ex->req.MutableHeader().Add(std::string(field.name_string()), std::string(field.value()));
  }
  base::Result<struct Target> target = ParseTarget(h.target());
  if (!target.ok()) {
    WriteRawAndClose(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "400 Bad Request");
    return;
  }
  if (h.version() >= 11 && !ex->req.Header().Has("Host")) {
    WriteRawAndClose(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "400 Bad Request: missing required Host header");
    return;
  }
  if (h.count(http::field::host) > 1) {
    // Which one counted would depend on who reads it: the host check must
    // see the only one.
    WriteRawAndClose(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "400 Bad Request: too many Host headers");
    return;
  }
  ex->req.SetTarget(std::string(h.target()), std::move(*target));
  ex->req.SetRemoteAddr(remote_);
  ex->keep_alive = h.keep_alive();
  ex->match = core_->router_.Find(ex->req.Method(), ex->req.RawPath());
  ex->req.SetPathValues(ex->match.path_values);
  ex_ = ex;
  const uint64_t limit = ex->match.options.max_body_bytes;
  if (parser_->is_done()) {
    Dispatch();
    return;
  }
  if (!ex->match.handler) {
    // 404 or 405 needs no body: it stays unread and the connection closes.
    ex->keep_alive = false;
    Dispatch();
    return;
  }
  if (ex->match.options.admit) {
    // A caller the route refuses hears so before sending a byte of a body.
    ex->rw = std::make_unique<ResponseWriter>(ex.get());
    ex->ctx = base::WithCancel(core_->base_.ctx);
    ex->req.SetContext(ex->ctx.ctx);
    try {
      (*ex->match.options.admit)(ex->req, *ex->rw);
    } catch (const std::exception& e) {
      core_->LogError(std::string("http: panic admitting ") + remote_ + ": " + e.what());
      ex->rw->WriteHeader(500);
    }
    if (ex->rw->StatusWritten()) {
      parser_.reset();
      ex->keep_alive = false;
      ex->handler_done = true;
      WriteReply(ex);
      return;
    }
    ex->ctx.cancel();
    ex->rw.reset();
  }
  if (boost::optional<std::uint64_t> length = parser_->content_length(); length && *length > limit) {
    // Known to be too long before a byte of it is read.
    ex->req.SetBodyTooLarge(true);
    ex->keep_alive = false;
    Dispatch();
    return;
  }
  parser_->body_limit(limit);  // a chunked body is counted as it comes
  if (EqualFold(ex->req.Header().Get("Expect"), "100-continue") && h.version() >= 11) {
    raw_out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    WriteThen(raw_out_, [self = shared_from_this()](beast::error_code wec) {
      if (self->phase_ == Phase::kClosed) return;
      if (wec) {
        self->Close();
        return;
      }
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  phase_ = Phase::kReadingBody;
  ArmDeadline(core_->options_.body_timeout, Phase::kReadingBody);
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Connection::OnBody(beast::error_code ec) {
  if (phase_ == Phase::kClosed) return;
  DisarmDeadline();
  if (ec == http::error::body_limit) {
    // The rest of the body stays unread: the connection closes after the
    // reply, and the handler sees BodyTooLarge.
    ex_->req.SetBodyTooLarge(true);
    ex_->keep_alive = false;
  } else if (ec) {
    if (!timed_out_ && ec.category() == beast::http::make_error_code(http::error::bad_chunk).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // The body's framing is broken (a chunk size that is no number, or too
      // large): what follows cannot be read, but the client gets an answer.
      WriteRawAndClose(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "400 Bad Request: malformed body framing");
      return;
    }
    Close();
    return;
  } else {
    ex_->req.SetBody(std::move(parser_->get().body()));
  }
  Dispatch();
}

void Connection::Dispatch() {
  std::shared_ptr<Exchange> ex = ex_;
  parser_.reset();
  ex->ctx = base::WithCancel(core_->base_.ctx);
  ex->req.SetContext(ex->ctx.ctx);
  ex->rw = std::make_unique<ResponseWriter>(ex.get());
  if (!ex->match.handler) {
    ResponseWriter& rw = *ex->rw;
    rw.Header().Set("Content-Type", "text/plain; charset=utf-8");
    rw.Header().Set("X-Content-Type-Options", "nosniff");
    if (ex->match.status == 405) {
      rw.Header().Set("Allow", ex->match.allow);
      rw.WriteHeader(405);
      rw.Write("Method Not Allowed\n");
    } else {
      rw.WriteHeader(404);
      rw.Write("404 page not found\n");
    }
    ex->handler_done = true;
    WriteReply(ex);
    return;
  }
  phase_ = Phase::kHandling;
  if (ex->match.options.dispatch == Dispatch::kInline) {
    RunHandler(ex);
    OnHandlerDone(ex);
    return;
  }
  StartWatch();
  bool queued = core_->pool_.Submit([self = shared_from_this(), ex] {
    self->RunHandler(ex);
    net::post(self->Executor(), [self, ex] { self->OnHandlerDone(ex); });
  });
  if (!queued) ForceClose();
}

void Connection::RunHandler(const std::shared_ptr<Exchange>& ex) {
  try {
    (*ex->match.handler)(ex->req, *ex->rw);
  } catch (const std::exception& e) {
    core_->LogError(std::string("http: panic serving ") + remote_ + ": " + e.what());
    ex->keep_alive = false;
    if (!ex->rw->Streaming()) {
      ex->rw = std::make_unique<ResponseWriter>(ex.get());
      ex->rw->WriteHeader(500);
      ex->rw->Header().Set("Content-Type", "text/plain; charset=utf-8");
      ex->rw->Write("internal error\n");
    }
  } catch (...) {
    core_->LogError("http: panic serving " + remote_);
    ex->keep_alive = false;
    if (!ex->rw->Streaming()) {
      ex->rw = std::make_unique<ResponseWriter>(ex.get());
      ex->rw->WriteHeader(500);
    }
  }
}

void Connection::OnHandlerDone(const std::shared_ptr<Exchange>& ex) {
  ex->handler_done = true;
  if (phase_ == Phase::kClosed || ex != ex_) return;
  if (ex->stream_refused) {
    ex->stream.reset();
    ex->rw = std::make_unique<ResponseWriter>(ex.get());
    ex->rw->Header().Set("Content-Type", "application/json");
    ex->rw->Header().Set("Retry-After", "1");
    ex->rw->WriteHeader(503);
    ex->rw->Write(R"({"error":"too_many_streams"})"
                  "\n");
  } else if (ex->stream) {
    // The stream goes on without its handler; it ends the exchange.
    if (ex->stream_done) FinishStream(ex);
    return;
  }
  if (client_gone_) {
    Close();
    return;
  }
  StopWatchThen([this, self = shared_from_this(), ex] { WriteReply(ex); });
}

void Connection::StartWatch() {
  if (watching_ || client_gone_) return;
  watching_ = true;
  WaitReadableThen([self = shared_from_this()](beast::error_code ec) { self->OnWatch(ec); });
}

void Connection::OnWatch(beast::error_code ec) {
  watching_ = false;
  if (after_watch_) {
    std::function<void()> next = std::move(after_watch_);
    after_watch_ = nullptr;
    if (phase_ != Phase::kClosed) next();
    return;
  }
  if (ec == net::error::operation_aborted || phase_ == Phase::kClosed) return;
  if (ec) {
    ClientGone();
    return;
  }
  char byte = 0;
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;  // the next request already: the client is there (watching stops)
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    StartWatch();
    return;
  }
  ClientGone();
}

void Connection::StopWatchThen(std::function<void()> next) {
  if (!watching_) {
    next();
    return;
  }
  after_watch_ = std::move(next);
  beast::error_code ignored;
  socket_.cancel(ignored);
}

void Connection::ClientGone() {
  client_gone_ = true;
  if (ex_) ex_->ctx.cancel();
  Close();
}

void Connection::WriteReply(const std::shared_ptr<Exchange>& ex) {
  phase_ = Phase::kWriting;
  ResponseWriter& rw = *ex->rw;
  const int status = rw.Status();
  const bool keep = KeepAlive(*ex);
  const bool head = ex->req.Method() == "HEAD";
  const bool no_body = StatusHasNoBody(status);
  const bool file = rw.File() != nullptr && !no_body;
  const uint64_t length = no_body ? 0 : (file ? rw.FileLength() : rw.Body().size());

  std::string out = StatusLine(ex->req.Version(), status);
  bool has_date = false;
  for (const auto& [name, value] : rw.Header().Fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) {
      continue;  // the server's own
    }
    if (EqualFold(name, "Date")) has_date = true;
    AppendHeaderText(out, name);
    out += ": ";
    AppendHeaderText(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += CurrentHTTPDate();
    out += "\r\n";
  }
  if (!no_body) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (ex->req.Version() < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  ex->out = std::move(out);
  auto done = [self = shared_from_this(), ex, keep, file, head, length](beast::error_code ec) {
    if (!ec && file && !head && length > 0) {
      self->WriteFileChunk(ex, ex->rw->File(), ex->rw->FileOffset(), length, keep);
      return;
    }
    self->AfterReply(ex, ec, keep);
  };
  if (!head && !no_body && !file && length > 0) {
    // The body goes out from the writer that holds it, beside the head.
    WriteThen(ex->out, rw.Body(), std::move(done));
    return;
  }
  WriteThen(ex->out, std::move(done));
}

void Connection::WriteFileChunk(const std::shared_ptr<Exchange>& ex, std::shared_ptr<OpenFile> file, uint64_t offset,
                                uint64_t left, bool keep) {
  if (phase_ == Phase::kClosed) return;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kFileChunkBytes));
  ex->out.resize(want);
  ssize_t n = ::pread(file->fd(), ex->out.data(), want, static_cast<off_t>(offset));
  if (n <= 0) {
    // The file shrank or failed under us: the reply cannot be completed.
    Close();
    return;
  }
  ex->out.resize(static_cast<size_t>(n));
  WriteThen(ex->out, [self = shared_from_this(), ex, file, offset, left, keep, n](beast::error_code ec) {
    if (ec) {
      self->AfterReply(ex, ec, keep);
      return;
    }
    uint64_t rest = left - static_cast<uint64_t>(n);
    if (rest == 0) {
      self->AfterReply(ex, ec, keep);
      return;
    }
    self->WriteFileChunk(ex, file, offset + static_cast<uint64_t>(n), rest, keep);
  });
}

void Connection::AfterReply(const std::shared_ptr<Exchange>& ex, beast::error_code ec, bool keep) {
  ex->ctx.cancel();  // the request is over
  if (ex_ == ex) ex_.reset();
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    Close();
    return;
  }
  if (!keep) {
    CloseGracefully();
    return;
  }
  WaitForNextRequest();
}

void Connection::OnBeginStream(const std::shared_ptr<Exchange>& ex, int status, Headers headers) {
  if (phase_ == Phase::kClosed || ex != ex_) {
    ex->ctx.cancel();
    return;
  }
  phase_ = Phase::kStreaming;
  // A handler that ran inline had no watch: a stream notices its reader
  // leaving whoever runs its handler.
  StartWatch();
  ex->chunked = ex->req.Version() >= 11;
  if (!ex->chunked) ex->keep_alive = false;
  std::string out = StatusLine(ex->req.Version(), status);
  bool has_date = false;
  bool wants_keep_alive = false;
  for (const auto& [name, value] : headers.Fields()) {
    if (EqualFold(name, "Connection")) {
      wants_keep_alive = EqualFold(value, "keep-alive");
      continue;
    }
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Date")) has_date = true;
    AppendHeaderText(out, name);
    out += ": ";
    AppendHeaderText(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += CurrentHTTPDate();
    out += "\r\n";
  }
  if (ex->chunked) out += "Transfer-Encoding: chunked\r\n";
  // The framing decides: a stream that cannot be chunked closes, whatever
  // the handler asked; an event stream's own "keep-alive" is passed on.
  if (!ex->keep_alive) {
    out += "Connection: close\r\n";
  } else if (wants_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  ex->out = std::move(out);
  ex->writing = true;
  WriteThen(ex->out, [self = shared_from_this(), ex](beast::error_code ec) {
    ex->writing = false;
    if (ec) {
      self->ClientGone();
      return;
    }
    ex->header_sent = true;
    if (self->draining_ || self->core_->draining_.load()) ex->ctx.cancel();
    self->PullFrames(ex);
  });
}

void Connection::PullFrames(const std::shared_ptr<Exchange>& ex) {
  if (phase_ == Phase::kClosed || ex != ex_ || !ex->header_sent || ex->writing || ex->ending) return;
  if (ex->req.Method() == "HEAD") {
    // No body for HEAD: drop what the handler streams and end.
    while (ex->stream->TakeFrame()) {}
  } else if (std::optional<std::string> frame = ex->stream->TakeFrame()) {
    if (ex->chunked) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", frame->size());
      ex->out = size;
      ex->out += *frame;
      ex->out += "\r\n";
    } else {
      ex->out = std::move(*frame);
    }
    if (frame->empty() && ex->chunked) {
      PullFrames(ex);  // an empty chunk would end the body
      return;
    }
    ex->writing = true;
    WriteThen(ex->out, [self = shared_from_this(), ex](beast::error_code ec) {
      ex->writing = false;
      if (ec) {
        self->ClientGone();
        return;
      }
      self->PullFrames(ex);
    });
    return;
  }
  if (ex->stream->Closed() || ex->ctx.ctx.Done()) EndStream(ex);
}

void Connection::EndStream(const std::shared_ptr<Exchange>& ex) {
  ex->ending = true;
  ex->ctx.cancel();  // producers stop
  if (!ex->chunked) {
    ex->stream_done = true;
    ex->keep_alive = false;
    FinishStream(ex);
    return;
  }
  ex->out = "0\r\n\r\n";
  WriteThen(ex->out, [self = shared_from_this(), ex](beast::error_code ec) {
    if (ec) {
      self->ClientGone();
      return;
    }
    ex->stream_done = true;
    self->FinishStream(ex);
  });
}

void Connection::FinishStream(const std::shared_ptr<Exchange>& ex) {
  if (phase_ == Phase::kClosed || !ex->handler_done) return;  // the handler's end comes back here
  ex->stream->SetNotify(nullptr);
  if (ex_ == ex) ex_.reset();
  if (!KeepAlive(*ex) || client_gone_) {
    CloseGracefully();
    return;
  }
  StopWatchThen([this, self = shared_from_this()] { WaitForNextRequest(); });
}

void Connection::WriteRawAndClose(std::string text) {
  phase_ = Phase::kWriting;
  DisarmDeadline();
  raw_out_ = std::move(text);
  WriteThen(raw_out_, [self = shared_from_this()](beast::error_code ec) {
    if (ec) {
      self->Close();
      return;
    }
    self->CloseGracefully();
  });
}

void Connection::CloseGracefully() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  if (ex_) ex_->ctx.cancel();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (watching_) socket_.cancel(ignored);
  linger_.expires_after(kLingerTime);
  linger_.async_wait([self = shared_from_this()](beast::error_code) {
    beast::error_code e;
    self->socket_.close(e);
  });
  discard_.resize(16 * 1024);
  auto drain = std::make_shared<std::function<void(size_t)>>();
  *drain = [self = shared_from_this(), drain](size_t total) {
    self->socket_.async_read_some(net::buffer(self->discard_), [self, drain, total](beast::error_code ec, size_t n) {
      if (ec || total + n >= kLingerMaxBytes) {
        self->linger_.cancel();
        *drain = nullptr;  // breaks the cycle
        return;
      }
      (*drain)(total + n);
    });
  };
  (*drain)(0);
}

void Connection::Close() {
  if (phase_ == Phase::kClosed && !socket_.is_open()) return;
  phase_ = Phase::kClosed;
  if (ex_) ex_->ctx.cancel();
  beast::error_code ignored;
  linger_.cancel();
  DisarmDeadline();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// ---- Server ----

Server::Server(Router router, ServerOptions options)
    : core_(std::make_shared<ServerCore>(std::move(router), options)) {}

Server::~Server() {
  core_->Close();
  core_->pool_.Stop();
}

base::Result<std::string> Server::Listen(const std::string& address) { return core_->Listen(address); }
base::Error Server::Serve() { return core_->Serve(); }
base::Error Server::Shutdown(const base::Context& ctx) { return core_->Shutdown(ctx); }
void Server::Close() { core_->Close(); }
size_t Server::ConnectionCount() const { return core_->ConnectionCount(); }
size_t Server::StreamCount() const { return core_->StreamCount(); }
const HandlerPool& Server::Pool() const { return core_->pool_; }

}  // namespace velmar::httpserver
