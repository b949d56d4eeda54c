/*
 * Converts the runtime's messages, requests, responses and turn summaries to JSON text, and reads
 * messages, content blocks and responses back. The writers call one another from the outside in,
 * with lists choosing the writer by element type. Optional members are left out when empty, zero
 * or false, and the readers leave a missing member at its default, so both sides agree on what
 * absence means. Tool inputs and schemas are already JSON and pass through as raw text. A reader
 * goes over the members once, skips keys it does not know and gives up at the first bad value.
 */
#include "runtime/json_forms.h"

#include "base/json.h"

namespace velmar::runtime {

using base::Error;
using base::JsonWriter;
using base::Result;

namespace {
// An empty string and a missing member are the same to the readers below, so nothing is lost by
// leaving it out.
void OptString(JsonWriter& w, const char* key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// Suits only counts where 0 means "none"; a member whose 0 must be visible is written with Int
// directly, as in Usage.
void OptInt(JsonWriter& w, const char* key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
// Works for any element type that has a WriteJson overload, which is found when the template is
// used; that is why it can stand above them. An empty list gives [].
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

// One struct serves all kinds of block, so only the filled fields appear. A text block becomes
// {"type":"text","text":"hi"}, and with empty text just {"type":"text"}.
void WriteJson(JsonWriter& w, const ContentBlock& b) {
  w.BeginObject().Key("type").String(b.type);
  OptString(w, "text", b.text);
  OptString(w, "id", b.id);
  OptString(w, "name", b.name);
  // The input is JSON text already. Written with String it would become a quoted string instead of
  // an object, so it must hold one valid JSON value.
  if (!b.input.empty()) w.Key("input").Raw(b.input);
  OptString(w, "tool_use_id", b.tool_use_id);
  OptString(w, "content", b.content);
  if (b.is_error) w.Key("is_error").Bool(true);
  w.EndObject();
}

// Role and content are written even when empty, content then as []. The other three members appear
// only when set.
void WriteJson(JsonWriter& w, const Message& m) {
  w.BeginObject().Key("role").String(m.role).Key("content");
  List(w, m.content);
  OptString(w, "reasoning", m.reasoning);
  OptString(w, "source", m.source);
  OptInt(w, "created_at", m.created_at);
  w.EndObject();
}

// Both counts are written even at 0, unlike the optional numbers elsewhere.
void WriteJson(JsonWriter& w, const Usage& u) {
  w.BeginObject().Key("input_tokens").Int(u.input_tokens).Key("output_tokens").Int(u.output_tokens).EndObject();
}

void WriteJson(JsonWriter& w, const ToolSpec& t) {
  w.BeginObject().Key("name").String(t.name).Key("description").String(t.description);
  // Passed through unchanged, so the tool's spec must supply valid JSON here.
  w.Key("input_schema").Raw(t.input_schema);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StreamEvent& e) {
  w.BeginObject().Key("type").String(e.type);
  OptString(w, "text", e.text);
  OptString(w, "id", e.id);
  OptString(w, "name", e.name);
  if (!e.input.empty()) w.Key("input").Raw(e.input);
  if (e.is_error) w.Key("is_error").Bool(true);
  w.EndObject();
}

// The id and model stay in the output when empty; stop_reason and reasoning do not.
void WriteJson(JsonWriter& w, const ChatResponse& r) {
  w.BeginObject().Key("id").String(r.id).Key("model").String(r.model).Key("content");
  List(w, r.content);
  OptString(w, "stop_reason", r.stop_reason);
  w.Key("usage");
  WriteJson(w, r.usage);
  OptString(w, "reasoning", r.reasoning);
  w.EndObject();
}

// Here the input is written as a string, unlike in a content block: {"x":1} comes out as
// "{\"x\":1}". A reader has to parse it a second time to get at the object.
void WriteJson(JsonWriter& w, const ToolCallRecord& t) {
  w.BeginObject().Key("name").String(t.tool_name).Key("input").String(t.input).Key("output").String(t.output);
  w.Key("is_error").Bool(t.is_error).EndObject();
}

void WriteJson(JsonWriter& w, const MessageTraceSegment& s) {
  w.BeginObject().Key("layer").String(s.layer);
  OptString(w, "role", s.role);
  OptString(w, "type", s.type);
  // Tokens and bytes are written even at 0, so each segment shows its size.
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
  if (s.raw_stored) w.Key("raw_stored").Bool(true);
  OptString(w, "raw", s.raw);
  if (!s.segments.empty()) {
    w.Key("segments");
    List(w, s.segments);
  }
  w.EndObject();
}

// A zero count is left out, so readers must take a missing number as 0; a breakdown with nothing
// set is {}.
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

// The members written here have capitalised names, while the nested usage, messages and breakdown
// keep their lower-case ones. Readers depend on both spellings.
void WriteJson(JsonWriter& w, const TurnSummary& t) {
  w.BeginObject().Key("AssistantMessages");
  NullableList(w, t.assistant_messages);
  w.Key("AllMessages");
  NullableList(w, t.all_messages);
  w.Key("ToolCalls");
  List(w, t.tool_calls);  // [] for a turn without tool calls: readers count it
  w.Key("Iterations").Int(t.iterations).Key("StopReason").String(t.stop_reason).Key("Usage");
  WriteJson(w, t.usage);
  w.Key("ContextBreakdown");
  WriteJson(w, t.context_breakdown);
  w.EndObject();
}

// Describes what is asked of the model; the stream sink is not written. An empty tool list is left
// out rather than sent as [].
void WriteJson(JsonWriter& w, const ChatRequest& r) {
  w.BeginObject().Key("model").String(r.model);
  OptString(w, "system", r.system);
  w.Key("messages");
  List(w, r.messages);
  if (!r.tools.empty()) {
    w.Key("tools");
    List(w, r.tools);
  }
  w.Key("max_tokens").Int(r.max_tokens);
  // 0 counts as "not set", so the member is missing from the output in that case.
  if (r.temperature != 0) w.Key("temperature").Double(r.temperature);
  w.EndObject();
}

// ---- JSON readers ----------------------------------------------------------------

namespace {

// null reads as an empty string, the same as a missing member. The name in what goes into the
// error text, so a failure tells which member was wrong.
Result<std::string> ReadString(std::string_view raw, const char* what) {
  if (raw == "null") return std::string();
  auto j = base::ParseJson(raw);
  if (!j.ok() || !j->is_string()) return Error::New(std::string("json: ") + what + " must be a string");
  return j->get<std::string>();
}

Result<int64_t> ReadInt(std::string_view raw, const char* what) {
  if (raw == "null") return int64_t(0);
  auto j = base::ParseJson(raw);
  // A number with a fraction or exponent is refused, even when its value is whole: 5 is accepted,
  // 5.0 is not.
  if (!j.ok() || !j->is_number_integer()) return Error::New(std::string("json: ") + what + " must be an integer");
  return j->get<int64_t>();
}

// Compares the raw text without parsing it, so only the exact words match; "true" in quotes or the
// number 1 is an error.
Result<bool> ReadBool(std::string_view raw, const char* what) {
  if (raw == "null") return false;
  if (raw == "true") return true;
  if (raw == "false") return false;
  return Error::New(std::string("json: ") + what + " must be a boolean");
}

// No member is required: {} gives a default block, and it is up to the caller to check the type.
// An input is kept as compact JSON text, and null becomes an empty string, which the writer then
// leaves out.
Result<ContentBlock> ParseBlock(std::string_view text) {
  auto members = base::RawObjectMembers(text);
  if (!members.ok()) return Error::New("json: content block must be an object");
  ContentBlock b;
  for (const auto& m : *members) {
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

// null gives an empty list. Plain text in place of the array is an error, not a single text block,
// and one bad block fails the whole list.
Result<std::vector<ContentBlock>> ParseBlocks(std::string_view raw) {
  std::vector<ContentBlock> out;
  if (raw == "null") return out;
  auto elems = base::RawArrayElements(raw);
  if (!elems.ok()) return Error::New("json: content must be an array");
  for (std::string_view e : *elems) out.push_back(VELMAR_TRY(ParseBlock(e)));
  return out;
}

}  // namespace

// Like the blocks, a message may lack any member; a missing role is not an error here but leaves
// the role at its default.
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

// Gives other files access to the block reader, which is local to this one.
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
      // Reached only when usage is not null; a null usage matches no branch and leaves the counts
      // at their defaults.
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
