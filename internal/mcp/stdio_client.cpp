#include "mcp/stdio_client.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/thread_annotations.h"
#include "base/url_redaction.h"
#include "mcp/raw_json.h"

namespace velmar::mcp {

using base::Error;
using base::Json;

struct StdioClient::Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Response> response VELMAR_GUARDED_BY(mu);
  bool stopped VELMAR_GUARDED_BY(mu) = false;
};

Error RpcError::AsError() const {
  // The server's own text may quote addresses it used, credentials and all.
  return Error::Of(kErrRPC, "rpc error " + std::to_string(code) + ": " + base::RedactURLsInText(message));
}

namespace {

Error ClosedError() { return Error::Of(base::kErrClosed, "mcp: client closed"); }

// Parameters are checked and compacted before they go into a frame, so a
// caller's malformed raw JSON never reaches the server.
base::Result<std::optional<std::string>> EncodeParams(const std::optional<std::string>& params) {
  if (!params) return std::optional<std::string>();
  base::Result<std::string> compact = base::CompactJson(*params);
  if (!compact.ok()) return Error::Wrap("mcp: marshal params", base::JsonSyntaxError(*params));
  return std::optional<std::string>(std::move(*compact));
}

std::string Frame(std::optional<int64_t> id, std::string_view method, const std::optional<std::string>& params) {
  base::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0");
  if (id) w.Key("id").Int(*id);
  w.Key("method").String(method);
  if (params) w.Key("params").Raw(*params);
  w.EndObject();
  std::string frame = w.Take();
  frame.push_back('\n');
  return frame;
}

// A JSON integer that fits int64, as a decoder into an int64 accepts it.
std::optional<int64_t> AsInt64(const Json& j) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

// Decodes an answer frame; nullopt for anything that is not one (server
// requests and notifications, bad ids, malformed members).
std::optional<Response> DecodeResponse(std::string_view line) {
  base::Result<Json> parsed = base::ParseJson(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto id_it = j.find("id");
  if (id_it == j.end() || id_it->is_null()) return std::nullopt;
  std::optional<int64_t> id = AsInt64(*id_it);
  if (!id) return std::nullopt;
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string() || !it->get_ref<const std::string&>().empty()) return std::nullopt;
  }
  if (auto it = j.find("jsonrpc"); it != j.end() && !it->is_null() && !it->is_string()) return std::nullopt;

  Response resp;
  resp.id = *id;
  std::vector<detail::RawMember> members = detail::RawObjectMembers(line).value_or(std::vector<detail::RawMember>{});
  if (auto raw = detail::RawMemberValue(members, "result")) resp.result = std::string(*raw);
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    RpcError err;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      std::optional<int64_t> code = AsInt64(*c);
      if (!code) return std::nullopt;
      err.code = *code;
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      err.message = m->get<std::string>();
    }
    if (auto e = detail::RawMemberValue(members, "error")) {
      if (auto inner = detail::RawObjectMembers(*e)) {
        if (auto d = detail::RawMemberValue(*inner, "data")) err.data = std::string(*d);
      }
    }
    resp.error = std::move(err);
  }
  return resp;
}

}  // namespace

base::Result<std::unique_ptr<StdioClient>> StdioClient::Start(const base::Context& ctx, const std::string& command,
                                                              const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env) {
  const std::string prefix = "mcp: start " + base::Quote(command);
  VELMAR_RETURN_IF_ERROR_WRAP(ctx.Err(), prefix);
  base::ProcessOptions opts;
  opts.argv.push_back(command);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (!env.empty()) opts.env = env;
  opts.stdin_mode = base::StdioMode::kPipe;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kInherit;  // the server's log lines join ours
  opts.die_with_parent = true;                    // a server never outlives the daemon
  std::unique_ptr<base::Process> proc = VELMAR_TRY_WRAP(base::Process::Spawn(opts), prefix);

  std::unique_ptr<StdioClient> client(new StdioClient());
  client->process_ = std::move(proc);
  client->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  client->write_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (client->wake_fd_ < 0 || client->write_wake_fd_ < 0) {
    Error e = Error::New(std::string("eventfd: ") + std::strerror(errno));
    client->closed_.store(true);  // the Process destructor kills and reaps
    return Error::Wrap(prefix, e);
  }
  base::Process* raw = client->process_.get();
  client->kill_on_cancel_ = ctx.OnCancel([raw] { raw->KillGroup(SIGKILL); });
  client->reader_ = std::jthread([c = client.get()] { c->ReadLoop(); });
  return client;
}

StdioClient::~StdioClient() {
  Close();
  if (reader_.joinable()) {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    reader_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (write_wake_fd_ >= 0) ::close(write_wake_fd_);
}

Error StdioClient::WriteFrame(const base::Context& ctx, std::string_view frame) {
  {
    std::unique_lock lock(write_mu_);
    write_cv_.wait(lock, ctx.StopToken(), [&] { return !writing_; });
    if (writing_) return ctx.Err();  // the context ended while another call wrote
    if (stdin_closed_) return ClosedError();
    writing_ = true;
  }
  Error err = WriteBounded(ctx, frame);
  {
    std::lock_guard lock(write_mu_);
    writing_ = false;
  }
  write_cv_.notify_all();
  return err;
}

// A server that stops reading fills the pipe; a plain write would then block
// for ever. So the writer waits for room with poll, woken by the end of its
// context or by Close, and writes at most PIPE_BUF bytes at a time: POLLOUT
// on a pipe means a free buffer page, so such a write completes at once.
Error StdioClient::WriteBounded(const base::Context& ctx, std::string_view frame) {
  const int fd = process_->stdin_fd();
  base::CancelRegistration wake = ctx.OnCancel([fd = write_wake_fd_] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  size_t done = 0;  // bytes of frame written
  auto give_up = [&](Error err) {
    // Half a frame on the wire: the next writer sends the rest first.
    if (done > 0 && done < frame.size()) unsent_.assign(frame.substr(done));
    return err;
  };
  for (;;) {
    std::string_view pending = !unsent_.empty() ? std::string_view(unsent_) : frame.substr(done);
    if (pending.empty()) return Error();
    if (closed_.load()) return give_up(ClosedError());
    if (Error e = ctx.Err()) return give_up(e);
    if (fd < 0) return give_up(ClosedError());
    pollfd fds[2] = {{fd, POLLOUT, 0}, {write_wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return give_up(Error::New(std::string("mcp: write frame: poll: ") + std::strerror(errno)));
    }
    if (fds[1].revents != 0) {
      uint64_t drained = 0;
      (void)!::read(write_wake_fd_, &drained, sizeof drained);
      continue;  // the loop checks why it woke
    }
    if (fds[0].revents == 0) continue;
    // POLLERR or POLLHUP (the server closed its input) make this write fail.
    const size_t n = std::min<size_t>(pending.size(), PIPE_BUF);
    if (Error e = process_->WriteStdin(pending.substr(0, n))) return give_up(Error::Wrap("mcp: write frame", e));
    if (!unsent_.empty()) {
      unsent_.erase(0, n);
    } else {
      done += n;
    }
  }
}

Error StdioClient::StoppedError() const {
  if (reader_error_) return Error::Of(kErrClientStopped, "mcp: client stopped: " + reader_error_.Message());
  return Error::Of(kErrClientStopped);
}

base::Result<std::string> StdioClient::Call(const base::Context& ctx, std::string_view method,
                                            const std::optional<std::string>& params, base::Duration timeout) {
  if (closed_.load()) return ClosedError();
  const int64_t id = next_id_.fetch_add(1) + 1;
  std::optional<std::string> encoded = VELMAR_TRY(EncodeParams(params));
  const std::string frame = Frame(id, method, encoded);
  const std::string prefix = "mcp: call " + base::Quote(method);
  if (timeout <= base::Duration::zero()) timeout = kDefaultCallTimeout;
  base::CancellableContext call = base::WithTimeout(ctx, timeout);

  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(pending_mu_);
    pending_[id] = pending;
  }
  struct Unregister {
    StdioClient* c;
    int64_t id;
    ~Unregister() {
      std::lock_guard lock(c->pending_mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  if (Error e = WriteFrame(call.ctx, frame)) {
    call.cancel();
    if (e.Is(base::kErrCanceled) || e.Is(base::kErrDeadlineExceeded)) return Error::Wrap(prefix, e);
    return e;
  }

  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, call.ctx.StopToken(),
                   [&] { return pending->response.has_value() || pending->stopped || done_.load(); });
  const Error expired = call.ctx.Err();
  call.cancel();  // releases the deadline timer at once
  if (pending->response) {
    Response& resp = *pending->response;
    if (resp.error) return Error::Wrap(prefix, resp.error->AsError());
    return std::move(resp.result);
  }
  if (pending->stopped || done_.load()) return StoppedError();
  return Error::Wrap(prefix, expired);
}

Error StdioClient::Notify(const base::Context& ctx, std::string_view method,
                          const std::optional<std::string>& params) {
  if (closed_.load()) return ClosedError();
  std::optional<std::string> encoded = VELMAR_TRY(EncodeParams(params));
  if (Error e = WriteFrame(ctx, Frame(std::nullopt, method, encoded))) {
    if (e.Is(base::kErrCanceled) || e.Is(base::kErrDeadlineExceeded)) {
      return Error::Wrap("mcp: notify " + base::Quote(method), e);
    }
    return e;
  }
  return Error();
}

void StdioClient::Deliver(std::string_view line) {
  // One bad byte or lone surrogate escape must not cost the whole answer.
  std::string substituted;
  std::optional<Response> resp = DecodeResponse(base::SubstituteInvalidText(line, substituted));
  if (!resp) return;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(resp->id);
    if (it == pending_.end()) return;  // nobody waits (any more) for this id
    pending = it->second;
  }
  std::lock_guard lock(pending->mu);
  if (pending->response) return;  // the same id answered twice: keep the first
  pending->response = std::move(*resp);
  pending->cv.notify_one();
}

void StdioClient::Stopped(Error err) {
  reader_error_ = std::move(err);
  done_.store(true);
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(pending_mu_);
    for (auto& [id, p] : pending_) waiting.push_back(p);
  }
  for (auto& p : waiting) {
    std::lock_guard lock(p->mu);
    p->stopped = true;
    p->cv.notify_one();
  }
}

void StdioClient::ReadLoop() {
  const int fd = process_->stdout_fd();
  std::string buf;
  buf.reserve(64 << 10);
  size_t scanned = 0;  // bytes of buf known to hold no line feed
  Error err;
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) Deliver(line);
  };
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLineBytes) break;
      deliver(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() > kMaxLineBytes) {
      err = Error::New("bufio.Scanner: token too long");
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = Error::New(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) break;  // the owner is going away
    if (fds[0].revents == 0) continue;
    const size_t old = buf.size();
    buf.resize(old + (64 << 10));
    ssize_t n = ::read(fd, buf.data() + old, 64 << 10);
    buf.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      err = Error::New(std::string("read |0: ") + std::strerror(errno));
      break;
    }
    deliver(buf);  // a last line without a line feed still counts
    break;
  }
  Stopped(std::move(err));
}

void StdioClient::Close() {
  if (closed_.exchange(true)) return;
  {
    // A writer waiting for room in the pipe sees closed_ once woken.
    uint64_t one = 1;
    (void)!::write(write_wake_fd_, &one, sizeof one);
    std::unique_lock lock(write_mu_);
    if (!write_cv_.wait_for(lock, kCloseGrace, [&] { return !writing_; })) {
      process_->KillGroup(SIGKILL);
      write_cv_.wait(lock, [&] { return !writing_; });
    }
    stdin_closed_ = true;
    process_->CloseStdin();  // a stdio MCP server exits at the end of its input
  }
  kill_on_cancel_ = base::CancelRegistration();

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::jthread waiter([&] {
    (void)process_->Wait();
    std::lock_guard lock(mu);
    exited = true;
    cv.notify_one();
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kCloseGrace, [&] { return exited; })) process_->KillGroup(SIGKILL);
  }
  waiter.join();
  // Whatever the server left running in its group goes with it.
  process_->KillGroup(SIGKILL);
}

}  // namespace velmar::mcp
