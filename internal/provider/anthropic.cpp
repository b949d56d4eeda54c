/*
 * Turns a chat request into one JSON body, posts it, and rebuilds the reply from the server-sent
 * events that come back. Chat runs the checks that need no network, opens the stream and hands it
 * to ReadAnthropicStream, which feeds one event at a time to an Accumulator until that has seen
 * "message_stop". The Accumulator writes straight into the caller's ChatResponse and pushes live
 * events into the sink along the way. Tool input arrives in fragments, so it is gathered per block
 * position and becomes part of the reply when its block stops, or in Finish.
 */
#include "provider/anthropic.h"

#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "base/json_decode.h"
#include "provider/model_call.h"
#include "provider/sse_scanner.h"
#include "runtime/json_forms.h"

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
  if (b.type == runtime::kBlockText) {
    if (IsBlankText(b.text)) return false;
    w.BeginObject().Key("type").String(b.type).Key("text").String(b.text).EndObject();
    return true;
  }
  if (b.type == runtime::kBlockToolUse) {
    w.BeginObject().Key("type").String(b.type).Key("id").String(b.id).Key("name").String(b.name);
    // Raw puts the text into the body unquoted, so input that is empty or not valid JSON is
    // replaced by {}; one bad call kept in the session would otherwise spoil the whole body.
    w.Key("input").Raw(!b.input.empty() && base::IsValidJson(b.input) ? std::string_view(b.input) : "{}");
    w.EndObject();
    return true;
  }
  if (b.type == runtime::kBlockToolResult) {
    w.BeginObject().Key("type").String(b.type).Key("tool_use_id").String(b.tool_use_id);
    // The blank-text rule does not reach tool results: a result of one blank is sent, and an empty
    // one only loses its "content" key.
    if (!b.content.empty()) w.Key("content").String(b.content);
    if (b.is_error) w.Key("is_error").Bool(true);
    w.EndObject();
    return true;
  }
  return false;
}

// Must say yes for exactly those blocks that WriteWireBlock writes. If it accepted more, a message
// could go out with an empty content array; if it accepted less, a message with real content would
// be dropped.
bool HasWireBlock(const runtime::Message& m) {
  for (const auto& b : m.content) {
    if ((b.type == runtime::kBlockText && !IsBlankText(b.text)) || b.type == runtime::kBlockToolUse ||
        b.type == runtime::kBlockToolResult) {
      return true;
    }
  }
  return false;
}

// The texts of the history's messages of role system (the compaction
// summary), joined by blank lines.
std::string HistorySystemText(const ChatRequest& req) {
  std::string out;
  for (const auto& m : req.messages) {
    if (m.role != runtime::kRoleSystem) continue;
    for (const auto& b : m.content) {
      // Blank blocks are skipped before the separator is added, so a history whose system texts
      // are all blank gives "" and counts as having no summary.
      if (b.type != runtime::kBlockText || IsBlankText(b.text)) continue;
      if (!out.empty()) out += "\n\n";
      out += b.text;
    }
  }
  return out;
}

// Whether the first message that goes out is the assistant's: a history
// shortened inside a running turn starts with a tool call.
bool OpensWithAssistant(const ChatRequest& req) {
  for (const auto& m : req.messages) {
    // The same filter as in the message loop of AnthropicRequestBody; change both together, or the
    // answer may describe a message that is not sent.
    if ((m.role != runtime::kRoleUser && m.role != runtime::kRoleAssistant) || !HasWireBlock(m)) continue;
    return m.role == runtime::kRoleAssistant;
  }
  return false;
}

// Without a sink the event is dropped and the call goes on, since the assembled reply does not
// depend on live events. A failed send is returned through Apply and ends the reading.
Error Push(const base::Context& ctx, const runtime::Sink& sink, StreamEvent ev) {
  if (!sink) return Error();
  VELMAR_RETURN_IF_ERROR_WRAP(runtime::StreamSend(ctx, sink, std::move(ev)), "anthropic: sse");
  return Error();
}

StreamEvent Event(std::string_view type) {
  StreamEvent ev;
  ev.type = std::string(type);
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
    if (ev.data.empty()) return Error();
    // The returned text can refer to scratch, so scratch has to live until Dispatch, which reads
    // the raw text again, is done.
    std::string scratch;
    std::string_view text = base::SubstituteInvalidText(ev.data, scratch);
    Result<Json> data = base::ParseJsonText(text);
    if (!data.ok()) return ParseError(ev, data.error().Message());
    if (!data->is_object()) return ParseError(ev, "data is not a JSON object");
    try {
      return Dispatch(ev, text, *data);
    } catch (const detail::PayloadTypeError& e) {
      // The specific handler stands first so that its own message reaches the caller; any other
      // exception gets the fixed text below. Neither leaves Apply as an exception.
      return ParseError(ev, e.what());
    } catch (const std::exception&) {
      return ParseError(ev, "malformed event data");
    }
  }

  // Gives pending tool input to blocks that never saw "content_block_stop".
  Error Finish() {
    // An empty buffer means no fragment came, so the start event's input stays. Blocks completed
    // here get their input but no tool-use end event.
    for (auto& [pos, buf] : inputs_) {
      if (pos >= out_.content.size() || buf.empty()) continue;
      // Pending pieces replace the start event's input, as at
      // "content_block_stop", and must be valid JSON like there.
      if (out_.content[pos].type != runtime::kBlockToolUse) continue;
      VELMAR_RETURN_IF_ERROR(SetInput(pos, buf));
    }
    inputs_.clear();
    return Error();
  }

  bool stopped() const { return stopped_; }

 private:
  static Error ParseError(const SseEvent& ev, std::string_view what) {
    return Error::New(fmt::format("anthropic: parse sse data (event={}): {}", base::ToValidUTF8(ev.event), what));
  }

  // Turns the event's index into a position that exists in the content list. With one block
  // present, index 2 grows the list to three, and position 1 holds a default block until its own
  // start event comes. Only 0 to kMaxBlockIndex is accepted.
  Result<size_t> Index(const Json& data) {
    int64_t i = detail::IntMember(data, "index");
    if (i < 0 || i > kMaxBlockIndex) return Error::New(fmt::format("anthropic: sse: block index {} out of range", i));
    size_t pos = static_cast<size_t>(i);
    if (out_.content.size() <= pos) out_.content.resize(pos + 1);
    return pos;
  }

  Error SetInput(size_t pos, std::string_view input) {
    // The event data has been through this substitution already, but tool input is JSON inside a
    // JSON string: a lone surrogate escape in it shows up only after the fragments are decoded,
    // hence the second pass.
    std::string scratch;
    std::string_view text = base::SubstituteInvalidText(input, scratch);
    auto compact = base::CompactJson(text);
    if (!compact.ok()) {
      return Error::Wrap(fmt::format("anthropic: tool_use[{}] input is not valid JSON", pos),
                         base::JsonSyntaxError(text));
    }
    out_.content[pos].input = std::move(*compact);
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
    const std::string& name = ev.event;
    if (name == "message_start") {
      if (const Json* msg = detail::Member(data, "message")) {
        out_.id = detail::StringMember(*msg, "id");
        out_.model = detail::StringMember(*msg, "model");
        if (const Json* usage = detail::Member(*msg, "usage")) {
          // First counts only; a later "message_delta" can replace them.
          out_.usage.input_tokens = detail::IntMember(*usage, "input_tokens");
          out_.usage.output_tokens = detail::IntMember(*usage, "output_tokens");
        }
      }
      return Push(ctx_, sink_, Event(runtime::kStreamMessageStart));
    }
    if (name == "content_block_start") {
      const Json* cb = detail::Member(data, "content_block");
      ContentBlock block;
      block.type = cb ? detail::StringMember(*cb, "type") : "";
      if (block.type == runtime::kBlockText) {
        block.text = detail::StringMember(*cb, "text");
      } else if (block.type == runtime::kBlockToolUse) {
        block.id = detail::StringMember(*cb, "id");
        block.name = detail::StringMember(*cb, "name");
      }
      size_t pos = VELMAR_TRY(Index(data));
      out_.content[pos] = std::move(block);
      if (out_.content[pos].type != runtime::kBlockToolUse) return Error();
      // cb is not null here: without it the type would be empty and the line above would have
      // returned.
      if (detail::Member(*cb, "input")) out_.content[pos].input = VELMAR_TRY(RawInput(raw));
      // Creates the buffer for this position, or drops fragments left from an earlier block there.
      // While it stays empty, the input set just above remains in force.
      inputs_[pos].clear();
      StreamEvent start = Event(runtime::kStreamToolUseStart);
      start.id = out_.content[pos].id;
      start.name = out_.content[pos].name;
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
        out_.content[pos].text += piece;
        StreamEvent d = Event(runtime::kStreamTextDelta);
        d.text = std::move(piece);
        return Push(ctx_, sink_, std::move(d));
      }
      if (type == "input_json_delta") {
        std::string piece = detail::StringMember(*delta, "partial_json");
        if (piece.empty()) return Error();
        // A fragment is rarely valid JSON alone: {"path": may come first and "a"} next. It is
        // therefore only appended here and checked in SetInput once complete, while the sink gets
        // each fragment as it comes.
        inputs_[pos] += piece;
        StreamEvent d = Event(runtime::kStreamToolUseDelta);
        d.id = out_.content[pos].id;
        d.text = piece;
        return Push(ctx_, sink_, std::move(d));
      }
      return Error();
    }
    if (name == "content_block_stop") {
      int64_t i = detail::IntMember(data, "index");
      // Unlike Index, a stop for a position that does not exist is ignored, and the list does not
      // grow.
      if (i < 0 || static_cast<uint64_t>(i) >= out_.content.size()) return Error();
      size_t pos = static_cast<size_t>(i);
      if (out_.content[pos].type != runtime::kBlockToolUse) return Error();
      auto it = inputs_.find(pos);
      if (it != inputs_.end()) {
        if (!it->second.empty()) VELMAR_RETURN_IF_ERROR(SetInput(pos, it->second));
        // Erased so that Finish does not set the same input a second time.
        inputs_.erase(it);
      }
      StreamEvent end = Event(runtime::kStreamToolUseEnd);
      end.id = out_.content[pos].id;
      end.name = out_.content[pos].name;
      // Read after SetInput, so the end event carries the complete, compacted input.
      end.input = out_.content[pos].input;
      return Push(ctx_, sink_, std::move(end));
    }
    if (name == "message_delta") {
      if (const Json* delta = detail::Member(data, "delta")) {
        std::string stop = detail::StringMember(*delta, "stop_reason");
        // An empty reason does not wipe out one received earlier.
        if (!stop.empty()) out_.stop_reason = std::move(stop);
      }
      if (const Json* usage = detail::Member(data, "usage")) {
        // The counts replace the earlier ones and are not added: 1 at the start and 15 here give
        // 15. A zero leaves the earlier count.
        if (int64_t n = detail::IntMember(*usage, "output_tokens")) out_.usage.output_tokens = n;
        if (int64_t n = detail::IntMember(*usage, "input_tokens")) out_.usage.input_tokens = n;
      }
      return Error();
    }
    if (name == "message_stop") {
      stopped_ = true;
      return Push(ctx_, sink_, Event(runtime::kStreamMessageEnd));
    }
    if (name == "error") {
      const Json* err = detail::Member(data, "error");
      // An error event fails the whole call, whatever text has already arrived. Without an "error"
      // object the message is "anthropic: stream error: : ".
      return Error::New(fmt::format("anthropic: stream error: {}: {}",
                                    err ? base::ToValidUTF8(detail::StringMember(*err, "type")) : "",
                                    err ? base::ToValidUTF8(detail::StringMember(*err, "message")) : ""));
    }
    return Error();  // "ping" and events this client does not use
  }

  // These three refer to the caller's objects, which must outlive the accumulator.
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
  w.BeginObject().Key("model").String(req.model.empty() ? default_model : req.model);
  // The API takes system text only at the top level, so the summary is
  // folded in after the system text; when the messages would open with the
  // assistant, it goes first as the user's message instead, since the
  // conversation the API takes opens with the user.
  std::string system = req.system;
  std::string summary = HistorySystemText(req);
  const bool summary_first = !summary.empty() && OpensWithAssistant(req);
  // With system text "sys" and summary "summary" the field becomes "sys", an empty line,
  // "summary"; without system text the summary stands alone.
  if (!summary.empty() && !summary_first) system += (system.empty() ? "" : "\n\n") + summary;
  if (!system.empty()) w.Key("system").String(system);
  w.Key("messages").BeginArray();
  if (summary_first) {
    w.BeginObject().Key("role").String(runtime::kRoleUser).Key("content").BeginArray();
    w.BeginObject().Key("type").String(runtime::kBlockText).Key("text").String(summary).EndObject();
    w.EndArray().EndObject();
  }
  // System messages are passed over because their text is already placed above. Dropping a message
  // without sendable blocks can leave two user messages in a row.
  for (const auto& m : req.messages) {
    if ((m.role != runtime::kRoleUser && m.role != runtime::kRoleAssistant) || !HasWireBlock(m)) continue;
    w.BeginObject().Key("role").String(m.role).Key("content").BeginArray();
    // The result can be ignored: a refused block returns before anything is written.
    for (const auto& b : m.content) WriteWireBlock(w, b);
    w.EndArray().EndObject();
  }
  w.EndArray();
  if (!req.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const auto& t : req.tools) runtime::WriteJson(w, t);
    w.EndArray();
  }
  // Zero counts as "not set" for both numbers: max_tokens becomes 4096, and temperature is left
  // out of the body.
  w.Key("max_tokens").Int(req.max_tokens == 0 ? 4096 : req.max_tokens);
  if (req.temperature != 0) w.Key("temperature").Double(req.temperature);
  w.Key("stream").Bool(true);
  w.EndObject();
  return w.Take();
}

Error ReadAnthropicStream(const base::Context& ctx, ByteReader& body, const runtime::Sink& sink, ChatResponse& out) {
  SseScanner scanner(body);
  Accumulator acc(ctx, sink, out);
  SseEvent ev;
  // The loop ends at "message_stop" without asking for another event, so it does not wait for the
  // service to close the connection.
  while (!acc.stopped()) {
    auto more = VELMAR_TRY_WRAP(scanner.Next(ev), "anthropic: sse");
    if (!more) break;
    VELMAR_RETURN_IF_ERROR(acc.Apply(ev));
  }
  // A stream that ends before "message_stop" gives the reply so far; a
  // broken connection has already failed above.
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
  // Checked before the body is built, because a broken schema is an error, whereas broken tool
  // input is merely replaced by {}.
  VELMAR_RETURN_IF_ERROR_WRAP(detail::CheckToolSchemas(req.tools), "anthropic: marshal request");
  HttpRequest http;
  http.url = endpoint_.empty() ? std::string(kAnthropicDefaultEndpoint) : endpoint_;
  http.body = detail::AnthropicRequestBody(req, model_);
  // Fails before Open, so a key that cannot be a header value causes no request.
  VELMAR_RETURN_IF_ERROR(detail::CheckHeaderValues("anthropic: build request", {{"x-api-key", api_key_}}));
  http.headers = {{"X-Api-Key", api_key_},
                  {"Anthropic-Version", std::string(kAnthropicVersion)},
                  {"Content-Type", "application/json"},
                  {"Accept", "text/event-stream"}};

  auto opened = VELMAR_TRY_WRAP(client_.Open(ctx, http), "anthropic: http");
  HttpStream& stream = *opened;
  if (stream.status() != 200) {
    auto body = stream.ReadCapped(detail::kErrorBodyLimit);
    // If the error body cannot be read, the status alone is still classified, with an empty body.
    return detail::ClassifyHTTPError("anthropic", stream.status(), body.has_value() ? *body : std::string());
  }
  ChatResponse out;
  // The stream's own context is used so that a push waiting on a full sink ends with the call. On
  // failure the partly filled reply is dropped and only the error is returned.
  VELMAR_RETURN_IF_ERROR(detail::ReadAnthropicStream(stream.context(), stream, req.stream_sink, out));
  return out;
}

}  // namespace velmar::provider
