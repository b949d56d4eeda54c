// The OpenAI-compatible provider: one Chat call is one streamed Chat
// Completions request, for OpenAI and every server that speaks its API
// (local servers are called without a key). The conversation is converted to
// chat messages, live events go into the request's sink while the chunks
// arrive, and the assembled reply is returned.
//
// Immutable after construction; calls may run from many threads at once and
// share only the HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/http_client.h"
#include "runtime/provider.h"

namespace velmar::provider {

inline constexpr std::string_view kOpenAIDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kOrphanToolResultText = "(tool execution interrupted — no result recorded)";

class OpenAIProvider : public runtime::Provider {
 public:
  // endpoint is the base URL to which "/chat/completions" is appended ("" =
  // the public service); http_timeout bounds each whole call (0 = 120 s).
  OpenAIProvider(std::string api_key, std::string model, std::string endpoint,
                 std::chrono::milliseconds http_timeout = {});

  base::Result<runtime::ChatResponse> Chat(const base::Context& ctx, const runtime::ChatRequest& req) override;
  std::string Name() const override { return "openai"; }

 private:
  const std::string api_key_;
  const std::string model_;
  const std::string endpoint_;
  const HttpClient client_;
};

std::shared_ptr<OpenAIProvider> NewOpenAI(std::string api_key, std::string model, std::string endpoint,
                                          std::chrono::milliseconds http_timeout = {});

namespace detail {

struct OpenAIToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the tool input's JSON as text
};

// One chat message as it goes out.
struct OpenAIMessage {
  std::string role;
  std::string content;
  std::string reasoning_content;
  std::string tool_call_id;
  std::vector<OpenAIToolCall> tool_calls;
};

// Model families whose requests differ from the common form.
// o1, o1-mini, o3, o4-mini ...: "developer" instead of "system",
// max_completion_tokens instead of max_tokens, no temperature.
bool IsOSeriesModel(std::string_view model);
// o1-mini and o1-preview: neither instruction role, and no tools.
bool IsEarlyOSeriesModel(std::string_view model);
// DeepSeek's models, the ones that defined reasoning_content.
bool TakesReasoningContent(std::string_view model);

// The conversation as chat messages for model: the system text first, a
// user message's tool results before its text, unanswered calls patched.
std::vector<OpenAIMessage> BuildOpenAIMessages(const runtime::ChatRequest& req, std::string_view model);
// After each assistant message with calls, adds a "tool" message with the
// interruption text for every call the following tool messages do not answer.
std::vector<OpenAIMessage> SanitizeOrphanToolCalls(std::vector<OpenAIMessage> messages);
// "<base without trailing slashes>/chat/completions".
std::string OpenAIChatURL(std::string_view endpoint);
// The request body, compact, keys in the API's order.
std::string OpenAIRequestBody(const runtime::ChatRequest& req, const std::string& default_model);
// Reads the chunk stream into out (whose Model starts as the request's),
// pushing live events into sink (waits use ctx).
base::Error ReadOpenAIStream(const base::Context& ctx, ByteReader& body, const runtime::Sink& sink,
                             runtime::ChatResponse& out);

}  // namespace detail

}  // namespace velmar::provider
