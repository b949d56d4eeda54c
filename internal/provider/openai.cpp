/*
 * Sends a chat request to a chat completions endpoint and rebuilds one response from the event
 * stream that comes back. Chat checks the input, builds URL and body, opens the call and passes
 * the stream to ReadOpenAIStream. There the scanner splits the bytes into events, and a
 * ChunkReader adds their chunks to its text, reasoning and tool-call state while it pushes live
 * events to the sink. Finish has to come last, once, because it moves that state into the response
 * and closes the open tool events.
 */
#include "provider/openai.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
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

namespace detail {

namespace {

// The Anthropic rule holds here too: text that is only white space counts as
// empty on the wire (the session keeps it).
bool IsBlankWireText(std::string_view text) { return base::TrimSpace(text).empty(); }

// Puts a newline between parts and none after the last; no parts give an empty string.
std::string JoinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

}  // namespace

// "o3-mini" matches, while "gpt-4o" does not, as the letter has to come first and a digit from 1
// to 9 right after it.
bool IsOSeriesModel(std::string_view model) {
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '1' && model[1] <= '9';
}

// These names also pass IsOSeriesModel, so a choice between the two has to test this one first.
bool IsEarlyOSeriesModel(std::string_view model) {
  return model.starts_with("o1-mini") || model.starts_with("o1-preview");
}

bool TakesReasoningContent(std::string_view model) { return model.starts_with("deepseek"); }

// Flattens messages made of blocks into the flat list of the wire format. One user message with
// two tool results and two texts becomes two "tool" messages and then one "user" message with the
// texts joined by a newline.
std::vector<OpenAIMessage> BuildOpenAIMessages(const ChatRequest& req, std::string_view model) {
  // o-series models take instructions as "developer" messages; the early
  // ones take neither role, so their instructions go as user text.
  const std::string system_role =
      IsEarlyOSeriesModel(model) ? "user" : IsOSeriesModel(model) ? "developer" : "system";
  // reasoning_content is DeepSeek's field: a history begun there and carried
  // on elsewhere keeps it home.
  const bool send_reasoning = TakesReasoningContent(model);
  std::vector<OpenAIMessage> out;
  if (!req.system.empty()) out.push_back(OpenAIMessage{system_role, req.system, {}, {}, {}});
  for (const auto& m : req.messages) {
    std::vector<std::string> texts;
    if (m.role == runtime::kRoleUser) {
      for (const auto& b : m.content) {
        if (b.type == runtime::kBlockText && !IsBlankWireText(b.text)) {
          texts.push_back(b.text);
        } else if (b.type == runtime::kBlockToolResult) {
          // Results go out at once while texts wait until after the loop. This keeps the results
          // directly behind the assistant message that made the calls, where
          // SanitizeOrphanToolCalls looks for them.
          out.push_back(OpenAIMessage{"tool", b.content, {}, b.tool_use_id, {}});
        }
      }
      if (!texts.empty()) out.push_back(OpenAIMessage{"user", JoinLines(texts), {}, {}, {}});
    } else if (m.role == runtime::kRoleAssistant) {
      OpenAIMessage msg{"assistant", {}, {}, {}, {}};
      for (const auto& b : m.content) {
        if (b.type == runtime::kBlockText && !IsBlankWireText(b.text)) {
          texts.push_back(b.text);
        } else if (b.type == runtime::kBlockToolUse) {
          // Arguments travel as JSON text, so a call without input needs "{}" rather than an empty
          // string.
          msg.tool_calls.push_back(OpenAIToolCall{b.id, b.name, b.input.empty() ? "{}" : b.input});
        }
      }
      // A turn with nothing but blank text and no calls is left out, not sent as an empty message.
      if (texts.empty() && msg.tool_calls.empty()) continue;
      msg.content = JoinLines(texts);
      // The reasoning goes back only with a turn that made tool calls, and only to models that
      // take the field.
      if (!msg.tool_calls.empty() && send_reasoning) msg.reasoning_content = m.reasoning;
      out.push_back(std::move(msg));
    } else if (m.role == runtime::kRoleSystem) {
      // The compaction summary at the head of a shortened history goes out
      // as a second system message, right after the system text.
      for (const auto& b : m.content) {
        if (b.type == runtime::kBlockText && !IsBlankWireText(b.text)) texts.push_back(b.text);
      }
      if (!texts.empty()) out.push_back(OpenAIMessage{system_role, JoinLines(texts), {}, {}, {}});
    }
  }
  return SanitizeOrphanToolCalls(std::move(out));
}

// Makes sure that the calls of an assistant message are answered before the next other message.
// With calls a and b and a result for b alone, the output is the assistant message, the result for
// b, then a filler result for a.
std::vector<OpenAIMessage> SanitizeOrphanToolCalls(std::vector<OpenAIMessage> messages) {
  std::vector<OpenAIMessage> out;
  out.reserve(messages.size());
  size_t i = 0;
  while (i < messages.size()) {
    OpenAIMessage& m = messages[i++];
    bool has_calls = m.role == "assistant" && !m.tool_calls.empty();
    if (!has_calls) {
      out.push_back(std::move(m));
      continue;
    }
    std::vector<std::string> ids;
    std::set<std::string> open;
    for (const auto& c : m.tool_calls) {
      // The set tells which calls are still open, but it sorts its ids; the vector keeps the order
      // of the calls, without duplicates, for the fillers.
      if (open.insert(c.id).second) ids.push_back(c.id);
    }
    // The ids were copied above because this move empties m.
    out.push_back(std::move(m));
    while (i < messages.size() && messages[i].role == "tool") {
      open.erase(messages[i].tool_call_id);
      out.push_back(std::move(messages[i++]));
    }
    for (const auto& id : ids) {
      if (open.count(id)) out.push_back(OpenAIMessage{"tool", std::string(kOrphanToolResultText), {}, id, {}});
    }
  }
  return out;
}

// "host/v1/?v=1" gives "host/v1/chat/completions?v=1": the query is set aside, the trailing slash
// dropped, and the query put back after the path.
std::string OpenAIChatURL(std::string_view endpoint) {
  std::string_view base = endpoint.empty() ? kOpenAIDefaultBaseURL : endpoint;
  // The path goes before a query (Azure's ?api-version=...) or fragment of
  // the endpoint, not after it.
  std::string_view rest;
  if (size_t cut = base.find_first_of("?#"); cut != std::string_view::npos) {
    // Must be taken before base is shortened on the next line.
    rest = base.substr(cut);
    base = base.substr(0, cut);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/chat/completions" + std::string(rest);
}

std::string OpenAIRequestBody(const ChatRequest& req, const std::string& default_model) {
  // Refers to one of the two strings without a copy; both outlive this function.
  const std::string& model = req.model.empty() ? default_model : req.model;
  const bool o_series = IsOSeriesModel(model);
  JsonWriter w;
  w.BeginObject().Key("model").String(model);
  w.Key("messages").BeginArray();
  for (const auto& m : BuildOpenAIMessages(req, model)) {
    w.BeginObject().Key("role").String(m.role).Key("content").String(m.content);
    // Optional fields are left out when empty. The content is written even when empty, as for an
    // assistant turn that holds nothing but tool calls.
    if (!m.reasoning_content.empty()) w.Key("reasoning_content").String(m.reasoning_content);
    if (!m.tool_call_id.empty()) w.Key("tool_call_id").String(m.tool_call_id);
    if (!m.tool_calls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (const auto& c : m.tool_calls) {
        w.BeginObject().Key("id").String(c.id).Key("type").String("function");
        // The arguments go out as a string that contains JSON, not as a nested object, so String
        // escapes them.
        w.Key("function").BeginObject().Key("name").String(c.name).Key("arguments").String(c.arguments).EndObject();
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  // The early o-series models refuse a request that offers tools.
  if (!req.tools.empty() && !IsEarlyOSeriesModel(model)) {
    w.Key("tools").BeginArray();
    for (const auto& t : req.tools) {
      w.BeginObject().Key("type").String("function").Key("function").BeginObject().Key("name").String(t.name);
      if (!t.description.empty()) w.Key("description").String(t.description);
      // The schema is copied in unparsed, so CheckToolSchemas must have passed first; a broken one
      // would spoil the whole body.
      w.Key("parameters").Raw(t.input_schema);
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  // o-series models count their hidden reasoning against the limit and take
  // it only as max_completion_tokens; they refuse any temperature.
  if (req.max_tokens != 0) w.Key(o_series ? "max_completion_tokens" : "max_tokens").Int(req.max_tokens);
  // Zero counts as "not set" here, as it does for max_tokens above.
  if (req.temperature != 0 && !o_series) w.Key("temperature").Double(req.temperature);
  // The reply is streamed even when the request has no sink; the response is then still built from
  // the chunks.
  w.Key("stream").Bool(true);
  // Asks for token counts in the stream, which ApplyChunk picks up from "usage".
  w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  w.EndObject();
  return w.Take();
}

namespace {

StreamEvent Event(std::string_view type) {
  StreamEvent ev;
  ev.type = std::string(type);
  return ev;
}

// One tool call while its fragments arrive. The arguments are raw pieces of JSON text that need
// not parse until Finish.
struct ToolAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
  // Set once the start event is sent. Deltas and the end event depend on it, so a consumer does
  // not see them for a call it has not been told about.
  bool started = false;
};

// Holds references to the context, the sink and the response, so these must outlive it. After an
// error from Apply the call is over and Finish is not run.
class ChunkReader {
 public:
  ChunkReader(const base::Context& ctx, const runtime::Sink& sink, ChatResponse& out)
      : ctx_(ctx), sink_(sink), out_(out) {}

  // Invalid UTF-8 and lone surrogate escapes in a chunk read as U+FFFD.
  Error Apply(const std::string& data) {
    // The substituted text may be a view of scratch, so scratch has to live until the parse is
    // done.
    std::string scratch;
    Result<Json> chunk = base::ParseJsonText(base::SubstituteInvalidText(data, scratch));
    if (!chunk.ok()) return ChunkError(chunk.error().Message());
    if (!chunk->is_object()) return ChunkError("chunk is not a JSON object");
    // ApplyChunk returns service and sink errors but throws on wrong types. The first two catches
    // pass on our own wording; the last one covers the JSON library's exceptions and hides their
    // text.
    try {
      return ApplyChunk(*chunk);
    } catch (const PayloadTypeError& e) {
      return ChunkError(e.what());
    } catch (const std::invalid_argument& e) {
      return ChunkError(e.what());
    } catch (const std::exception&) {
      return ChunkError("malformed chunk");
    }
  }

  Error Finish() {
    // Some local servers stream a call without an id; the tool message that
    // answers it needs one, and so do the live tool events.
    for (int64_t index : order_) {
      ToolAccumulator& acc = tools_[index];
      // A call without a name cannot be run, so it gets no id here and is skipped again below.
      if (acc.name.empty() || !acc.id.empty()) continue;
      acc.id = "call_" + base::RandomHex(12);
      VELMAR_RETURN_IF_ERROR(StartTool(acc));
      if (acc.arguments.empty()) continue;
      StreamEvent d = Event(runtime::kStreamToolUseDelta);
      d.id = acc.id;
      d.text = acc.arguments;
      // The pieces of a call without an id were collected silently, so they now go out as one
      // delta after the start event.
      VELMAR_RETURN_IF_ERROR(Push(std::move(d)));
    }
    if (!reasoning_.empty()) out_.reasoning = std::move(reasoning_);
    // Text comes first in the content, followed by the tool calls in the order they were first
    // seen.
    if (!text_.empty()) out_.content.push_back(ContentBlock::TextBlock(std::move(text_)));
    for (int64_t index : order_) {
      ToolAccumulator& acc = tools_[index];
      if (acc.name.empty()) continue;
      std::string scratch;
      std::string_view arguments = acc.arguments.empty() ? std::string_view("{}")
                                                         : base::SubstituteInvalidText(acc.arguments, scratch);
      // Compacting also validates: fragments that do not add up to JSON fail the whole call, with
      // the raw text in the error.
      auto input = base::CompactJson(arguments);
      if (!input.ok()) {
        return Error::New(fmt::format("openai: tool_calls[{}] arguments not valid JSON: {} (raw={})", index,
                                      base::JsonSyntaxError(arguments).Message(), base::ToValidUTF8(acc.arguments)));
      }
      // Stored back so that the end event below carries the same compacted text as the response.
      acc.arguments = std::move(*input);
      out_.content.push_back(ContentBlock::ToolUse(acc.id, acc.name, acc.arguments));
    }
    if (finish_ == "stop") {
      out_.stop_reason = "end_turn";
    } else if (finish_ == "length") {
      out_.stop_reason = "max_tokens";
    } else if (finish_ == "tool_calls") {
      out_.stop_reason = "tool_use";
    } else {
      // Other reasons pass through as they came. The value is empty when the stream ended with
      // "[DONE]" and gave no reason.
      out_.stop_reason = finish_;
    }
    // A separate loop, so that no end event is sent until the arguments of all named calls have
    // parsed.
    for (int64_t index : order_) {
      const ToolAccumulator& acc = tools_[index];
      if (!acc.started) continue;
      StreamEvent end = Event(runtime::kStreamToolUseEnd);
      end.id = acc.id;
      end.name = acc.name;
      end.input = acc.arguments;
      VELMAR_RETURN_IF_ERROR(Push(std::move(end)));
    }
    // The end event pairs with the start event; a stream without content sends neither.
    if (started_) VELMAR_RETURN_IF_ERROR(Push(Event(runtime::kStreamMessageEnd)));
    return Error();
  }

  bool saw_finish() const { return !finish_.empty(); }

 private:
  static Error ChunkError(std::string_view what) { return Error::New(fmt::format("openai: parse chunk: {}", what)); }

  Error Push(StreamEvent ev) {
    // Without a sink the events are dropped and the state is still collected.
    if (!sink_) return Error();
    VELMAR_RETURN_IF_ERROR_WRAP(runtime::StreamSend(ctx_, sink_, std::move(ev)), "openai: sse");
    return Error();
  }

  // Called before each kind of content; the flag makes the start event go out once, ahead of the
  // first one.
  Error Start() {
    if (started_) return Error();
    started_ = true;
    return Push(Event(runtime::kStreamMessageStart));
  }

  Error StartTool(ToolAccumulator& acc) {
    VELMAR_RETURN_IF_ERROR(Start());
    acc.started = true;
    StreamEvent start = Event(runtime::kStreamToolUseStart);
    start.id = acc.id;
    start.name = acc.name;
    return Push(std::move(start));
  }

  // A chunk that carries an error ends the call as a failed reply would:
  // whatever text came before it is not an answer.
  static Error StreamError(const Json& err) {
    std::string type;
    std::string message;
    if (err.is_string()) {
      message = err.get<std::string>();
    } else if (err.is_object()) {
      if (const Json* t = Member(err, "type"); t && t->is_string()) type = t->get<std::string>();
      if (const Json* m = Member(err, "message"); m && m->is_string()) message = m->get<std::string>();
    }
    // With no usable message the whole value is shown. The replace handler keeps dump from
    // throwing on invalid UTF-8.
    if (message.empty()) message = err.dump(-1, ' ', false, Json::error_handler_t::replace);
    // As much of the service's words as an error body would give.
    message = base::ToValidUTF8(base::TruncateBytes(message, kErrorBodyLimit));
    type = base::ToValidUTF8(base::TruncateBytes(type, kErrorSnippetLimit));
    if (type.empty()) return Error::New(fmt::format("openai: stream error: {}", message));
    return Error::New(fmt::format("openai: stream error: {}: {}", type, message));
  }

  Error ApplyChunk(const Json& chunk) {
    // Checked first, so a chunk with an error adds nothing to the response.
    if (const Json* err = Member(chunk, "error")) return StreamError(*err);
    std::string id = StringMember(chunk, "id");
    // The first id stays, while the last model name that is not empty wins.
    if (out_.id.empty() && !id.empty()) out_.id = std::move(id);
    std::string model = StringMember(chunk, "model");
    if (!model.empty()) out_.model = std::move(model);
    if (const Json* usage = Member(chunk, "usage")) {
      int64_t in = IntMember(*usage, "input_tokens");
      int64_t prompt = IntMember(*usage, "prompt_tokens");
      int64_t outn = IntMember(*usage, "output_tokens");
      int64_t completion = IntMember(*usage, "completion_tokens");
      // Two naming styles for the same count are read, and input_tokens wins over prompt_tokens
      // when both are positive. Later counts replace earlier ones instead of adding up, and a zero
      // leaves the earlier count alone.
      if (in > 0) out_.usage.input_tokens = in;
      else if (prompt > 0) out_.usage.input_tokens = prompt;
      if (outn > 0) out_.usage.output_tokens = outn;
      else if (completion > 0) out_.usage.output_tokens = completion;
    }
    const Json* choices = Member(chunk, "choices");
    // A chunk without choices is normal, for instance one that brings just the usage.
    if (!choices) return Error();
    if (!choices->is_array()) throw std::invalid_argument("choices is not a list");
    for (const Json& choice : *choices) {
      if (!choice.is_object()) throw std::invalid_argument("a choice is not an object");
      // The delta is applied before the finish reason, as the last piece and the reason may share
      // a chunk.
      if (const Json* delta = Member(choice, "delta")) VELMAR_RETURN_IF_ERROR(ApplyDelta(*delta));
      std::string finish = StringMember(choice, "finish_reason");
      if (!finish.empty()) finish_ = std::move(finish);
    }
    return Error();
  }

  Error ApplyDelta(const Json& delta) {
    if (std::string piece = StringMember(delta, "content"); !piece.empty()) {
      VELMAR_RETURN_IF_ERROR(Start());
      // Append before the move below, which empties piece.
      text_ += piece;
      StreamEvent d = Event(runtime::kStreamTextDelta);
      d.text = std::move(piece);
      VELMAR_RETURN_IF_ERROR(Push(std::move(d)));
    }
    // A refusal is the model's answer, shown as its text.
    if (std::string piece = StringMember(delta, "refusal"); !piece.empty()) {
      VELMAR_RETURN_IF_ERROR(Start());
      text_ += piece;
      StreamEvent d = Event(runtime::kStreamTextDelta);
      d.text = std::move(piece);
      VELMAR_RETURN_IF_ERROR(Push(std::move(d)));
    }
    if (std::string piece = StringMember(delta, "reasoning_content"); !piece.empty()) {
      VELMAR_RETURN_IF_ERROR(Start());
      // Reasoning is kept apart from the answer text and shown through its own event type.
      reasoning_ += piece;
      StreamEvent d = Event(runtime::kStreamThinkingDelta);
      d.text = std::move(piece);
      VELMAR_RETURN_IF_ERROR(Push(std::move(d)));
    }
    const Json* calls = Member(delta, "tool_calls");
    if (!calls) return Error();
    if (!calls->is_array()) throw std::invalid_argument("tool_calls is not a list");
    for (const Json& call : *calls) {
      // Fragments of one call are matched by index, as later ones may lack id and name. A missing
      // index reads as 0.
      int64_t index = IntMember(call, "index");
      auto [it, fresh] = tools_.try_emplace(index);
      // The map sorts by index; order_ remembers which call came first.
      if (fresh) order_.push_back(index);
      ToolAccumulator& acc = it->second;
      std::string id = StringMember(call, "id");
      if (!id.empty()) acc.id = std::move(id);
      std::string piece;
      if (const Json* fn = Member(call, "function")) {
        std::string name = StringMember(*fn, "name");
        // A name replaces the earlier one, whereas the arguments below are appended: "{\"a\"" and
        // then ":1}" give "{\"a\":1}".
        if (!name.empty()) acc.name = std::move(name);
        piece = StringMember(*fn, "arguments");
      }
      // The start event carries both id and name, so it waits until both are known.
      if (!acc.started && !acc.id.empty() && !acc.name.empty()) VELMAR_RETURN_IF_ERROR(StartTool(acc));
      if (piece.empty()) continue;
      acc.arguments += piece;
      // For a call not yet started the piece is just kept; Finish sends it if no id ever arrives.
      if (acc.started) {
        StreamEvent d = Event(runtime::kStreamToolUseDelta);
        d.id = acc.id;
        d.text = std::move(piece);
        VELMAR_RETURN_IF_ERROR(Push(std::move(d)));
      }
    }
    return Error();
  }

  const base::Context& ctx_;
  const runtime::Sink& sink_;
  ChatResponse& out_;
  std::string text_;
  std::string reasoning_;
  // Keyed by the index the service gives, which need not start at 0 or be free of gaps.
  std::map<int64_t, ToolAccumulator> tools_;
  std::vector<int64_t> order_;
  std::string finish_;
  bool started_ = false;
};

}  // namespace

// Feeds events to the reader until "[DONE]" or the end of the stream. A stream that just stops is
// accepted if a finish reason came first, since not all servers send the marker.
Error ReadOpenAIStream(const base::Context& ctx, ByteReader& body, const runtime::Sink& sink, ChatResponse& out) {
  SseScanner scanner(body);
  ChunkReader reader(ctx, sink, out);
  SseEvent ev;
  bool done = false;
  for (;;) {
    auto more = VELMAR_TRY_WRAP(scanner.Next(ev), "openai: sse");
    if (!more) break;
    // The marker is not JSON, so it has to be caught before Apply, which would report a parse
    // error.
    if (ev.data == "[DONE]") {
      done = true;
      break;
    }
    // An event without data holds no chunk and would fail to parse as well.
    if (ev.data.empty()) continue;
    VELMAR_RETURN_IF_ERROR(reader.Apply(ev.data));
  }
  // Neither a finish reason nor "[DONE]": the stream was cut short.
  if (!done && !reader.saw_finish()) return Error::New("openai: sse: unexpected end of stream");
  return reader.Finish();
}

}  // namespace detail

OpenAIProvider::OpenAIProvider(std::string api_key, std::string model, std::string endpoint,
                               std::chrono::milliseconds http_timeout)
    : api_key_(std::move(api_key)), model_(std::move(model)), endpoint_(std::move(endpoint)), client_(http_timeout) {}

std::shared_ptr<OpenAIProvider> NewOpenAI(std::string api_key, std::string model, std::string endpoint,
                                          std::chrono::milliseconds http_timeout) {
  return std::make_shared<OpenAIProvider>(std::move(api_key), std::move(model), std::move(endpoint), http_timeout);
}

Result<ChatResponse> OpenAIProvider::Chat(const base::Context& ctx, const ChatRequest& req) {
  // Has to run before the body is built, because the schemas are spliced in as raw text.
  VELMAR_RETURN_IF_ERROR_WRAP(detail::CheckToolSchemas(req.tools), "openai: marshal");
  HttpRequest http;
  http.url = detail::OpenAIChatURL(endpoint_);
  http.body = detail::OpenAIRequestBody(req, model_);
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  // With an empty key no Authorization header is sent, which suits servers that need none.
  if (!api_key_.empty()) {
    VELMAR_RETURN_IF_ERROR(detail::CheckHeaderValues("openai: build request", {{"authorization", api_key_}}));
    http.headers.emplace_back("Authorization", "Bearer " + api_key_);
  }

  auto opened = VELMAR_TRY_WRAP(client_.Open(ctx, http), "openai: http");
  // The stream belongs to opened, which must stay alive until the reading below is done.
  HttpStream& stream = *opened;
  // Other replies hold an error body rather than an event stream. If that body cannot be read, the
  // error still names the status, with an empty snippet.
  if (stream.status() != 200) {
    auto body = stream.ReadCapped(detail::kErrorBodyLimit);
    return detail::ClassifyHTTPError("openai", stream.status(), body.has_value() ? *body : std::string());
  }
  ChatResponse out;
  // The fallback name; a model name in the stream replaces it.
  out.model = req.model.empty() ? model_ : req.model;
  VELMAR_RETURN_IF_ERROR(detail::ReadOpenAIStream(stream.context(), stream, req.stream_sink, out));
  return out;
}

}  // namespace velmar::provider
