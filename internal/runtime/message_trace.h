// Message traces: what one model request contained, layer by layer (system
// prompt, knowledge context, each message, tool schemas, current input; or
// the pieces of a coding agent's standard input), each measured in bytes and
// estimated tokens and shown as a bounded preview. Full texts are kept only
// when the configuration asks for them. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tool.h"
#include "runtime/turn.h"

namespace velmar::runtime {

inline constexpr std::string_view kNativeMessageTraceKind = "native_chat_request";
inline constexpr std::string_view kCLIMessageTraceKind = "cli_stdin_request";

// None when tracing is disabled.
std::optional<MessageTraceSummary> BuildNativeMessageTrace(MessageTraceConfig config, const std::string& provider,
                                                           const std::string& model, const std::string& system,
                                                           const std::string& brain_context,
                                                           const MessageList& messages,
                                                           const std::vector<ToolSpec>& tools, int64_t max_tokens);
std::optional<MessageTraceSummary> BuildCLIMessageTrace(MessageTraceConfig config, const std::string& provider,
                                                        const std::string& stdin_text, const std::string& handoff,
                                                        const std::string& brain_context,
                                                        const std::string& current_input,
                                                        const std::string& rotation_reason);

// The renderings of a message's blocks run together.
std::string MessageTextForTrace(const Message& message);
// The first limit characters, and a note of how many bytes were left out.
std::string PreviewTraceText(std::string_view text, int64_t limit);
// 0 for an empty text, else bytes / 4 + 1.
int64_t EstimateTraceTokens(std::string_view text);

}  // namespace velmar::runtime
