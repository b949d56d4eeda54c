// Test helpers of the turn path: a runner that plays a script (stream
// events, an optional gate it waits at, an answer or an error) and a reader
// of server-sent event bodies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "runtime/stream.h"
#include "runtime/supervisor.h"
#include "runtime/turn.h"
#include "runtime/turn_context.h"

namespace velmar::server::testing {

// One turn: `deltas` text.delta events, then (when gated) a wait until the
// gate opens or the turn is cancelled, then the answer "echo: <input>" or
// the error `fail_with`.
class ScriptedRunner : public runtime::Runner {
 public:
  // Tests change these between turns while the worker may read them.
  std::atomic<int> deltas{3};
  std::atomic<bool> gated{false};
  void FailWith(std::string text) {
    std::lock_guard<std::mutex> l(mu_);
    fail_with_ = std::move(text);
  }
  std::vector<runtime::Message> transcript;  // what Messages answers
  std::string session_id;

  std::vector<runtime::Message> Messages() override { return transcript; }
  std::string SessionID() override { return session_id; }

  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) override {
    std::string fail_with;
    {
      std::lock_guard<std::mutex> l(mu_);
      inputs_.push_back(input);
      depths_.push_back(runtime::MCPDepthFromContext(ctx));
      run_ids_.push_back(runtime::RunIDFromContext(ctx));
      ++running_;
      fail_with = fail_with_;
    }
    cv_.notify_all();
    runtime::Sink sink = runtime::SinkFromContext(ctx);
    const int deltas_now = deltas.load();
    for (int i = 0; i < deltas_now; ++i) {
      if (base::Error err = runtime::StreamSend(ctx, sink, {.type = "text.delta", .text = "d" + std::to_string(i)})) {
        Done();
        return err;
      }
    }
    if (gated) {
      auto reg = ctx.OnCancel([this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return open_ || ctx.Done(); });
    }
    Done();
    if (ctx.Done()) return ctx.Err();
    if (!fail_with.empty()) return base::Error::New(fail_with);
    runtime::TurnSummary s;
    runtime::Message m;
    m.role = "assistant";
    runtime::ContentBlock b;
    b.type = "text";
    b.text = "echo: " + input;
    m.content.push_back(b);
    s.assistant_messages.push_back(m);
    s.iterations = 1;
    s.stop_reason = "end_turn";
    s.usage.input_tokens = 10;
    s.usage.output_tokens = 5;
    return s;
  }

  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until at least n turns have begun.
  bool WaitStarted(size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return inputs_.size() >= n; });
  }
  std::vector<std::string> Inputs() {
    std::lock_guard<std::mutex> l(mu_);
    return inputs_;
  }
  std::vector<int64_t> Depths() {
    std::lock_guard<std::mutex> l(mu_);
    return depths_;
  }
  std::vector<std::string> RunIDs() {
    std::lock_guard<std::mutex> l(mu_);
    return run_ids_;
  }

 private:
  void Done() {
    std::lock_guard<std::mutex> l(mu_);
    --running_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string fail_with_;
  int running_ = 0;
  std::vector<std::string> inputs_;
  std::vector<int64_t> depths_;
  std::vector<std::string> run_ids_;
};

inline std::shared_ptr<ScriptedRunner> RegisterScripted(runtime::Supervisor& sup, const std::string& id,
                                                        std::shared_ptr<events::EventBus> bus) {
  auto runner = std::make_shared<ScriptedRunner>();
  runtime::RegisterOptions opts;
  opts.event_bus = std::move(bus);
  runtime::TenantContext tenant;
  tenant.id = id;
  (void)sup.Register(tenant, runner, opts);
  return runner;
}

struct SSEFrameText {
  std::string name;
  std::string data;
};

// The frames of an event-stream body ("event: X\ndata: Y\n\n" each).
inline std::vector<SSEFrameText> ParseSSEFrames(const std::string& body) {
  std::vector<SSEFrameText> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string frame = body.substr(at, end - at);
    at = end + 2;
    SSEFrameText f;
    size_t nl = frame.find('\n');
    if (frame.rfind("event: ", 0) == 0) f.name = frame.substr(7, nl - 7);
    if (nl != std::string::npos && frame.compare(nl + 1, 6, "data: ") == 0) f.data = frame.substr(nl + 7);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace velmar::server::testing
