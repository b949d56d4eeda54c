#include "runtime/types.h"

#include "base/json.h"

namespace velmar::runtime {

using base::Error;
using base::JsonWriter;
using base::Result;

ContentBlock ContentBlock::TextBlock(std::string text) {
  ContentBlock b;
  b.Type = std::string(kBlockText);
  b.Text = std::move(text);
  return b;
}

ContentBlock ContentBlock::ToolUse(std::string id, std::string name, std::string input) {
  ContentBlock b;
  b.Type = std::string(kBlockToolUse);
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.Input = std::move(input);
  return b;
}

ContentBlock ContentBlock::ToolResult(std::string tool_use_id, std::string content, bool is_error) {
  ContentBlock b;
  b.Type = std::string(kBlockToolResult);
  b.ToolUseID = std::move(tool_use_id);
  b.Content = std::move(content);
  b.IsError = is_error;
  return b;
}

Message Message::UserText(std::string text) {
  Message m;
  m.Role = std::string(kRoleUser);
  m.Content.push_back(ContentBlock::TextBlock(std::move(text)));
  return m;
}

MessageList::MessageList(std::vector<Message> messages) {
  items_.reserve(messages.size());
  for (Message& m : messages) items_.push_back(std::make_shared<const Message>(std::move(m)));
}

MessageList::MessageList(std::initializer_list<Message> messages) {
  items_.reserve(messages.size());
  for (const Message& m : messages) items_.push_back(std::make_shared<const Message>(m));
}

std::vector<Message> MessageList::ToVector() const {
  std::vector<Message> out;
  out.reserve(items_.size());
  for (const auto& m : items_) out.push_back(*m);
  return out;
}

// ---- Stream ---------------------------------------------------------------

Error StreamSend(const base::Context& ctx, const Sink& sink, StreamEvent event) {
  if (!sink) return Error();
  return sink->Push(ctx, std::move(event));
}

Error StreamFromMessages(const base::Context& ctx, const Sink& sink, const std::vector<Message>& messages) {
  if (!sink) return Error();
  for (const Message& m : messages) {
    if (m.Role != kRoleAssistant) continue;
    VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, StreamEvent{std::string(kStreamMessageStart)}));
    for (const ContentBlock& b : m.Content) {
      if (b.Type == kBlockText && !b.Text.empty()) {
        StreamEvent e{std::string(kStreamTextDelta)};
        e.Text = b.Text;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(e)));
      } else if (b.Type == kBlockToolUse) {
        StreamEvent start{std::string(kStreamToolUseStart)};
        start.ID = b.ID;
        start.Name = b.Name;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(start)));
        StreamEvent end{std::string(kStreamToolUseEnd)};
        end.ID = b.ID;
        end.Name = b.Name;
        end.Input = b.Input;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(end)));
      }
    }
    VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, StreamEvent{std::string(kStreamMessageEnd)}));
  }
  return Error();
}

// ---- Breakdown ------------------------------------------------------------

void ContextBreakdown::Add(const ContextBreakdown& o) {
  RequestCount += o.RequestCount;
  SystemPromptTokens += o.SystemPromptTokens;
  BrainContextTokens += o.BrainContextTokens;
  HistoryTokens += o.HistoryTokens;
  ToolResultTokens += o.ToolResultTokens;
  CurrentInputTokens += o.CurrentInputTokens;
  RequestTotalTokens += o.RequestTotalTokens;
  ProviderInputTokens += o.ProviderInputTokens;
  ProviderOutputTokens += o.ProviderOutputTokens;
  StdinBytes += o.StdinBytes;
  HandoffBytes += o.HandoffBytes;
  BrainContextBytes += o.BrainContextBytes;
  if (!o.Provider.empty()) Provider = o.Provider;
  if (!o.RotationReason.empty()) RotationReason = o.RotationReason;
  for (const auto& [k, v] : o.BrainSectionTokens) BrainSectionTokens[k] += v;
  for (const auto& [k, v] : o.Extra) Extra[k] = v;
  MessageTraces.insert(MessageTraces.end(), o.MessageTraces.begin(), o.MessageTraces.end());
}

// ---- Context values ----------------------------------------------------------

namespace {
const base::ContextKey<Sink> kSinkKey{"runtime.sink"};
const base::ContextKey<std::string> kSourceKey{"runtime.source"};
const base::ContextKey<std::string> kRunIDKey{"runtime.run_id"};
const base::ContextKey<std::string> kExpectedIssueKey{"runtime.expected_issue"};
const base::ContextKey<int64_t> kMCPDepthKey{"runtime.mcp_depth"};
const base::ContextKey<MessageTraceConfig> kTraceKey{"runtime.message_trace"};

base::Context WithText(const base::Context& ctx, const base::ContextKey<std::string>& key, const std::string& v) {
  return v.empty() ? ctx : base::WithValue(ctx, key, v);
}
}  // namespace

base::Context WithSink(const base::Context& ctx, Sink sink) {
  return sink ? base::WithValue(ctx, kSinkKey, std::move(sink)) : ctx;
}
Sink SinkFromContext(const base::Context& ctx) { return ctx.ValueOr(kSinkKey, Sink()); }
base::Context WithSource(const base::Context& ctx, const std::string& s) { return WithText(ctx, kSourceKey, s); }
std::string SourceFromContext(const base::Context& ctx) { return ctx.ValueOr(kSourceKey, std::string()); }
base::Context WithRunID(const base::Context& ctx, const std::string& s) { return WithText(ctx, kRunIDKey, s); }
std::string RunIDFromContext(const base::Context& ctx) { return ctx.ValueOr(kRunIDKey, std::string()); }
base::Context WithExpectedIssue(const base::Context& ctx, const std::string& s) {
  return WithText(ctx, kExpectedIssueKey, s);
}
std::string ExpectedIssueFromContext(const base::Context& ctx) {
  return ctx.ValueOr(kExpectedIssueKey, std::string());
}
base::Context WithMCPDepth(const base::Context& ctx, int64_t depth) {
  return base::WithValue(ctx, kMCPDepthKey, depth < 0 ? int64_t(0) : depth);
}
int64_t MCPDepthFromContext(const base::Context& ctx) { return ctx.ValueOr(kMCPDepthKey, int64_t(0)); }

MessageTraceConfig NormalizeMessageTraceConfig(MessageTraceConfig c) {
  if (!c.Enabled) return MessageTraceConfig{};
  if (c.PreviewChars <= 0) c.PreviewChars = kDefaultMessageTracePreviewChars;
  if (c.PreviewChars > kMaxMessageTracePreviewChars) c.PreviewChars = kMaxMessageTracePreviewChars;
  return c;
}
base::Context WithMessageTraceConfig(const base::Context& ctx, MessageTraceConfig config) {
  return base::WithValue(ctx, kTraceKey, config);
}
MessageTraceConfig MessageTraceConfigFromContext(const base::Context& ctx) {
  const MessageTraceConfig* c = ctx.Value(kTraceKey);
  return c ? NormalizeMessageTraceConfig(*c) : MessageTraceConfig{};
}

// ---- JSON writers ---------------------------------------------------------------

namespace {
void OptString(JsonWriter& w, const char* key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
void OptInt(JsonWriter& w, const char* key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
template <typename Items>
void List(JsonWriter& w, const Items& items) {
  w.BeginArray();
  for (const auto& item : items) WriteJson(w, item);
  w.EndArray();
}
// Lists of the turn summary are written as null when empty, as a nil list is.
template <typename T>
void NullableList(JsonWriter& w, const std::vector<T>& items) {
  if (items.empty()) {
    w.Null();
  } else {
    List(w, items);
  }
}
}  // namespace

void WriteJson(JsonWriter& w, const ContentBlock& b) {
  w.BeginObject().Key("type").String(b.Type);
  OptString(w, "text", b.Text);
  OptString(w, "id", b.ID);
  OptString(w, "name", b.Name);
  if (!b.Input.empty()) w.Key("input").Raw(b.Input);
  OptString(w, "tool_use_id", b.ToolUseID);
  OptString(w, "content", b.Content);
  if (b.IsError) w.Key("is_error").Bool(true);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Message& m) {
  w.BeginObject().Key("role").String(m.Role).Key("content");
  List(w, m.Content);
  OptString(w, "reasoning", m.Reasoning);
  OptString(w, "source", m.Source);
  OptInt(w, "created_at", m.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Usage& u) {
  w.BeginObject().Key("input_tokens").Int(u.InputTokens).Key("output_tokens").Int(u.OutputTokens).EndObject();
}

void WriteJson(JsonWriter& w, const ToolSpec& t) {
  w.BeginObject().Key("name").String(t.Name).Key("description").String(t.Description);
  w.Key("input_schema").Raw(t.InputSchema);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StreamEvent& e) {
  w.BeginObject().Key("type").String(e.Type);
  OptString(w, "text", e.Text);
  OptString(w, "id", e.ID);
  OptString(w, "name", e.Name);
  if (!e.Input.empty()) w.Key("input").Raw(e.Input);
  if (e.IsError) w.Key("is_error").Bool(true);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatResponse& r) {
  w.BeginObject().Key("id").String(r.ID).Key("model").String(r.Model).Key("content");
  List(w, r.Content);
  OptString(w, "stop_reason", r.StopReason);
  w.Key("usage");
  WriteJson(w, r.Usage);
  OptString(w, "reasoning", r.Reasoning);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ToolCallRecord& t) {
  w.BeginObject().Key("name").String(t.ToolName).Key("input").String(t.Input).Key("output").String(t.Output);
  w.Key("is_error").Bool(t.IsError).EndObject();
}

void WriteJson(JsonWriter& w, const MessageTraceSegment& s) {
  w.BeginObject().Key("layer").String(s.Layer);
  OptString(w, "role", s.Role);
  OptString(w, "type", s.Type);
  w.Key("tokens").Int(s.Tokens).Key("bytes").Int(s.Bytes);
  OptString(w, "preview", s.Preview);
  OptString(w, "raw", s.Raw);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MessageTraceSummary& s) {
  w.BeginObject().Key("kind").String(s.Kind);
  OptString(w, "provider", s.Provider);
  OptString(w, "model", s.Model);
  OptInt(w, "preview_chars", s.PreviewChars);
  if (s.RawStored) w.Key("raw_stored").Bool(true);
  OptString(w, "raw", s.Raw);
  if (!s.Segments.empty()) {
    w.Key("segments");
    List(w, s.Segments);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ContextBreakdown& c) {
  w.BeginObject();
  OptString(w, "provider", c.Provider);
  OptInt(w, "request_count", c.RequestCount);
  OptInt(w, "system_prompt_tokens", c.SystemPromptTokens);
  OptInt(w, "brain_context_tokens", c.BrainContextTokens);
  OptInt(w, "history_tokens", c.HistoryTokens);
  OptInt(w, "tool_result_tokens", c.ToolResultTokens);
  OptInt(w, "current_input_tokens", c.CurrentInputTokens);
  OptInt(w, "request_total_tokens", c.RequestTotalTokens);
  OptInt(w, "provider_input_tokens", c.ProviderInputTokens);
  OptInt(w, "provider_output_tokens", c.ProviderOutputTokens);
  OptInt(w, "stdin_bytes", c.StdinBytes);
  OptInt(w, "handoff_bytes", c.HandoffBytes);
  OptInt(w, "brain_context_bytes", c.BrainContextBytes);
  if (!c.BrainSectionTokens.empty()) {
    w.Key("brain_section_tokens").BeginObject();
    for (const auto& [k, v] : c.BrainSectionTokens) w.Key(k).Int(v);
    w.EndObject();
  }
  OptString(w, "rotation_reason", c.RotationReason);
  if (!c.Extra.empty()) {
    w.Key("extra").BeginObject();
    for (const auto& [k, v] : c.Extra) w.Key(k).String(v);
    w.EndObject();
  }
  if (!c.MessageTraces.empty()) {
    w.Key("message_traces");
    List(w, c.MessageTraces);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TurnSummary& t) {
  w.BeginObject().Key("AssistantMessages");
  NullableList(w, t.AssistantMessages);
  w.Key("AllMessages");
  NullableList(w, t.AllMessages);
  w.Key("ToolCalls");
  NullableList(w, t.ToolCalls);
  w.Key("Iterations").Int(t.Iterations).Key("StopReason").String(t.StopReason).Key("Usage");
  WriteJson(w, t.Usage);
  w.Key("ContextBreakdown");
  WriteJson(w, t.ContextBreakdown);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatRequest& r) {
  w.BeginObject().Key("model").String(r.Model);
  OptString(w, "system", r.System);
  w.Key("messages");
  List(w, r.Messages);
  if (!r.Tools.empty()) {
    w.Key("tools");
    List(w, r.Tools);
  }
  w.Key("max_tokens").Int(r.MaxTokens);
  if (r.Temperature != 0) w.Key("temperature").Double(r.Temperature);
  w.EndObject();
}

// ---- JSON readers ----------------------------------------------------------------

namespace {

Result<std::string> ReadString(std::string_view raw, const char* what) {
  if (raw == "null") return std::string();
  auto j = base::ParseJson(raw);
  if (!j.ok() || !j->is_string()) return Error::New(std::string("json: ") + what + " must be a string");
  return j->get<std::string>();
}

Result<int64_t> ReadInt(std::string_view raw, const char* what) {
  if (raw == "null") return int64_t(0);
  auto j = base::ParseJson(raw);
  if (!j.ok() || !j->is_number_integer()) return Error::New(std::string("json: ") + what + " must be an integer");
  return j->get<int64_t>();
}

Result<bool> ReadBool(std::string_view raw, const char* what) {
  if (raw == "null") return false;
  if (raw == "true") return true;
  if (raw == "false") return false;
  return Error::New(std::string("json: ") + what + " must be a boolean");
}

Result<ContentBlock> ParseBlock(std::string_view text) {
  auto members = base::RawObjectMembers(text);
  if (!members.ok()) return Error::New("json: content block must be an object");
  ContentBlock b;
  for (const auto& m : *members) {
    if (m.key == "type") b.Type = VELMAR_TRY(ReadString(m.value, "type"));
    else if (m.key == "text") b.Text = VELMAR_TRY(ReadString(m.value, "text"));
    else if (m.key == "id") b.ID = VELMAR_TRY(ReadString(m.value, "id"));
    else if (m.key == "name") b.Name = VELMAR_TRY(ReadString(m.value, "name"));
    else if (m.key == "input") b.Input = m.value == "null" ? std::string() : VELMAR_TRY(base::CompactJson(m.value));
    else if (m.key == "tool_use_id") b.ToolUseID = VELMAR_TRY(ReadString(m.value, "tool_use_id"));
    else if (m.key == "content") b.Content = VELMAR_TRY(ReadString(m.value, "content"));
    else if (m.key == "is_error") b.IsError = VELMAR_TRY(ReadBool(m.value, "is_error"));
  }
  return b;
}

Result<std::vector<ContentBlock>> ParseBlocks(std::string_view raw) {
  std::vector<ContentBlock> out;
  if (raw == "null") return out;
  auto elems = base::RawArrayElements(raw);
  if (!elems.ok()) return Error::New("json: content must be an array");
  for (std::string_view e : *elems) out.push_back(VELMAR_TRY(ParseBlock(e)));
  return out;
}

}  // namespace

Result<Message> ParseMessage(std::string_view text) {
  auto members = base::RawObjectMembers(text);
  if (!members.ok()) return Error::New("json: message must be an object");
  Message msg;
  for (const auto& m : *members) {
    if (m.key == "role") msg.Role = VELMAR_TRY(ReadString(m.value, "role"));
    else if (m.key == "content") msg.Content = VELMAR_TRY(ParseBlocks(m.value));
    else if (m.key == "reasoning") msg.Reasoning = VELMAR_TRY(ReadString(m.value, "reasoning"));
    else if (m.key == "source") msg.Source = VELMAR_TRY(ReadString(m.value, "source"));
    else if (m.key == "created_at") msg.CreatedAt = VELMAR_TRY(ReadInt(m.value, "created_at"));
  }
  return msg;
}

Result<ContentBlock> ParseContentBlock(std::string_view text) { return ParseBlock(text); }

Result<ChatResponse> ParseChatResponse(std::string_view text) {
  auto members = base::RawObjectMembers(text);
  if (!members.ok()) return Error::New("json: response must be an object");
  ChatResponse r;
  for (const auto& m : *members) {
    if (m.key == "id") r.ID = VELMAR_TRY(ReadString(m.value, "id"));
    else if (m.key == "model") r.Model = VELMAR_TRY(ReadString(m.value, "model"));
    else if (m.key == "content") r.Content = VELMAR_TRY(ParseBlocks(m.value));
    else if (m.key == "stop_reason") r.StopReason = VELMAR_TRY(ReadString(m.value, "stop_reason"));
    else if (m.key == "reasoning") r.Reasoning = VELMAR_TRY(ReadString(m.value, "reasoning"));
    else if (m.key == "usage" && m.value != "null") {
      auto u = base::RawObjectMembers(m.value);
      if (!u.ok()) return Error::New("json: usage must be an object");
      for (const auto& f : *u) {
        if (f.key == "input_tokens") r.Usage.InputTokens = VELMAR_TRY(ReadInt(f.value, "input_tokens"));
        else if (f.key == "output_tokens") r.Usage.OutputTokens = VELMAR_TRY(ReadInt(f.value, "output_tokens"));
      }
    }
  }
  return r;
}

}  // namespace velmar::runtime
