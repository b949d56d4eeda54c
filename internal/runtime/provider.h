// The provider interface: one request to a language model and its reply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtime/conversation.h"
#include "runtime/stream.h"
#include "runtime/tool.h"

namespace velmar::runtime {

struct ChatRequest {
  std::string model{};
  std::string system{};
  MessageList messages{};
  std::vector<ToolSpec> tools{};
  int64_t max_tokens = 0;
  double temperature = 0;
  Sink stream_sink{};  // never serialised
  // Set by a caller that records what it sent (message traces). A wrapper
  // that rewrites the request on its way out (the egress guard masking
  // secrets) calls it with the request as it leaves and with the rewrite it
  // applies to one text (for texts the record holds apart, such as the
  // knowledge context inside System), and does not pass it on. Never
  // serialised; may be empty.
  std::function<void(const ChatRequest& sent, const std::function<std::string(std::string_view)>& rewrite)>
      on_rewritten{};
};

struct ChatResponse {
  std::string id{};
  std::string model{};
  std::vector<ContentBlock> content{};
  std::string stop_reason{};
  runtime::Usage usage{};
  std::string reasoning{};
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Pushes live events into req.stream_sink while streaming. An error means no
  // usable response.
  virtual base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) = 0;
  virtual std::string Name() const = 0;
  // Drops what the provider keeps from earlier calls only to make later ones
  // cheaper (an idle agent's memory); never changes what a call sends.
  virtual void ReleaseMemory() {}
};

}  // namespace velmar::runtime
