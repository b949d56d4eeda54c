// The live stream of a turn: the events a provider and the engine push while
// a reply is being made, and the bounded queue they are pushed into.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/conversation.h"

namespace velmar::runtime {

inline constexpr std::string_view kStreamMessageStart = "message.start";
inline constexpr std::string_view kStreamTextDelta = "text.delta";
inline constexpr std::string_view kStreamThinkingDelta = "thinking.delta";
inline constexpr std::string_view kStreamToolUseStart = "tool_use.start";
inline constexpr std::string_view kStreamToolUseDelta = "tool_use.delta";
inline constexpr std::string_view kStreamToolUseEnd = "tool_use.end";
inline constexpr std::string_view kStreamToolResult = "tool_result";
inline constexpr std::string_view kStreamMessageEnd = "message.end";

struct StreamEvent {
  std::string type{};
  std::string text{};
  std::string id{};
  std::string name{};
  std::string input{};  // raw JSON
  bool is_error = false;
};

// The sending end of a bounded FIFO of stream events. A push waits while the
// queue is full (or until the pushing turn's context ends), so its creator
// drains it for the whole turn and closes it after the turn returned.
using StreamQueue = base::BoundedQueue<StreamEvent>;
using Sink = std::shared_ptr<StreamQueue>;
inline constexpr size_t kDefaultSinkCapacity = 256;
inline Sink NewSink(size_t capacity = kDefaultSinkCapacity) { return std::make_shared<StreamQueue>(capacity); }

// Pushes when a sink is present; waits for room or for ctx's end (then the
// event is dropped and the context's error returned).
base::Error StreamSend(const base::Context& ctx, const Sink& sink, StreamEvent event);
// Replays finished assistant messages as live events (for producers that
// cannot stream). Without a sink it does nothing.
base::Error StreamFromMessages(const base::Context& ctx, const Sink& sink, const std::vector<Message>& messages);

}  // namespace velmar::runtime
