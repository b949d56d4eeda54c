// ResponseWriter: what a handler answers, and Stream, a reply sent frame by
// frame.
//
// A handler sets the status and headers and writes a buffered body, or names
// a file region to send, or starts a stream. The buffered and file replies
// leave when the handler returns. A stream's status and headers leave at
// once; then each frame is written and flushed on its own as the stream's
// writer pulls it from the stream's bounded queue, so a slow client holds
// back its own producer (Send waits, TrySend drops) and nobody else's.
//
// A ResponseWriter belongs to the handler's thread. A Stream may be used from
// any thread and outlive the handler: whoever holds it keeps the reply open
// until Close, the client leaving or the server ending it. Built without a
// server connection, a ResponseWriter records (tests call handlers with one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "httpserver/headers.h"

namespace velmar::httpserver {

// Sends on a stream that is closed: the client left, the server ended the
// reply, or Close was called.
inline const base::ErrorKind kErrStreamClosed{"httpserver: stream closed"};

// An open file, closed when the last holder lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Stream {
 public:
  Stream(base::Context ctx, size_t queue_frames);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues one frame, waiting for room. Fails with kErrStreamClosed or the
  // context's error (of ctx or of the stream).
  base::Error Send(const base::Context& ctx, std::string frame);
  // Queues the frame only when there is room and the stream is open.
  bool TrySend(std::string frame);
  // Ends the reply once the queued frames are out; later sends fail.
  void Close();
  bool Closed() const { return queue_.Closed(); }
  // The request's context: ends when the client leaves or the server ends
  // the stream.
  const base::Context& Context() const { return ctx_; }

  // Frames pulled on demand, for a producer that keeps its own bounded
  // buffer (an event subscription) and needs no thread: when the queue is
  // empty, the writer asks the source for the next frame (nullopt: none
  // now). It runs on the writer's side, one call at a time; Wake tells the
  // writer that the source has frames again.
  void SetSource(std::function<std::optional<std::string>()> source);
  void Wake() { Notify(); }

  // The writer's side (the server connection, and tests reading a recorded
  // stream): the next queued frame, else the source's, if any.
  std::optional<std::string> TakeFrame();
  // Called after each queued frame and at Close, from the producer's thread.
  void SetNotify(std::function<void()> notify);

 private:
  void Notify();

  base::Context ctx_;
  base::BoundedQueue<std::string> queue_;
  std::mutex notify_mu_;
  std::shared_ptr<const std::function<void()>> notify_;  // guarded by notify_mu_
  std::shared_ptr<const std::function<std::optional<std::string>()>> source_;  // guarded by notify_mu_
};

namespace detail {
// The connection behind a ResponseWriter.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // Sends the status and headers now and writes the stream's frames as they
  // come.
  virtual void BeginStream(int status, const Headers& headers, std::shared_ptr<Stream> stream) = 0;
  virtual const base::Context& RequestContext() const = 0;
};
}  // namespace detail

class ResponseWriter {
 public:
  ResponseWriter() = default;  // records
  explicit ResponseWriter(detail::ReplyChannel* channel) : channel_(channel) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  // The reply's status; only the first call counts (200 when never called).
  void WriteHeader(int status);
  void Write(std::string_view data);
  // The first write of a whole body takes the text itself (no copy).
  void Write(std::string&& data);
  void Write(const char* data) { Write(std::string_view(data)); }
  // The length bytes of the file from offset are the body.
  void SendFile(std::shared_ptr<OpenFile> file, uint64_t offset, uint64_t length);
  // Sends the status and headers now; frames follow through the stream.
  // Buffered body bytes written before are discarded.
  std::shared_ptr<Stream> StartStream(size_t queue_frames);

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool StatusWritten() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  bool Streaming() const { return stream_ != nullptr; }
  const std::shared_ptr<Stream>& RecordedStream() const { return stream_; }
  const std::shared_ptr<OpenFile>& File() const { return file_; }
  uint64_t FileOffset() const { return file_offset_; }
  uint64_t FileLength() const { return file_length_; }

 private:
  detail::ReplyChannel* channel_ = nullptr;
  int status_ = 0;
  Headers headers_;
  std::string body_;
  std::shared_ptr<OpenFile> file_;
  uint64_t file_offset_ = 0;
  uint64_t file_length_ = 0;
  std::shared_ptr<Stream> stream_;
};

// A handler answers one request.
class Request;
using Handler = std::function<void(Request& req, ResponseWriter& rw)>;

}  // namespace velmar::httpserver
