// The driver of the claude program: one turn is
// `claude --print - --output-format stream-json ...`, whose output is a JSON
// line stream with partial messages (raw model events wrapped in
// "stream_event" lines, each finished message again whole in an "assistant"
// line). StreamLine turns the raw events into live stream events and skips
// the "assistant" line of a message streamed that way.
//
// Thread-safety: the live state is guarded by the driver's mutex; events are
// sent outside it. ParseStream keeps its own state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "clirunner/driver.h"

namespace velmar::clirunner::claude {

inline constexpr std::string_view kDriverName = "claude-code";

// The message being streamed, built from raw events.
struct ClaudeLiveState {
  bool message_started = false;  // "message.start" was sent for it
  bool saw_raw_event = false;    // a raw event was applied since the last reset
  std::map<int64_t, runtime::ContentBlock> blocks{};
  std::map<int64_t, std::string> input_bufs{};  // a tool call's input JSON pieces

  void Reset() { *this = ClaudeLiveState{}; }
  // The blocks in index order (those without a type left out); none when no
  // block remains.
  std::optional<runtime::Message> Message() const;
};

class Driver final : public clirunner::Driver {
 public:
  static std::shared_ptr<Driver> New();

  Command BuildCommand(const CommandOptions& opts) override;
  std::string Name() const override { return std::string(kDriverName); }
  // Fails with "claude returned no events" when the output holds neither a
  // session id nor a message.
  base::Result<StreamResult> ParseStream(std::string_view output) override;
  bool ValidateSessionID(std::string_view id) const override { return IsLowerHexUUID(id); }
  std::optional<DriverCapabilities> Capabilities() const override {
    return DriverCapabilities{"token_delta", "resume", "partial"};
  }
  bool StreamLine(const base::Context& ctx, std::string_view line, const runtime::Sink& sink) override;
  // claude's {"type":"system","subtype":"api_retry",...} lines.
  bool IsRetryNotice(std::string_view line) const override;

 private:
  Driver() = default;
  std::mutex mu_;
  ClaudeLiveState state_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::clirunner::claude
