/*
 * Builds, streams and serialises the runtime's conversation data. Messages made of content blocks
 * can be replayed to a sink as stream events, written as JSON through the WriteJson overloads, and
 * read back by the Parse functions. Writers leave out many empty or zero fields and readers leave
 * the default for a missing key, so the two sides agree on what absence means. Tool input travels
 * as raw JSON text throughout and is not turned into a tree. The With and FromContext pairs carry
 * turn settings in a context under file-local keys.
 */
#include "runtime/types.h"

#include "base/json.h"

namespace velmar::runtime {

using base::Error;
using base::JsonWriter;
using base::Result;

ContentBlock ContentBlock::TextBlock(std::string text) {
  ContentBlock b;
  b.type = std::string(kBlockText);
  b.text = std::move(text);
  return b;
}

// input is JSON text, not a plain string: WriteJson later copies it unquoted into the output, so
// it must be a complete JSON value or empty.
ContentBlock ContentBlock::ToolUse(std::string id, std::string name, std::string input) {
  ContentBlock b;
  b.type = std::string(kBlockToolUse);
  b.id = std::move(id);
  b.name = std::move(name);
  b.input = std::move(input);
  return b;
}

// The call being answered goes into tool_use_id and the text into content; id and text, which
// other kinds of block use, stay unset.
ContentBlock ContentBlock::ToolResult(std::string tool_use_id, std::string content, bool is_error) {
  ContentBlock b;
  b.type = std::string(kBlockToolResult);
  b.tool_use_id = std::move(tool_use_id);
  b.content = std::move(content);
  b.is_error = is_error;
  return b;
}

Message Message::UserText(std::string text) {
  Message m;
  m.role = std::string(kRoleUser);
  m.content.push_back(ContentBlock::TextBlock(std::move(text)));
  return m;
}

// Takes the vector by value so that each message can be moved into its own shared const object,
// without copying its text.
MessageList::MessageList(std::vector<Message> messages) {
  items_.reserve(messages.size());
  for (Message& m : messages) items_.push_back(std::make_shared<const Message>(std::move(m)));
}

// Elements of an initializer_list are const, so here the messages have to be copied.
MessageList::MessageList(std::initializer_list<Message> messages) {
  items_.reserve(messages.size());
  for (const Message& m : messages) items_.push_back(std::make_shared<const Message>(m));
}

// Copies every message, so changes to the result do not reach the shared ones in the list.
std::vector<Message> MessageList::ToVector() const {
  std::vector<Message> out;
  out.reserve(items_.size());
  for (const auto& m : items_) out.push_back(*m);
  return out;
}

// ---- Stream ---------------------------------------------------------------

Error StreamSend(const base::Context& ctx, const Sink& sink, StreamEvent event) {
  // Having no sink counts as success, so callers can send without checking whether anyone listens.
  if (!sink) return Error();
  return sink->Push(ctx, std::move(event));
}

// Replays finished messages as if they were arriving live. An assistant message with one text
// block and one tool call gives five events: message start, text delta, tool start, tool end,
// message end. The first failed send stops the replay and its error is returned, so a message may
// then be left without its end event.
Error StreamFromMessages(const base::Context& ctx, const Sink& sink, const std::vector<Message>& messages) {
  if (!sink) return Error();
  for (const Message& m : messages) {
    // User and other messages are not model output, so they produce no events.
    if (m.role != kRoleAssistant) continue;
    VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, StreamEvent{std::string(kStreamMessageStart)}));
    for (const ContentBlock& b : m.content) {
      // An empty text block sends nothing, and neither do tool results or other block types.
      if (b.type == kBlockText && !b.text.empty()) {
        StreamEvent e{std::string(kStreamTextDelta)};
        e.text = b.text;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(e)));
      } else if (b.type == kBlockToolUse) {
        // The start event names the call without its input; the whole input follows at once in the
        // end event, with the same id to pair them.
        StreamEvent start{std::string(kStreamToolUseStart)};
        start.id = b.id;
        start.name = b.name;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(start)));
        StreamEvent end{std::string(kStreamToolUseEnd)};
        end.id = b.id;
        end.name = b.name;
        end.input = b.input;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(end)));
      }
    }
    // Sent even when no block produced an event, so each start is matched by an end.
    VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, StreamEvent{std::string(kStreamMessageEnd)}));
  }
  return Error();
}

// ---- Breakdown ------------------------------------------------------------

void ContextBreakdown::Add(const ContextBreakdown& o) {
  // Counters are plain sums: request counts of 2 and 3 give 5. The merge changes only this object,
  // not o.
  request_count += o.request_count;
  system_prompt_tokens += o.system_prompt_tokens;
  brain_context_tokens += o.brain_context_tokens;
  history_tokens += o.history_tokens;
  tool_result_tokens += o.tool_result_tokens;
  current_input_tokens += o.current_input_tokens;
  request_total_tokens += o.request_total_tokens;
  provider_input_tokens += o.provider_input_tokens;
  provider_output_tokens += o.provider_output_tokens;
  stdin_bytes += o.stdin_bytes;
  handoff_bytes += o.handoff_bytes;
  brain_context_bytes += o.brain_context_bytes;
  // For single-valued text the later breakdown wins, but an empty value does not erase what is
  // known.
  if (!o.provider.empty()) provider = o.provider;
  if (!o.rotation_reason.empty()) rotation_reason = o.rotation_reason;
  // A section missing on this side starts at 0 through operator[], so {a: 10} plus {a: 5, b: 7}
  // gives {a: 15, b: 7}.
  for (const auto& [k, v] : o.brain_section_tokens) brain_section_tokens[k] += v;
  // Extra values are text and cannot be summed, so the incoming one replaces an equal key.
  for (const auto& [k, v] : o.extra) extra[k] = v;
  message_traces.insert(message_traces.end(), o.message_traces.begin(), o.message_traces.end());
}

// ---- Context values ----------------------------------------------------------

namespace {
// Writers and readers must use the same key object from this group; the type parameter fixes what
// each key holds.
const base::ContextKey<Sink> kSinkKey{"runtime.sink"};
const base::ContextKey<std::string> kSourceKey{"runtime.source"};
const base::ContextKey<std::string> kRunIDKey{"runtime.run_id"};
const base::ContextKey<std::string> kExpectedIssueKey{"runtime.expected_issue"};
const base::ContextKey<int64_t> kMCPDepthKey{"runtime.mcp_depth"};
const base::ContextKey<MessageTraceConfig> kTraceKey{"runtime.message_trace"};

// With empty text the given context is returned as it is, so a value already set there remains
// visible.
base::Context WithText(const base::Context& ctx, const base::ContextKey<std::string>& key, const std::string& v) {
  return v.empty() ? ctx : base::WithValue(ctx, key, v);
}
}  // namespace

base::Context WithSink(const base::Context& ctx, Sink sink) {
  // An empty sink is not stored, so it does not hide one already in ctx.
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
  // A depth of -3 is stored as 0, the same figure a reader gets when no depth was set.
  return base::WithValue(ctx, kMCPDepthKey, depth < 0 ? int64_t(0) : depth);
}
int64_t MCPDepthFromContext(const base::Context& ctx) { return ctx.ValueOr(kMCPDepthKey, int64_t(0)); }

MessageTraceConfig NormalizeMessageTraceConfig(MessageTraceConfig c) {
  // Returning a fresh object also resets store_raw and preview_chars, so disabled settings look
  // alike whatever they held.
  if (!c.enabled) return MessageTraceConfig{};
  // The default is filled in before the cap: 0 becomes the default, and a figure above the maximum
  // is lowered to it.
  if (c.preview_chars <= 0) c.preview_chars = kDefaultMessageTracePreviewChars;
  if (c.preview_chars > kMaxMessageTracePreviewChars) c.preview_chars = kMaxMessageTracePreviewChars;
  return c;
}
base::Context WithMessageTraceConfig(const base::Context& ctx, MessageTraceConfig config) {
  return base::WithValue(ctx, kTraceKey, config);
}
MessageTraceConfig MessageTraceConfigFromContext(const base::Context& ctx) {
  const MessageTraceConfig* c = ctx.Value(kTraceKey);
  // Normalising here rather than in WithMessageTraceConfig means the stored copy may be out of
  // range, but the one handed out is not.
  return c ? NormalizeMessageTraceConfig(*c) : MessageTraceConfig{};
}

// ---- JSON writers ---------------------------------------------------------------

namespace {
// An empty string and a missing key mean the same to the readers below, so leaving it out loses
// nothing on a round trip.
void OptString(JsonWriter& w, const char* key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// Suits only fields where 0 means unset; a count that must show its zero is written directly with
// Int.
void OptInt(JsonWriter& w, const char* key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
// The overload of WriteJson is chosen by element type, so a new kind of list needs one for its
// elements. An empty list comes out as [].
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
  w.BeginObject().Key("type").String(b.type);
  OptString(w, "text", b.text);
  OptString(w, "id", b.id);
  OptString(w, "name", b.name);
  // Raw inserts the text without quoting or escaping, so broken JSON in input would break the
  // whole document. An empty input has to be skipped, as a key with no value is not valid JSON.
  if (!b.input.empty()) w.Key("input").Raw(b.input);
  OptString(w, "tool_use_id", b.tool_use_id);
  OptString(w, "content", b.content);
  // Written only when true; ParseBlock leaves the default when the key is absent.
  if (b.is_error) w.Key("is_error").Bool(true);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Message& m) {
  w.BeginObject().Key("role").String(m.role).Key("content");
  // content is written even when there are no blocks, as [], unlike the optional fields after it.
  List(w, m.content);
  OptString(w, "reasoning", m.reasoning);
  OptString(w, "source", m.source);
  OptInt(w, "created_at", m.created_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Usage& u) {
  w.BeginObject().Key("input_tokens").Int(u.input_tokens).Key("output_tokens").Int(u.output_tokens).EndObject();
}

void WriteJson(JsonWriter& w, const ToolSpec& t) {
  w.BeginObject().Key("name").String(t.name).Key("description").String(t.description);
  // The schema is inserted unquoted and without an emptiness check, so input_schema must hold a
  // complete JSON value such as {}.
  w.Key("input_schema").Raw(t.input_schema);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StreamEvent& e) {
  w.BeginObject().Key("type").String(e.type);
  OptString(w, "text", e.text);
  OptString(w, "id", e.id);
  OptString(w, "name", e.name);
  // The input follows the same rule as in a content block: raw JSON when present, no key when
  // empty.
  if (!e.input.empty()) w.Key("input").Raw(e.input);
  if (e.is_error) w.Key("is_error").Bool(true);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatResponse& r) {
  w.BeginObject().Key("id").String(r.id).Key("model").String(r.model).Key("content");
  List(w, r.content);
  OptString(w, "stop_reason", r.stop_reason);
  // usage is always present, zeros included, so a reader of the output need not test for it.
  w.Key("usage");
  WriteJson(w, r.usage);
  OptString(w, "reasoning", r.reasoning);
  w.EndObject();
}

// Here input is written as a JSON string, not raw: {"a":1} comes out as "{\"a\":1}". It therefore
// need not be valid JSON. is_error is written even when false.
void WriteJson(JsonWriter& w, const ToolCallRecord& t) {
  w.BeginObject().Key("name").String(t.tool_name).Key("input").String(t.input).Key("output").String(t.output);
  w.Key("is_error").Bool(t.is_error).EndObject();
}

void WriteJson(JsonWriter& w, const MessageTraceSegment& s) {
  w.BeginObject().Key("layer").String(s.layer);
  OptString(w, "role", s.role);
  OptString(w, "type", s.type);
  // Both counts are written even at 0, unlike the optional text around them.
  w.Key("tokens").Int(s.tokens).Key("bytes").Int(s.bytes);
  OptString(w, "preview", s.preview);
  OptString(w, "raw", s.raw);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MessageTraceSummary& s) {
  w.BeginObject().Key("kind").String(s.kind);
  OptString(w, "provider", s.provider);
  OptString(w, "model", s.model);
  OptInt(w, "preview_chars", s.preview_chars);
  // Tells that raw text was kept, independently of whether the raw field below is empty.
  if (s.raw_stored) w.Key("raw_stored").Bool(true);
  OptString(w, "raw", s.raw);
  if (!s.segments.empty()) {
    w.Key("segments");
    List(w, s.segments);
  }
  w.EndObject();
}

// Every field is optional, so a breakdown with nothing set is written as {}.
void WriteJson(JsonWriter& w, const ContextBreakdown& c) {
  w.BeginObject();
  OptString(w, "provider", c.provider);
  OptInt(w, "request_count", c.request_count);
  OptInt(w, "system_prompt_tokens", c.system_prompt_tokens);
  OptInt(w, "brain_context_tokens", c.brain_context_tokens);
  OptInt(w, "history_tokens", c.history_tokens);
  OptInt(w, "tool_result_tokens", c.tool_result_tokens);
  OptInt(w, "current_input_tokens", c.current_input_tokens);
  OptInt(w, "request_total_tokens", c.request_total_tokens);
  OptInt(w, "provider_input_tokens", c.provider_input_tokens);
  OptInt(w, "provider_output_tokens", c.provider_output_tokens);
  OptInt(w, "stdin_bytes", c.stdin_bytes);
  OptInt(w, "handoff_bytes", c.handoff_bytes);
  OptInt(w, "brain_context_bytes", c.brain_context_bytes);
  if (!c.brain_section_tokens.empty()) {
    w.Key("brain_section_tokens").BeginObject();
    // The section names become the keys, and zero counts are kept here, unlike in the fields
    // written by OptInt.
    for (const auto& [k, v] : c.brain_section_tokens) w.Key(k).Int(v);
    w.EndObject();
  }
  OptString(w, "rotation_reason", c.rotation_reason);
  if (!c.extra.empty()) {
    w.Key("extra").BeginObject();
    for (const auto& [k, v] : c.extra) w.Key(k).String(v);
    w.EndObject();
  }
  if (!c.message_traces.empty()) {
    w.Key("message_traces");
    List(w, c.message_traces);
  }
  w.EndObject();
}

// The top-level keys are capitalised while the nested objects use lower case; whoever reads the
// output depends on this exact spelling. All of the keys are written, so a turn without tool calls
// still has "ToolCalls":null.
void WriteJson(JsonWriter& w, const TurnSummary& t) {
  w.BeginObject().Key("AssistantMessages");
  NullableList(w, t.assistant_messages);
  w.Key("AllMessages");
  NullableList(w, t.all_messages);
  w.Key("ToolCalls");
  NullableList(w, t.tool_calls);
  w.Key("Iterations").Int(t.iterations).Key("StopReason").String(t.stop_reason).Key("Usage");
  WriteJson(w, t.usage);
  w.Key("ContextBreakdown");
  WriteJson(w, t.context_breakdown);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatRequest& r) {
  w.BeginObject().Key("model").String(r.model);
  OptString(w, "system", r.system);
  w.Key("messages");
  List(w, r.messages);
  // With no tools the key is left out altogether rather than sent as an empty array.
  if (!r.tools.empty()) {
    w.Key("tools");
    List(w, r.tools);
  }
  w.Key("max_tokens").Int(r.max_tokens);
  // A temperature of exactly 0 is treated as unset and left out, while max_tokens is written even
  // at 0.
  if (r.temperature != 0) w.Key("temperature").Double(r.temperature);
  w.EndObject();
}

// ---- JSON readers ----------------------------------------------------------------

namespace {

// null reads as the empty string, so callers cannot tell it from "". what is only used to name the
// field in the error.
Result<std::string> ReadString(std::string_view raw, const char* what) {
  if (raw == "null") return std::string();
  auto j = base::ParseJson(raw);
  if (!j.ok() || !j->is_string()) return Error::New(std::string("json: ") + what + " must be a string");
  return j->get<std::string>();
}

Result<int64_t> ReadInt(std::string_view raw, const char* what) {
  if (raw == "null") return int64_t(0);
  auto j = base::ParseJson(raw);
  // A fraction such as 1.5 is an error, not rounded, and so is a number in quotes.
  if (!j.ok() || !j->is_number_integer()) return Error::New(std::string("json: ") + what + " must be an integer");
  return j->get<int64_t>();
}

// Compares the raw text without parsing it, so only the bare words match; 1 and "true" in quotes
// are errors.
Result<bool> ReadBool(std::string_view raw, const char* what) {
  if (raw == "null") return false;
  if (raw == "true") return true;
  if (raw == "false") return false;
  return Error::New(std::string("json: ") + what + " must be a boolean");
}

// Reads one block without checking that its type is known or that the fields fit the type. Unknown
// keys are ignored and missing ones keep their defaults.
Result<ContentBlock> ParseBlock(std::string_view text) {
  auto members = base::RawObjectMembers(text);
  if (!members.ok()) return Error::New("json: content block must be an object");
  ContentBlock b;
  for (const auto& m : *members) {
    // The first field of the wrong kind ends the parse with its error. input is kept as JSON text
    // with the spacing removed, so { "a" : 1 } becomes {"a":1}; a null input becomes empty, which
    // WriteJson then leaves out.
    if (m.key == "type") b.type = VELMAR_TRY(ReadString(m.value, "type"));
    else if (m.key == "text") b.text = VELMAR_TRY(ReadString(m.value, "text"));
    else if (m.key == "id") b.id = VELMAR_TRY(ReadString(m.value, "id"));
    else if (m.key == "name") b.name = VELMAR_TRY(ReadString(m.value, "name"));
    else if (m.key == "input") b.input = m.value == "null" ? std::string() : VELMAR_TRY(base::CompactJson(m.value));
    else if (m.key == "tool_use_id") b.tool_use_id = VELMAR_TRY(ReadString(m.value, "tool_use_id"));
    else if (m.key == "content") b.content = VELMAR_TRY(ReadString(m.value, "content"));
    else if (m.key == "is_error") b.is_error = VELMAR_TRY(ReadBool(m.value, "is_error"));
  }
  return b;
}

Result<std::vector<ContentBlock>> ParseBlocks(std::string_view raw) {
  std::vector<ContentBlock> out;
  // null is taken as no blocks, but a plain string as content is refused below.
  if (raw == "null") return out;
  auto elems = base::RawArrayElements(raw);
  if (!elems.ok()) return Error::New("json: content must be an array");
  // One bad block fails the whole list; no partial result is returned.
  for (std::string_view e : *elems) out.push_back(VELMAR_TRY(ParseBlock(e)));
  return out;
}

}  // namespace

// Reads what WriteJson writes for a message. The role is not checked, so a missing or unfamiliar
// one is accepted and left to the caller.
Result<Message> ParseMessage(std::string_view text) {
  auto members = base::RawObjectMembers(text);
  if (!members.ok()) return Error::New("json: message must be an object");
  Message msg;
  for (const auto& m : *members) {
    if (m.key == "role") msg.role = VELMAR_TRY(ReadString(m.value, "role"));
    else if (m.key == "content") msg.content = VELMAR_TRY(ParseBlocks(m.value));
    else if (m.key == "reasoning") msg.reasoning = VELMAR_TRY(ReadString(m.value, "reasoning"));
    else if (m.key == "source") msg.source = VELMAR_TRY(ReadString(m.value, "source"));
    else if (m.key == "created_at") msg.created_at = VELMAR_TRY(ReadInt(m.value, "created_at"));
  }
  return msg;
}

// Gives callers outside this namespace block access to the file-local parser.
Result<ContentBlock> ParseContentBlock(std::string_view text) { return ParseBlock(text); }

Result<ChatResponse> ParseChatResponse(std::string_view text) {
  auto members = base::RawObjectMembers(text);
  if (!members.ok()) return Error::New("json: response must be an object");
  ChatResponse r;
  for (const auto& m : *members) {
    if (m.key == "id") r.id = VELMAR_TRY(ReadString(m.value, "id"));
    else if (m.key == "model") r.model = VELMAR_TRY(ReadString(m.value, "model"));
    else if (m.key == "content") r.content = VELMAR_TRY(ParseBlocks(m.value));
    else if (m.key == "stop_reason") r.stop_reason = VELMAR_TRY(ReadString(m.value, "stop_reason"));
    else if (m.key == "reasoning") r.reasoning = VELMAR_TRY(ReadString(m.value, "reasoning"));
    else if (m.key == "usage" && m.value != "null") {
      // Reached only for a usage that is not null; a null or missing one leaves the counts at
      // their defaults. Other members of usage are ignored.
      auto u = base::RawObjectMembers(m.value);
      if (!u.ok()) return Error::New("json: usage must be an object");
      for (const auto& f : *u) {
        if (f.key == "input_tokens") r.usage.input_tokens = VELMAR_TRY(ReadInt(f.value, "input_tokens"));
        else if (f.key == "output_tokens") r.usage.output_tokens = VELMAR_TRY(ReadInt(f.value, "output_tokens"));
      }
    }
  }
  return r;
}

}  // namespace velmar::runtime
