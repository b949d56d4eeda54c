/*
 * Builds a layered record of one model request, either a native chat request or the standard input
 * given to a coding agent. Both builders normalise the configuration first, stop if tracing is
 * off, and then append segments in a fixed order of layers. One helper measures and cuts each
 * layer, so a segment's tokens, bytes, preview and raw text come from the same string.
 */
#include "runtime/message_trace.h"

#include "base/json.h"
#include "base/utf8.h"
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"

namespace velmar::runtime {

namespace {

// Bytes and tokens measure the full text; only the preview is cut to preview_chars. An empty role
// is passed for the native system prompt.
MessageTraceSegment TextTraceSegment(const MessageTraceConfig& config, std::string layer, std::string_view role,
                                     std::string_view type, std::string_view text) {
  MessageTraceSegment s;
  s.layer = std::move(layer);
  s.role = std::string(role);
  s.type = std::string(type);
  s.tokens = EstimateTraceTokens(text);
  s.bytes = static_cast<int64_t>(text.size());
  s.preview = PreviewTraceText(text, config.preview_chars);
  if (config.store_raw) s.raw = std::string(text);
  return s;
}

// A message with exactly one block takes that block's type; one with several blocks, or none, is
// labelled "message".
MessageTraceSegment MessageTraceSegmentOf(const MessageTraceConfig& config, std::string layer, const Message& m) {
  std::string_view type = m.content.size() == 1 ? std::string_view(m.content[0].type) : std::string_view("message");
  return TextTraceSegment(config, std::move(layer), m.role, type, MessageTextForTrace(m));
}

// Scans from the end, testing the unsigned index before decrementing it so that it stops at zero.
// The newest user message decides even when its text is empty, and in a tool loop that can be a
// tool result.
std::string LastUserText(const MessageList& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == kRoleUser) return MessageTextForTrace(messages[i]);
  }
  return {};
}

// Raw JSON fragments are spliced verbatim, so one that is not valid JSON
// would make the whole text invalid: such a text is left empty instead.
bool RawOk(const std::string& raw) { return raw.empty() || base::IsValidJson(raw); }

// Checks every schema before writing, so one bad schema empties the whole list instead of dropping
// a single tool.
std::string ToolsJson(const std::vector<ToolSpec>& tools) {
  for (const auto& t : tools) {
    if (!RawOk(t.input_schema)) return {};
  }
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& t : tools) WriteJson(w, t);
  w.EndArray();
  return w.Take();
}

std::string RawRequestJson(const std::string& model, const std::string& system, const MessageList& messages,
                           const std::vector<ToolSpec>& tools, int64_t max_tokens) {
  // Inputs are checked on blocks of every type, before anything is written. One bad fragment
  // leaves the raw request empty, while the trace itself is still built.
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (!RawOk(b.input)) return {};
    }
  }
  for (const auto& t : tools) {
    if (!RawOk(t.input_schema)) return {};
  }
  // The key order of the request as sent: model, system, messages, tools, max_tokens.
  base::JsonWriter w;
  w.BeginObject().Key("model").String(model);
  if (!system.empty()) w.Key("system").String(system);
  w.Key("messages").BeginArray();
  for (const auto& m : messages) WriteJson(w, m);
  w.EndArray();
  if (!tools.empty()) {
    w.Key("tools").BeginArray();
    for (const auto& t : tools) WriteJson(w, t);
    w.EndArray();
  }
  w.Key("max_tokens").Int(max_tokens);
  w.EndObject();
  return w.Take();
}

}  // namespace

// Counts bytes, not characters: 3 bytes give 0 + 1 = 1 token, 4 bytes give 1 + 1 = 2, and one
// three-byte Korean syllable weighs as much as three ASCII letters.
int64_t EstimateTraceTokens(std::string_view text) {
  return text.empty() ? 0 : static_cast<int64_t>(text.size() / 4) + 1;
}

std::string PreviewTraceText(std::string_view text, int64_t limit) {
  if (text.empty() || limit < 1) return {};
  // The limit counts characters but cut is a byte offset. For 900 three-byte characters and a
  // limit of 800, cut is 2400 and the note reports 2700 - 2400 = 300 bytes.
  size_t cut = base::RuneOffset(text, static_cast<size_t>(limit));
  if (cut >= text.size()) return std::string(text);
  std::string out = base::TruncateRunes(text, static_cast<size_t>(limit));
  out += "\n...[truncated " + std::to_string(text.size() - cut) + " bytes]";
  return out;
}

// Blocks are joined without a separator, and tool inputs go in as their raw JSON text. A block of
// any other type, such as an image, shows only its type name.
std::string MessageTextForTrace(const Message& message) {
  std::string out;
  for (const auto& b : message.content) {
    if (b.type == kBlockText) {
      out += b.text;
    } else if (b.type == kBlockToolUse) {
      out += "[tool_use:" + b.name + "] " + b.input;
    } else if (b.type == kBlockToolResult) {
      out += "[tool_result:" + b.tool_use_id + " error=" + (b.is_error ? "true" : "false") + "] " + b.content;
    } else {
      out += b.type;
    }
  }
  return out;
}

std::optional<MessageTraceSummary> BuildNativeMessageTrace(MessageTraceConfig config, const std::string& provider,
                                                           const std::string& model, const std::string& system,
                                                           const std::string& brain_context,
                                                           const MessageList& messages,
                                                           const std::vector<ToolSpec>& tools, int64_t max_tokens) {
  config = NormalizeMessageTraceConfig(config);
  if (!config.enabled) return std::nullopt;
  MessageTraceSummary trace;
  trace.kind = std::string(kNativeMessageTraceKind);
  trace.provider = provider;
  trace.model = model;
  trace.preview_chars = config.preview_chars;
  trace.raw_stored = config.store_raw;
  if (config.store_raw) trace.raw = RawRequestJson(model, system, messages, tools, max_tokens);

  // Room for the messages and the four other layers: system prompt, brain context, tools and
  // current input.
  trace.segments.reserve(messages.size() + 4);
  trace.segments.push_back(TextTraceSegment(config, "system_prompt", "", kBlockText, system));
  if (!brain_context.empty()) {
    trace.segments.push_back(TextTraceSegment(config, "brain_context", kRoleSystem, kBlockText, brain_context));
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    trace.segments.push_back(MessageTraceSegmentOf(config, "message[" + std::to_string(i) + "]", messages[i]));
  }
  // The tool JSON is rendered even when raw texts are off, because its size is measured. If it
  // comes back empty, the segment stays, with 0 bytes.
  if (!tools.empty()) {
    trace.segments.push_back(TextTraceSegment(config, "tools", kRoleSystem, "tool_schema", ToolsJson(tools)));
  }
  // Repeats a text already traced as one of the messages, so adding up all segments counts it
  // twice.
  if (std::string current = LastUserText(messages); !current.empty()) {
    trace.segments.push_back(TextTraceSegment(config, "current_input", kRoleUser, kBlockText, current));
  }
  return trace;
}

std::optional<MessageTraceSummary> BuildCLIMessageTrace(MessageTraceConfig config, const std::string& provider,
                                                        const std::string& stdin_text, const std::string& handoff,
                                                        const std::string& brain_context,
                                                        const std::string& current_input,
                                                        const std::string& rotation_reason) {
  config = NormalizeMessageTraceConfig(config);
  if (!config.enabled) return std::nullopt;
  MessageTraceSummary trace;
  trace.kind = std::string(kCLIMessageTraceKind);
  trace.provider = provider;
  trace.preview_chars = config.preview_chars;
  trace.raw_stored = config.store_raw;
  if (config.store_raw) trace.raw = stdin_text;
  if (!rotation_reason.empty()) {
    trace.segments.push_back(TextTraceSegment(config, "rotation_reason", kRoleSystem, "metadata", rotation_reason));
  }
  if (!handoff.empty()) trace.segments.push_back(TextTraceSegment(config, "handoff", kRoleSystem, kBlockText, handoff));
  if (!brain_context.empty()) {
    trace.segments.push_back(TextTraceSegment(config, "brain_context", kRoleSystem, kBlockText, brain_context));
  }
  // These two layers are added even when empty, so an enabled trace has at least two segments.
  trace.segments.push_back(TextTraceSegment(config, "current_input", kRoleUser, kBlockText, current_input));
  trace.segments.push_back(TextTraceSegment(config, "stdin", kRoleUser, kBlockText, stdin_text));
  return trace;
}

}  // namespace velmar::runtime
