// StdioClient: JSON-RPC 2.0 with one MCP server child, one compact JSON
// object per line over the child's stdin/stdout. It knows no MCP methods;
// the session (server.h) decides what to call and with which time-out.
//
// Thread-safety: Call and Notify may run from any number of threads at once;
// frames are written one at a time, each whole, and answers are matched by
// id, so they may come in any order. Close may be called from any thread, any
// number of times; only the first acts. One reader thread per client, owned
// by it and joined on destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/thread_annotations.h"

namespace velmar::mcp {

inline const base::ErrorKind kErrClientStopped{"mcp: client stopped"};
inline const base::ErrorKind kErrRPC{"rpc error"};

// Longest line accepted from a server, so large tool results fit in one frame.
inline constexpr size_t kMaxLineBytes = 8 << 20;
// Time a server gets to exit after its input is closed before it is killed.
inline constexpr std::chrono::seconds kCloseGrace{3};
// Call time-out when none is given.
inline constexpr std::chrono::seconds kDefaultCallTimeout{60};

// A JSON-RPC error answer; as an Error it reads "rpc error <code>: <message>".
struct RpcError {
  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON, empty when absent
  base::Error AsError() const;
};

struct Response {
  int64_t id = 0;
  std::string result;  // raw JSON as sent; empty when the member is absent
  std::optional<RpcError> error;
};

class StdioClient {
 public:
  // Starts command with args. A non-empty env is the child's complete
  // environment; an empty one inherits ours. The child is killed when ctx
  // ends. Its stderr goes straight to ours.
  static base::Result<std::unique_ptr<StdioClient>> Start(const base::Context& ctx, const std::string& command,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env);
  // Closes (if not yet closed) and joins the reader.
  ~StdioClient();
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;

  // params is JSON text (nullopt leaves the member out). The time-out (60 s
  // when zero or negative, never past ctx) covers the whole call: waiting for
  // the turn to write, writing the request to a server that may not read it,
  // and the answer. Returns the raw result, which may be empty.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const std::optional<std::string>& params, base::Duration timeout);
  // Writing the notification ends with ctx at the latest.
  base::Error Notify(const base::Context& ctx, std::string_view method, const std::optional<std::string>& params);

  // Closes the child's stdin, waits up to 3 s for it to exit, then kills its
  // group. Later calls fail with "mcp: client closed".
  void Close();

  pid_t pid() const { return process_->pid(); }

 private:
  struct Pending;
  StdioClient() = default;
  void ReadLoop();
  void Deliver(std::string_view line);
  void Stopped(base::Error err);
  base::Error WriteFrame(const base::Context& ctx, std::string_view frame);
  base::Error WriteBounded(const base::Context& ctx, std::string_view frame);
  base::Error StoppedError() const;

  std::unique_ptr<base::Process> process_;
  base::CancelRegistration kill_on_cancel_;

  // One writer at a time holds the turn (writing_); it writes without the
  // lock, waiting for room in the pipe only until its context ends.
  std::mutex write_mu_;
  std::condition_variable_any write_cv_;
  bool writing_ VELMAR_GUARDED_BY(write_mu_) = false;
  bool stdin_closed_ VELMAR_GUARDED_BY(write_mu_) = false;
  // The rest of a frame whose writer gave up halfway, sent before the next
  // frame so that no line holds two requests. Only the writer touches it.
  std::string unsent_;
  std::atomic<int64_t> next_id_{0};
  std::atomic<bool> closed_{false};

  std::mutex pending_mu_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_ VELMAR_GUARDED_BY(pending_mu_);

  // Written by the reader before done_ is set, read only after.
  base::Error reader_error_;
  std::atomic<bool> done_{false};

  int wake_fd_ = -1;        // eventfd that ends a reader blocked on a silent child
  int write_wake_fd_ = -1;  // eventfd that wakes a writer waiting for room
  std::jthread reader_;
};

}  // namespace velmar::mcp
