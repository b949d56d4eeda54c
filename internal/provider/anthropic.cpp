#include "provider/anthropic.h"

#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "base/json_decode.h"
#include "provider/model_call.h"
#include "provider/sse_scanner.h"

namespace velmar::provider {

using base::Error;
using base::Json;
using base::JsonWriter;
using base::Result;
using runtime::ChatRequest;
using runtime::ChatResponse;
using runtime::ContentBlock;
using runtime::StreamEvent;

namespace {

// A block position beyond this is not a real reply; growing the content list
// to it would only exhaust memory.
constexpr int64_t kMaxBlockIndex = 100000;

// The API refuses text blocks that hold only white space, so those count as
// empty; the session keeps them as they are.
bool IsBlankText(std::string_view text) { return base::TrimSpace(text).empty(); }

// Only the API's own block fields go out: session-only keys, empty text and
// block kinds the API did not define for requests stay home.
bool WriteWireBlock(JsonWriter& w, const ContentBlock& b) {
  if (b.Type == runtime::kBlockText) {
    if (IsBlankText(b.Text)) return false;
    w.BeginObject().Key("type").String(b.Type).Key("text").String(b.Text).EndObject();
    return true;
  }
  if (b.Type == runtime::kBlockToolUse) {
    w.BeginObject().Key("type").String(b.Type).Key("id").String(b.ID).Key("name").String(b.Name);
    w.Key("input").Raw(!b.Input.empty() && base::IsValidJson(b.Input) ? std::string_view(b.Input) : "{}");
    w.EndObject();
    return true;
  }
  if (b.Type == runtime::kBlockToolResult) {
    w.BeginObject().Key("type").String(b.Type).Key("tool_use_id").String(b.ToolUseID);
    if (!b.Content.empty()) w.Key("content").String(b.Content);
    if (b.IsError) w.Key("is_error").Bool(true);
    w.EndObject();
    return true;
  }
  return false;
}

bool HasWireBlock(const runtime::Message& m) {
  for (const auto& b : m.Content) {
    if ((b.Type == runtime::kBlockText && !IsBlankText(b.Text)) || b.Type == runtime::kBlockToolUse ||
        b.Type == runtime::kBlockToolResult) {
      return true;
    }
  }
  return false;
}

// The system text, with the texts of history messages of role system (the
// compaction summary) folded in after it: the API takes system text only at
// the top level.
std::string SystemText(const ChatRequest& req) {
  std::string out = req.System;
  for (const auto& m : req.Messages) {
    if (m.Role != runtime::kRoleSystem) continue;
    for (const auto& b : m.Content) {
      if (b.Type != runtime::kBlockText || IsBlankText(b.Text)) continue;
      if (!out.empty()) out += "\n\n";
      out += b.Text;
    }
  }
  return out;
}

Error Push(const base::Context& ctx, const runtime::Sink& sink, StreamEvent ev) {
  if (!sink) return Error();
  if (Error err = runtime::StreamSend(ctx, sink, std::move(ev))) return Error::Wrap("anthropic: sse", err);
  return Error();
}

StreamEvent Event(std::string_view type) {
  StreamEvent ev;
  ev.Type = std::string(type);
  return ev;
}

// One call's reply under construction.
class Accumulator {
 public:
  Accumulator(const base::Context& ctx, const runtime::Sink& sink, ChatResponse& out)
      : ctx_(ctx), sink_(sink), out_(out) {}

  // Applies one event; sets stopped_ at "message_stop". Invalid UTF-8 and
  // lone surrogate escapes in the data read as U+FFFD.
  Error Apply(const SseEvent& ev) {
    if (ev.Data.empty()) return Error();
    std::string scratch;
    std::string_view text = base::SubstituteInvalidText(ev.Data, scratch);
    Result<Json> data = base::ParseJsonText(text);
    if (!data.ok()) return ParseError(ev, data.error().Message());
    if (!data->is_object()) return ParseError(ev, "data is not a JSON object");
    try {
      return Dispatch(ev, text, *data);
    } catch (const detail::PayloadTypeError& e) {
      return ParseError(ev, e.what());
    } catch (const std::exception&) {
      return ParseError(ev, "malformed event data");
    }
  }

  // Gives pending tool input to blocks that never saw "content_block_stop".
  Error Finish() {
    for (auto& [pos, buf] : inputs_) {
      if (pos >= out_.Content.size() || buf.empty()) continue;
      // Pending pieces replace the start event's input, as at
      // "content_block_stop", and must be valid JSON like there.
      if (out_.Content[pos].Type != runtime::kBlockToolUse) continue;
      VELMAR_RETURN_IF_ERROR(SetInput(pos, buf));
    }
    inputs_.clear();
    return Error();
  }

  bool stopped() const { return stopped_; }

 private:
  static Error ParseError(const SseEvent& ev, std::string_view what) {
    return Error::New(fmt::format("anthropic: parse sse data (event={}): {}", base::ToValidUTF8(ev.Event), what));
  }

  Result<size_t> Index(const Json& data) {
    int64_t i = detail::IntMember(data, "index");
    if (i < 0 || i > kMaxBlockIndex) return Error::New(fmt::format("anthropic: sse: block index {} out of range", i));
    size_t pos = static_cast<size_t>(i);
    if (out_.Content.size() <= pos) out_.Content.resize(pos + 1);
    return pos;
  }

  Error SetInput(size_t pos, std::string_view input) {
    std::string scratch;
    std::string_view text = base::SubstituteInvalidText(input, scratch);
    auto compact = base::CompactJson(text);
    if (!compact.ok()) {
      return Error::Wrap(fmt::format("anthropic: tool_use[{}] input is not valid JSON", pos),
                         base::JsonSyntaxError(text));
    }
    out_.Content[pos].Input = std::move(*compact);
    return Error();
  }

  // The start event's input as it was written (compacted), not re-encoded.
  static Result<std::string> RawInput(std::string_view data) {
    for (const auto& m : VELMAR_TRY(base::RawObjectMembers(data))) {
      if (m.key != "content_block") continue;
      for (const auto& f : VELMAR_TRY(base::RawObjectMembers(m.value))) {
        if (f.key == "input") return base::CompactJson(f.value);
      }
    }
    return std::string();
  }

  // raw is the data text that was parsed into data.
  Error Dispatch(const SseEvent& ev, std::string_view raw, const Json& data) {
    const std::string& name = ev.Event;
    if (name == "message_start") {
      if (const Json* msg = detail::Member(data, "message")) {
        out_.ID = detail::StringMember(*msg, "id");
        out_.Model = detail::StringMember(*msg, "model");
        if (const Json* usage = detail::Member(*msg, "usage")) {
          out_.Usage.InputTokens = detail::IntMember(*usage, "input_tokens");
          out_.Usage.OutputTokens = detail::IntMember(*usage, "output_tokens");
        }
      }
      return Push(ctx_, sink_, Event(runtime::kStreamMessageStart));
    }
    if (name == "content_block_start") {
      const Json* cb = detail::Member(data, "content_block");
      ContentBlock block;
      block.Type = cb ? detail::StringMember(*cb, "type") : "";
      if (block.Type == runtime::kBlockText) {
        block.Text = detail::StringMember(*cb, "text");
      } else if (block.Type == runtime::kBlockToolUse) {
        block.ID = detail::StringMember(*cb, "id");
        block.Name = detail::StringMember(*cb, "name");
      }
      size_t pos = VELMAR_TRY(Index(data));
      out_.Content[pos] = std::move(block);
      if (out_.Content[pos].Type != runtime::kBlockToolUse) return Error();
      if (detail::Member(*cb, "input")) out_.Content[pos].Input = VELMAR_TRY(RawInput(raw));
      inputs_[pos].clear();
      StreamEvent start = Event(runtime::kStreamToolUseStart);
      start.ID = out_.Content[pos].ID;
      start.Name = out_.Content[pos].Name;
      return Push(ctx_, sink_, std::move(start));
    }
    if (name == "content_block_delta") {
      size_t pos = VELMAR_TRY(Index(data));
      const Json* delta = detail::Member(data, "delta");
      if (!delta) return Error();
      std::string type = detail::StringMember(*delta, "type");
      if (type == "text_delta") {
        std::string piece = detail::StringMember(*delta, "text");
        if (piece.empty()) return Error();
        out_.Content[pos].Text += piece;
        StreamEvent d = Event(runtime::kStreamTextDelta);
        d.Text = std::move(piece);
        return Push(ctx_, sink_, std::move(d));
      }
      if (type == "input_json_delta") {
        std::string piece = detail::StringMember(*delta, "partial_json");
        if (piece.empty()) return Error();
        inputs_[pos] += piece;
        StreamEvent d = Event(runtime::kStreamToolUseDelta);
        d.ID = out_.Content[pos].ID;
        d.Text = piece;
        return Push(ctx_, sink_, std::move(d));
      }
      return Error();
    }
    if (name == "content_block_stop") {
      int64_t i = detail::IntMember(data, "index");
      if (i < 0 || static_cast<uint64_t>(i) >= out_.Content.size()) return Error();
      size_t pos = static_cast<size_t>(i);
      if (out_.Content[pos].Type != runtime::kBlockToolUse) return Error();
      auto it = inputs_.find(pos);
      if (it != inputs_.end()) {
        if (!it->second.empty()) VELMAR_RETURN_IF_ERROR(SetInput(pos, it->second));
        inputs_.erase(it);
      }
      StreamEvent end = Event(runtime::kStreamToolUseEnd);
      end.ID = out_.Content[pos].ID;
      end.Name = out_.Content[pos].Name;
      end.Input = out_.Content[pos].Input;
      return Push(ctx_, sink_, std::move(end));
    }
    if (name == "message_delta") {
      if (const Json* delta = detail::Member(data, "delta")) {
        std::string stop = detail::StringMember(*delta, "stop_reason");
        if (!stop.empty()) out_.StopReason = std::move(stop);
      }
      if (const Json* usage = detail::Member(data, "usage")) {
        if (int64_t n = detail::IntMember(*usage, "output_tokens")) out_.Usage.OutputTokens = n;
        if (int64_t n = detail::IntMember(*usage, "input_tokens")) out_.Usage.InputTokens = n;
      }
      return Error();
    }
    if (name == "message_stop") {
      stopped_ = true;
      return Push(ctx_, sink_, Event(runtime::kStreamMessageEnd));
    }
    if (name == "error") {
      const Json* err = detail::Member(data, "error");
      return Error::New(fmt::format("anthropic: stream error: {}: {}",
                                    err ? base::ToValidUTF8(detail::StringMember(*err, "type")) : "",
                                    err ? base::ToValidUTF8(detail::StringMember(*err, "message")) : ""));
    }
    return Error();  // "ping" and events this client does not use
  }

  const base::Context& ctx_;
  const runtime::Sink& sink_;
  ChatResponse& out_;
  std::map<size_t, std::string> inputs_;  // tool-input JSON per block position
  bool stopped_ = false;
};

}  // namespace

namespace detail {

std::string AnthropicRequestBody(const ChatRequest& req, const std::string& default_model) {
  JsonWriter w;
  w.BeginObject().Key("model").String(req.Model.empty() ? default_model : req.Model);
  std::string system = SystemText(req);
  if (!system.empty()) w.Key("system").String(system);
  w.Key("messages").BeginArray();
  for (const auto& m : req.Messages) {
    if ((m.Role != runtime::kRoleUser && m.Role != runtime::kRoleAssistant) || !HasWireBlock(m)) continue;
    w.BeginObject().Key("role").String(m.Role).Key("content").BeginArray();
    for (const auto& b : m.Content) WriteWireBlock(w, b);
    w.EndArray().EndObject();
  }
  w.EndArray();
  if (!req.Tools.empty()) {
    w.Key("tools").BeginArray();
    for (const auto& t : req.Tools) runtime::WriteJson(w, t);
    w.EndArray();
  }
  w.Key("max_tokens").Int(req.MaxTokens == 0 ? 4096 : req.MaxTokens);
  if (req.Temperature != 0) w.Key("temperature").Double(req.Temperature);
  w.Key("stream").Bool(true);
  w.EndObject();
  return w.Take();
}

Error ReadAnthropicStream(const base::Context& ctx, ByteReader& body, const runtime::Sink& sink, ChatResponse& out) {
  SseScanner scanner(body);
  Accumulator acc(ctx, sink, out);
  SseEvent ev;
  while (!acc.stopped()) {
    auto more = scanner.Next(ev);
    if (!more.ok()) return Error::Wrap("anthropic: sse", more.error());
    if (!*more) break;
    VELMAR_RETURN_IF_ERROR(acc.Apply(ev));
  }
  // A stream cut before "message_stop" is a partial reply, not an answer.
  if (!acc.stopped()) return Error::New("anthropic: sse: unexpected end of stream");
  return acc.Finish();
}

}  // namespace detail

AnthropicProvider::AnthropicProvider(std::string api_key, std::string model, std::string endpoint,
                                     std::chrono::milliseconds http_timeout)
    : api_key_(std::move(api_key)), model_(std::move(model)), endpoint_(std::move(endpoint)), client_(http_timeout) {}

std::shared_ptr<AnthropicProvider> NewAnthropic(std::string api_key, std::string model, std::string endpoint,
                                                std::chrono::milliseconds http_timeout) {
  return std::make_shared<AnthropicProvider>(std::move(api_key), std::move(model), std::move(endpoint), http_timeout);
}

Result<ChatResponse> AnthropicProvider::Chat(const base::Context& ctx, const ChatRequest& req) {
  if (api_key_.empty()) return Error::New("anthropic: ANTHROPIC_API_KEY not set");
  if (Error err = detail::CheckToolSchemas(req.Tools)) return Error::Wrap("anthropic: marshal request", err);
  HttpRequest http;
  http.url = endpoint_.empty() ? std::string(kAnthropicDefaultEndpoint) : endpoint_;
  http.body = detail::AnthropicRequestBody(req, model_);
  VELMAR_RETURN_IF_ERROR(detail::CheckHeaderValues("anthropic: build request", {{"x-api-key", api_key_}}));
  http.headers = {{"X-Api-Key", api_key_},
                  {"Anthropic-Version", std::string(kAnthropicVersion)},
                  {"Content-Type", "application/json"},
                  {"Accept", "text/event-stream"}};

  auto opened = client_.Open(ctx, http);
  if (!opened.ok()) return Error::Wrap("anthropic: http", opened.error());
  HttpStream& stream = **opened;
  if (stream.status() != 200) {
    auto body = stream.ReadCapped(detail::kErrorBodyLimit);
    return detail::ClassifyHTTPError("anthropic", stream.status(), body.has_value() ? *body : std::string());
  }
  ChatResponse out;
  VELMAR_RETURN_IF_ERROR(detail::ReadAnthropicStream(stream.context(), stream, req.StreamSink, out));
  return out;
}

}  // namespace velmar::provider
