// The Anthropic provider: one Chat call is one streamed Messages API request.
// While the reply streams, live events go into the request's sink (a push
// waits while the sink is full, or until the call ends); the assembled reply
// is returned once the service says the message is complete.
//
// Immutable after construction; calls may run from many threads at once and
// share only the HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "provider/http_client.h"
#include "runtime/provider.h"

namespace velmar::provider {

inline constexpr std::string_view kAnthropicDefaultEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicProvider : public runtime::Provider {
 public:
  // endpoint is the complete Messages URL ("" = the public service);
  // http_timeout bounds each whole call (0 = 120 seconds).
  AnthropicProvider(std::string api_key, std::string model, std::string endpoint,
                    std::chrono::milliseconds http_timeout = {});

  base::Result<runtime::ChatResponse> Chat(const base::Context& ctx, const runtime::ChatRequest& req) override;
  std::string Name() const override { return "anthropic"; }

 private:
  const std::string api_key_;
  const std::string model_;
  const std::string endpoint_;
  const HttpClient client_;
};

std::shared_ptr<AnthropicProvider> NewAnthropic(std::string api_key, std::string model, std::string endpoint,
                                                std::chrono::milliseconds http_timeout = {});

namespace detail {
// The request body, compact, keys in the API's order.
std::string AnthropicRequestBody(const runtime::ChatRequest& req, const std::string& default_model);
// Reads the event stream into out, pushing live events into sink (waits use
// ctx). Fails on a read error, bad data, a stream error event, invalid tool
// input or a stream that ends before "message_stop".
base::Error ReadAnthropicStream(const base::Context& ctx, ByteReader& body, const runtime::Sink& sink,
                                runtime::ChatResponse& out);
}  // namespace detail

}  // namespace velmar::provider
