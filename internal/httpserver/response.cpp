/*
 * Holds a handler's answer and passes streamed frames from producers to the writer's side.
 * StartStream drops the body or file chosen so far, makes a Stream on the request's context and
 * hands it to the channel, if there is one. Producers queue frames with Send or TrySend, and each
 * success calls the notify callback; the writer's side pulls with TakeFrame, which turns to the
 * source once the queue is empty. notify_ and source_ share one mutex, released before either is
 * called.
 */
#include "httpserver/response.h"

#include <unistd.h>

namespace velmar::httpserver {

OpenFile::~OpenFile() {
  // A negative descriptor stands for no file and is not closed.
  if (fd_ >= 0) ::close(fd_);
}

Stream::Stream(base::Context ctx, size_t queue_frames) : ctx_(std::move(ctx)), queue_(queue_frames) {}

base::Error Stream::Send(const base::Context& ctx, std::string frame) {
  if (ctx_.Done() || queue_.Closed()) return base::Error::Of(kErrStreamClosed);
  if (queue_.Size() < queue_.Capacity()) {
    // Room now (a racing producer may take it: then this waits on the
    // stream's own context only).
    base::Error err = queue_.Push(ctx_, std::move(frame));
    if (err) return base::Error::Of(kErrStreamClosed);
    Notify();
    return {};
  }
  // Full: waits for room while both the caller's and the stream's context live.
  base::CancellableContext both = base::WithCancel(ctx);
  // Push takes one context, so the end of the stream's own is passed on to `both`, and the wait
  // stops whichever ends first.
  base::CancelRegistration reg = ctx_.OnCancel([cancel = both.cancel] { cancel(); });
  base::Error err = queue_.Push(both.ctx, std::move(frame));
  if (err) {
    // The stream's end can reach Push as a cancel of `both`, so ctx_ is checked to tell it from
    // the caller giving up.
    if (err.Is(base::kErrClosed) || ctx_.Done()) return base::Error::Of(kErrStreamClosed);
    return err;
  }
  Notify();
  return {};
}

bool Stream::TrySend(std::string frame) {
  if (ctx_.Done() || !queue_.TryPush(std::move(frame))) return false;
  Notify();
  return true;
}

void Stream::Close() {
  if (queue_.Closed()) return;
  queue_.Close();
  Notify();
}

void Stream::SetNotify(std::function<void()> notify) {
  std::lock_guard<std::mutex> l(notify_mu_);
  notify_ = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
}

void Stream::SetSource(std::function<std::optional<std::string>()> source) {
  std::lock_guard<std::mutex> l(notify_mu_);
  source_ = source ? std::make_shared<const std::function<std::optional<std::string>()>>(std::move(source)) : nullptr;
}

std::optional<std::string> Stream::TakeFrame() {
  if (std::optional<std::string> frame = queue_.TryPop()) return frame;
  std::shared_ptr<const std::function<std::optional<std::string>()>> source;
  {
    std::lock_guard<std::mutex> l(notify_mu_);
    // The copied pointer keeps the callable alive through the call, even if SetSource swaps it
    // meanwhile.
    source = source_;
  }
  if (!source) return std::nullopt;
  return (*source)();
}

void Stream::Notify() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard<std::mutex> l(notify_mu_);
    fn = notify_;
  }
  if (fn) (*fn)();
}

void ResponseWriter::WriteHeader(int status) {
  // 0 means not set yet, so a later status is ignored.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (stream_) return;
  body_.append(data);
}

void ResponseWriter::Write(std::string&& data) {
  if (stream_) return;
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

void ResponseWriter::SendFile(std::shared_ptr<OpenFile> file, uint64_t offset, uint64_t length) {
  body_.clear();
  file_ = std::move(file);
  file_offset_ = offset;
  file_length_ = length;
}

std::shared_ptr<Stream> ResponseWriter::StartStream(size_t queue_frames) {
  if (stream_) return stream_;
  body_.clear();
  file_.reset();
  // With no channel there is no request to follow, so the stream gets a background context.
  base::Context ctx = channel_ ? channel_->RequestContext() : base::Context::Background();
  stream_ = std::make_shared<Stream>(std::move(ctx), queue_frames);
  // Status() turns an unset 0 into 200. The status and headers go out here, so they must be set
  // before StartStream.
  if (channel_) channel_->BeginStream(Status(), headers_, stream_);
  return stream_;
}

}  // namespace velmar::httpserver
